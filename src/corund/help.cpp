/*
 * Builds manual-page style help text. A page is a list of titled sections, each written as title,
 * body and a blank line before the next section. Prose bodies pass through Wrap, which refills
 * each plain line greedily by code points and keeps blank, two-blank-indented and "$ " lines as
 * written. Option and environment lists pass through RenderPairs, which hangs each text's later
 * lines under its first. LeafUsage fills a fixed set of sections from a LeafPage; the other Usage
 * functions assemble their sections by hand.
 */
#include "corund/help.h"

#include <sstream>

#include "base/utf8.h"
#include "corund/start_flags.h"

namespace corund {

namespace {

// Splits on '\n' only; a '\r' stays in the line. It always returns at least one element: "" gives
// [""], and "a\n" gives ["a", ""]. The views point into the caller's text, so that text must
// outlive them.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// Matches the six ASCII whitespace characters only. Multi-byte UTF-8 spaces count as part of a
// word.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// An empty list gives the placeholder row. Otherwise every row line is followed by '\n', so the
// output always ends in one, and the final pop_back removes just that.
std::string RenderPairs(const HelpPairs& pairs) {
  if (pairs.empty()) return "  <none>";
  std::string out;
  for (size_t i = 0; i < pairs.size(); ++i) {
    const auto& [name, text] = pairs[i];
    // The hang has one blank per code point of the lead. For example, name "--json" makes a
    // 12-point lead (2 + 6 + 4), so a text's second line starts 12 blanks in.
    std::string lead = "  " + name + "    ";
    std::string hang(base::Utf8Length(lead), ' ');
    auto lines = SplitLines(text);
    for (size_t j = 0; j < lines.size(); ++j) {
      out += (j == 0 ? lead : hang);
      out += lines[j];
      out += '\n';
    }
  }
  out.pop_back();
  return out;
}

// NAME lines are refilled like prose, so a long one-line summary wraps at the help width.
std::string Title(std::string_view text) { return Wrap(text, kHelpWidth); }

}  // namespace

// Each section ends in '\n', and a second '\n' is written before each one after the first. This
// gives exactly one empty line between sections and a trailing newline at the end.
void FormatHelp(std::ostream& out, const std::vector<HelpSection>& sections) {
  for (size_t i = 0; i < sections.size(); ++i) {
    if (i > 0) out << '\n';
    out << sections[i].title << '\n' << sections[i].body << '\n';
  }
}

std::string FormatHelp(const std::vector<HelpSection>& sections) {
  std::ostringstream out;
  FormatHelp(out, sections);
  return out.str();
}

std::string WrapPlain(std::string_view line, size_t width) {
  // Width is counted in code points. A line that already fits is returned untouched, keeping any
  // runs of inner blanks.
  if (base::Utf8Length(line) <= width) return std::string(line);
  std::vector<std::string_view> words;
  size_t i = 0;
  // Any whitespace run separates words and is dropped, so leading, trailing and repeated blanks
  // vanish from a refilled line.
  while (i < line.size()) {
    while (i < line.size() && IsSpace(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !IsSpace(line[i])) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  std::string out;
  size_t current = 0;  // code points on the line being filled
  for (auto word : words) {
    size_t len = base::Utf8Length(word);
    // The first word of a line is always placed, even when it alone exceeds the width. A word
    // longer than the width therefore stands on its own line unbroken.
    if (current == 0) {
      out += word;
      current = len;
    } else if (current + 1 + len <= width) {
      out += ' ';
      out += word;
      current += 1 + len;
    } else {
      out += '\n';
      out += word;
      current = len;
    }
  }
  return out;
}

std::string Wrap(std::string_view text, size_t width) {
  std::string out;
  for (auto line : SplitLines(text)) {
    // Lines that are empty, indented by two blanks, or shell examples are copied as they are, so
    // lists and examples inside a description keep their layout.
    if (line.empty() || line.starts_with("  ") || line.starts_with("$ ")) {
      out += line;
    } else {
      out += WrapPlain(line, width);
    }
    out += '\n';
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Options and environment rows share one layout.
std::string RenderOptions(const HelpPairs& pairs) { return RenderPairs(pairs); }
std::string RenderEnvs(const HelpPairs& pairs) { return RenderPairs(pairs); }

// Shared by every page, so the codes stay the same across all help texts.
std::string_view ExitStatusText() {
  return "0  Success\n"
         "1  Unhandled error\n"
         "2  Usage error (bad flag, missing arg, unknown sub-verb)\n"
         "3  Authentication required\n"
         "4  Host unreachable or network error";
}

std::string_view ProviderIDPattern() { return "^[a-z0-9][a-z0-9_-]{0,31}$"; }

std::string LeafUsage(const LeafPage& page) {
  return FormatHelp({
      {"NAME", Title("kelvane-corund " + page.command + " — " + page.summary)},
      {"SYNOPSIS", page.synopsis},
      {"DESCRIPTION", Wrap(page.description, kHelpWidth)},
      {"OPTIONS", RenderOptions(page.options)},
      {"ENVIRONMENT", RenderEnvs(page.envs)},
      {"EXIT STATUS", std::string(ExitStatusText())},
      {"EXAMPLES", page.examples},
      {"SEE ALSO", page.see_also},
  });
}

// The top-level page. Its list sections are indented by hand so that Wrap and FormatHelp keep them
// as written.
std::string Usage() {
  return FormatHelp({
      {"NAME", Title("kelvane-corund — local runtime agent daemon (ZT-3 skeleton).")},
      {"SYNOPSIS",
       "  kelvane-corund [--version] [--help]\n"
       "  kelvane-corund <command> [flags] [--help]\n"
       "  kelvane-corund start [flags]\n"
       "  kelvane-corund providers <list|get|add|remove|test> [flags]\n"
       "  kelvane-corund models <list> [--provider <id>]\n"
       "  kelvane-corund admin <release-session> [flags]"},
      {"DESCRIPTION",
       Wrap("kelvane-corund is the long-lived local process that bridges a local agent runtime and the "
            "local file system to a host session over a single outbound secure websocket. It registers "
            "with the host, then exchanges heartbeat, activity and global-agent frames until the session "
            "ends.",
            kHelpWidth)},
      {"SUBCOMMANDS",
       "  admin      host-side admin actions (release-session)\n"
       "  models     list models for a configured provider\n"
       "  providers  manage LLM provider records (CRUD + smoke test)\n"
       "  start      start the daemon (foreground, signal-trapped)\n"
       "  version    print the corund version and exit"},
      {"OPTIONS", RenderOptions({
                      {"--help, -h", "show this help text and exit"},
                      {"--json", "emit machine-readable JSON for the command's result\n(start, version, providers list)"},
                      {"--version", "long-form alias for the version subcommand"},
                  })},
      {"ENVIRONMENT", RenderEnvs({
                          {"CORUND_BEARER", "bearer token for the host (--bearer)"},
                          {"CORUND_HOST", "host base URL (--host)"},
                          {"CORUND_LABEL", "human label of this computer (--label)"},
                          {"CORUND_LOG_FILE", "append logs to this path (--log-file)"},
                          {"CORUND_LOG_LEVEL", "debug|info|warn|error — slog level"},
                          {"CORUND_MCP_PORT", "port of the local MCP endpoint (--mcp-port)"},
                          {"CORUND_PROJECT_ROOT", "absolute project root (--project-root)"},
                          {"CORUND_SERVER", "chat server (project) UUID (--server)"},
                          {"CORUND_WORKSPACE_ALIAS", "short handle for @mention dispatch (--workspace-alias)"},
                      })},
      {"EXIT STATUS", std::string(ExitStatusText())},
      {"EXAMPLES",
       "  $ kelvane-corund --help\n"
       "  $ kelvane-corund version\n"
       "  $ kelvane-corund start --ticket \"$TICKET\" --bearer \"$TOKEN\" \\\n"
       "      --project-root ~/code/app --server 7d0c…-uuid --label laptop\n"
       "  $ kelvane-corund providers list --json"},
      {"SEE ALSO", "  kelvane(1), kelvane-session(1), kelvane-expose(1)"},
  });
}

// The default host shown in the --host row comes from the start flags' constant, so the page
// follows a change of the default.
std::string UsageStart() {
  const std::string host_default = std::string(kDefaultHost);
  return FormatHelp({
      {"NAME", Title("kelvane-corund start — start the daemon in the foreground.")},
      {"SYNOPSIS",
       "  kelvane-corund start --ticket <ticket> --server <uuid> [--host <url>]\n"
       "                       [--bearer <token>] [--project-root <dir>] [--label <name>]\n"
       "                       [--workspace-alias <handle>] [--heartbeat <duration>]\n"
       "                       [--log-file <path>] [--mcp-port <port>] [--data-dir <dir>]\n"
       "                       [--json]"},
      {"DESCRIPTION",
       Wrap("Runs the daemon in the foreground. It connects outbound to the host's "
            "/api/internal/corund/connect, redeems the one-time ticket through the device's "
            "challenge-response, registers the session, sends a heartbeat every 10s and activity "
            "frames for every agent invocation, and shuts down cleanly on SIGINT or SIGTERM.\n"
            "\n"
            "Every option except --heartbeat and --json has an environment twin; an option given on "
            "the command line wins over its variable.",
            kHelpWidth)},
      {"OPTIONS",
       RenderOptions({
           {"--host <url>", "zt-host base URL\n(env CORUND_HOST, default " + host_default + ")"},
           {"--ticket <ticket>", "one-time ticket from /api/chat/credentials (required)\n(env CORUND_TICKET)"},
           {"--bearer <token>", "bearer token for the host's gate\n(env CORUND_BEARER)"},
           {"--project-root <dir>", "absolute project root\n(env CORUND_PROJECT_ROOT, default the working folder)"},
           {"--server <uuid>", "chat_server (project) UUID (required)\n(env CORUND_SERVER)"},
           {"--label <name>", "human label\n(env CORUND_LABEL, default corund)"},
           {"--workspace-alias <handle>", "short handle for @mention dispatch\n(env CORUND_WORKSPACE_ALIAS, default the label)"},
           {"--heartbeat <duration>", "heartbeat interval (default 10s)"},
           {"--log-file <path>", "append logs to this path (default stderr)\n(env CORUND_LOG_FILE)"},
           {"--mcp-port <port>", "port for embedded MCP /mcp endpoint (0=auto, -1=disabled)\n(env CORUND_MCP_PORT, default 0)"},
           {"--data-dir <dir>", "per-(host, server) data directory: eval.jsonl, threshold.json\n(env CORUND_DATA_DIR)"},
           {"--json", "emit {\"ok\":true,\"action\":\"corund-start\"} once started"},
       })},
      {"ENVIRONMENT",
       RenderEnvs({
           {"CORUND_HOST", "--host"},
           {"CORUND_TICKET", "--ticket"},
           {"CORUND_BEARER", "--bearer"},
           {"CORUND_PROJECT_ROOT", "--project-root"},
           {"CORUND_SERVER", "--server"},
           {"CORUND_LABEL", "--label"},
           {"CORUND_WORKSPACE_ALIAS", "--workspace-alias"},
           {"CORUND_LOG_FILE", "--log-file"},
           {"CORUND_MCP_PORT", "--mcp-port"},
           {"CORUND_DATA_DIR", "--data-dir"},
           {"CORUND_LOG_LEVEL", "debug|info|warn|error — slog level"},
           {"CORUND_ORCHESTRATOR_CONFIG", "orchestrator YAML (default ~/.kelvane/orchestrator.yaml)"},
           {"CORUND_MANAGER_CONFIG", "round manager YAML (default ~/.kelvane/manager.yaml)"},
           {"CORUND_SESSION_COOKIE", "X-Session-Cookie value of every host REST call (read at each call; never logged)"},
           {"CORUND_GOOGLE_API_URL", "base URL of the Google APIs and of token revocation (base + /revoke)\n"
                                     "for the Google connector tools (default: Google's public addresses)"},
           {"KELVANE_CORUND_TEST_CONTEXT", "exactly 1: a synthetic invocation context for end-to-end tests\n"
                                           "(ZT_TEST_CHANNEL_ID, CORUND_TEST_RUN_ID, CORUND_TEST_AGENT_ID,\n"
                                           "CORUND_TEST_AGENT_NAME; logged as a warning)"},
       })},
      {"EXIT STATUS", std::string(ExitStatusText())},
      {"EXAMPLES",
       "  $ CORUND_TICKET=\"$TICKET\" kelvane-corund start --server 7d0c…-uuid\n"
       "  $ kelvane-corund start --ticket \"$TICKET\" --server 7d0c…-uuid \\\n"
       "      --project-root ~/code/app --label laptop --log-file /tmp/corund.log"},
      {"SEE ALSO", "  kelvane-corund(1), kelvane-session(1)"},
  });
}

// The environment section here is a fixed indented line rather than rendered rows.
std::string UsageProviders() {
  return FormatHelp({
      {"NAME", Title("kelvane-corund providers — manage LLM provider records.")},
      {"SYNOPSIS", "  kelvane-corund providers <list|get|add|remove|test> [flags]"},
      {"DESCRIPTION",
       Wrap("Create, read, update and delete language-model provider records in the local provider store. "
            "A provider has a base URL, an API style (anthropic or openai) and the environment variable "
            "that holds its key (by default ANTHROPIC_API_KEY or OPENAI_API_KEY, after the style). "
            "list and test accept --json.",
            kHelpWidth)},
      {"OPTIONS", RenderOptions({{"--json", "emit {\"ok\":true,\"providers\":[...]} (list only)"}})},
      {"ENVIRONMENT", "  <provider records live in the local provider store>"},
      {"EXIT STATUS", std::string(ExitStatusText())},
      {"EXAMPLES",
       "  $ kelvane-corund providers list --json\n"
       "  $ kelvane-corund providers get anthropic\n"
       "  $ kelvane-corund providers add --id anthropic --name Anthropic \\\n"
       "      --base-url https://api.anthropic.com --api-style anthropic\n"
       "  $ kelvane-corund providers test anthropic\n"
       "  $ kelvane-corund providers remove anthropic"},
      {"SEE ALSO", "  kelvane-corund(1), kelvane-corund-models(1)"},
  });
}

// Page for the list sub-verb. It repeats the --json envelope and points back to the providers
// page.
std::string UsageProvidersList() {
  return FormatHelp({
      {"NAME", Title("kelvane-corund providers list — list all configured providers.")},
      {"SYNOPSIS", "  kelvane-corund providers list [--json]"},
      {"DESCRIPTION",
       Wrap("Reads the local provider store and prints one row per provider, or with --json one "
            "machine-readable envelope.",
            kHelpWidth)},
      {"OPTIONS", RenderOptions({{"--json", "emit {\"ok\":true,\"providers\":[...]} instead of a table"}})},
      {"ENVIRONMENT", "  <none — the local provider store only>"},
      {"EXIT STATUS", std::string(ExitStatusText())},
      {"EXAMPLES", "  $ kelvane-corund providers list\n  $ kelvane-corund providers list --json"},
      {"SEE ALSO", "  kelvane-corund-providers(1)"},
  });
}

// Page for the models command. Only --provider is listed as an option.
std::string UsageModels() {
  return FormatHelp({
      {"NAME", Title("kelvane-corund models — enumerate models for a configured provider.")},
      {"SYNOPSIS", "  kelvane-corund models list --provider <id>"},
      {"DESCRIPTION",
       Wrap("Looks the provider up in the local provider store and lists the models its API advertises "
            "(the /v1/models listing of the anthropic or the openai style, after api_style), one model id "
            "per line.",
            kHelpWidth)},
      {"OPTIONS", RenderOptions({{"--provider <id>", "provider id to enumerate (required)"}})},
      {"ENVIRONMENT", "  <none — the local provider store only>"},
      {"EXIT STATUS", std::string(ExitStatusText())},
      {"EXAMPLES", "  $ kelvane-corund models list --provider anthropic"},
      {"SEE ALSO", "  kelvane-corund-providers(1)"},
  });
}

std::string UsageProvidersAdd() {
  LeafPage page;
  page.command = "providers add";
  page.summary = "Add a new provider record.";
  page.synopsis =
      "  kelvane-corund providers add --id <id> --name <name>\n"
      "      --base-url <url> --api-style <anthropic|openai>\n"
      "      [--api-key-env <env>]";
  page.description =
      "Adds a provider record to the local provider store. --api-style picks the default key variable "
      "(ANTHROPIC_API_KEY or OPENAI_API_KEY) when --api-key-env is left out.";
  // The --id row quotes the same pattern that ProviderIDPattern returns, so the page cannot drift
  // from the rule it describes.
  page.options = {
      {"--api-key-env <env>", "env var holding the API key (default: ANTHROPIC_API_KEY or OPENAI_API_KEY)"},
      {"--api-style <style>", "anthropic or openai"},
      {"--base-url <url>", "base URL of the API"},
      {"--id <id>", "provider id (matches " + std::string(ProviderIDPattern()) + ")"},
      {"--name <name>", "human-friendly display name"},
  };
  page.examples =
      "  $ kelvane-corund providers add --id openrouter --name OpenRouter \\\n"
      "      --base-url https://openrouter.ai/api/v1 --api-style openai \\\n"
      "      --api-key-env OPENROUTER_API_KEY";
  page.see_also = "  kelvane-corund-providers(1)";
  return LeafUsage(page);
}

}  // namespace corund
