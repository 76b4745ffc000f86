#include "providers/env_key.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "platform/env.h"

namespace providers {
namespace {

// One row of the key table: a variable name and the host names its key may reach, each also
// matched by its subdomains through InDomain.
struct KeyDestination {
  std::string_view variable;
  std::vector<std::string_view> domains;
};

// Each provider's public API domains; a key may also go to any subdomain.
const std::vector<KeyDestination>& KeyDestinations() {
  // A function-local static, built once on first call; its initialization is thread-safe under the
  // language rules.
  static const std::vector<KeyDestination> table = {
      {"ANTHROPIC_API_KEY", {"api.anthropic.com"}},
      {"OPENAI_API_KEY", {"api.openai.com"}},
      {"OPENROUTER_API_KEY", {"openrouter.ai"}},
      {"MINIMAX_API_KEY", {"api.minimax.io", "api.minimaxi.com", "api.minimaxi.chat"}},
      {"GEMINI_API_KEY", {"generativelanguage.googleapis.com"}},
      {"GOOGLE_API_KEY", {"generativelanguage.googleapis.com"}},
      {"GOOGLE_GENERATIVE_AI_API_KEY", {"generativelanguage.googleapis.com"}},
      {"CURSOR_API_KEY", {"cursor.com", "cursor.sh"}},
      {"MOONSHOT_API_KEY", {"api.moonshot.ai", "api.moonshot.cn"}},
      {"GROQ_API_KEY", {"api.groq.com"}},
      {"XAI_API_KEY", {"api.x.ai"}},
      {"DEEPSEEK_API_KEY", {"api.deepseek.com"}},
      {"MISTRAL_API_KEY", {"api.mistral.ai"}},
  };
  return table;
}

// Linear search by exact, case-sensitive name; nullptr means the name is not in the table.
const KeyDestination* FindDestination(std::string_view name) {
  for (const auto& d : KeyDestinations())
    if (d.variable == name) return &d;
  return nullptr;
}

// Names outside the table still count as key variables when they end with this suffix, but
// CheckEnvKey then allows them only for loopback or seeded origins.
constexpr std::string_view kKeySuffix = "_API_KEY";

// ^[A-Z][A-Z0-9_]{0,63}$
bool VariableName(std::string_view name) {
  // Length 1 to 64 with a leading upper-case letter: "MY_API_KEY" passes, while "my_key" and
  // "1KEY" fail.
  if (name.empty() || name.size() > 64 || name[0] < 'A' || name[0] > 'Z') return false;
  for (char c : name)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

// The parts of a URL the rules look at. Only plain host names and IP
// addresses pass: anything a client might read differently from this
// parser (a backslash, a second "@", a percent escape) fails.
struct URLHost {
  std::string scheme;  // lower case
  std::string host;    // lower case, IPv6 without brackets
  std::string host_port;  // as written after the user part, lower case
};

// Allowed bytes of a host without brackets; the host is lower-cased before this runs, so
// upper-case letters never need to pass.
bool HostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

bool ParseHost(std::string_view url, URLHost& out) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string scheme = base::Lower(url.substr(0, colon));
  // colon > 0 guarantees the scheme is not empty, so reading its first byte is defined.
  if (scheme[0] < 'a' || scheme[0] > 'z') return false;
  for (char c : scheme)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) return false;
  std::string_view rest = url.substr(colon + 1);
  if (!base::HasPrefix(rest, "//")) return false;
  rest.remove_prefix(2);
  // The authority ends at the first "/", "?" or "#"; when none is present, it is the whole rest.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Some clients read a backslash as a path separator: the host would differ.
  for (char c : authority)
    if (c == '\\' || static_cast<unsigned char>(c) <= ' ') return false;
  // Everything up to and including the last "@" is user info and is dropped before the host is
  // read.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string hp = base::Lower(authority);
  std::string host;
  std::string_view port;
  // Bracketed IPv6: the text between "[" and "]" must parse as an IPv6 address, and only ":port"
  // may follow "]".
  if (!hp.empty() && hp[0] == '[') {
    size_t close = hp.find(']');
    if (close == std::string::npos) return false;
    host = hp.substr(1, close - 1);
    std::string_view after = std::string_view(hp).substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return false;
      port = after.substr(1);
    }
    in6_addr addr{};
    if (inet_pton(AF_INET6, host.c_str(), &addr) != 1) return false;
  } else {
    // Without brackets, the last ":" splits off the port; when there is no colon, substr(0, npos)
    // keeps the whole text as host and the port stays empty.
    size_t pc = hp.rfind(':');
    host = hp.substr(0, pc);
    if (pc != std::string::npos) port = std::string_view(hp).substr(pc + 1);
    for (char c : host)
      if (!HostChar(c)) return false;
  }
  // The port may be empty, as in "host:", but may hold only digits; its range is not checked.
  for (char c : port)
    if (c < '0' || c > '9') return false;
  out.scheme = std::move(scheme);
  out.host = std::move(host);
  out.host_port = std::move(hp);
  return true;
}

