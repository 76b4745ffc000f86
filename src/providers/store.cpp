/*
 * Keeps provider records in one encrypted JSON file under the user's config directory, guarded by
 * a Store's mutex and a cross-process flock on a lock file beside it. Every call reads the file
 * afresh. List decrypts under both locks. Update reads, lets a callback change the rows, then
 * encrypts and writes, all while holding both locks, so two updates cannot interleave. The file
 * key comes from PBKDF2 over the host name and a per-directory salt, and the rows are sealed with
 * libsodium's secretbox under a fresh nonce on each write. A file that fails to decrypt or parse
 * is moved aside and treated as empty.
 */
#include "providers/store.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sodium.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstdlib>

#include "base/encoding.h"
#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "base/time.h"
#include "observability/log.h"

namespace providers {

namespace {

constexpr std::string_view kStoreFile = "providers.json";
constexpr std::string_view kSaltFile = ".salt";
// PBKDF2 iteration count. It feeds the derived key, so changing it means existing files no longer
// decrypt.
constexpr int kKeyIterations = 100000;
// Used in place of the host name when the system reports none.
constexpr std::string_view kFallbackPassphrase = "pinecrest-wayfarer";

// The on-disk form: a version and three base64 fields, with the salt and nonce kept in the clear.
// ParseStore derives its key from this salt, not from the .salt file.
struct Envelope {
  int64_t V = 0;
  std::string SaltB64;
  std::string NonceB64;
  std::string CtB64;
  static constexpr std::string_view kJsonName = "envelope";
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::tuple{F("v", &Envelope::V), F("salt_b64", &Envelope::SaltB64), F("nonce_b64", &Envelope::NonceB64),
                      F("ct_b64", &Envelope::CtB64)};
  }
};

// The JSON sealed inside the ciphertext.
struct Plaintext {
  std::vector<Provider> Providers;
  static constexpr std::string_view kJsonName = "plaintext";
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::tuple{F("providers", &Plaintext::Providers, base::json::kEmptyAsArray)};
  }
};

// gethostname is given one byte less than the zeroed buffer, so the name always ends in a
// terminator even when it is cut.
std::string HostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof(buf) - 1) != 0 || buf[0] == '\0') return std::string(kFallbackPassphrase);
  return buf;
}

// Returns 32 bytes of PBKDF2-HMAC-SHA256 over the host name and the given salt, the key size
// crypto_secretbox takes. The same host name and salt always give the same key.
base::Result<std::string> DeriveKey(const std::string& salt) {
  std::string password = HostName();
  std::string key(32, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                        kKeyIterations, EVP_sha256(), static_cast<int>(key.size()),
                        reinterpret_cast<unsigned char*>(key.data())) != 1)
    return base::Error::New("provider store: key derivation failed");
  return key;
}

// The salt is created exactly once, however many processes open a fresh
// folder at the same time: each writes a candidate beside it and links it
// into place, which fails when another got there first; every process then
// uses what .salt holds.
base::Result<std::string> ReadOrCreateSalt(const std::string& dir) {
  std::string path = base::JoinPath(dir, kSaltFile);
  auto salt = base::ReadFile(path);
  if (salt.ok()) return *salt;
  // Any read failure other than a missing file is returned; the salt is never replaced in that
  // case.
  if (!salt.error().Is(base::ErrNotExist())) return salt.error();
  // The random suffix keeps candidates from concurrent processes from colliding with each other.
  const std::string candidate = path + ".new-" + base::HexEncode(base::RandomBytes(6));
  if (auto err = base::WriteFileAtomic(candidate, base::RandomBytes(16), base::kPrivateFile)) return err;
  // link fails with EEXIST instead of replacing an existing .salt, so the first salt to land
  // stays.
  const int linked = ::link(candidate.c_str(), path.c_str());
  // errno is saved before unlink can change it.
  const int link_errno = errno;
  ::unlink(candidate.c_str());
  if (linked != 0 && link_errno != EEXIST) return base::ErrnoError("link", path, link_errno);
  // The file is reread in both cases, so a process whose link lost still uses the winner's salt.
  return base::ReadFile(path);
}

