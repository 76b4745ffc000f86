/*
 * Implements the providers and models subcommands over the local provider store. RunProviders and
 * RunModels turn a ProvidersEnv into an IO, filling every empty hook with the real stream or store
 * function, then dispatch on the first argument. Each subcommand parses its own options with
 * ParseOptions and opens the store through io.open_store. Exit codes are 0 for success or help, 1
 * for store or API failures reported through the log, and 2 for usage errors. Records pass through
 * Printable before any printing, so the stored API key is never output.
 */
#include "corund/providers_cmd.h"

#include <cstdlib>
#include <iostream>
#include <regex>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/json.h"
#include "corund/help.h"
#include "observability/log.h"
#include "providers/models.h"
#include "providers/store.h"

namespace corund {

namespace {

// Compiled once, when the program starts.
const std::regex kProviderID{std::string(ProviderIDPattern())};

// Filled in by add when --api-key-env is omitted: the anthropic style gets the first name and the
// openai style gets the second.
constexpr std::string_view kDefaultAnthropicKeyEnv = "ANTHROPIC_API_KEY";
constexpr std::string_view kDefaultOpenAIKeyEnv = "OPENAI_API_KEY";

// The resolved form of ProvidersEnv. After Resolve every member is set, so the commands call the
// hooks without checking them.
struct IO {
  std::ostream& out;
  std::ostream& err;
  std::function<void(std::string_view)> log;
  std::function<base::Result<std::shared_ptr<providers::Store>>()> open_store;
  std::function<base::Result<std::vector<std::string>>(const providers::Provider&)> models_for;
  std::function<providers::ModelListing(const providers::Provider&)> list_models;
  std::function<std::string(const std::string&)> getenv;
};

IO Resolve(const ProvidersEnv& env) {
  IO io{env.out ? *env.out : std::cout, env.err ? *env.err : std::cerr, env.log, env.open_store, env.models_for,
        env.list_models, env.getenv};
  if (!io.log) io.log = [](std::string_view line) { observability::Print(line); };
  if (!io.open_store) io.open_store = providers::OpenStore;
  if (!io.models_for) io.models_for = providers::ModelsFor;
  if (!io.list_models) io.list_models = providers::ListProviderModels;
  if (!io.getenv)
    io.getenv = [](const std::string& name) {
      const char* v = std::getenv(name.c_str());
      return std::string(v ? v : "");
    };
  return io;
}

// Store and lookup errors go to the log as "providers: ..." rather than to err. Exit code 1
// separates them from usage errors, which exit with 2.
int StoreFailure(const IO& io, const base::Error& err) {
  io.log(base::Sprintf("providers: %v", err));
  return 1;
}

// Any argument counts, not only the first, so a value of "help" given to an option also shows the
// page. For example, "add --name help" prints usage and exits 0.
bool WantsHelp(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a == "--help" || a == "-h" || a == "help") return true;
  return false;
}

// One option of a command. Switches take no value ("--json", "--json=false").
struct CommandOption {
  // Exactly one of text or on is set. A non-null on marks a switch; text receives the value of an
  // option that takes one.
  std::string name;
  std::string* text = nullptr;
  bool* on = nullptr;
};

// The usual single-command option rules: "-name" and "--name", a value as
// the next argument or after "="; parsing stops at the first argument that
// is not an option (or after "--"), and whatever follows is left alone.
// Returns the parser's message, empty on success.
std::string ParseOptions(const std::vector<std::string>& args, const std::vector<CommandOption>& options) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    // The first argument that does not start with '-', or a lone "-", ends parsing without error.
    // For example, ["--json", "extra"] sets json and leaves "extra" unread.
    if (a.size() < 2 || a[0] != '-') return "";
    if (a == "--") return "";
    std::string_view body = a.substr(a[1] == '-' ? 2 : 1);
    // Rejects bodies that start with a third dash or with '=', such as "---x" or "-=v".
    if (body.empty() || body[0] == '-' || body[0] == '=') return base::Sprintf("bad flag syntax: %s", a);
    // The name is everything before the first '='. So "--name=a=b" gives the name "name" and the
    // value "a=b".
    std::string name(body.substr(0, body.find('=')));
    bool has_value = body.find('=') != std::string_view::npos;
    std::string value = has_value ? std::string(body.substr(body.find('=') + 1)) : "";
    const CommandOption* opt = nullptr;
    // If two options share a name, the later one in the list wins.
    for (const auto& o : options)
      if (o.name == name) opt = &o;
    if (!opt) return "flag provided but not defined: -" + name;
    if (opt->on) {
      // A bare switch, or one given "=true" or "=1", turns on. A switch never consumes the next
      // argument, so "--json false" leaves json true and stops parsing at "false".
      if (!has_value || value == "true" || value == "1") {
        *opt->on = true;
      } else if (value == "false" || value == "0") {
        *opt->on = false;
      } else {
        return base::Sprintf("invalid boolean value %q for -%s", value, name);
      }
      continue;
    }
    if (!has_value) {
      // A text option without '=' takes the next argument whatever it looks like, so "--name
      // --json" sets the name to "--json".
      if (i + 1 >= args.size()) return "flag needs an argument: -" + name;
      value = args[++i];
    }
    *opt->text = value;
  }
  return "";
}

