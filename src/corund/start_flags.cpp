/*
 * Parses the arguments of `corund start` against a fixed table of options. Defaults seeds every
 * option's text value from its environment twin (or a fixed default), Parse overwrites those
 * values from the command line, and ParseStartArgs converts the text into daemon::StartFlags and
 * enforces the required options. StartOptionListing renders the same table, sorted by name with
 * defaults, and it is printed after a parse error or a bare -help. Help words anywhere in the
 * arguments win before any parsing happens.
 */
#include "corund/start_flags.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>

#include "base/format.h"
#include "corund/help.h"
#include "platform/env.h"

namespace corund {

namespace {

// The kind decides how a value is checked, which type word the listing shows, and which default
// counts as zero and is left out of the listing.
enum class Kind { kString, kInt, kDuration, kBool };

struct Option {
  std::string name;
  std::string env;  // empty: no environment twin
  Kind kind;
  std::string help;
  bool secret = false;  // its default (from the environment) is never printed
};

// Registration order; the listing sorts by name.
const std::vector<Option>& Options() {
  // The table is built once, on first call. Find hands out pointers into it, and those pointers
  // stay valid because the table is never changed.
  static const std::vector<Option> options = {
      {"host", "CORUND_HOST", Kind::kString, "zt-host base URL"},
      {"ticket", "CORUND_TICKET", Kind::kString,
       "one-time HMAC-signed ticket from /api/chat/credentials; the corund redeems it via the wss "
       "challenge-response and receives a fresh bearer in session.registered",
       true},
      {"bearer", "CORUND_BEARER", Kind::kString,
       "Hydra OAuth2 JWT (Bearer) for the gate middleware — the CLI sets CORUND_BEARER to its Hydra token so "
       "the host's gate validates the user identity, then the corund connects to the gateway which performs "
       "the per-device HMAC ticket handshake on top",
       true},
      {"project-root", "CORUND_PROJECT_ROOT", Kind::kString, "absolute project root"},
      {"server", "CORUND_SERVER", Kind::kString, "chat_server (project) UUID"},
      {"label", "CORUND_LABEL", Kind::kString, "human label"},
      {"workspace-alias", "CORUND_WORKSPACE_ALIAS", Kind::kString,
       "short handle for @mention dispatch (defaults to --label)"},
      {"heartbeat", "", Kind::kDuration, "heartbeat interval"},
      {"log-file", "CORUND_LOG_FILE", Kind::kString, "append logs to this path (default stderr)"},
      {"mcp-port", "CORUND_MCP_PORT", Kind::kInt, "port for embedded MCP /mcp endpoint (0=auto, -1=disabled)"},
      {"data-dir", "CORUND_DATA_DIR", Kind::kString,
       "per-(host, server) data directory: routing eval log (eval.jsonl) and threshold.json"},
      {"json", "", Kind::kBool, "emit {\"ok\":true,...} envelope on success"},
  };
  return options;
}

// The option values, as text, seeded with the defaults.
using Values = std::map<std::string, std::string>;

// An integer setting from the environment; one that does not fit an int
// counts as unset.
int PortOr(const std::string& name, const Getenv& getenv) {
  // A missing or unparsable variable gives 0. A value outside int range, such as 4294967296, is
  // also turned into 0 rather than truncated.
  int64_t v = platform::env::IntOr(name, 0, getenv);
  return v < INT_MIN || v > INT_MAX ? 0 : static_cast<int>(v);
}

// String options take the environment text as is, and empty means unset. Int options go through
// PortOr. The duration and bool defaults are fixed at "10s" and "false" whatever the environment
// holds. An empty host, from either source, falls back to kDefaultHost.
Values Defaults(const Getenv& getenv) {
  Values v;
  for (const auto& o : Options()) {
    std::string env = o.env.empty() ? "" : getenv(o.env);
    switch (o.kind) {
      case Kind::kString:
        v[o.name] = env;
        break;
      case Kind::kInt:
        v[o.name] = std::to_string(PortOr(o.env, getenv));
        break;
      case Kind::kDuration:
        v[o.name] = "10s";
        break;
      case Kind::kBool:
        v[o.name] = "false";
        break;
    }
  }
  if (v["host"].empty()) v["host"] = std::string(kDefaultHost);
  return v;
}

// Linear search by exact name. nullptr means an unknown option, and Parse then checks for help or
// h.
const Option* Find(std::string_view name) {
  for (const auto& o : Options())
    if (o.name == name) return &o;
  return nullptr;
}

// Only these twelve spellings are accepted. Anything else, such as "yes", gives nullopt, which
// Parse reports as a parse error.
std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

// Integer option values: decimal, or with a 0x / leading-0 base prefix.
// Returns the failure text ("parse error", "value out of range") or empty.
std::string CheckInt(const std::string& s) {
  // strtoll would skip leading whitespace, so a leading space is refused here. Base 0 reads "0x10"
  // as 16 and "010" as 8. "08" stops at the 8, so end is short of the text and the result is a
  // parse error.
  if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return "parse error";
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 0);
  if (end != s.c_str() + s.size()) return "parse error";
  // ERANGE covers values past long long. The int check covers the rest, so "3000000000" gives
  // "value out of range".
  if (errno == ERANGE || v < INT_MIN || v > INT_MAX) return "value out of range";
  return "";
}

// Why a value does not fit its option, or empty.
std::string CheckValue(const Option& o, const std::string& value) {
  // String values accept any text. Bool values are checked in Parse, because a bool may have no
  // value at all.
  switch (o.kind) {
    case Kind::kInt:
      return CheckInt(value);
    case Kind::kDuration:
      return base::ParseDuration(value).ok() ? "" : "parse error";
    default:
      return "";
  }
}

// Bools have no word, so the listing shows "-json" alone.
std::string TypeWord(Kind k) {
  switch (k) {
    case Kind::kString: return "string";
    case Kind::kInt: return "int";
    case Kind::kDuration: return "duration";
    case Kind::kBool: return "";
  }
  return "";
}

// A zero default is not printed in the listing. The duration test compares the text, so only the
// exact text "0s" counts as zero.
bool IsZero(Kind k, const std::string& v) {
  switch (k) {
    case Kind::kString: return v.empty();
    case Kind::kInt: return v == "0";
    case Kind::kDuration: return v == "0s";
    case Kind::kBool: return v == "false";
  }
  return true;
}

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    // Moving past the inserted text keeps a replacement that contains `from` from being matched
    // again.
    pos += to.size();
  }
  return s;
}

