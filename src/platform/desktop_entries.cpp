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

std::string EnvOr(const char* name, const std::string& home_relative) {
  const char* v = std::getenv(name);
  if (v && *v == '/') return v;
  return base::JoinPath(base::HomeDir(), home_relative);
}

constexpr mode_t kPublicFile = 0644;
constexpr mode_t kUserDir = 0755;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool IsGroupHeader(std::string_view line) {
  line = base::TrimSpace(line);
  return line.size() >= 2 && line.front() == '[' && line.back() == ']';
}

}  // namespace

std::string XdgDataHome() { return EnvOr("XDG_DATA_HOME", ".local/share"); }
std::string XdgConfigHome() { return EnvOr("XDG_CONFIG_HOME", ".config"); }

std::string ExecQuoted(const std::string& path) {
  // Inside quotes the Exec rules reserve " ` $ and \ (each backslash-escaped);
  // the string rules then double every backslash again; % is a field code.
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
  bool in_group = false, seen_group = false, written = false;
  for (const auto& line : lines) {
    if (IsGroupHeader(line)) {
      if (in_group && !written) {
        out.push_back(key + "=" + value);
        written = true;
      }
      in_group = base::TrimSpace(line) == group;
      seen_group = seen_group || in_group;
      out.push_back(line);
      continue;
    }
    if (in_group) {
      std::string_view l = base::TrimSpace(line);
      size_t eq = l.find('=');
      if (eq != std::string_view::npos && base::TrimSpace(l.substr(0, eq)) == key) {
        if (!written) out.push_back(key + "=" + value);
        written = true;
        continue;
      }
    }
    out.push_back(line);
  }
  if (in_group && !written) {
    out.push_back(key + "=" + value);
    written = true;
  }
  if (!seen_group) {
    if (!out.empty() && !base::TrimSpace(out.back()).empty()) out.push_back("");
    out.push_back(group);
    out.push_back(key + "=" + value);
  }
  return base::Join(out, "\n") + "\n";
}

base::Error RegisterSchemeHandler(const SchemeHandler& h, const std::string& data_home,
                                  const std::string& config_home) {
  if (h.exe.find('\n') != std::string::npos) return base::Error::New("program path holds a line break");
  std::string apps = base::JoinPath(data_home, "applications");
  if (auto err = base::MkdirAll(apps, kUserDir)) return err;
  std::string entry = "[Desktop Entry]\nType=Application\nName=" + h.name + "\nExec=" + ExecQuoted(h.exe) +
                      " %u\nMimeType=x-scheme-handler/" + h.scheme + ";\nNoDisplay=true\n";
  if (auto err = base::WriteFileAtomic(base::JoinPath(apps, h.file_name), entry, kPublicFile)) return err;

  if (auto err = base::MkdirAll(config_home, kUserDir)) return err;
  std::string list_path = base::JoinPath(config_home, "mimeapps.list");
  std::string current;
  auto read = base::ReadFile(list_path);
  if (read.ok()) current = *read;
  else if (base::FileExists(list_path)) return read.error();
  return base::WriteFileAtomic(list_path,
                               WithDefaultApplication(current, "x-scheme-handler/" + h.scheme, h.file_name),
                               kPublicFile);
}

base::Error SetAutostartEntry(const AutostartEntry& e, const std::string& config_home, bool on) {
  std::string dir = base::JoinPath(config_home, "autostart");
  std::string path = base::JoinPath(dir, e.file_name);
  if (!on) {
    if (!base::FileExists(path)) return {};
    return base::RemoveFile(path);
  }
  if (e.exe.find('\n') != std::string::npos) return base::Error::New("program path holds a line break");
  if (auto err = base::MkdirAll(dir, kUserDir)) return err;
  std::string exec = ExecQuoted(e.exe);
  if (!e.args.empty()) exec += " " + e.args;
  std::string entry = "[Desktop Entry]\nType=Application\nName=" + e.name + "\nExec=" + exec +
                      "\nX-GNOME-Autostart-enabled=true\n";
  return base::WriteFileAtomic(path, entry, kPublicFile);
}

bool AutostartEntryEnabled(const std::string& file_name, const std::string& config_home) {
  auto text = base::ReadFile(base::JoinPath(base::JoinPath(config_home, "autostart"), file_name));
  if (!text.ok()) return false;
  for (const auto& line : Lines(*text)) {
    std::string_view l = base::TrimSpace(line);
    if (l.substr(0, l.find('=')) == "Hidden" && base::TrimSpace(l.substr(l.find('=') + 1)) == "true") return false;
  }
  return true;
}

}  // namespace platform