// Whether text reads as a URL: the lenient reading of a URL parser, which
// refuses only control characters, broken percent escapes, a missing scheme
// before "://" and a port that is not a number.
base::Error CheckURL(const std::string& text) {
  auto fail = [&](std::string_view why) { return base::Errorf("parse %q: %s", text, why); };
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return fail("net/url: invalid control character in URL");
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    // A '%' needs two hex digits after it. Both "%4" at the end and "%zz" fail, and the quoted
    // excerpt in the message is at most three characters.
    if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(text[i + 2])))
      return fail(base::Sprintf("invalid URL escape %q", text.substr(i, 3)));
  }
  if (!text.empty() && text[0] == ':') return fail("missing protocol scheme");
  size_t scheme_end = text.find("://");
  if (scheme_end != std::string::npos) {
    std::string_view authority = std::string_view(text).substr(scheme_end + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    // Anything up to the last '@' is dropped, so a colon inside user information is not read as
    // the start of a port.
    authority = authority.substr(authority.rfind('@') == std::string_view::npos ? 0 : authority.rfind('@') + 1);
    size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
      std::string_view port = authority.substr(colon + 1);
      for (char c : port)
        if (c < '0' || c > '9') return fail(base::Sprintf("invalid port %q after host", authority.substr(colon)));
    }
  }
  return {};
}

// The record as the commands print it: the stored key never leaves.
providers::Provider Printable(providers::Provider p) {
  // Only APIKey is cleared. APIKeyEnv, which holds a variable's name, is still printed.
  p.APIKey.clear();
  return p;
}

// The JSON shape printed by "list --json": {"ok":true,"providers":[...]}, with each record already
// stripped of its key.
struct ListEnvelope {
  bool OK = true;
  std::vector<providers::Provider> Providers;
  static constexpr std::string_view kJsonName = "providers";
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::tuple{F("ok", &ListEnvelope::OK), F("providers", &ListEnvelope::Providers)};
  }
};

int ProvidersList(const std::vector<std::string>& args, const IO& io) {
  if (WantsHelp(args)) {
    io.err << UsageProvidersList();
    return 0;
  }
  bool json = false;
  if (std::string msg = ParseOptions(args, {{"json", nullptr, &json}}); !msg.empty()) {
    io.err << msg << "\n" << UsageProvidersList();
    return 2;
  }
  auto store = io.open_store();
  if (!store.ok()) return StoreFailure(io, store.error());
  auto rows = (*store)->List();
  if (!rows.ok()) return StoreFailure(io, rows.error());
  if (json) {
    ListEnvelope env;
    for (auto& r : *rows) env.Providers.push_back(Printable(std::move(r)));
    io.out << base::json::Marshal(env) << "\n";
    return 0;
  }
  // Fixed-width columns pad short values. Longer values are not cut, so they shift the rest of
  // their row.
  constexpr std::string_view kRow = "%-24s %-24s %-40s %-10s %-7s\n";
  io.out << base::Sprintf(kRow, "ID", "NAME", "BASE_URL", "API_STYLE", "HAS_KEY");
  for (const auto& r : *rows) {
    // Only the command's own environment counts: a key kept in the store
    // is not shown as one.
    bool has_key = !r.APIKeyEnv.empty() && !io.getenv(r.APIKeyEnv).empty();
    io.out << base::Sprintf(kRow, r.ID, r.Name, r.BaseURL, r.APIStyle, has_key ? "yes" : "no");
  }
  return 0;
}

