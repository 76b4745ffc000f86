// Executables a build may embed, checked against their pinned digests at
// start-up and again before a copy on disk is reused.
#include <fcntl.h>
#include <sys/stat.h>

#include "base/files.h"
#include "base/format.h"
#include "cloudflared/resolve.h"

namespace cloudflared {

namespace {

std::string_view EmbeddedBytes(const EmbeddedTables& tables, const std::string& key) {
  for (const auto& [k, bytes] : tables.Binaries)
    if (k == key) return bytes;
  return {};
}

std::string PinnedDigest(const EmbeddedTables& tables, const std::string& key) {
  for (const auto& [k, digest] : tables.PinnedSHA256)
    if (k == key) return digest;
  return "";
}

}  // namespace

const EmbeddedTables& BuiltinEmbedded() {
  static const EmbeddedTables none;
  return none;
}

base::Error CheckEmbedded(const EmbeddedTables& tables) {
  for (const auto& [key, bytes] : tables.Binaries) {
    if (bytes.empty()) continue;
    const std::string got = sha256sum(bytes);
    const std::string want = PinnedDigest(tables, key);
    if (!want.empty() && got != want)
      return base::Errorf(
          "cloudflared: embedded %s SHA-256 mismatch (got %s, want %s); update EmbeddedVersion + embeddedSHA256 and "
          "rebuild",
          key, got, want);
  }
  return {};
}

base::Result<std::string> FromEmbedded(const EmbeddedTables& tables) {
  const std::string key = PlatformKey();
  std::string_view bytes = EmbeddedBytes(tables, key);
  if (bytes.empty()) return ErrNoEmbedded();
  auto dir = CacheDir(kEmbeddedVersion);
  if (!dir.ok()) return base::Errorf("embedded: cache dir: %w", dir.error());
  const std::string target = base::JoinPath(*dir, "cloudflared-embedded");
  // A copy already on disk is reused only when it is still the pinned
  // executable: a file of the right size may have been replaced.
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0100) != 0 &&
      static_cast<size_t>(st.st_size) == bytes.size()) {
    std::string want = PinnedDigest(tables, key);
    if (want.empty()) want = sha256sum(bytes);
    auto got = hashFile(target);
    if (got.ok() && *got == want) return target;
  }
  if (base::Error err = base::WriteFileAtomic(target, bytes, 0700))
    return base::Errorf("embedded: write %s: %w", target, err);
  return target;
}

}  // namespace cloudflared
