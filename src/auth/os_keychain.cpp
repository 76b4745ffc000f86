#include "auth/os_keychain.h"

namespace auth {

OsKeychain::OsKeychain(std::string service, std::shared_ptr<FileKeychain> file,
                       std::shared_ptr<keytarLike> credential_store)
    : credential_store_(std::move(credential_store)), service_(std::move(service)), file_(std::move(file)) {}

std::shared_ptr<keytarLike> OsKeychain::loadKeytar() {
  std::lock_guard<std::mutex> lock(mu_);
  if (keytar_) return keytar_;
  auto probed = newOsKeyring(credential_store_);
  if (probed.ok()) keytar_ = *probed;
  return keytar_;
}

base::Result<std::string> OsKeychain::Get(std::string_view account) {
  if (auto keytar = loadKeytar()) {
    auto value = keytar->Get(service_, account);
    if (value.ok() && !value->empty()) return value;
  }
  return file_->Get(account);
}

base::Error OsKeychain::Set(std::string_view account, std::string_view value) {
  if (auto keytar = loadKeytar()) {
    if (!keytar->Set(service_, account, value)) {
      file_->Set(account, value).IgnoreError();  // the credential store holds the value
      return {};
    }
    // Left in place, an older value would be read before the file's new one.
    keytar->Delete(service_, account).IgnoreError();
  }
  return file_->Set(account, value);
}

base::Error OsKeychain::Delete(std::string_view account) {
  if (auto keytar = loadKeytar()) keytar->Delete(service_, account).IgnoreError();  // the file's result counts
  return file_->Delete(account);
}

}  // namespace auth
