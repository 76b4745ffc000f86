/*
 * Keeps connector secrets in one file sealed with libsodium's secretbox, wrapped in a small JSON
 * envelope of version, nonce and ciphertext. Each public method of Store takes the in-process
 * mutex and then the cross-process lock file. Under both it reads and decrypts the whole table,
 * and Set changes one connector and writes it all back under a fresh nonce. Default opens a single
 * process-wide store on first success, and Lookup reads single values through it.
 */
#include "connectors/store.h"

#include <sodium.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "base/context.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "observability/log.h"
#include "platform/filelock.h"
#include "providers/store.h"

namespace connectors {

namespace {

// Joined with the data folder in OpenStoreAt; the lock file is this path plus ".lock" and the
// write's temporary file is this path plus ".tmp".
constexpr std::string_view kStoreFile = "connector-secrets.json";
// How long a read or write waits for another process to finish its own.
constexpr auto kLockWait = std::chrono::seconds(5);

// The on-disk form: write always sets v to 1, and the nonce and the sealed table travel as base64
// text.
struct Envelope {
  int64_t V = 0;
  std::string NonceB64;
  std::string CtB64;
  static constexpr std::string_view kJsonName = "envelope";
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::tuple{F("v", &Envelope::V), F("nonce_b64", &Envelope::NonceB64), F("ct_b64", &Envelope::CtB64)};
  }
};

// A byte view of the string's own buffer for libsodium, valid only while s lives unchanged.
const unsigned char* bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// The table as compact JSON with both levels in key order (std::map keeps
// them sorted); connectors without secrets are never written.
std::string encodeTable(const SecretTable& table) {
  base::json::Value root = base::json::Value::object();
  for (const auto& [id, secrets] : table) {
    if (secrets.empty()) continue;
    base::json::Value entry = base::json::Value::object();
    for (const auto& [name, value] : secrets) entry[name] = value;
    root[id] = std::move(entry);
  }
  return base::json::Dump(root, true);
}

// Fails as a whole on the first id whose value is not an object or the first secret that is not a
// string, e.g. {"gh":{"token":"x"}} gives gh -> token -> x. An id holding {} still gets an empty
// entry, since table[it.key()] creates it.
base::Result<SecretTable> decodeTable(const std::string& text) {
  auto root = base::json::Parse(text);
  if (!root.ok()) return root.error();
  if (!root->is_object()) return base::Error::New("connector store: secrets are not an object");
  SecretTable table;
  for (auto it = root->begin(); it != root->end(); ++it) {
    if (!it.value().is_object()) return base::Errorf("connector store: secrets of %q are not an object", it.key());
    auto& entry = table[it.key()];
    for (auto s = it.value().begin(); s != it.value().end(); ++s) {
      if (!s.value().is_string()) return base::Errorf("connector store: secret %q of %q is not a text", s.key(), it.key());
      entry[s.key()] = s.value().get<std::string>();
    }
  }
  return table;
}

std::vector<std::string> sortedNames(const std::map<std::string, std::string>& secrets) {
  std::vector<std::string> names;
  names.reserve(secrets.size());
  for (const auto& [name, value] : secrets) names.push_back(name);  // std::map: already sorted
  return names;
}

// The timeout bounds only the wait for the lock, so cancel runs once Acquire returns. Callers keep
// the returned lock in a local for the rest of their read or read-change-write.
base::Result<platform::FileLock> lockFile(const std::string& path) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kLockWait);
  auto lock = platform::FileLock::Acquire(path + ".lock", ctx);
  cancel();
  return lock;
}

}  // namespace

// A missing file reads as an empty table, so the first Set creates the file; any other read error
// is returned.
base::Result<SecretTable> Store::read() {
  auto text = base::ReadFile(path_);
  if (!text.ok()) {
    if (text.error().Is(base::ErrNotExist())) return SecretTable{};
    return text.error();
  }
  // An unreadable file is left as it is: its secrets are the user's, and
  // replacing or removing it is the user's choice.
  Envelope env;
  if (auto err = base::json::Unmarshal(*text, env)) return base::Errorf("connector store: %w", err);
  auto nonce = base::Base64Decode(env.NonceB64);
  if (!nonce.ok() || nonce->size() != crypto_secretbox_NONCEBYTES)
    return base::Error::New("connector store: bad nonce");
  auto ct = base::Base64Decode(env.CtB64);
  if (!ct.ok()) return ct.error();
  const auto decrypt_failed = base::Error::New("connector store: decrypt failed (wrong key or corrupted file)");
  // Checked before sizing plain, since ct->size() minus the 16-byte MAC would wrap around for
  // shorter input; a 20-byte ciphertext opens to 4 bytes of JSON.
  if (ct->size() < crypto_secretbox_MACBYTES) return decrypt_failed;
  std::string plain(ct->size() - crypto_secretbox_MACBYTES, '\0');
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()), bytes(*ct), ct->size(),
                                 bytes(*nonce), bytes(key_)) != 0)
    return decrypt_failed;
  return decodeTable(plain);
}