struct ParseOutcome {
  Values values;
  std::string error;  // empty: parsed
  bool help = false;  // -help / -h not registered: the listing alone
};

// Options are read left to right, and a later repeat overwrites an earlier one. A lone "-" stops
// parsing like any other non-option. Names starting with a third dash or with "=" are syntax
// errors. The first error, or the first help request, returns at once with the values collected so
// far.
ParseOutcome Parse(const std::vector<std::string>& args, Values values) {
  ParseOutcome out{std::move(values), "", false};
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;  // first non-option: the rest is ignored
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) break;  // "--" ends the options
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      out.error = "bad flag syntax: " + s;
      return out;
    }
    ++i;
    bool has_value = false;
    std::string value;
    // "--mcp-port=5" splits into the name "mcp-port" and the value "5". An empty value, as in
    // "--label=", still counts as given.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    const Option* o = Find(name);
    if (!o) {
      if (name == "help" || name == "h") {
        out.help = true;
      } else {
        out.error = "flag provided but not defined: -" + name;
      }
      return out;
    }
    // A bool never takes the next argument. So "--json false" sets json to true, and "false" then
    // ends option parsing as a non-option.
    if (o->kind == Kind::kBool) {
      if (has_value) {
        auto b = ParseBool(value);
        if (!b) {
          out.error = "invalid boolean value " + base::Quote(value) + " for -" + name + ": parse error";
          return out;
        }
        out.values[name] = *b ? "true" : "false";
      } else {
        out.values[name] = "true";
      }
      continue;
    }
    // The next argument is taken even if it starts with a dash. For example, "--label --json" sets
    // label to "--json".
    if (!has_value && i < args.size()) {
      value = args[i++];
      has_value = true;
    }
    if (!has_value) {
      out.error = "flag needs an argument: -" + name;
      return out;
    }
    if (auto why = CheckValue(*o, value); !why.empty()) {
      out.error = "invalid value " + base::Quote(value) + " for flag -" + name + ": " + why;
      return out;
    }
    out.values[name] = value;
  }
  return out;
}

// The message, a blank line, then the general start usage text.
std::string Usage(std::string_view message) { return std::string(message) + "\n\n" + UsageStart(); }

}  // namespace

