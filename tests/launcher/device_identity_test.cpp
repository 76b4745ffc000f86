// The desktop's reading and writing of the device key files, checked
// against the daemon's own reader and writer of the same files.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "base/encoding.h"
#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "identity/create_once.h"
#include "identity/identity.h"
#include "launcher/device_identity.h"
#include "testutil/temp_dir.h"

namespace {

mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

class DeviceIdentity : public ::testing::Test {
 protected:
  std::string Dir() const { return base::JoinPath(tmp_.path(), "keys"); }
  std::string KeyPath() const { return base::JoinPath(Dir(), "corund.key"); }
  std::string SecretPath() const { return base::JoinPath(Dir(), "corund.key-secret"); }
  // Every call names the scratch folder through the key-folder variable, so ComputeDeviceFP never
  // consults XDG or HOME.
  clientconfig::Env Env() const { return clientconfig::Env::FromEntries({"KELVANE_CORUND_KEY_DIR=" + Dir()}); }
  base::Result<std::string> Fingerprint() const { return launcher::ComputeDeviceFP(Env()); }
  std::string FingerprintError() const {
    auto fp = Fingerprint();
    return fp.ok() ? "<no error: " + *fp + ">" : fp.error().Message();
  }
  // A key made by the desktop, then a field of its envelope replaced.
  void PatchEnvelope(const std::string& member, const std::string& value) {
    // Creating the key through the desktop first gives a valid envelope to damage.
    ASSERT_TRUE(Fingerprint().ok());
    auto doc = base::json::Parse(*base::ReadFile(KeyPath()));
    ASSERT_TRUE(doc.ok());
    (*doc)[member] = value;
    ASSERT_FALSE(base::WriteFileInPlace(KeyPath(), doc->dump(2)));
  }

  testutil::TempDir tmp_;
};

TEST_F(DeviceIdentity, FreshFolderGetsBothFilesAndAStableFingerprint) {
  auto fp = Fingerprint();
  ASSERT_TRUE(fp.ok()) << fp.error().Message();
  EXPECT_EQ(fp->size(), 64u);
  EXPECT_EQ(*fp, base::Lower(*fp));
  EXPECT_EQ(Mode(Dir()), 0700u);
  EXPECT_EQ(Mode(KeyPath()), 0600u);
  EXPECT_EQ(Mode(SecretPath()), 0600u);
  auto secret = base::ReadFile(SecretPath());
  EXPECT_EQ(secret->size(), 64u);
  EXPECT_EQ(*secret, base::Lower(*secret));

  std::string key = *base::ReadFile(KeyPath());
  // The desktop writes members alphabetically with two-space indent, unlike the daemon's writer,
  // which puts format first; both readers accept either order.
  EXPECT_EQ(key.substr(0, 18), "{\n  \"cipher_b64\": ");
  auto doc = base::json::Parse(key);
  ASSERT_TRUE(doc.ok());
  std::vector<std::string> keys;
  for (auto& [k, v] : doc->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"cipher_b64", "format", "nonce_b64", "salt_b64"}));
  // The same sizes as the daemon's: 80, 12 and 16 bytes in hex.
  EXPECT_EQ((*doc)["cipher_b64"].get<std::string>().size(), 160u);
  EXPECT_EQ((*doc)["nonce_b64"].get<std::string>().size(), 24u);
  EXPECT_EQ((*doc)["salt_b64"].get<std::string>().size(), 32u);

  auto again = Fingerprint();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *fp);
  // A second call opens the existing files and leaves the key file untouched.
  EXPECT_EQ(*base::ReadFile(KeyPath()), key);
}

