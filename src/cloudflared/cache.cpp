// The cache of downloaded executables: one folder per version and platform
// holding the executable and its SHA-256 sidecar.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <openssl/evp.h>

#include "base/encoding.h"
#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "cloudflared/resolve.h"
#include "platform/executable.h"
#include "platform/fd.h"

namespace cloudflared {

namespace {

// Files are hashed in 64 KiB blocks, so memory use does not grow with the executable's size.
constexpr size_t kHashBlock = 64 * 1024;
// A SHA-256 digest is 32 bytes, 64 hex characters; a sidecar of any other length is treated as a
// cache miss.
constexpr size_t kDigestHexLen = 64;
// A sidecar holds 64 characters; anything much longer is not one.
constexpr size_t kSidecarReadLimit = 4096;

// An unset variable and an empty one both give "", and callers treat both as unset.
std::string EnvOf(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Every block read is written before the next read; the end of the file
// ends the copy.
base::Error copyAll(int fd, EVP_MD_CTX* sink) {
  std::string block(kHashBlock, '\0');
  for (;;) {
    ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoError("read", "", errno);
    }
    if (n == 0) return {};
    // EVP_DigestUpdate returns 1 on success; any other value ends the hash with an error.
    if (EVP_DigestUpdate(sink, block.data(), static_cast<size_t>(n)) != 1) return base::Error::New("sha256 update failed");
  }
}

// Finalizes the context; for SHA-256 len is 32, giving 64 hex characters.
std::string DigestHex(EVP_MD_CTX* md) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md, out, &len);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(out), len));
}

// The sidecar's text with surrounding white space removed; nullopt when it
// cannot be read.
std::optional<std::string> ReadSidecar(const std::string& path) {
  platform::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  // At most kSidecarReadLimit bytes are read; a longer file is cut short and then fails the
  // 64-character check in VerifyCached.
  std::string buf(kSidecarReadLimit, '\0');
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::read(fd.get(), buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  buf.resize(got);
  return std::string(base::TrimSpace(buf));
}

}  // namespace

// Hashes bytes already in memory in one call and returns the same hex form as hashFile, so the two
// results can be compared.
std::string sha256sum(std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &len, EVP_sha256(), nullptr);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(out), len));
}

// The unique_ptr frees the digest context and Fd closes the file on every return path.
base::Result<std::string> hashFile(const std::string& path) {
  platform::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return base::ErrnoError("open", path, errno);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return base::Error::New("sha256 init failed");
  if (base::Error err = copyAll(fd.get(), md.get())) return err;
  return DigestHex(md.get());
}

// The root is chosen in order: KELVANE_USER_DATA_DIR/cache/cloudflared, then
// XDG_RUNTIME_DIR/kelvane-cache/cloudflared, then ~/.kelvane/cache/cloudflared; with no home
// folder it is an error.
base::Result<std::string> cacheRoot() {
  if (std::string dir = EnvOf("KELVANE_USER_DATA_DIR"); !dir.empty())
    return base::JoinPath(base::JoinPath(dir, "cache"), "cloudflared");
  if (std::string dir = EnvOf("XDG_RUNTIME_DIR"); !dir.empty())
    return base::JoinPath(base::JoinPath(dir, "kelvane-cache"), "cloudflared");
  std::string home = base::HomeDir();
  if (home.empty()) return base::Errorf("cache root: %w", base::Error::New("$HOME is not defined"));
  return base::JoinPath(base::JoinPath(base::JoinPath(home, ".kelvane"), "cache"), "cloudflared");
}

base::Result<std::string> CacheDir(const std::string& version) {
  auto root = cacheRoot();
  if (!root.ok()) return root.error();
  // Version 1.2.3 gives a folder named "1.2.3-" followed by PlatformKey(), so copies for different
  // platforms never share a folder.
  std::string dir = base::JoinPath(*root, version + "-" + PlatformKey());
  // The folder is created with private permissions on every lookup, so CachePath and SidecarPath
  // create it too.
  if (base::Error err = base::MkdirAll(dir, base::kPrivateDir)) return base::Errorf("cache mkdir %s: %w", dir, err);
  return dir;
}

