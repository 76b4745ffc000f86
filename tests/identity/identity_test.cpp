/*
 * Exercises identity::Load against a scratch key folder: the first call makes a hex secret file
 * and a JSON envelope holding the sealed 64-byte private key, and later calls open the same files.
 * Each test gets a fresh folder from mkdtemp in SetUp, with the key folder two levels below it,
 * and TearDown deletes the whole tree. The tests check file modes, the envelope's exact text, a
 * cross-check with Python's cryptography package, refusal of damaged secret and key files by
 * stable error prefixes, concurrent first loads, and the environment rules of IdentityDir.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <thread>

#include "base/encoding.h"
#include "base/files.h"
#include "base/format.h"
#include "identity/envelope.h"
#include "identity/identity.h"
#include "identity/sealing.h"

namespace {

using identity::Identity;

class KeyFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/identitytest-XXXXXX";
    root_ = mkdtemp(tmpl);
    // Neither the key folder nor its parent exists yet; the first test expects Load to create both
    // with mode 0700.
    dir_ = base::JoinPath(root_, "profile/.kelvane");
  }
  void TearDown() override { std::system(("rm -rf '" + root_ + "'").c_str()); }

  std::string KeyPath() const { return base::JoinPath(dir_, "corund.key"); }
  std::string SecretPath() const { return base::JoinPath(dir_, "corund.key-secret"); }
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
  }
  // A failed load is recorded as a test failure, but an empty Identity is still returned so the
  // caller's later checks fail instead of crashing.
  Identity MustLoad(std::string_view secret = {}) {
    auto id = identity::Load(dir_, secret);
    EXPECT_TRUE(id.ok()) << id.error().Message();
    return id.ok() ? *id : Identity{};
  }
  // Gives the full error message, or a marker when Load succeeded, so cases can compare by prefix.
  std::string LoadError(std::string_view secret = {}) {
    auto id = identity::Load(dir_, secret);
    return id.ok() ? "<no error>" : id.error().Message();
  }
  // Creates missing parent folders first, so a test can plant a secret or key file before Load has
  // ever run.
  void Put(const std::string& path, const std::string& text) {
    ASSERT_FALSE(base::MkdirAll(base::DirName(path)));
    ASSERT_FALSE(base::WriteFileInPlace(path, text));
  }

  std::string root_, dir_;
};

// Runs a Python program with Debian's python3-cryptography, an implementation
// independent of the one under test; returns its standard output.
std::string Python(const std::string& dir, const std::string& program) {
  // The script lives in the test's scratch root, so TearDown removes it.
  std::string script = base::JoinPath(dir, "check.py");
  EXPECT_FALSE(base::WriteFileInPlace(script, program));
  std::string out;
  // Standard error is merged into the output, so a Python traceback replaces the expected hex and
  // fails the comparison.
  FILE* p = popen(("/usr/bin/python3 '" + script + "' 2>&1").c_str(), "r");
  if (!p) return "popen failed";
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST_F(KeyFolder, CreatesPrivateFilesOnceAndLoadsTheSameKeyAgain) {
  Identity first = MustLoad();
  // The private key is 64 bytes, of which the last 32 are the public key; the fingerprint is the
  // hex of the public key's SHA-256.
  ASSERT_EQ(first.Private.size(), 64u);
  EXPECT_EQ(first.Public, first.Private.substr(32));
  EXPECT_EQ(first.Fingerprint, base::HexEncode(identity::sealing::Sha256(first.Public)));
  EXPECT_EQ(first.FingerprintHex(), first.Fingerprint);
  EXPECT_EQ(first.PublicHex().size(), 64u);

  EXPECT_EQ(Mode(dir_), 0700u);
  EXPECT_EQ(Mode(base::DirName(dir_)), 0700u);
  EXPECT_EQ(Mode(KeyPath()), 0600u);
  EXPECT_EQ(Mode(SecretPath()), 0600u);

  std::string secret = *base::ReadFile(SecretPath());
  EXPECT_EQ(secret.size(), 64u);
  EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos) << secret;

  std::string key = *base::ReadFile(KeyPath());
  auto env = identity::ReadEnvelope(KeyPath());
  ASSERT_TRUE(env.ok()) << env.error().Message();
  // The envelope is written with two-space indent, format first and no trailing line end; the
  // values come from ReadEnvelope, so only the layout is checked.
  EXPECT_EQ(key, "{\n  \"format\": \"v1\",\n  \"salt_b64\": \"" + env->SaltB64 + "\",\n  \"nonce_b64\": \"" +
                     env->NonceB64 + "\",\n  \"cipher_b64\": \"" + env->CipherB64 + "\"\n}");
  // Read as hex, as the Python check does: 32 characters are a 16-byte salt, 24 a 12-byte nonce,
  // and 160 are 80 bytes, the 64-byte private key plus a 16-byte AES-GCM tag.
  EXPECT_EQ(env->SaltB64.size(), 32u);
  EXPECT_EQ(env->NonceB64.size(), 24u);
  EXPECT_EQ(env->CipherB64.size(), 160u);

  Identity again = MustLoad();
  EXPECT_EQ(again.Private, first.Private);
  EXPECT_EQ(again.Fingerprint, first.Fingerprint);
  EXPECT_EQ(*base::ReadFile(KeyPath()), key) << "an existing key file is never rewritten";
  EXPECT_EQ(*base::ReadFile(SecretPath()), secret);
  // FingerprintHex works from the public key alone, with no private key or Fingerprint field set.
  Identity bare;
  bare.Public = first.Public;
  EXPECT_EQ(bare.FingerprintHex(), first.Fingerprint);
}

TEST_F(KeyFolder, AnIndependentImplementationOpensTheKeyAndVerifiesSignatures) {
  Identity id = MustLoad();
  std::string message = "challenge-\x01\x02 nonce";
  auto sig = id.Sign(message);
  ASSERT_TRUE(sig.ok()) << sig.error().Message();
  ASSERT_EQ(sig->size(), 64u);
  // The script derives the AES key with scrypt from the secret's bytes and the envelope's salt,
  // then opens the ciphertext with AES-GCM using v1 as associated data. It verifies the signature,
  // which raises and prints a traceback on failure, and prints the private key in hex only if the
  // same signature is rejected for a different message.
  std::string program =
      "import json\n"
      "from cryptography.hazmat.primitives.kdf.scrypt import Scrypt\n"
      "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
      "from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey\n"
      "secret = bytes.fromhex(open('" + SecretPath() + "').read())\n"
      "env = json.load(open('" + KeyPath() + "'))\n"
      "key = Scrypt(salt=bytes.fromhex(env['salt_b64']), length=32, n=2**17, r=8, p=1).derive(secret)\n"
      "priv = AESGCM(key).decrypt(bytes.fromhex(env['nonce_b64']), bytes.fromhex(env['cipher_b64']), b'v1')\n"
      "pub = Ed25519PublicKey.from_public_bytes(bytes.fromhex('" + id.PublicHex() + "'))\n"
      "pub.verify(bytes.fromhex('" + base::HexEncode(*sig) + "'), bytes.fromhex('" + base::HexEncode(message) + "'))\n"
      "try:\n"
      "    pub.verify(bytes.fromhex('" + base::HexEncode(*sig) + "'), b'another message')\n"
      "    print('forged message accepted')\n"
      "except Exception:\n"
      "    print(priv.hex())\n";
  // A match shows the sealing and the signature agree with an implementation sharing no code with
  // this one.
  EXPECT_EQ(Python(root_, program), base::HexEncode(id.Private));
}

TEST_F(KeyFolder, WrongOrLostSecretFailsToOpenUntilTheKeyFileIsRemoved) {
  Identity original = MustLoad();
  const std::string kOpenFailed =
      "identity.Load: open envelope: openEnvelope: gcm.Open: cipher: message authentication failed";

  // A passed secret of exactly 32 bytes is used instead of the file's, so the stored key fails GCM
  // authentication.
  EXPECT_EQ(LoadError(std::string(32, 'x')), kOpenFailed);

  ASSERT_FALSE(base::RemoveFile(SecretPath()));
  // With the secret file gone, Load writes a new random secret and then cannot open the key sealed
  // under the old one.
  EXPECT_EQ(LoadError(), kOpenFailed);
  EXPECT_TRUE(base::FileExists(SecretPath())) << "a fresh secret file is written even though opening fails";
  EXPECT_EQ(LoadError(), kOpenFailed) << "every later start fails the same way";

  // Only removing the key file recovers: Load then seals a new key under the current secret.
  ASSERT_FALSE(base::RemoveFile(KeyPath()));
  Identity fresh = MustLoad();
  EXPECT_NE(fresh.Public, original.Public) << "a new device key";
}

TEST_F(KeyFolder, RefusesBrokenSecretFiles) {
  // 64 lowercase hex characters encoding 32 identical bytes; a valid secret before each case's
  // edit.
  std::string digits = base::HexEncode(std::string(32, '\x5a'));
  struct Case {
    std::string content;
    std::string error;
  };
  for (const Case& c : {
           // The daemon's reader takes the file exactly as written: a trailing line end or a
           // leading space is not hex, 62 digits decode to 31 bytes and an empty file to 0.
           Case{digits + "\n", "identity.loadOrCreateSecret: " + SecretPath() + ": not hex: "},
           Case{" " + digits, "identity.loadOrCreateSecret: " + SecretPath() + ": not hex: "},
           Case{digits.substr(2), "identity.loadOrCreateSecret: " + SecretPath() + ": expected 32 bytes, got 31"},
           Case{"", "identity.loadOrCreateSecret: " + SecretPath() + ": expected 32 bytes, got 0"},
       }) {
    Put(SecretPath(), c.content);
    std::string err = LoadError();
    // rfind from position 0 returns 0 only when the message begins with the expected text, so this
    // is a prefix test.
    EXPECT_EQ(err.rfind(c.error, 0), 0u) << "content " << base::Quote(c.content) << " gave " << err;
    // Load stops at the secret before it creates any key file.
    EXPECT_FALSE(base::FileExists(KeyPath())) << "no key is sealed under a broken secret";
  }
  // Upper-case digits are hexadecimal too.
  Put(SecretPath(), "5A" + digits.substr(2));
  MustLoad();
}

TEST_F(KeyFolder, RefusesBrokenKeyFilesWithoutCrashing) {
  MustLoad();
  auto env = *identity::ReadEnvelope(KeyPath());
  struct Case {
    std::string content;
    std::string error_prefix;
  };
  // Builds key-file text from a copy of the good envelope with one field changed, so each case
  // differs from a valid file in one place.
  auto with = [&](auto edit) {
    identity::Envelope e = env;
    edit(e);
    return identity::EncodeEnvelope(e);
  };
  for (const Case& c : {
           // zz and abc are not valid hex, a 2-byte or empty nonce has the wrong length, and a
           // 2-byte ciphertext or one changed character decode but fail authentication; none may
           // crash Load.
           Case{"not json", "identity.Load: read envelope: readEnvelope: parse: "},
           Case{"[1,2]", "identity.Load: read envelope: readEnvelope: parse: "},
           Case{with([](auto& e) { e.Format = "v2"; }),
                "identity.Load: read envelope: readEnvelope: unknown format \"v2\" (regenerate with a fresh Save)"},
           Case{with([](auto& e) { e.SaltB64 = "zz"; }), "identity.Load: open envelope: openEnvelope: salt: "},
           Case{with([](auto& e) { e.NonceB64 = "0011"; }), "identity.Load: open envelope: openEnvelope: nonce: "},
           Case{with([](auto& e) { e.NonceB64 = ""; }), "identity.Load: open envelope: openEnvelope: nonce: "},
           Case{with([](auto& e) { e.CipherB64 = "abc"; }), "identity.Load: open envelope: openEnvelope: cipher: "},
           Case{with([](auto& e) { e.CipherB64 = "00ff"; }),
                "identity.Load: open envelope: openEnvelope: gcm.Open: cipher: message authentication failed"},
           Case{with([](auto& e) { e.CipherB64[10] = e.CipherB64[10] == '0' ? '1' : '0'; }),
                "identity.Load: open envelope: openEnvelope: gcm.Open: cipher: message authentication failed"},
       }) {
    Put(KeyPath(), c.content);
    std::string err = LoadError();
    EXPECT_EQ(err.rfind(c.error_prefix, 0), 0u) << "content " << c.content << "\ngave " << err;
  }
}

TEST_F(KeyFolder, ReadsMembersInAnyOrderAsTheDesktopWritesThem) {
  Identity id = MustLoad();
  auto env = *identity::ReadEnvelope(KeyPath());
  // Same values with members in alphabetical order and no whitespace; the reader must not depend
  // on the order its own writer uses.
  Put(KeyPath(), "{\"cipher_b64\":\"" + env.CipherB64 + "\",\"format\":\"v1\",\"nonce_b64\":\"" + env.NonceB64 +
                     "\",\"salt_b64\":\"" + env.SaltB64 + "\"}");
  EXPECT_EQ(MustLoad().Public, id.Public);
}

TEST_F(KeyFolder, APassedSecretOfExactly32BytesReplacesTheSecretFile) {
  std::string secret(32, '\x07');
  // A 32-byte passed secret is used as is, and no secret file is written.
  Identity id = MustLoad(secret);
  EXPECT_FALSE(base::FileExists(SecretPath()));
  EXPECT_EQ(MustLoad(secret).Public, id.Public);

  // Any other length is ignored: the secret file is made and used, and it
  // does not open a key sealed under the passed secret.
  for (size_t n : {31u, 33u}) {
    // A 31- or 33-byte secret is ignored: Load creates and uses the secret file, which cannot open
    // the key sealed under the passed bytes.
    EXPECT_EQ(LoadError(std::string(n, '\x07')),
              "identity.Load: open envelope: openEnvelope: gcm.Open: cipher: message authentication failed");
    EXPECT_TRUE(base::FileExists(SecretPath()));
  }
}

TEST_F(KeyFolder, RacingLoadsAgreeOnOneKey) {
  Identity a, b;
  // Both threads start on an empty folder; they must end with one shared key, and a later plain
  // load must return that same key.
  std::thread t1([&] { a = MustLoad(); });
  std::thread t2([&] { b = MustLoad(); });
  t1.join();
  t2.join();
  ASSERT_EQ(a.Public.size(), 32u);
  EXPECT_EQ(a.Public, b.Public);
  EXPECT_EQ(MustLoad().Public, a.Public);
}

TEST(IdentityErrors, EmptyFolderIsRefused) {
  auto id = identity::Load("");
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().Message(), "identity.Load: ConfigDir required");
}

TEST(IdentityDir, FirstMatchingRuleWins) {
  struct Case {
    const char* key_dir;
    const char* xdg;
    const char* home;
    std::string want;
  };
  for (const Case& c : {
           // Checked in order: a non-empty key-folder variable is used as given; empty or unset
           // falls to XDG_CONFIG_HOME plus kelvane; with that empty too, HOME plus .kelvane.
           Case{"/keys", "/xdg", "/home/u", "/keys"},
           Case{"", "/xdg", "/home/u", "/xdg/kelvane"},
           Case{nullptr, "/xdg", "/home/u", "/xdg/kelvane"},
           Case{"", "", "/home/u", "/home/u/.kelvane"},
       }) {
    auto set = [](const char* name, const char* v) { v ? setenv(name, v, 1) : unsetenv(name); };
    set("KELVANE_CORUND_KEY_DIR", c.key_dir);
    set("XDG_CONFIG_HOME", c.xdg);
    set("HOME", c.home);
    auto dir = identity::IdentityDir();
    ASSERT_TRUE(dir.ok()) << dir.error().Message();
    EXPECT_EQ(*dir, c.want);
  }
  // Clears the two variables the cases set, so later tests see no folder override.
  unsetenv("KELVANE_CORUND_KEY_DIR");
  unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