int ProvidersGet(const std::string& id, const IO& io) {
  auto store = io.open_store();
  if (!store.ok()) return StoreFailure(io, store.error());
  auto row = (*store)->Get(id);
  if (!row.ok()) return StoreFailure(io, row.error());
  // The record is marshalled and then parsed back so that nlohmann's dump(2) can print it
  // indented.
  auto parsed = base::json::Parse(base::json::Marshal(Printable(*row)));
  if (!parsed.ok()) return StoreFailure(io, parsed.error());
  io.out << parsed->dump(2) << "\n";
  return 0;
}

int ProvidersAdd(const std::vector<std::string>& args, const IO& io) {
  if (WantsHelp(args)) {
    io.err << UsageProvidersAdd();
    return 0;
  }
  providers::Provider p;
  std::string msg = ParseOptions(args, {{"id", &p.ID},
                                        {"name", &p.Name},
                                        {"base-url", &p.BaseURL},
                                        {"api-style", &p.APIStyle},
                                        {"api-key-env", &p.APIKeyEnv}});
  if (!msg.empty()) {
    io.err << msg << "\n" << UsageProvidersAdd();
    return 2;
  }
  // Missing fields are checked before any format checks. They print the usage page on err, while
  // the format errors below go only to the log; all of these exit with 2.
  if (p.ID.empty() || p.Name.empty() || p.BaseURL.empty() || p.APIStyle.empty()) {
    io.err << "error: --id, --name, --base-url, and --api-style are required\n\n" << UsageProvidersAdd();
    return 2;
  }
  // regex_match requires the whole ID to match the pattern, not just part of it.
  if (!std::regex_match(p.ID, kProviderID)) {
    io.log(base::Sprintf("--id %q must match %s", p.ID, ProviderIDPattern()));
    return 2;
  }
  if (auto err = CheckURL(p.BaseURL)) {
    io.log(base::Sprintf("--base-url invalid: %v", err));
    return 2;
  }
  if (p.APIStyle != providers::kStyleAnthropic && p.APIStyle != providers::kStyleOpenAI) {
    io.log(base::Sprintf("--api-style %q must be anthropic or openai", p.APIStyle));
    return 2;
  }
  if (p.APIKeyEnv.empty())
    p.APIKeyEnv = p.APIStyle == providers::kStyleAnthropic ? kDefaultAnthropicKeyEnv : kDefaultOpenAIKeyEnv;
  auto store = io.open_store();
  if (!store.ok()) return StoreFailure(io, store.error());
  // Add reports failure as an error value. Any handling of a duplicate ID belongs to the store.
  if (auto err = (*store)->Add(p)) return StoreFailure(io, err);
  io.out << base::Sprintf("added provider %q\n", p.ID);
  return 0;
}

int ProvidersRemove(const std::string& id, const IO& io) {
  auto store = io.open_store();
  if (!store.ok()) return StoreFailure(io, store.error());
  if (auto err = (*store)->Remove(id)) return StoreFailure(io, err);
  io.out << base::Sprintf("removed provider %q\n", id);
  return 0;
}

int ProvidersTest(const std::string& id, const IO& io) {
  auto store = io.open_store();
  if (!store.ok()) return StoreFailure(io, store.error());
  auto row = (*store)->Get(id);
  if (!row.ok()) return StoreFailure(io, row.error());
  // Only the API's own listing passes: a saved default model is no proof
  // that the provider answers.
  auto listing = io.list_models(*row);
  // Only the API listing decides the result. A failure prints "FAIL" on standard output rather
  // than the log and exits with 1.
  if (!listing.Models.ok()) {
    io.out << base::Sprintf("FAIL  %v\n", listing.Models.error());
    return 1;
  }
  io.out << base::Sprintf("OK  %d models\n", listing.Models->size());
  return 0;
}

