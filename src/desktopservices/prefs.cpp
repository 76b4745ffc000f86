/*
 * Reads and writes the one stored desktop preference, whether start at login was turned off, as a
 * small JSON file. LoadPrefs decodes the file through the PrefsFile field table and falls back to
 * false on any read or decode failure. SavePrefs writes fixed JSON text to a uniquely named
 * temporary file beside the target, then renames it over the target, and removes the temporary
 * file when any step fails. RandomPart supplies the unique part of that name, and WriteAll repeats
 * writes until every byte is out.
 */
#include "desktopservices/prefs.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>

#include "base/encoding.h"
#include "base/files.h"
#include "base/json.h"

namespace desktopservices {

namespace {

// Decoding target for LoadPrefs. SavePrefs writes {} for false, so decoding {} has to leave
// AutostartOff at its default false.
struct PrefsFile {
  bool AutostartOff = false;
  static constexpr std::string_view kJsonName = "Prefs";
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::tuple{F("autostartOff", &PrefsFile::AutostartOff, base::json::kOmitEmpty)};
  }
};

// Eight random bytes, hex encoded, make a 16-character name part. When getrandom fails or returns
// fewer bytes, the pid and a stack address are used instead.
std::string RandomPart() {
  unsigned char bytes[8] = {};
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    // The name only has to differ from a concurrent writer's; the pid and
    // the address of a stack value do that well enough.
    return std::to_string(::getpid()) + "-" + std::to_string(reinterpret_cast<uintptr_t>(&bytes));
  }
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

// A write may take fewer bytes than asked, so the loop drops what was written and tries again.
// EINTR is retried, and any other failure is reported against path.
base::Error WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

std::string PrefsPath(const std::string& home) { return base::JoinPath(base::JoinPath(home, ".kelvane"), "desktop.json"); }

bool LoadPrefs(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text.ok()) return false;
  PrefsFile p;
  // A truthy error means the text did not decode, and that counts as false, the same as a missing
  // file.
  if (base::json::Unmarshal(*text, p)) return false;
  return p.AutostartOff;
}

base::Error SavePrefs(const std::string& path, bool autostart_off) {
  std::string data = autostart_off ? "{\n  \"autostartOff\": true\n}\n" : "{}\n";
  std::string dir = base::DirName(path);
  if (base::Error err = base::MkdirAll(dir, base::kPrivateDir)) return err;
  // The temporary file sits in the target's own folder, so the rename stays within one file
  // system, e.g. ".desktop.json.<16 hex>.tmp".
  std::string tmp = base::JoinPath(dir, "." + base::BaseName(path) + "." + RandomPart() + ".tmp");
  // With O_EXCL the open fails on an existing name instead of sharing another writer's file.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return base::ErrnoError("open", tmp, errno);
  base::Error err = WriteAll(fd, data, tmp);
  // A close failure is reported only when the write succeeded, so the first failure is the one
  // returned.
  if (::close(fd) != 0 && !err) err = base::ErrnoError("close", tmp, errno);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = base::ErrnoError("rename", tmp, errno);
  if (err) base::RemoveFile(tmp).IgnoreError();  // the failure above is the one worth reporting
  return err;
}

}  // namespace desktopservices