// The cross-process lock on providers.json.lock; refused at once when
// another process holds it.
class FileLock {
 public:
  // LOCK_NB makes a held lock fail at once with the flock error rather than wait. The lock file is
  // created when missing and is never removed.
  static base::Result<std::unique_ptr<FileLock>> Take(const std::string& path) {
    std::string lock_path = path + ".lock";
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, base::kPrivateFile);
    if (fd < 0) return base::ErrnoError("open", lock_path, errno);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int err = errno;
      ::close(fd);
      return base::ErrnoError("lock", lock_path, err);
    }
    return std::unique_ptr<FileLock>(new FileLock(fd));
  }
  // Unlocks and closes when the owning unique_ptr is destroyed, which happens when the List or
  // Update call that took it returns.
  ~FileLock() {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_;
};

// The steps fail in order: envelope JSON, version, base64 salt, key, nonce, ciphertext,
// authentication, inner JSON. A changed host name or a changed file shows up as the authentication
// failure.
base::Result<std::vector<Provider>> ParseStore(const std::string& text) {
  Envelope env;
  if (auto err = base::json::Unmarshal(text, env)) return err;
  if (env.V != 1) return base::Errorf("unsupported envelope version: %d", env.V);
  auto salt = base::Base64Decode(env.SaltB64);
  if (!salt.ok()) return salt.error();
  auto key = DeriveKey(*salt);
  if (!key.ok()) return key.error();
  auto nonce_raw = base::Base64Decode(env.NonceB64);
  if (!nonce_raw.ok()) return nonce_raw.error();
  auto ct = base::Base64Decode(env.CtB64);
  if (!ct.ok()) return ct.error();
  std::string nonce(crypto_secretbox_NONCEBYTES, '\0');
  // A stored nonce of another length is cut or zero-padded to the secretbox nonce size.
  std::copy_n(nonce_raw->begin(), std::min(nonce_raw->size(), nonce.size()), nonce.begin());
  // A ciphertext shorter than the MAC is refused here, which also keeps the size subtraction below
  // from wrapping around.
  if (ct->size() < crypto_secretbox_MACBYTES)
    return base::Error::New("provider store: decrypt failed (wrong key or corrupted file)");
  std::string plain(ct->size() - crypto_secretbox_MACBYTES, '\0');
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                 reinterpret_cast<const unsigned char*>(ct->data()), ct->size(),
                                 reinterpret_cast<const unsigned char*>(nonce.data()),
                                 reinterpret_cast<const unsigned char*>(key->data())) != 0)
    return base::Error::New("provider store: decrypt failed (wrong key or corrupted file)");
  Plaintext pt;
  if (auto err = base::json::Unmarshal(plain, pt)) return err;
  return pt.Providers;
}

// Renames path to "<path>.unreadable-<UTC time>", never over an earlier
// one; the new name.
base::Result<std::string> MoveAside(const std::string& path) {
  // Dashes and colons are dropped from the timestamp, so the new name contains neither.
  std::string stamp;
  for (char c : base::Time::Now().FormatSeconds())
    if (c != '-' && c != ':') stamp += c;
  std::string base_name = path + ".unreadable-" + stamp;
  // Tries the plain name first, then "-2" through "-99". RENAME_NOREPLACE makes an existing target
  // fail with EEXIST instead of being overwritten; any other error stops the loop, and running out
  // of names ends in EEXIST.
  for (int n = 1; n < 100; ++n) {
    std::string target = n == 1 ? base_name : base_name + "-" + std::to_string(n);
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return target;
    if (errno != EEXIST) return base::ErrnoError("rename", path, errno);
  }
  return base::ErrnoError("rename", path, EEXIST);
}

// Pretty-prints the envelope with a two-space indent; if the text does not parse, it is written
// unchanged.
std::string Indented(const std::string& compact) {
  auto v = base::json::Parse(compact);
  return v.ok() ? v->dump(2) : compact;
}

}  // namespace

// Each function-local static is built once, so every call returns the same error object.
const base::Error& ErrProviderNotFound() {
  static const base::Error e = base::Error::New("provider not found");
  return e;
}
const base::Error& ErrInvalidProvider() {
  static const base::Error e = base::Error::New("invalid provider");
  return e;
}
const base::Error& ErrProviderExists() {
  static const base::Error e = base::Error::New("provider already exists");
  return e;
}

