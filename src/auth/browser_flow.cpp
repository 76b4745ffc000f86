// The browser sign-in of DeviceFlow: the loopback listener, the callback
// that receives the authorization code, and the wait for its outcome.
#include <atomic>

#include "auth/callback_server.h"
#include "auth/device_flow.h"
#include "auth/oauth_error.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/sync.h"

namespace auth {
namespace {

constexpr std::string_view kCallbackPath = "/callback";
// How long answers still being written get once the sign-in has its outcome.
constexpr auto kShutdownGrace = std::chrono::seconds(2);

// Shuts the server down however the sign-in ends.
struct ShutdownOnExit {
  CallbackServer& server;
  ~ShutdownOnExit() { server.Shutdown(kShutdownGrace); }
};

}  // namespace

// What a callback hands to the waiting flow: the token set or an error.
using outcome = base::Result<TokenSet>;

// Only the first outcome is ever queued; later ones are dropped, and a late
// handler never waits.
class OutcomeSlot {
 public:
  void Offer(outcome o) {
    if (offered_.exchange(true)) return;
    queue_.TrySend(std::move(o));  // the first offer always finds the slot empty
  }
  std::optional<outcome> Wait(const base::Context& ctx) { return queue_.Receive(ctx); }

 private:
  std::atomic<bool> offered_{false};
  base::BoundedQueue<outcome> queue_{1};
};

// The callback's checks, in order: the state, an error from the provider,
// the code, then the exchange (under the request's own context).
struct DeviceFlow::Callback {
  const DeviceFlow& flow;
  const OidcDiscovery& discovery;
  const PkcePair& pkce;
  const std::string& state;
  const std::string& redirect_uri;
  OutcomeSlot& outcomes;

  void operator()(const CallbackRequest& req, const base::Context& request_ctx, const Respond& respond) const {
    std::string got_state = FirstValue(req.Query, "state");
    if (got_state.empty() || !base::ConstantTimeEqual(got_state, state)) {
      // A stale tab or a forged link: this sign-in goes on waiting.
      respond(
          writeBrowserPage(400, "This sign-in link is out of date", "Go back to Kelvane and choose Sign in again."));
      return;
    }
    if (std::string error = FirstValue(req.Query, "error"); !error.empty()) {
      respond(writeBrowserPage(200, "Sign-in didn't finish", "Go back to Kelvane to try again."));
      outcomes.Offer(OAuthError{error, FirstValue(req.Query, "error_description"), 400}.AsError());
      return;
    }
    std::string code = FirstValue(req.Query, "code");
    if (code.empty()) {
      respond(
          writeBrowserPage(400, "Sign-in didn't finish", "The answer had no code. Go back to Kelvane to try again."));
      return;
    }
    auto set = flow.exchangeCode(request_ctx, discovery, code, redirect_uri, pkce);
    if (!set.ok()) respond(writeBrowserPage(200, "Sign-in didn't finish", "Go back to Kelvane to try again."));
    else respond(writeBrowserPage(200, "You're signed in", "You can close this tab and go back to Kelvane."));
    outcomes.Offer(std::move(set));
  }
};

base::Result<TokenSet> DeviceFlow::AuthorizeInBrowser(const base::Context& ctx, const OpenFunc& open) const {
  auto discovery = Discover(ctx);
  if (!discovery.ok()) return discovery.error();
  if (discovery->AuthorizationEndpoint.empty())
    return base::Error::New("auth: OIDC discovery missing authorization_endpoint");
  auto pkce = NewPkcePair();
  if (!pkce.ok()) return base::Errorf("auth: PKCE: %w", pkce.error());
  auto state = NewState();
  if (!state.ok()) return base::Errorf("auth: state: %w", state.error());

  auto server = CallbackServer::Listen();
  if (!server.ok()) return base::Errorf("auth: browser sign-in: listen on 127.0.0.1: %w", server.error());
  std::string redirect_uri = base::Sprintf("http://127.0.0.1:%d%s", (*server)->Port(), kCallbackPath);
  auto url = authorizeURL(discovery->AuthorizationEndpoint, config_.ClientID, redirect_uri, config_.Scopes, *state,
                          *pkce);
  if (!url.ok()) return url.error();  // the listener closes with the server

  OutcomeSlot outcomes;
  (*server)->Serve(std::string(kCallbackPath), Callback{*this, *discovery, *pkce, *state, redirect_uri, outcomes});
  ShutdownOnExit shutdown{**server};  // before the locals the handler reads go

  if (open) {
    if (base::Error err = open(*url)) return base::Errorf("auth: browser sign-in: open %s: %w", *url, err);
  }
  std::optional<outcome> got = outcomes.Wait(ctx);
  if (!got) return ctx.Err();
  if (!got->ok()) {
    const OAuthError* oauth = got->error().As<OAuthError>();
    if (oauth && oauth->Code == "access_denied") return ErrAuthorizationDenied();
    return got->error();
  }
  TokenSet set = std::move(got->value());
  set.ClientID = config_.ClientID;
  set.Issuer = config_.OIDCIssuer;
  return set;
}

}  // namespace auth
