/*
 * Tests FileKeychain, which keeps a table of account secrets in a home-folder directory as a JSON
 * envelope of version, salt, iv, tag and data, sealed under a 32-byte key file. The fixture builds
 * a store in a temporary home and reads the files directly. A Python script with scrypt and
 * AES-GCM decrypts the envelope to show the plaintext table independently. The cases cover file
 * modes, fresh randomness per write, plain, damaged or unreadable content, key replacement,
 * whole-file replacement and concurrent writers.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "auth/file_keychain.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/json.h"
#include "desktop/fixtures.h"

namespace auth {
namespace {

using desktoptest::ModeOf;
using desktoptest::TempHome;

class FileStore : public ::testing::Test {
 protected:
  // Stored keys are the service name, a colon and the account, as the decrypted tables below show.
  FileStore() : store_(home_.path(), std::string(kService)) {}

  std::string Dir() const { return home_ / ".kelvane"; }
  std::string CredPath() const { return home_ / ".kelvane/credentials.json"; }
  std::string KeyPath() const { return home_ / ".kelvane/.cred-key"; }
  std::string Cred() const { return base::ReadFile(CredPath()).value_or("<none>"); }
  // Writes the file directly, bypassing the store, to plant plain or damaged content.
  void PutCred(const std::string& text) {
    ASSERT_FALSE(base::MkdirAll(Dir()));
    ASSERT_FALSE(base::WriteFileInPlace(CredPath(), text));
  }
  std::string MustGet(const std::string& account) {
    auto v = store_.Get(account);
    // Errors become "<message>" so that EXPECT_EQ prints them on failure.
    return v.ok() ? *v : "<" + v.error().Message() + ">";
  }
  // The table as an independent implementation (Python's scrypt and
  // AES-GCM) decrypts it from the two files.
  std::string DecryptWithPython() {
    std::string script = home_ / "decrypt.py";
    EXPECT_FALSE(base::WriteFileInPlace(script, R"(
import base64, hashlib, json, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
env = json.load(open(sys.argv[1]))
material = open(sys.argv[2], "rb").read()
b = lambda k: base64.b64decode(env[k])
key = hashlib.scrypt(material, salt=b("salt"), n=16384, r=8, p=1, dklen=32)
sys.stdout.write(AESGCM(key).decrypt(b("iv"), b("data") + b("tag"), None).decode())
)"));
    std::string out;
    // The script derives the key with scrypt n=16384, r=8, p=1 from the key file and salt, then
    // decrypts data with the tag appended. stderr is merged so that a failure shows in the
    // returned text.
    FILE* p = ::popen(("/usr/bin/python3 '" + script + "' '" + CredPath() + "' '" + KeyPath() + "' 2>&1").c_str(), "r");
    if (!p) return "popen failed";
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    return out;
  }

  TempHome home_;
  FileKeychain store_;
};

TEST_F(FileStore, TheFirstSetMakesThePrivateFolderTheKeyAndTheEnvelope) {
  // Set returns an error that is false on success.
  ASSERT_FALSE(store_.Set("hydra-tokens:cloud", "V1"));
  EXPECT_EQ(ModeOf(Dir()), 0700u);
  EXPECT_EQ(ModeOf(KeyPath()), 0600u);
  EXPECT_EQ(ModeOf(CredPath()), 0600u);
  EXPECT_EQ(base::ReadFile(KeyPath())->size(), 32u);

  std::string text = Cred();
  std::smatch m;
  // The envelope is indented by two spaces with the keys in a fixed order: v, salt, iv, tag, data.
  ASSERT_TRUE(std::regex_match(text, m,
                               std::regex("\\{\n  \"v\": 1,\n  \"salt\": \"([^\"]+)\",\n  \"iv\": \"([^\"]+)\",\n"
                                          "  \"tag\": \"([^\"]+)\",\n  \"data\": \"([^\"]+)\"\n\\}")))
      << text;
  // Decoded sizes: a 16-byte salt, a 12-byte nonce and a 16-byte tag.
  EXPECT_EQ(base::Base64Decode(m[1].str()).value_or("").size(), 16u);
  EXPECT_EQ(base::Base64Decode(m[2].str()).value_or("").size(), 12u);
  EXPECT_EQ(base::Base64Decode(m[3].str()).value_or("").size(), 16u);
  EXPECT_EQ(DecryptWithPython(), R"({"com.kelvane.cli:hydra-tokens:cloud":"V1"})");

  // A second account keeps the first; the plaintext stays compact and sorted.
  ASSERT_FALSE(store_.Set("a-first", "<&>"));
  EXPECT_EQ(MustGet("hydra-tokens:cloud"), "V1");
  EXPECT_EQ(MustGet("a-first"), "<&>");
  EXPECT_EQ(DecryptWithPython(),
            R"({"com.kelvane.cli:a-first":"\u003c\u0026\u003e","com.kelvane.cli:hydra-tokens:cloud":"V1"})");
  EXPECT_TRUE(store_.Get("absent").error().Is(ErrNoEntry()));
  EXPECT_EQ(ErrNoEntry().Message(), "auth: no entry");
}

// The same value set twice must still change salt and iv, so each write draws new randomness.
TEST_F(FileStore, EveryWriteHasAFreshSaltAndNonce) {
  ASSERT_FALSE(store_.Set("a", "1"));
  auto first = base::json::Parse(Cred());
  ASSERT_FALSE(store_.Set("a", "1"));
  auto second = base::json::Parse(Cred());
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(base::json::StringMember(*first, "salt"), base::json::StringMember(*second, "salt"));
  EXPECT_NE(base::json::StringMember(*first, "iv"), base::json::StringMember(*second, "iv"));
  EXPECT_EQ(MustGet("a"), "1");
}

// Deleting an absent account writes nothing: no file appears where none was, and an existing file
// keeps its exact bytes, which a reseal with a fresh salt would change.
TEST_F(FileStore, DeleteWritesOnlyWhenItRemovesSomething) {
  ASSERT_FALSE(store_.Delete("nothing"));
  EXPECT_FALSE(base::FileExists(CredPath())) << "no file is made for nothing";
  ASSERT_FALSE(store_.Set("a", "1"));
  ASSERT_FALSE(store_.Set("b", "2"));
  std::string before = Cred();
  ASSERT_FALSE(store_.Delete("nothing"));
  EXPECT_EQ(Cred(), before);
  ASSERT_FALSE(store_.Delete("a"));
  EXPECT_NE(Cred(), before);
  EXPECT_TRUE(store_.Get("a").error().Is(ErrNoEntry()));
  EXPECT_EQ(MustGet("b"), "2");
  ASSERT_FALSE(store_.Delete("b"));
  // Removing the last entry leaves an empty table, not a missing file.
  EXPECT_EQ(DecryptWithPython(), "{}");
}

TEST_F(FileStore, PlainJSONIsReadAsTheTableAndSealedAtTheNextWrite) {
  // A JSON object that is not an envelope is taken as the plaintext table. The bare "v":"1" is not
  // read as a version, Get("v") reads the prefixed entry, and the next Set seals all four keys,
  // the unprefixed one too.
  PutCred(R"({"com.kelvane.cli:a":"plain","com.kelvane.cli:v":"x","v":"1"})");
  EXPECT_EQ(MustGet("a"), "plain");
  EXPECT_EQ(MustGet("v"), "x");
  ASSERT_FALSE(store_.Set("b", "new"));
  EXPECT_EQ(DecryptWithPython(), R"({"com.kelvane.cli:a":"plain","com.kelvane.cli:b":"new","com.kelvane.cli:v":"x","v":"1"})");
}

// Content that fails to decode, authenticate or parse as an object of strings reads as no entry
// rather than as an error.
TEST_F(FileStore, ContentThatCannotBeOpenedReadsAsEmpty) {
  ASSERT_FALSE(store_.Set("a", "1"));
  std::string sealed = Cred();
  auto envelope = base::json::Parse(sealed);
  ASSERT_TRUE(envelope.ok());
  // Copies the good envelope and replaces one field, so each case breaks exactly one thing.
  auto with = [&](const std::string& key, base::json::Value value) {
    base::json::Value copy = *envelope;
    copy[key] = std::move(value);
    return base::json::Dump(copy);
  };
  struct Case {
    std::string name;
    std::string content;
  };
  const std::vector<Case> cases = {
      {"version 2", with("v", 2)},
      {"another tag", with("tag", base::Base64Encode(std::string(16, 'x')))},
      {"data that is not base64", with("data", "%%%")},
      {"a short nonce", with("iv", base::Base64Encode("short"))},
      {"not JSON", "garbage"},
      {"JSON null", "null"},
      {"a list", R"(["a"])"},
      {"numbers for strings", R"({"com.kelvane.cli:a":1})"},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PutCred(c.content);
    auto got = store_.Get("a");
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().Is(ErrNoEntry())) << got.error().Message();
  }
  // The next Set replaces what could not be read with its entry alone.
  PutCred(with("v", 2));
  ASSERT_FALSE(store_.Set("b", "2"));
  EXPECT_EQ(DecryptWithPython(), R"({"com.kelvane.cli:b":"2"})");
}

// A key file that is not 32 bytes long, or is missing, is regenerated on Get; entries sealed under
// the old key then read as absent until written again.
TEST_F(FileStore, AKeyFileOfAnotherLengthIsReplaced) {
  ASSERT_FALSE(store_.Set("a", "1"));
  for (const std::string& key : {std::string(31, 'k'), std::string(5000, 'k'), std::string()}) {
    ASSERT_FALSE(base::WriteFileInPlace(KeyPath(), key));
    EXPECT_TRUE(store_.Get("a").error().Is(ErrNoEntry()));  // sealed under the old key
    EXPECT_EQ(base::ReadFile(KeyPath())->size(), 32u);
    EXPECT_EQ(ModeOf(KeyPath()), 0600u);
    ASSERT_FALSE(store_.Set("a", "1"));
    EXPECT_EQ(MustGet("a"), "1");
  }
  // A removed key file is made again as well.
  ASSERT_FALSE(base::RemoveFile(KeyPath()));
  EXPECT_TRUE(store_.Get("a").error().Is(ErrNoEntry()));
  EXPECT_EQ(base::ReadFile(KeyPath())->size(), 32u);
}

TEST_F(FileStore, AnUnreadableFileIsReportedAndNeverOverwritten) {
  ASSERT_FALSE(store_.Set("a", "1"));
  ASSERT_FALSE(store_.Set("b", "2"));
  std::string before = Cred();
  // Mode 0 denies reading; a permission error, unlike damaged content, reaches the caller with the
  // path in it.
  ASSERT_EQ(::chmod(CredPath().c_str(), 0), 0);
  {
    desktoptest::WithoutFileOverride as_user;
    std::string denied = "open " + CredPath() + ": permission denied";
    auto got = store_.Get("a");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), denied);
    // Set fails rather than replace the entries it could not read.
    base::Error set = store_.Set("c", "3");
    ASSERT_TRUE(set);
    EXPECT_EQ(set.Message(), denied);
    // Delete has nothing it can remove and succeeds.
    EXPECT_FALSE(store_.Delete("a"));
  }
  ASSERT_EQ(::chmod(CredPath().c_str(), 0600), 0);
  // After the mode is restored, the bytes are untouched and both entries are intact.
  EXPECT_EQ(Cred(), before);
  EXPECT_EQ(MustGet("a"), "1");
  EXPECT_EQ(MustGet("b"), "2");
}

TEST_F(FileStore, AWriteReplacesTheFileWhole) {
  ASSERT_FALSE(store_.Set("a", "1"));
  std::string before = Cred();
  // A reader that opened the file before the write still sees all of the
  // old file: the new one is renamed over it, never truncated in place.
  int fd = ::open(CredPath().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_FALSE(store_.Set("b", "2"));
  // Reading one byte past the old size would reveal a file that had grown in place.
  std::string seen(before.size() + 1, '\0');
  ssize_t n = ::pread(fd, seen.data(), seen.size(), 0);
  ::close(fd);
  EXPECT_EQ(seen.substr(0, n > 0 ? static_cast<size_t>(n) : 0), before);
  EXPECT_EQ(ModeOf(CredPath()), 0600u);
  std::vector<std::string> names;
  // After the write, the directory holds only the key file and the credentials file.
  for (const auto& e : std::filesystem::directory_iterator(Dir())) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".cred-key", "credentials.json"})) << "no temporary file is left";
}

TEST_F(FileStore, TextThatJSONWouldChangeIsRefused) {
  // Bytes that are not valid UTF-8 would not survive JSON encoding, so both the value and the
  // account are checked; an embedded NUL is valid text and round-trips.
  EXPECT_EQ(store_.Set("a", "x\xffy").Message(), "auth: the value is not UTF-8 text");
  EXPECT_EQ(store_.Set("\xff", "v").Message(), "auth: the account is not UTF-8 text");
  ASSERT_FALSE(store_.Set("nul", std::string("a\0b", 3)));
  EXPECT_EQ(MustGet("nul"), std::string("a\0b", 3));
}

TEST_F(FileStore, ConcurrentSetsKeepEveryEntry) {
  std::vector<std::thread> writers;
  // Six threads set distinct accounts on one store at once; every entry must be present
  // afterwards, so no read-modify-write may lose another thread's entry.
  for (int i = 0; i < 6; ++i)
    writers.emplace_back([this, i] { EXPECT_FALSE(store_.Set("account-" + std::to_string(i), std::to_string(i))); });
  for (auto& t : writers) t.join();
  for (int i = 0; i < 6; ++i) EXPECT_EQ(MustGet("account-" + std::to_string(i)), std::to_string(i));
}

TEST(FileKeychainPaths, TheStoreLivesInTheHomeFolder) {
  TempHome home;
  ::setenv("HOME", home.path().c_str(), 1);
  auto store = newFileKeychain();
  EXPECT_EQ(store->credPath(), home / ".kelvane/credentials.json");
  EXPECT_EQ(store->keyPath(), home / ".kelvane/.cred-key");
}

}  // namespace
}  // namespace auth
