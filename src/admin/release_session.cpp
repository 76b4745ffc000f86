/*
 * Runs `admin release-session`. It reads host and bearer defaults from the environment, parses the
 * flags with CLI11, and checks the session id and bearer. It then sends one DELETE, bounded by the
 * timeout, to the host's chat-session endpoint and maps the answer to an exit code. Usage errors
 * give 2. Statuses 200, 204, 404 and 410 give 0, and any other status or a transport failure gives
 * 1. Results go to env.out, help and usage errors to env.err, and details to the logger.
 */
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iostream>
#include <sstream>

#include <CLI/CLI.hpp>

#include "admin/admin.h"
#include "base/format.h"
#include "base/strings.h"
#include "hosturl/url.h"
#include "httpclient/httpclient.h"
#include "observability/log.h"

namespace admin {

namespace {

constexpr std::string_view kDefaultHost = "http://127.0.0.1:4317";
constexpr auto kDefaultTimeout = std::chrono::seconds(10);

// Tells an unset variable (nullopt) apart from one set to an empty string.
std::optional<std::string> ProcessEnv(const std::string& name) {
  if (const char* v = std::getenv(name.c_str())) return std::string(v);
  return std::nullopt;
}

// Single-dash long options ("-host x") are accepted as well.
std::vector<std::string> NormaliseDashes(std::vector<std::string> args) {
  // "-host=x" becomes "--host=x" and "-timeout" becomes "--timeout". Only the exact name or the
  // name followed by "=" matches, so "-hostname" and "-h" stay as they are.
  for (auto& a : args) {
    for (std::string_view name : {"host", "bearer", "timeout"}) {
      std::string single = "-" + std::string(name);
      if (a == single || a.rfind(single + "=", 0) == 0) a.insert(0, "-");
    }
  }
  return args;
}

// CLI11 writes into these fields in place. Positionals collects every leftover argument, and only
// the first one is used.
struct Options {
  std::string host;
  std::string bearer;
  std::string timeout_text;
  std::vector<std::string> positionals;
};

}  // namespace

int RunReleaseSession(const std::vector<std::string>& args, const Env& env) {
  std::ostream& out = env.out ? *env.out : std::cout;
  std::ostream& err = env.err ? *env.err : std::cerr;
  auto getenv = env.getenv ? env.getenv : ProcessEnv;
  std::shared_ptr<observability::Logger> logger = env.logger ? env.logger : observability::Default();

  // Help is looked for before parsing, so it works even beside otherwise bad arguments and exits
  // 0.
  for (const auto& a : args) {
    if (a == "--help" || a == "-h" || a == "help") {
      err << HelpPage();
      return 0;
    }
  }

  Options opt;
  std::optional<std::string> env_host = getenv("CORUND_HOST");
  // An empty CORUND_HOST counts as unset. An unset CORUND_BEARER leaves the bearer empty, which is
  // rejected below.
  opt.host = env_host && !env_host->empty() ? *env_host : std::string(kDefaultHost);
  opt.bearer = getenv("CORUND_BEARER").value_or("");
  opt.timeout_text = "10s";

  CLI::App app("", "admin release-session");
  // Called with no arguments, this removes CLI11's own help flag, because help is handled above.
  app.set_help_flag();
  app.add_option("--host", opt.host, "zt-host base URL")->capture_default_str();
  // The bearer's default is never shown: it is a secret.
  app.add_option("--bearer", opt.bearer, "device bearer for the host (defaults to CORUND_BEARER)");
  app.add_option("--timeout", opt.timeout_text, "request timeout")->type_name("DURATION")->capture_default_str();
  app.add_option("session-id", opt.positionals);
  std::chrono::nanoseconds timeout = kDefaultTimeout;
  try {
    std::vector<std::string> reversed = NormaliseDashes(args);
    std::reverse(reversed.begin(), reversed.end());  // CLI11 takes them back to front
    app.parse(reversed);
    // The duration is checked after CLI11, so a bad --timeout takes the same exit-2 path as any
    // other flag error.
    auto parsed = base::ParseDuration(opt.timeout_text);
    if (!parsed.ok())
      throw CLI::ValidationError(base::Sprintf("invalid value %q for flag --timeout: parse error", opt.timeout_text));
    timeout = *parsed;
  } catch (const CLI::Error& e) {
    err << "admin release-session: " << e.what() << "\n" << app.help();
    return 2;
  }

  if (opt.positionals.empty()) {
    err << HelpPage();
    return 2;
  }
  // Only surrounding whitespace is trimmed, so an id given as "  " counts as missing.
  std::string session_id(base::TrimSpace(opt.positionals[0]));
  if (session_id.empty()) {
    err << "error: session id is required\n\n" << HelpPage();
    return 2;
  }
  if (opt.bearer.empty()) {
    err << "error: --bearer (or CORUND_BEARER) is required\n\n" << HelpPage();
    return 2;
  }
  // A websocket connect URL is turned back into its REST base; an http or
  // https address passes unchanged.
  std::string base = hosturl::HostHTTPBase(opt.host);
  if (base.empty()) {
    err << "error: --host is required (or CORUND_HOST)\n\n" << HelpPage();
    return 2;
  }
  while (!base.empty() && base.back() == '/') base.pop_back();

  // The session id stays one path segment: a "/", "?" or "#" in it must not
  // aim the bearer at another endpoint of the host.
  httpclient::Request req;
  req.method = "DELETE";
  req.url = base + "/api/chat/sessions/" + httpclient::EscapePathSegment(session_id);
  req.headers = {{"Authorization", "Bearer " + opt.bearer}, {"Accept", "application/json"}};
  req.follow_redirects = false;
  std::string body;
  // The body never grows past kMaxBody, so the subtraction cannot wrap. At 1048570 bytes, a
  // 100-byte chunk appends 6 bytes and returns false.
  req.on_body = [&body](std::string_view chunk) {
    body.append(chunk.substr(0, kMaxBody - body.size()));
    return body.size() < kMaxBody;  // enough read: end the transfer, not an error
  };

  // The timeout bounds the whole request. Cancel is called once Do returns so that the context's
  // timer is released.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), timeout);
  base::Result<httpclient::Response> resp = httpclient::Do(ctx, req);
  cancel();
  // Any transport failure, a timeout included, exits 1.
  if (!resp.ok()) {
    logger->Error("admin: DELETE failed", {{"endpoint", req.url}, {"err", resp.error()}});
    return 1;
  }
  int status = resp->status;
  body = std::string(base::TrimSpace(body));
  switch (status) {
    case 200:
    case 204:
      out << base::Sprintf("released session %s (status %d)\n", session_id, status);
      return 0;
    // A session the host no longer has counts as released, so running the action again still
    // succeeds.
    case 404:
    case 410:
      logger->Info("admin: session not found on host",
                   {{"session_id", session_id}, {"status", status}, {"body", body}});
      out << base::Sprintf("session %s was already gone (status %d)\n", session_id, status);
      return 0;
    // A rejected bearer is only logged, and nothing goes to out.
    case 401:
    case 403:
      logger->Warn("admin: host rejected bearer", {{"status", status}, {"body", body}});
      return 1;
    default:
      logger->Error("admin: unexpected status from host", {{"status", status}, {"body", body}});
      return 1;
  }
}

}  // namespace admin
