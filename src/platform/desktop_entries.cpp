/*
 * Writes this user's freedesktop.org files under the XDG folders: a launcher .desktop entry plus
 * its default-handler line in mimeapps.list, icons in the hicolor theme, and an autostart entry.
 * The XDG folder functions supply the default data_home and config_home that the writers take as
 * arguments. ExecArg formats the program path for every Exec line written here, and
 * WithDefaultApplication rewrites mimeapps.list as text, so RegisterAppEntry must read the current
 * list before writing it back.
 */
#include "platform/desktop_entries.h"

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"

namespace platform {
namespace {

// Only an absolute value counts; an unset, empty or relative variable (XDG_DATA_HOME=data) falls
// back to the home folder.
std::string EnvOr(const char* name, const std::string& home_relative) {
  const char* v = std::getenv(name);
  if (v && *v == '/') return v;
  return base::JoinPath(base::HomeDir(), home_relative);
}

constexpr mode_t kPublicFile = 0644;
constexpr mode_t kUserDir = 0755;

// getline drops a final empty piece, so "a\nb\n" gives two lines; WithDefaultApplication's Join
// plus "\n" puts the trailing newline back.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Trimmed first, so "  [Group]  " still counts as a header.
bool IsGroupHeader(std::string_view line) {
  line = base::TrimSpace(line);
  return line.size() >= 2 && line.front() == '[' && line.back() == ']';
}

}  // namespace

std::string XdgDataHome() { return EnvOr("XDG_DATA_HOME", ".local/share"); }
std::string XdgConfigHome() { return EnvOr("XDG_CONFIG_HOME", ".config"); }
std::string XdgCacheHome() { return EnvOr("XDG_CACHE_HOME", ".cache"); }

std::string ExecArg(const std::string& path) {
  // The characters the Exec rules reserve; inside quotes " ` $ and \ are
  // backslash-escaped and the string rules then double every backslash
  // again. % starts a field code.
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  // No reserved character means no quoting; only % is doubled, so "/opt/a%b" becomes "/opt/a%%b".
  // An empty path takes the quoted branch and becomes "".
  if (!path.empty() && path.find_first_of(kReserved) == std::string::npos) {
    std::string out;
    for (char c : path) out += c == '%' ? std::string("%%") : std::string(1, c);
    return out;
  }
  // Two layers, in this order: first the quoting escapes, then every backslash doubled. "/a b$"
  // becomes /a b\$ and then "/a b\\$".
  std::string quoted;
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  std::string out = "\"";
  for (char c : quoted) {
    if (c == '\\') out += "\\\\";
    else if (c == '%') out += "%%";
    else out += c;
  }
  return out + "\"";
}

std::string WithDefaultApplication(const std::string& mimeapps, const std::string& key, const std::string& value) {
  const std::string group = "[Default Applications]";
  std::vector<std::string> lines = Lines(mimeapps);
  std::vector<std::string> out;
  // in_group tracks the group being read, written makes the key appear only once, and seen_group
  // decides whether the group must be appended.
  bool in_group = false, seen_group = false, written = false;
  for (const auto& line : lines) {
    if (IsGroupHeader(line)) {
      // The group ended without the key, so the line goes at the group's end, before the next
      // header.
      if (in_group && !written) {
        out.push_back(key + "=" + value);
        written = true;
      }
      // A second [Default Applications] group also matches; since written is already true, its
      // lines for key are dropped rather than added.
      in_group = base::TrimSpace(line) == group;
      seen_group = seen_group || in_group;
      out.push_back(line);
      continue;
    }
    if (in_group) {
      std::string_view l = base::TrimSpace(line);
      size_t eq = l.find('=');
      // The first line for key is replaced where it stands; any later line for the same key is
      // dropped.
      if (eq != std::string_view::npos && base::TrimSpace(l.substr(0, eq)) == key) {
        if (!written) out.push_back(key + "=" + value);
        written = true;
        continue;
      }
    }
    out.push_back(line);
  }
  // Covers a group that is the last one in the text.
  if (in_group && !written) {
    out.push_back(key + "=" + value);
    written = true;
  }
  if (!seen_group) {
    // A blank line separates the new group from text that does not already end in one.
    if (!out.empty() && !base::TrimSpace(out.back()).empty()) out.push_back("");
    out.push_back(group);
    out.push_back(key + "=" + value);
  }
  return base::Join(out, "\n") + "\n";
}

base::Error RegisterAppEntry(const AppEntry& e, const std::string& data_home, const std::string& config_home) {
  // A line break in the path would end the Exec line and begin another key.
  if (e.exe.find('\n') != std::string::npos) return base::Error::New("program path holds a line break");
  std::string apps = base::JoinPath(data_home, "applications");
  if (auto err = base::MkdirAll(apps, kUserDir)) return err;
  // The trailing %u is the field code through which the opened URL is passed; the other fields go
  // in as given.
  std::string entry = "[Desktop Entry]\nType=Application\nName=" + e.name + "\nComment=" + e.comment +
                      "\nExec=" + ExecArg(e.exe) + " %u\nIcon=" + e.icon + "\nTerminal=false\nCategories=Network;\n" +
                      "MimeType=x-scheme-handler/" + e.scheme + ";\nStartupWMClass=" + e.wm_class + "\n";
  if (auto err = base::WriteFileAtomic(base::JoinPath(apps, e.file_name), entry, kPublicFile)) return err;

  if (auto err = base::MkdirAll(config_home, kUserDir)) return err;
  std::string list_path = base::JoinPath(config_home, "mimeapps.list");
  std::string current;
  // A missing list counts as empty, but a list that exists yet cannot be read stops the write
  // instead of being replaced.
  auto read = base::ReadFile(list_path);
  if (read.ok()) current = *read;
  else if (base::FileExists(list_path)) return read.error();
  return base::WriteFileAtomic(list_path,
                               WithDefaultApplication(current, "x-scheme-handler/" + e.scheme, e.file_name),
                               kPublicFile);
}

base::Error InstallThemeIcon(const std::string& name, const std::string& svg, const std::map<int, std::string>& pngs,
                             const std::string& data_home) {
  std::string theme = base::JoinPath(data_home, "icons/hicolor");
  // The pointers refer to the caller's svg and pngs, which outlive this call.
  std::vector<std::pair<std::string, const std::string*>> files = {{"scalable/apps/" + name + ".svg", &svg}};
  for (const auto& [size, png] : pngs)
    files.emplace_back(std::to_string(size) + "x" + std::to_string(size) + "/apps/" + name + ".png", &png);
  for (const auto& [rel, bytes] : files) {
    std::string path = base::JoinPath(theme, rel);
    // Files already holding these bytes are skipped.
    if (auto now = base::ReadFile(path); now.ok() && *now == *bytes) continue;
    if (auto err = base::MkdirAll(base::DirName(path), kUserDir)) return err;
    if (auto err = base::WriteFileAtomic(path, *bytes, kPublicFile)) return err;
  }
  return {};
}

base::Error SetAutostartEntry(const AutostartEntry& e, const std::string& config_home, bool on) {
  std::string dir = base::JoinPath(config_home, "autostart");
  std::string path = base::JoinPath(dir, e.file_name);
  if (!on) {
    // Turning off an absent entry succeeds.
    if (!base::FileExists(path)) return {};
    return base::RemoveFile(path);
  }
  if (e.exe.find('\n') != std::string::npos) return base::Error::New("program path holds a line break");
  if (auto err = base::MkdirAll(dir, kUserDir)) return err;
  std::string exec = ExecArg(e.exe);
  if (!e.args.empty()) exec += " " + e.args;
  std::string entry = "[Desktop Entry]\nType=Application\nName=" + e.name + "\n";
  if (!e.comment.empty()) entry += "Comment=" + e.comment + "\n";
  entry += "Exec=" + exec + "\n";
  if (!e.icon.empty()) entry += "Icon=" + e.icon + "\n";
  entry += "Terminal=false\nX-GNOME-Autostart-enabled=true\n";
  return base::WriteFileAtomic(path, entry, kPublicFile);
}

bool AutostartEntryEnabled(const std::string& file_name, const std::string& config_home) {
  auto text = base::ReadFile(base::JoinPath(base::JoinPath(config_home, "autostart"), file_name));
  if (!text.ok()) return false;
  for (const auto& line : Lines(*text)) {
    std::string_view l = base::TrimSpace(line);
    // Only Hidden=true, with spaces allowed around the parts, marks the entry off; a Hidden line
    // without '=' compares the whole line as the value and is ignored.
    if (l.substr(0, l.find('=')) == "Hidden" && base::TrimSpace(l.substr(l.find('=') + 1)) == "true") return false;
  }
  return true;
}

}  // namespace platform
