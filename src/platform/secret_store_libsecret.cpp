// SecretStore over libsecret. Items carry the attributes "service" and
// "account" and are matched by those alone, so an item stored by another
// libsecret client with the same two attributes (secret-tool) is the same
// entry.
#include <libsecret/secret.h>

#include <dlfcn.h>

#include <string>

#include "base/format.h"
#include "base/utf8.h"
#include "platform/secret_store.h"

namespace platform {
namespace {

constexpr const char* kSoname = "libsecret-1.so.0";

// The entry points used, resolved once; g_error_free comes from GLib,
// which libsecret pulls in (dlsym searches a library's dependencies too).
struct Libsecret {
  decltype(&::secret_password_store_sync) store;
  decltype(&::secret_password_lookup_sync) lookup;
  decltype(&::secret_password_clear_sync) clear;
  decltype(&::secret_password_free) free_password;
  decltype(&::g_error_free) error_free;
};

template <class F>
void Resolve(void* handle, const char* name, F& out, std::string& missing) {
  out = reinterpret_cast<F>(::dlsym(handle, name));
  if (!out && missing.empty()) missing = name;
}

base::Result<const Libsecret*> Load() {
  // Kept for the life of the process: GLib's bus threads outlive any call.
  void* handle = ::dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    return base::Errorf("secret store: %s", why ? why : "libsecret cannot be loaded");
  }
  auto* lib = new Libsecret();
  std::string missing;
  Resolve(handle, "secret_password_store_sync", lib->store, missing);
  Resolve(handle, "secret_password_lookup_sync", lib->lookup, missing);
  Resolve(handle, "secret_password_clear_sync", lib->clear, missing);
  Resolve(handle, "secret_password_free", lib->free_password, missing);
  Resolve(handle, "g_error_free", lib->error_free, missing);
  if (!missing.empty()) {
    delete lib;
    return base::Errorf("secret store: %s has no %s", kSoname, missing);
  }
  return static_cast<const Libsecret*>(lib);
}

const base::Result<const Libsecret*>& Library() {
  static const base::Result<const Libsecret*> loaded = Load();
  return loaded;
}

const SecretSchema kSchema = {
    "com.kelvane.SecretStore",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
};

// The error's text, freeing it.
base::Error Failure(const Libsecret* lib, GError* err, std::string_view what) {
  std::string why = err && err->message ? err->message : "failed";
  if (err) lib->error_free(err);
  return base::Errorf("secret store: %s: %s", what, why);
}

// GLib takes every text as NUL-terminated UTF-8 and aborts on anything else.
bool IsText(std::string_view s) { return s.find('\0') == std::string_view::npos && base::ValidUtf8(s); }

base::Error CheckNames(std::string_view service, std::string_view account) {
  if (!IsText(service) || !IsText(account))
    return base::Error::New("secret store: service and account must be UTF-8 text without NUL bytes");
  return {};
}

}  // namespace

const base::Error& ErrSecretNotFound() {
  static const base::Error err = base::Error::New("secret store: no such entry");
  return err;
}

base::Result<std::string> SecretStore::Get(std::string_view service, std::string_view account) const {
  const auto& lib = Library();
  if (!lib.ok()) return lib.error();
  if (base::Error err = CheckNames(service, account)) return err;
  std::string s(service), a(account);
  GError* err = nullptr;
  gchar* value = (*lib)->lookup(&kSchema, nullptr, &err, "service", s.c_str(), "account", a.c_str(), nullptr);
  if (err) return Failure(*lib, err, "lookup");
  if (!value) return ErrSecretNotFound();
  std::string out(value);
  (*lib)->free_password(value);  // wipes the copy libsecret held
  return out;
}

base::Error SecretStore::Set(std::string_view service, std::string_view account, std::string_view value) const {
  const auto& lib = Library();
  if (!lib.ok()) return lib.error();
  if (base::Error err = CheckNames(service, account)) return err;
  if (!IsText(value)) return base::Error::New("secret store: the value must be UTF-8 text without NUL bytes");
  std::string s(service), a(account), v(value);
  std::string label = s + ":" + a;
  GError* err = nullptr;
  gboolean ok = (*lib)->store(&kSchema, SECRET_COLLECTION_DEFAULT, label.c_str(), v.c_str(), nullptr, &err, "service",
                              s.c_str(), "account", a.c_str(), nullptr);
  if (!ok || err) return Failure(*lib, err, "store");
  return {};
}

base::Error SecretStore::Delete(std::string_view service, std::string_view account) const {
  const auto& lib = Library();
  if (!lib.ok()) return lib.error();
  if (base::Error err = CheckNames(service, account)) return err;
  std::string s(service), a(account);
  GError* err = nullptr;
  // FALSE without an error: nothing was stored.
  (*lib)->clear(&kSchema, nullptr, &err, "service", s.c_str(), "account", a.c_str(), nullptr);
  if (err) return Failure(*lib, err, "clear");
  return {};
}

}  // namespace platform