base::Result<std::string> CachePath(const std::string& version) {
  auto dir = CacheDir(version);
  if (!dir.ok()) return dir.error();
  return base::JoinPath(*dir, platform::ProgramFileName("cloudflared"));
}

base::Result<std::string> SidecarPath(const std::string& version) {
  auto dir = CacheDir(version);
  if (!dir.ok()) return dir.error();
  return base::JoinPath(*dir, "cloudflared.sha256");
}

base::Result<std::string> VerifyCached(const std::string& version) {
  auto bin = CachePath(version);
  if (!bin.ok()) return bin.error();
  auto sidecar = SidecarPath(version);
  if (!sidecar.ok()) return sidecar.error();
  struct stat st {};
  // lstat does not follow links, so a symbolic link or any non-regular file where the executable
  // belongs counts as a miss.
  if (::lstat(bin->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return ErrCacheMiss();
  auto want = ReadSidecar(*sidecar);
  // A missing, unreadable or wrong-length sidecar is a miss rather than an error, so the caller
  // downloads again.
  if (!want || want->size() != kDigestHexLen) return ErrCacheMiss();
  auto got = hashFile(*bin);
  // A hash failure is an error, not a miss, so CachedOrDownload stops instead of downloading.
  if (!got.ok()) return base::Errorf("hash cached binary: %w", got.error());
  // Hex digits are compared without regard to case.
  if (base::EqualFold(*got, *want)) return *bin;
  // A pair that disagrees is never run; the next download replaces it.
  base::RemoveFile(*bin).IgnoreError();
  base::RemoveFile(*sidecar).IgnoreError();
  return ErrCacheMiss();
}

// The executable goes to a random temporary name in the target folder, is flushed and closed, then
// renamed over the target; the sidecar is written last. FromDownload calls this only after bytes
// have hashed to sha256.
base::Result<std::string> WriteCache(const std::string& version, std::string_view bytes, const std::string& sha256) {
  auto dir = CacheDir(version);
  if (!dir.ok()) return dir.error();
  const std::string target = base::JoinPath(*dir, platform::ProgramFileName("cloudflared"));
  // The random suffix together with O_EXCL keeps two writers from sharing one temporary file.
  const std::string tmp = base::JoinPath(*dir, ".tmp-cloudflared-" + base::HexEncode(base::RandomBytes(8)));
  struct TmpGuard {
    std::string path;
    // Removes the temporary file on every early return; after the rename that name no longer
    // exists and the unlink does nothing.
    ~TmpGuard() { ::unlink(path.c_str()); }
  } guard{tmp};
  {
    // Mode 0700 lets only the owner read, write and run the executable.
    platform::Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700));
    if (!fd.valid()) return base::Errorf("tmp create: %w", base::ErrnoError("open", tmp, errno));
    if (base::Error err = fd.WriteAll(bytes)) return base::Errorf("tmp write: %w", err);
    // fsync before the rename ensures the renamed file's contents are on disk, not just its name.
    if (::fsync(fd.get()) != 0) return base::Errorf("tmp write: %w", base::ErrnoError("fsync", tmp, errno));
    // Release hands the descriptor over so Fd does not close it a second time; close is checked
    // because it can report a failed write.
    if (::close(fd.Release()) != 0) return base::Errorf("tmp close: %w", base::ErrnoError("close", tmp, errno));
  }
  // Renaming within one folder replaces the target in one step, so readers see either the old or
  // the new executable.
  if (::rename(tmp.c_str(), target.c_str()) != 0)
    return base::Errorf("atomic rename: %w", base::ErrnoError("rename", tmp, errno));
  const std::string sidecar = base::JoinPath(*dir, "cloudflared.sha256");
  // The digest is stored in lower case, whatever case the caller passed.
  if (base::Error err = base::WriteFileAtomic(sidecar, base::Lower(sha256), base::kPrivateFile))
    return base::Errorf("sidecar write: %w", err);
  return target;
}

}  // namespace cloudflared