// An unset variable and one set to empty both read as empty.
Getenv ProcessGetenv() {
  return [](const std::string& name) {
    const char* v = std::getenv(name.c_str());
    return v ? std::string(v) : std::string();
  };
}

// This matches anywhere in the arguments, including after "--" or as an option value. For example,
// "--label help" shows help with exit code 0.
bool WantsHelp(const std::vector<std::string>& args) {
  return std::any_of(args.begin(), args.end(),
                     [](const std::string& a) { return a == "--help" || a == "-h" || a == "help"; });
}

std::string StartOptionListing(const Getenv& getenv) {
  // Defaults are recomputed from the environment, so the listing shows what this process would
  // use. Secret options never show theirs.
  Values defaults = Defaults(getenv);
  std::vector<const Option*> sorted;
  for (const auto& o : Options()) sorted.push_back(&o);
  std::sort(sorted.begin(), sorted.end(), [](const Option* a, const Option* b) { return a->name < b->name; });
  std::string out = "Usage of start:\n";
  for (const Option* o : sorted) {
    out += "  -" + o->name;
    if (auto word = TypeWord(o->kind); !word.empty()) out += " " + word;
    out += "\n    \t" + ReplaceAll(o->help, "\n", "\n    \t");
    const std::string& def = defaults[o->name];
    if (!o->secret && !IsZero(o->kind, def)) {
      out += " (default " + (o->kind == Kind::kString ? base::Quote(def) : def) + ")";
    }
    out += "\n";
  }
  return out;
}

StartParse ParseStartArgs(const std::vector<std::string>& args, const Getenv& getenv,
                          const std::function<std::string()>& working_dir) {
  StartParse result;
  if (WantsHelp(args)) {
    result.message = UsageStart();
    result.exit_code = 0;
    return result;
  }
  // A parse error and an unregistered help flag both exit with 2. The error line, if any, is put
  // before the listing.
  ParseOutcome parsed = Parse(args, Defaults(getenv));
  if (parsed.help || !parsed.error.empty()) {
    result.message = (parsed.help ? "" : parsed.error + "\n") + StartOptionListing(getenv);
    result.exit_code = 2;
    return result;
  }
  Values& v = parsed.values;
  ParsedStart start;
  auto& f = start.flags;
  f.Host = v["host"];
  f.Ticket = v["ticket"];
  f.Bearer = v["bearer"];
  f.ProjectRoot = v["project-root"];
  f.Server = v["server"];
  f.Label = v["label"];
  f.WorkspaceAlias = v["workspace-alias"];
  // value() relies on the text being either checked by CheckValue in Parse or the fixed default
  // "10s".
  f.Heartbeat = base::ParseDuration(v["heartbeat"]).value();
  f.LogFile = v["log-file"];
  // The text was checked by CheckInt or written by PortOr, so it fits an int. Base 0 keeps "0x10"
  // as 16, as CheckInt read it.
  f.MCPPort = static_cast<int>(std::strtoll(v["mcp-port"].c_str(), nullptr, 0));
  f.DataDir = v["data-dir"];
  start.json = v["json"] == "true";

  // Set before the checks so that each early return below is a usage error.
  result.exit_code = 2;
  if (f.Ticket.empty()) {
    result.message = Usage(
        "error: --ticket (or CORUND_TICKET) is required; obtain one via `kelvane session run` which calls "
        "/api/chat/credentials");
    return result;
  }
  // working_dir is asked only when neither the flag nor CORUND_PROJECT_ROOT gave a root. An empty
  // function, or an empty answer, leads to the error below.
  if (f.ProjectRoot.empty()) f.ProjectRoot = working_dir ? working_dir() : "";
  if (f.ProjectRoot.empty()) {
    result.message = Usage("error: --project-root (or CORUND_PROJECT_ROOT) is required");
    return result;
  }
  if (f.Server.empty()) {
    result.message = Usage("error: --server (or CORUND_SERVER) is required");
    return result;
  }
  // The heartbeat timer needs a positive interval; anything else is a usage error.
  if (f.Heartbeat <= std::chrono::nanoseconds::zero()) {
    result.message = Usage("error: --heartbeat must be positive");
    return result;
  }
  // Applied after the required checks. Both may still be empty, since label is optional.
  if (f.WorkspaceAlias.empty()) f.WorkspaceAlias = f.Label;
  result.exit_code = 0;
  result.parsed = std::move(start);
  return result;
}

}  // namespace corund