// Strips brackets at either end, then accepts "localhost" and its subdomains, any IPv4 address
// whose first octet is 127, the IPv6 loopback ::1, and IPv4-mapped IPv6 addresses whose IPv4 part
// starts with 127.
bool IsLoopbackHost(std::string_view host) {
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  if (host == "localhost" || base::HasSuffix(host, ".localhost")) return true;
  std::string h(host);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // IPv4 loopback written in IPv6 form (::ffff:127.0.0.1).
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

// For domain "example.com", "api.example.com" matches but "badexample.com" does not, because the
// byte just before the suffix must be a dot.
bool InDomain(std::string_view host, std::string_view domain) {
  return host == domain || (host.size() > domain.size() && base::HasSuffix(host, domain) &&
                            host[host.size() - domain.size() - 1] == '.');
}

// Guards seeded; SeededFor and RecordSeededKey each hold it for their whole access to the map.
std::mutex seeded_mu;
// Maps a variable name to the origins the daemon seeded it for. std::less<> lets find take a
// string_view without building a string. Entries are only ever added.
std::map<std::string, std::set<std::string>, std::less<>> seeded;

// A URL without a parsable host has no origin, so it never counts as seeded.
bool SeededFor(std::string_view name, std::string_view base_url) {
  std::string origin = Origin(base_url);
  if (origin.empty()) return false;
  std::lock_guard<std::mutex> lock(seeded_mu);
  auto it = seeded.find(name);
  return it != seeded.end() && it->second.count(origin) > 0;
}

}  // namespace

const base::Error& ErrKeyDestination() {
  static const base::Error e = base::Error::New("provider: this API key may not be sent to that address");
  return e;
}

// The checks run in a fixed order: name syntax, then table membership or the suffix rule, then URL
// parsing, then the loopback and seeded allowances, and only after those the https and domain
// checks. A local or seeded address is therefore allowed even over plain http.
base::Error CheckEnvKey(std::string_view name, std::string_view base_url) {
  if (name.empty()) return {};
  std::string n(name);
  if (!VariableName(name)) return base::Errorf("%w: %q is not an environment variable name", ErrKeyDestination(), n);
  const KeyDestination* dest = FindDestination(name);
  if (!dest && !base::HasSuffix(name, kKeySuffix))
    return base::Errorf("%w: %s is not a provider API key variable", ErrKeyDestination(), n);
  if (base_url.empty()) return {};
  URLHost u;
  if (!ParseHost(base_url, u) || u.host.empty())
    return base::Errorf("%w: base URL %q is not a URL", ErrKeyDestination(), std::string(base_url));
  if (IsLoopbackHost(u.host)) return {};
  if (SeededFor(name, base_url)) return {};
  // From here on, only https is accepted, both for table names and for names that match by suffix
  // alone.
  if (u.scheme != "https") return base::Errorf("%w: %s is sent only over https", ErrKeyDestination(), n);
  if (dest) {
    std::string domains;
    // While searching, every allowed domain is joined into the refusal text, giving for example
    // "a.example, b.example".
    for (auto d : dest->domains) {
      if (InDomain(u.host, d)) return {};
      if (!domains.empty()) domains += ", ";
      domains += d;
    }
    return base::Errorf("%w: %s may only be sent to %s", ErrKeyDestination(), n, domains);
  }
  // Names matched by suffix alone have no domains, so a non-local, unseeded https address is
  // always refused for them.
  return base::Errorf("%w: %s may only be sent to a local address; save the key for this provider instead",
                      ErrKeyDestination(), n);
}

// On refusal the environment is never read, and the empty text comes back just as it does for an
// empty name.
std::string EnvKey(std::string_view name, std::string_view base_url) {
  if (name.empty() || CheckEnvKey(name, base_url)) return "";
  return platform::env::Get(name);
}

bool ValidSeedName(std::string_view name) {
  if (!VariableName(name)) return false;
  // Table names pass outright; any other name needs the suffix preceded by at least one more
  // character.
  return FindDestination(name) != nullptr || (name.size() > kKeySuffix.size() && base::HasSuffix(name, kKeySuffix));
}

// An empty name or an unparsable URL records nothing. Later checks match on the same origin text,
// so other paths under that origin are covered.
void RecordSeededKey(std::string_view name, std::string_view base_url) {
  std::string origin = Origin(base_url);
  if (name.empty() || origin.empty()) return;
  std::lock_guard<std::mutex> lock(seeded_mu);
  seeded[std::string(name)].insert(std::move(origin));
}

std::string Origin(std::string_view url) {
  URLHost u;
  if (!ParseHost(base::TrimSpace(url), u) || u.host.empty()) return "";
  return u.scheme + "://" + u.host_port;
}

}  // namespace providers
