/*
 * Builds an unchanging table of environment variables from "NAME=value" entries and reads typed
 * values from it. Copies of Env share one const map through a shared_ptr, so copying is cheap and
 * the table cannot change after FromEntries. Getters turn unset or unrecognised values into
 * fallbacks or empty strings.
 */
#include "clientconfig/env.h"

#include "base/files.h"
#include "base/strings.h"
#include "platform/env.h"

namespace clientconfig {
namespace {

// The value lower-cased when it is one of `accepted` in any letter case.
std::string OneOf(const std::string& value, std::initializer_list<std::string_view> accepted) {
  // Lower-casing first makes "DEBUG" and "Debug" both return "debug".
  std::string lower = base::Lower(value);
  for (std::string_view a : accepted)
    if (lower == a) return lower;
  return "";
}

}  // namespace

// The default table is empty but never null, so Get needs no null check.
Env::Env() : vars_(std::make_shared<const Table>()) {}

Env Env::FromEntries(const std::vector<std::string>& entries) {
  auto vars = std::make_shared<Table>();
  for (const std::string& entry : entries) {
    // Splitting at the first "=" keeps later ones in the value: "A=b=c" maps A to "b=c".
    size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    (*vars)[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return Env(std::move(vars));
}

std::string Env::Get(std::string_view name) const {
  auto it = vars_->find(name);
  return it == vars_->end() ? std::string() : it->second;
}

int64_t Env::MaxFileBytes() const {
  int64_t n = platform::env::IntOr("KELVANE_MAX_FILE_BYTES", 0, [this](const std::string& k) { return Get(k); });
  // Negative values are clamped to 0 here, so callers see only 0 or a positive size.
  return n > 0 ? n : 0;
}

std::string Env::Shell(std::string_view fallback) const {
  std::string v = Get("SHELL");
  return v.empty() ? std::string(fallback) : v;
}

std::string Env::LogLevel() const { return OneOf(Get("KELVANE_LOG_LEVEL"), {"debug", "info", "warn", "error"}); }

std::string Env::LogFormat() const { return OneOf(Get("KELVANE_LOG_FORMAT"), {"json", "pretty"}); }

std::string Env::ProgramFiles(std::string_view fallback) const {
  if (std::string v = Get("PROGRAMFILES"); !v.empty()) return v;
  // An empty fallback falls through to the fixed default.
  if (!fallback.empty()) return std::string(fallback);
  return "C:\\Program Files";
}

std::string Env::LocalAppData(std::string_view fallback) const {
  if (std::string v = Get("LOCALAPPDATA"); !v.empty()) return v;
  if (!fallback.empty()) return std::string(fallback);
  return base::JoinPath(base::JoinPath(base::HomeDir(), "AppData"), "Local");
}

Env NewEnv() { return Env::FromEntries(platform::env::Environ()); }

}  // namespace clientconfig