int ModelsList(const std::vector<std::string>& args, const IO& io) {
  if (WantsHelp(args)) {
    io.err << UsageModelsList();
    return 0;
  }
  std::string id;
  if (std::string msg = ParseOptions(args, {{"provider", &id}}); !msg.empty()) {
    io.err << msg << "\n" << UsageModelsList();
    return 2;
  }
  if (id.empty()) {
    io.err << "error: --provider is required\n\n" << UsageModelsList();
    return 2;
  }
  auto store = io.open_store();
  if (!store.ok()) return StoreFailure(io, store.error());
  auto row = (*store)->Get(id);
  if (!row.ok()) return StoreFailure(io, row.error());
  // Uses models_for, not the list_models call that "providers test" relies on, so the two commands
  // can disagree.
  auto models = io.models_for(*row);
  if (!models.ok()) return StoreFailure(io, models.error());
  for (const auto& m : *models) io.out << m << "\n";
  return 0;
}

// Builds one leaf usage page. The example line uses the "--provider" form for "models list" and
// appends an id for every other command.
std::string Leaf(std::string command, std::string summary, std::string synopsis, std::string description,
                 HelpPairs options) {
  LeafPage page;
  page.command = command;
  page.summary = std::move(summary);
  page.synopsis = std::move(synopsis);
  page.description = std::move(description);
  page.options = std::move(options);
  std::string example = command == "models list" ? "  kelvane-corund models list --provider my-anthropic"
                                                 : "  kelvane-corund " + command + " my-anthropic";
  page.examples = example;
  page.see_also = "  kelvane-corund providers(1)";
  return LeafUsage(page);
}

}  // namespace

std::string UsageProvidersGet() {
  return Leaf("providers get", "Print one provider record as JSON.", "  kelvane-corund providers get <id>",
              "Reads the record from the local provider store and prints it as indented JSON. The stored key "
              "itself is never printed.",
              {});
}

std::string UsageProvidersRemove() {
  return Leaf("providers remove", "Delete a provider record.", "  kelvane-corund providers remove <id>",
              "Removes the record from the local provider store.", {});
}

std::string UsageProvidersTest() {
  return Leaf("providers test", "Smoke-test a provider (counts its models).", "  kelvane-corund providers test <id>",
              "Reads the record from the local provider store and enumerates its models through the provider's "
              "API; prints the count, or the failure.",
              {});
}

std::string UsageModelsList() {
  return Leaf("models list", "Enumerate models for a provider.", "  kelvane-corund models list --provider <id>",
              "Reads the provider record and prints its model ids, one per line.",
              {{"--provider <id>", "provider id (required)"}});
}

int RunProviders(const std::vector<std::string>& args, const ProvidersEnv& env) {
  IO io = Resolve(env);
  if (args.empty()) {
    io.err << UsageProviders();
    return 2;
  }
  const std::string& verb = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  // get, remove and test take their second argument as the id as it is,
  // even one that looks like a help request.
  auto with_id = [&](const std::string& page, int (*run)(const std::string&, const IO&)) {
    if (rest.empty()) {
      io.err << page;
      return 2;
    }
    return run(rest[0], io);
  };
  // Bare "help" on its own exits 0, while calling with no arguments at all exits 2.
  if (verb == "-h" || verb == "help" || verb == "--help") {
    io.err << UsageProviders();
    return 0;
  }
  if (verb == "list") return ProvidersList(rest, io);
  if (verb == "get") return with_id(UsageProvidersGet(), ProvidersGet);
  if (verb == "add") return ProvidersAdd(rest, io);
  if (verb == "remove") return with_id(UsageProvidersRemove(), ProvidersRemove);
  if (verb == "test") return with_id(UsageProvidersTest(), ProvidersTest);
  io.err << base::Sprintf("unknown providers subcommand %q\n\n%s", verb, UsageProviders());
  return 2;
}

int RunModels(const std::vector<std::string>& args, const ProvidersEnv& env) {
  IO io = Resolve(env);
  if (args.empty()) {
    io.err << UsageModels();
    return 2;
  }
  const std::string& verb = args[0];
  if (verb == "-h" || verb == "help" || verb == "--help") {
    io.err << UsageModels();
    return 0;
  }
  // Everything after "list" goes to ModelsList, which requires --provider.
  if (verb == "list") return ModelsList({args.begin() + 1, args.end()}, io);
  io.err << base::Sprintf("unknown models subcommand %q\n\n%s", verb, UsageModels());
  return 2;
}

}  // namespace corund