// Uses XDG_CONFIG_HOME when it is set and non-empty, otherwise "~/.config". The application folder
// under it is created with private permissions before its path is returned.
base::Result<std::string> DataDir() {
  std::string base_dir;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) {
    base_dir = x;
  } else if (std::string home = base::HomeDir(); !home.empty()) {
    base_dir = base::JoinPath(home, ".config");
  }
  if (base_dir.empty()) return base::Error::New("kelvane: could not resolve data directory");
  std::string dir = base::JoinPath(base_dir, "kelvane");
  if (auto err = base::MkdirAll(dir, base::kPrivateDir)) return err;
  return dir;
}

// Creates the salt on first use, so merely opening a store in a fresh folder writes .salt.
base::Result<StoreKeyResult> StoreKey(const std::string& dir) {
  auto salt = ReadOrCreateSalt(dir);
  if (!salt.ok()) return salt.error();
  auto key = DeriveKey(*salt);
  if (!key.ok()) return key.error();
  return StoreKeyResult{*salt, *key};
}

base::Result<std::shared_ptr<Store>> Store::OpenAt(const std::string& dir) {
  // sodium_init must succeed before any secretbox call; a repeated call after a success returns 1,
  // which passes the check.
  if (sodium_init() < 0) return base::Error::New("provider store: libsodium init failed");
  auto k = StoreKey(dir);
  if (!k.ok()) return k.error();
  // The store file is not read here; each later call reads it under the lock.
  return std::shared_ptr<Store>(new Store(base::JoinPath(dir, kStoreFile), k->salt, k->key));
}

base::Result<std::shared_ptr<Store>> OpenStore() {
  auto dir = DataDir();
  if (!dir.ok()) return dir.error();
  return Store::OpenAt(*dir);
}

// Callers must hold mu_ and the file lock. A missing file reads as no rows.
base::Result<std::vector<Provider>> Store::ReadLocked() {
  auto text = base::ReadFile(path_);
  if (!text.ok()) {
    if (text.error().Is(base::ErrNotExist())) return std::vector<Provider>{};
    return text.error();
  }
  auto rows = ParseStore(*text);
  if (rows.ok()) return rows;
  // The key comes from the host name: a renamed computer cannot open the
  // file any more, yet the keys in it are the user's. Kept aside, never
  // deleted, so they can be recovered under the old name.
  auto aside = MoveAside(path_);
  // When the move also fails, both the read error and the move error are returned and no empty
  // list is given back.
  if (!aside.ok()) return base::Errorf("set aside unreadable store: %w (also: move failed: %w)", rows.error(), aside.error());
  observability::Print(base::Sprintf(
      "providers: could not read the store at %s: %v; moved it to %s and started an empty one (save the providers again)",
      path_, rows.error(), *aside));
  // The empty list lets Update write a fresh file where the moved one was.
  return std::vector<Provider>{};
}

// Each write seals the whole row list anew under a random nonce. The salt stored is this Store's
// own, read from .salt when it was opened.
base::Error Store::WriteLocked(const std::vector<Provider>& rows) {
  std::string plain = base::json::Marshal(Plaintext{rows});
  std::string nonce = base::RandomBytes(crypto_secretbox_NONCEBYTES);
  // secretbox output is the plaintext length plus MAC bytes.
  std::string ct(plain.size() + crypto_secretbox_MACBYTES, '\0');
  crypto_secretbox_easy(reinterpret_cast<unsigned char*>(ct.data()),
                        reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                        reinterpret_cast<const unsigned char*>(nonce.data()),
                        reinterpret_cast<const unsigned char*>(key_.data()));
  // Version 1 is the only version ParseStore accepts.
  Envelope env{1, base::Base64Encode(salt_), base::Base64Encode(nonce), base::Base64Encode(ct)};
  return base::WriteFileAtomic(path_, Indented(base::json::Marshal(env)), base::kPrivateFile);
}

// Takes the mutex before the file lock, the same order Update uses; a file lock held by another
// process makes the call fail rather than wait.
base::Result<std::vector<Provider>> Store::List() {
  std::lock_guard<std::mutex> lock(mu_);
  auto file_lock = FileLock::Take(path_);
  if (!file_lock.ok()) return file_lock.error();
  return ReadLocked();
}