// Whichever program runs first makes the files; the other opens them and
// arrives at the same fingerprint.
TEST_F(DeviceIdentity, FilesOfEitherProgramOpenInTheOther) {
  // The daemon makes the files here and the desktop opens them; the second half swaps the roles in
  // a separate folder.
  auto daemon = identity::Load(Dir());
  ASSERT_TRUE(daemon.ok()) << daemon.error().Message();
  auto fp = Fingerprint();
  ASSERT_TRUE(fp.ok()) << fp.error().Message();
  EXPECT_EQ(*fp, daemon->FingerprintHex());

  testutil::TempDir other;
  std::string dir = base::JoinPath(other.path(), "k");
  auto desktop = launcher::ComputeDeviceFP(clientconfig::Env::FromEntries({"KELVANE_CORUND_KEY_DIR=" + dir}));
  ASSERT_TRUE(desktop.ok()) << desktop.error().Message();
  auto opened = identity::Load(dir);
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  EXPECT_EQ(opened->FingerprintHex(), *desktop);
}

// The files are linked into place whole: a key file another program made
// meanwhile is never replaced (the fingerprint is that of the file in place),
// and no temporary file is left beside them.
TEST_F(DeviceIdentity, KeyFilesAreCreatedWholeAndNeverReplaced) {
  ASSERT_TRUE(Fingerprint().ok());
  const std::string key = *base::ReadFile(KeyPath());
  auto secret = launcher::LoadOrCreateSecret(SecretPath());
  ASSERT_TRUE(secret.ok());
  // Writing a key where one exists must fail with ErrAlreadyExists rather than overwrite the file.
  auto again = launcher::GenerateAndWriteIdentity(KeyPath(), *secret);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().Is(identity::ErrAlreadyExists())) << again.error().Message();
  EXPECT_EQ(*base::ReadFile(KeyPath()), key);
  std::vector<std::string> names;
  // Only the two final files remain; any temporary file used while creating them would show here.
  for (const auto& e : std::filesystem::directory_iterator(Dir())) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"corund.key", "corund.key-secret"}));
}

TEST_F(DeviceIdentity, SecretFileForms) {
  ASSERT_TRUE(Fingerprint().ok());
  std::string hex = *base::ReadFile(SecretPath());
  std::string fp = *Fingerprint();
  struct Case {
    std::string name, content, want;  // want empty: accepted, same fingerprint
  } cases[] = {
      {"trailing line end and spaces", "  " + hex + "\n", ""},
      {"upper case", base::Upper(hex), ""},
      {"31 bytes", hex.substr(0, 62), SecretPath() + ": must decode to 32 bytes, got 31"},
      {"33 bytes", hex + "ab", SecretPath() + ": must decode to 32 bytes, got 33"},
      {"not hex", "zz" + hex.substr(2), SecretPath() + ": bad hex: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case rewrites the secret of the existing key, so accepted forms must give the first
    // fingerprint.
    ASSERT_FALSE(base::WriteFileInPlace(SecretPath(), c.content));
    auto got = Fingerprint();
    if (c.want.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, fp);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message().substr(0, c.want.size()), c.want);
    }
  }
}