base::Error Store::write(const SecretTable& table) {
  std::string plain = encodeTable(table);
  // A fresh random nonce on every write, so the same key never seals two files with one nonce.
  std::string nonce = base::RandomBytes(crypto_secretbox_NONCEBYTES);
  std::string ct(plain.size() + crypto_secretbox_MACBYTES, '\0');
  crypto_secretbox_easy(reinterpret_cast<unsigned char*>(ct.data()), bytes(plain), plain.size(), bytes(nonce),
                        bytes(key_));
  Envelope env{1, base::Base64Encode(nonce), base::Base64Encode(ct)};
  // Marshalled and parsed back so the file can be written indented with dump(2).
  auto doc = base::json::Parse(base::json::Marshal(env));
  if (!doc.ok()) return doc.error();
  // Written beside the file and renamed over it, so a reader never sees half
  // a file; the file lock keeps the fixed temporary name to one writer.
  std::string tmp = path_ + ".tmp";
  ::unlink(tmp.c_str());
  if (auto err = base::WriteFileInPlace(tmp, doc->dump(2), base::kPrivateFile)) {
    ::unlink(tmp.c_str());
    return err;
  }
  // On the same filesystem the rename replaces the file in one step, so the old table stays intact
  // until it succeeds.
  if (std::rename(tmp.c_str(), path_.c_str()) != 0) {
    auto err = base::ErrnoError("rename", tmp, errno);
    ::unlink(tmp.c_str());
    return err;
  }
  return {};
}

// The id is checked before any lock is taken. Example: stored {a:1, b:2} with remove {a} and
// values {b:"", c:3} leaves {c:3} and returns ["c"]. A connector left with no names is erased, so
// the file never holds an empty entry.
base::Result<std::vector<std::string>> Store::Set(const std::string& id,
                                                  const std::map<std::string, std::string>& values,
                                                  const std::vector<std::string>& remove, bool remove_all) {
  if (id.empty()) return base::Error::New("connector id required");
  std::lock_guard<std::mutex> guard(mu_);
  auto lock = lockFile(path_);
  if (!lock.ok()) return lock.error();
  auto table = read();
  if (!table.ok()) return table.error();
  std::map<std::string, std::string> entry;
  // With remove_all the old entry is never copied, so only this call's values remain.
  if (auto it = table->find(id); it != table->end() && !remove_all) entry = it->second;
  for (const auto& name : remove) entry.erase(name);
  for (const auto& [name, value] : values) {
    if (name.empty()) continue;
    if (value.empty()) {
      entry.erase(name);
    } else {
      entry[name] = value;
    }
  }
  if (entry.empty()) {
    table->erase(id);
  } else {
    (*table)[id] = entry;
  }
  if (auto err = write(*table)) return err;
  return sortedNames(entry);
}

// Lock, read and decrypt failures all collapse to "", the same answer as an absent name.
std::string Store::Get(const std::string& id, const std::string& name) {
  std::lock_guard<std::mutex> guard(mu_);
  auto lock = lockFile(path_);
  if (!lock.ok()) return "";
  auto table = read();
  if (!table.ok()) return "";
  auto it = table->find(id);
  if (it == table->end()) return "";
  auto s = it->second.find(name);
  return s == it->second.end() ? "" : s->second;
}

// Every requested id appears in the result, with an empty list when it is not stored; without ids,
// the result has the file's own ids.
base::Result<std::map<std::string, std::vector<std::string>>> Store::Names(const std::vector<std::string>& ids) {
  std::lock_guard<std::mutex> guard(mu_);
  auto lock = lockFile(path_);
  if (!lock.ok()) return lock.error();
  auto table = read();
  if (!table.ok()) return table.error();
  std::map<std::string, std::vector<std::string>> out;
  if (ids.empty()) {
    for (const auto& [id, secrets] : *table) out[id] = sortedNames(secrets);
    return out;
  }
  for (const auto& id : ids) {
    auto it = table->find(id);
    out[id] = it == table->end() ? std::vector<std::string>{} : sortedNames(it->second);
  }
  return out;
}

// sodium_init must precede any secretbox call and may run again on later opens. The key comes from
// providers::StoreKey for the same folder, so both stores seal under one key.
base::Result<std::shared_ptr<Store>> OpenStoreAt(const std::string& dir) {
  if (sodium_init() < 0) return base::Error::New("connector store: libsodium init failed");
  if (auto err = base::MkdirAll(dir, base::kPrivateDir)) return err;
  auto key = providers::StoreKey(dir);
  if (!key.ok()) return key.error();
  return std::shared_ptr<Store>(new Store(base::JoinPath(dir, kStoreFile), key->key));
}

base::Result<std::shared_ptr<Store>> OpenStore() {
  auto dir = providers::DataDir();
  if (!dir.ok()) return dir.error();
  return OpenStoreAt(*dir);
}

// The static mutex lets only one caller open at a time. A failed open is not cached, so the next
// call tries again.
std::shared_ptr<Store> Default() {
  static std::mutex mu;
  static std::shared_ptr<Store> store;
  std::lock_guard<std::mutex> guard(mu);
  if (store) return store;
  auto opened = OpenStore();
  if (!opened.ok()) {
    observability::Logf("connectors: open secret store: %v", opened.error());
    return nullptr;
  }
  store = *opened;
  return store;
}

// Fits SecretLookupFunc, so it can be handed to SetConnectorSecretLookup.
std::string Lookup(const std::string& id, const std::string& name) {
  auto store = Default();
  return store ? store->Get(id, name) : "";
}

}  // namespace connectors