// When change returns an error nothing is written, so the file keeps its previous contents. change
// receives the rows as ReadLocked produced them, which may be empty after a move aside.
base::Error Store::Update(const std::function<base::Error(std::vector<Provider>&)>& change) {
  std::lock_guard<std::mutex> lock(mu_);
  auto file_lock = FileLock::Take(path_);
  if (!file_lock.ok()) return file_lock.error();
  auto rows = ReadLocked();
  if (!rows.ok()) return rows.error();
  if (base::Error err = change(*rows)) return err;
  return WriteLocked(*rows);
}

// Returns the first row with this id, whatever its template slug.
base::Result<Provider> Store::Get(const std::string& id) {
  auto rows = List();
  if (!rows.ok()) return rows.error();
  for (const auto& p : *rows)
    if (p.ID == id) return p;
  return ErrProviderNotFound();
}

// The duplicate check covers every row, template rows included, so an id already used by a
// template row cannot be added as a plain row.
base::Error Store::Add(const Provider& p) {
  if (p.ID.empty() || p.Name.empty()) return ErrInvalidProvider();
  return Update([&](std::vector<Provider>& rows) -> base::Error {
    for (const auto& r : rows)
      if (r.ID == p.ID) return ErrProviderExists();
    Provider row = p;
    row.TemplateSlug.clear();  // Add keeps plain rows only
    rows.push_back(std::move(row));
    return {};
  });
}

// Removes every row with this id, plain and template alike; when none is removed, the result is
// ErrProviderNotFound.
base::Error Store::Remove(const std::string& id) {
  return Update([&](std::vector<Provider>& rows) -> base::Error {
    if (std::erase_if(rows, [&](const Provider& r) { return r.ID == id; }) == 0) return ErrProviderNotFound();
    return {};
  });
}

// build receives the row that matches both id and slug, or nullptr, and runs inside Update under
// both locks. A builder error or a changed id writes nothing.
base::Error Store::Replace(const std::string& slug, const std::string& id, const ReplaceBuilder& build) {
  return Update([&](std::vector<Provider>& rows) -> base::Error {
    const Provider* stored = nullptr;
    for (const auto& r : rows)
      if (r.ID == id && r.TemplateSlug == slug) {
        stored = &r;
        break;
      }
    auto row = build(stored);
    if (!row.ok()) return row.error();
    if (row->ID != id) return ErrInvalidProvider();
    row->TemplateSlug = slug;
    // A plain row's id is the provider's: it takes the template rows of
    // that id along, as Remove does.
    std::erase_if(rows, [&](const Provider& r) { return r.ID == id && (slug.empty() || r.TemplateSlug == slug); });
    // The new row is appended, so a replace moves the provider to the end of the list.
    rows.push_back(std::move(*row));
    return {};
  });
}

// An empty slug selects the plain rows.
base::Result<std::vector<Provider>> Store::ListByTemplate(const std::string& slug) {
  auto rows = List();
  if (!rows.ok()) return rows.error();
  std::vector<Provider> out;
  for (auto& r : *rows)
    if (r.TemplateSlug == slug) out.push_back(std::move(r));
  return out;
}

// Replaces the row with this id and slug, or appends one; rows of the same id under other slugs
// are kept.
base::Error Store::UpsertForTemplate(const std::string& slug, const Provider& p) {
  if (slug.empty()) return base::Error::New("provider: templateSlug required for UpsertForTemplate");
  if (p.ID.empty()) return ErrInvalidProvider();
  return Update([&](std::vector<Provider>& rows) -> base::Error {
    std::erase_if(rows, [&](const Provider& r) { return r.ID == p.ID && r.TemplateSlug == slug; });
    Provider row = p;
    row.TemplateSlug = slug;
    rows.push_back(std::move(row));
    return {};
  });
}

// Only the row with this exact slug and id goes; the plain row with that id stays.
base::Error Store::DeleteForTemplate(const std::string& slug, const std::string& id) {
  if (slug.empty() || id.empty()) return ErrInvalidProvider();
  return Update([&](std::vector<Provider>& rows) -> base::Error {
    if (std::erase_if(rows, [&](const Provider& r) { return r.ID == id && r.TemplateSlug == slug; }) == 0)
      return ErrProviderNotFound();
    return {};
  });
}

}  // namespace providers