TEST_F(DeviceIdentity, DamagedKeyFilesAreRefused) {
  struct Case {
    std::string name, member, value, want;
  } cases[] = {
      {"other format", "format", "v2", KeyPath() + ": unknown envelope format \"v2\""},
      {"bad salt", "salt_b64", "xyz", "corund.key: bad salt: "},
      {"bad nonce hex", "nonce_b64", "q", "corund.key: bad nonce: "},
      {"11-byte nonce", "nonce_b64", std::string(22, 'a'), "corund.key: bad nonce: want 12 bytes, got 11"},
      {"bad ciphertext", "cipher_b64", "nothex", "corund.key: bad ciphertext: "},
      {"15-byte ciphertext", "cipher_b64", std::string(30, '0'), "corund.key: ciphertext shorter than AES-GCM tag"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PatchEnvelope(c.member, c.value);
    std::string err = FingerprintError();
    EXPECT_EQ(err.substr(0, c.want.size()), c.want) << err;
    // Removing the key lets the next case's PatchEnvelope seal a fresh one under the same secret.
    ASSERT_FALSE(base::RemoveFile(KeyPath()));
  }
}

TEST_F(DeviceIdentity, UpperCaseHexAndATamperedTag) {
  std::string fp = *Fingerprint();
  auto doc = *base::json::Parse(*base::ReadFile(KeyPath()));
  // Upper-case hex in the three encoded members decodes to the same bytes, so the fingerprint must
  // not change.
  for (const char* m : {"cipher_b64", "nonce_b64", "salt_b64"}) doc[m] = base::Upper(doc[m].get<std::string>());
  ASSERT_FALSE(base::WriteFileInPlace(KeyPath(), doc.dump(2)));
  auto upper = Fingerprint();
  ASSERT_TRUE(upper.ok()) << upper.error().Message();
  EXPECT_EQ(*upper, fp);

  std::string cipher = doc["cipher_b64"].get<std::string>();
  // Changing the last hex digit alters the final byte, which lies in the authentication tag, so
  // decryption fails.
  cipher.back() = cipher.back() == '0' ? '1' : '0';
  doc["cipher_b64"] = cipher;
  ASSERT_FALSE(base::WriteFileInPlace(KeyPath(), doc.dump(2)));
  EXPECT_EQ(FingerprintError().substr(0, 20), "corund.key: decrypt:");
}

TEST_F(DeviceIdentity, BadJSONAndAMissingKeyUnderAnExistingSecret) {
  ASSERT_FALSE(base::MkdirAll(Dir()));
  ASSERT_FALSE(base::WriteFileInPlace(KeyPath(), "{not json"));
  // 12 is the length of the text after the path.
  EXPECT_EQ(FingerprintError().substr(0, KeyPath().size() + 12), KeyPath() + ": bad json: ");
  // The secret file exists even though the key file failed to parse.
  std::string secret = *base::ReadFile(SecretPath());

  ASSERT_FALSE(base::RemoveFile(KeyPath()));
  auto fp = Fingerprint();
  ASSERT_TRUE(fp.ok()) << fp.error().Message();
  EXPECT_EQ(*base::ReadFile(SecretPath()), secret);
  // Sealed under the secret that was there: the daemon opens it with it.
  auto daemon = identity::Load(Dir());
  ASSERT_TRUE(daemon.ok()) << daemon.error().Message();
  EXPECT_EQ(daemon->FingerprintHex(), *fp);
}

TEST(DeviceIdentityDir, KeyDirVariableIsTheFolderItselfThenXdgThenHome) {
  testutil::TempDir tmp;
  std::string own = base::JoinPath(tmp.path(), "own");
  auto dir = launcher::IdentityDir(clientconfig::Env::FromEntries({"KELVANE_CORUND_KEY_DIR=" + own}));
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(*dir, own);
  // The folder named by the variable is used as given and created with mode 0700.
  EXPECT_EQ(Mode(own), 0700u);

  std::string old_xdg = std::getenv("XDG_CONFIG_HOME") ? std::getenv("XDG_CONFIG_HOME") : "";
  setenv("XDG_CONFIG_HOME", tmp.path().c_str(), 1);
  // With no key-folder entry in the passed Env, the process environment's XDG_CONFIG_HOME and then
  // HOME decide.
  dir = launcher::IdentityDir(clientconfig::Env());
  EXPECT_EQ(*dir, base::JoinPath(tmp.path(), "kelvane"));
  std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  unsetenv("XDG_CONFIG_HOME");
  setenv("HOME", tmp.path().c_str(), 1);
  dir = launcher::IdentityDir(clientconfig::Env());
  EXPECT_EQ(*dir, base::JoinPath(tmp.path(), ".kelvane"));
  // Restores the saved values so later tests see the original environment.
  setenv("HOME", old_home.c_str(), 1);
  if (!old_xdg.empty()) setenv("XDG_CONFIG_HOME", old_xdg.c_str(), 1);
}

}  // namespace
