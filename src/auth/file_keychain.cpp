/*
 * Keeps a table of values by service-qualified account name in one JSON file, sealed under key
 * material held in a second file beside it. Get, Set and Delete each start with read, which loads
 * the file and decrypts it when it holds a version 1 envelope; Set and Delete then change the
 * table and hand it to write, which seals it again and replaces the file. Both encrypt and decrypt
 * fetch the key material on every call and make it when it is absent. The mutex orders readers and
 * writers within this process only.
 */
#include "auth/file_keychain.h"

#include <mutex>

#include "base/encoding.h"
#include "base/files.h"
#include "base/format.h"
#include "base/utf8.h"
#include "identity/create_once.h"
#include "platform/bounded_file.h"

namespace auth {
namespace {

// A token set is a few kilobytes; a larger file is none of ours.
constexpr size_t kMaxCredentialsBytes = 1 << 20;

// The table is JSON text, which would turn bytes that are not UTF-8 into
// U+FFFD: such an account or value is refused rather than changed.
base::Error CheckText(std::string_view what, std::string_view text) {
  // Both the account and the value are checked before the lock is taken, so text that is not UTF-8
  // never reaches the file.
  if (base::ValidUtf8(text)) return {};
  return base::Errorf("auth: the %s is not UTF-8 text", what);
}

}  // namespace

// Both paths sit in the same .kelvane folder under home, for example home "/u" gives
// "/u/.kelvane/credentials.json" and "/u/.kelvane/.cred-key".
FileKeychain::FileKeychain(const std::string& home, std::string service)
    : credPath_(base::JoinPath(base::JoinPath(home, ".kelvane"), "credentials.json")),
      keyPath_(base::JoinPath(base::JoinPath(home, ".kelvane"), ".cred-key")),
      service_(std::move(service)) {}

std::shared_ptr<FileKeychain> newFileKeychain() {
  std::string home = base::HomeDir();
  // With no home folder, both paths resolve against the working directory, as
  // "./.kelvane/credentials.json".
  return std::make_shared<FileKeychain>(home.empty() ? "." : home, std::string(kService));
}

// Service and account joined by ":", e.g. "com.kelvane.cli" and "a" give "com.kelvane.cli:a", so
// one file can hold several services apart.
std::string FileKeychain::entryKey(std::string_view account) const { return service_ + ":" + std::string(account); }

base::Result<std::string> FileKeychain::keyMaterial() const {
  auto existing = platform::ReadFileAtMost(keyPath_, kKeyMaterialSize);
  // Reading at most the key size means a longer file comes back as ErrFileTooLarge rather than
  // being loaded whole.
  if (existing.ok() && existing->size() == kKeyMaterialSize) return *existing;
  bool absent = !existing.ok() && existing.error().Is(base::ErrNotExist());
  // A file of another length is replaced; one that cannot be read is an error.
  if (!existing.ok() && !absent && !existing.error().Is(platform::ErrFileTooLarge())) return existing.error();
  std::string material = base::RandomBytes(kKeyMaterialSize);
  // A short or empty result is refused, so the store is never sealed under fewer bytes than the
  // key size.
  if (material.size() != kKeyMaterialSize) return base::Error::New("auth: no random bytes");
  if (base::Error err = base::MkdirAll(base::DirName(keyPath_), base::kPrivateDir)) return err;
  // A present but wrong-length file is replaced in place; entries sealed under the old key then
  // fail to decrypt and read as an empty table.
  if (!absent) {
    if (base::Error err = base::WriteFileAtomic(keyPath_, material, base::kPrivateFile)) return err;
    return material;
  }
  // Another process may be making the key at the same moment: the first one
  // in place wins, and the other reads the winner's key.
  base::Error err = identity::CreateOnce(keyPath_, material);
  if (!err) return material;
  if (!err.Is(identity::ErrAlreadyExists())) return err;
  // The winner's file must hold exactly the key size, or this call fails instead of using a
  // partial key.
  auto winner = platform::ReadFileAtMost(keyPath_, kKeyMaterialSize);
  if (!winner.ok()) return winner.error();
  if (winner->size() != kKeyMaterialSize) return base::Errorf("auth: %s holds %d bytes", keyPath_, winner->size());
  return *winner;
}

base::Result<std::string> FileKeychain::encrypt(const CredTable& table) const {
  auto material = keyMaterial();
  if (!material.ok()) return material.error();
  auto envelope = SealTable(table, *material);
  if (!envelope.ok()) return envelope.error();
  return FormatEnvelope(*envelope);
}

base::Result<CredTable> FileKeychain::decrypt(const credEnvelope& envelope) const {
  auto material = keyMaterial();
  if (!material.ok()) return material.error();
  auto plaintext = OpenEnvelope(envelope, *material);
  if (!plaintext.ok()) return plaintext.error();
  return ParseTable(*plaintext);
}

base::Result<CredTable> FileKeychain::read() const {
  auto text = platform::ReadFileAtMost(credPath_, kMaxCredentialsBytes);
  if (!text.ok()) {
    if (text.error().Is(base::ErrNotExist())) return CredTable{};
    return text.error();
  }
  credEnvelope envelope;
  // A file that parses as an envelope with version 1 is decrypted; a failed decrypt gives an empty
  // table rather than an error.
  if (!base::json::Unmarshal(*text, envelope) && envelope.V == 1) {
    auto table = decrypt(envelope);
    return table.ok() ? *table : CredTable{};
  }
  // Anything else is tried as a plain table, and text that is not one also reads as empty.
  auto plain = ParseTable(*text);
  return plain.ok() ? *plain : CredTable{};
}

base::Error FileKeychain::write(const CredTable& table) const {
  // The folder is made before encrypting, because keyMaterial writes its file into the same
  // folder.
  if (base::Error err = base::MkdirAll(base::DirName(credPath_), base::kPrivateDir)) return err;
  auto text = encrypt(table);
  if (!text.ok()) return text.error();
  return base::WriteFileAtomic(credPath_, *text, base::kPrivateFile);
}

base::Result<std::string> FileKeychain::Get(std::string_view account) {
  if (base::Error err = CheckText("account", account)) return err;
  std::shared_lock lock(mu_);
  auto table = read();
  if (!table.ok()) return table.error();
  auto it = table->find(entryKey(account));
  if (it == table->end()) return ErrNoEntry();
  return it->second;
}

base::Error FileKeychain::Set(std::string_view account, std::string_view value) {
  if (base::Error err = CheckText("account", account)) return err;
  if (base::Error err = CheckText("value", value)) return err;
  // The exclusive lock spans read, change and write, so two Set calls in this process cannot lose
  // each other's entry.
  std::unique_lock lock(mu_);
  auto table = read();
  if (!table.ok()) return table.error();
  (*table)[entryKey(account)] = std::string(value);
  return write(*table);
}

base::Error FileKeychain::Delete(std::string_view account) {
  if (base::Error err = CheckText("account", account)) return err;
  std::unique_lock lock(mu_);
  auto table = read();
  if (!table.ok()) return {};  // nothing readable, nothing to remove
  // Deleting an account that is not there leaves the file untouched.
  if (table->erase(entryKey(account)) == 0) return {};
  return write(*table);
}

}  // namespace auth
