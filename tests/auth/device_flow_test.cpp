// The OpenID Connect browser flow against a loopback provider, with curl as
// the browser that follows the authorization redirect to the callback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

#include "auth/browser_page.h"
#include "auth/device_flow.h"
#include "auth/oauth_error.h"
#include "auth/signin_fixtures.h"
#include "testhost/oidc_provider.h"

namespace auth {
namespace {

using signintest::CurlVisit;
using signintest::QueryValue;
using signintest::Visit;
using testhost::OIDCProvider;

// The client id registered with the provider in SetUp, and expected again in the authorize URL
// shape and in the refresh form below.
constexpr const char* kClient = "kelvane-desktop";

// Whether something listens on 127.0.0.1:port.
bool Listening(int port) {
  // Probes by connecting a TCP socket to loopback; a successful connect means something accepted,
  // and the socket is closed either way. The tests use it to show the redirect listener is up
  // during the flow and gone afterwards.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

int RedirectPort(const std::string& authorize_url) {
  std::string redirect = QueryValue(authorize_url, "redirect_uri");
  return std::atoi(redirect.substr(std::string("http://127.0.0.1:").size()).c_str());
}

// Each test gets a fresh provider from OIDCProvider::Start with the client id set, a test clock,
// and the URL and page of the last simulated browser visit.
class BrowserFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = OIDCProvider::Start();
    ASSERT_TRUE(started.ok()) << started.error().Message();
    oidc_ = std::move(*started);
    oidc_->SetClientID(kClient);
  }

  // The first argument is the back-channel origin, empty meaning none, and the issuer defaults to
  // the provider's own. Scopes are openid and offline_access, and the test clock is passed so
  // expiry times derive from clock_.now_ms.
  DeviceFlow Flow(std::string origin = "", std::string issuer = "") {
    if (issuer.empty()) issuer = oidc_->Issuer();
    return DeviceFlow({std::move(origin), kClient, issuer, {"openid", "offline_access"}}, NewFlowClient(),
                      clock_.Func());
  }

  // Signs in with curl as the browser; the last page it saw is kept.
  base::Result<TokenSet> SignIn(DeviceFlow flow, base::Context ctx = {}) {
    // The opener records the URL and fetches it with curl, which follows the redirect to the local
    // callback, then reports success; AuthorizeInBrowser returns what that callback produced.
    return flow.AuthorizeInBrowser(ctx, [this](const std::string& url) {
      url_ = url;
      page_ = CurlVisit(url);
      return base::Error();
    });
  }

  // Set in SetUp; if Start failed, the fatal assertion there has already stopped the test before
  // its body runs.
  std::unique_ptr<OIDCProvider> oidc_;
  signintest::TestClock clock_;
  // Stays empty until a browser is opened, so tests that must fail before opening check that it is
  // still empty.
  std::string url_;
  Visit page_;
};

TEST_F(BrowserFlow, SignsInThroughTheBrowserAndTheCallback) {
  auto set = SignIn(Flow());
  ASSERT_TRUE(set.ok()) << set.error().Message();
  EXPECT_EQ(page_.status, 200);
  EXPECT_NE(page_.body.find("<h1>You&#39;re signed in</h1>"), std::string::npos) << page_.body;
  EXPECT_NE(page_.body.find("<p>You can close this tab and go back to Kelvane.</p>"), std::string::npos);
  EXPECT_TRUE(oidc_->AccessTokenActive(set->AccessToken));
  EXPECT_TRUE(oidc_->RefreshTokenActive(set->RefreshToken));
  EXPECT_EQ(set->ClientID, kClient);
  EXPECT_EQ(set->Issuer, oidc_->Issuer());
  EXPECT_EQ(set->ExpiresIn, 3600);
  // ExpiresAt is in milliseconds: the clock's now_ms plus expires_in 3600 seconds times 1000.
  EXPECT_EQ(set->ExpiresAt, clock_.now_ms + 3'600'000);
  EXPECT_EQ(set->Scope, "openid offline_access");
  // The browser was sent with every parameter the provider needs, and the
  // listener is gone once the flow has returned.
  std::regex shape(
      "http://127\\.0\\.0\\.1:\\d+/oauth2/auth\\?client_id=kelvane-desktop&code_challenge=[A-Za-z0-9_-]{43}"
      "&code_challenge_method=S256&redirect_uri=http%3A%2F%2F127\\.0\\.0\\.1%3A\\d+%2Fcallback"
      "&response_type=code&scope=openid\\+offline_access&state=[A-Za-z0-9_-]{22}");
  EXPECT_TRUE(std::regex_match(url_, shape)) << url_;
  // RedirectPort takes the port out of the recorded URL, so this probes the very listener the flow
  // used.
  EXPECT_FALSE(Listening(RedirectPort(url_)));
}

TEST_F(BrowserFlow, ResultPageHeadersAndEscaping) {
  ASSERT_TRUE(SignIn(Flow()).ok());
  // curl's header dump holds one block per response in the redirect chain; rfind picks the last
  // HTTP/1.1 status line, which is the callback page's own.
  std::string last = page_.headers.substr(page_.headers.rfind("HTTP/1.1"));
  EXPECT_NE(last.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos) << last;
  EXPECT_NE(last.find("Cache-Control: no-store\r\n"), std::string::npos) << last;
  // rfind with position 0 can only match at the start, so this is a starts-with check, used the
  // same way below.
  EXPECT_EQ(page_.body.rfind("<!doctype html>\n<html lang=\"en\">", 0), 0u) << page_.body;
  EXPECT_NE(page_.body.find("<title>Kelvane</title>"), std::string::npos);
  EXPECT_NE(page_.body.find("@media (prefers-color-scheme:dark)"), std::string::npos);
  // EscapeHTML maps each of & < > ' " to an entity, with the apostrophe and the quote as numeric
  // ones.
  EXPECT_EQ(EscapeHTML(R"(a&b<c>d'e"f)"), "a&amp;b&lt;c&gt;d&#39;e&#34;f");
}

// Discovery appends /.well-known/openid-configuration after dropping a single trailing slash from
// the issuer: "" and "/" give the same path, while "//" keeps one slash and yields a double-slash
// path.
TEST_F(BrowserFlow, DiscoveryURLKeepsAllButOneTrailingSlash) {
  struct Case {
    std::string suffix;
    std::string target;  // the path the provider saw
  } cases[] = {{"", "/.well-known/openid-configuration"},
               {"/", "/.well-known/openid-configuration"},
               {"//", "//.well-known/openid-configuration"}};
  for (const auto& c : cases) {
    SCOPED_TRACE("issuer suffix \"" + c.suffix + "\"");
    auto discovery = Flow("", oidc_->Issuer() + c.suffix).Discover(base::Context());
    // The provider's host records every request, so the last one is the discovery fetch just made.
    auto requests = oidc_->Host().Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().target, c.target);
    // For the double-slash issuer only the requested path is checked, not whether discovery
    // succeeded.
    if (c.suffix != "//") {
      EXPECT_TRUE(discovery.ok()) << discovery.error().Message();
    }
  }
}

TEST_F(BrowserFlow, DiscoveryFailures) {
  struct Case {
    const char* name;
    testhost::Response answer;
    std::string error;  // the text, after the issuer's
  } cases[] = {
      {"a failing status", testhost::Response::Text(503, "down for upgrade"),
       "auth: OIDC discovery at ISSUER: status 503: down for upgrade"},
      {"not JSON", testhost::Response::Text(200, "<html>"), "auth: OIDC discovery response not JSON: "},
      {"no token endpoint", testhost::Response::Json(200, {{"authorization_endpoint", "http://x/auth"}}),
       "auth: OIDC discovery missing token_endpoint"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the discovery answer for this case, so every operation below meets the same broken
    // document.
    oidc_->Host().Script("GET", "/.well-known/openid-configuration", c.answer);
    // The expected text contains the issuer URL, known only at run time, so the placeholder is
    // filled in here.
    std::string want = std::regex_replace(c.error, std::regex("ISSUER"), oidc_->Issuer());
    // Every operation reads the document first, and fails the same way.
    auto discovery = Flow().Discover(base::Context());
    ASSERT_FALSE(discovery.ok());
    // A prefix match, because the not-JSON case ends in a parser message that is not pinned.
    EXPECT_EQ(discovery.error().Message().rfind(want, 0), 0u) << discovery.error().Message();
    EXPECT_EQ(Flow().Refresh(base::Context(), "rt").error().Message(), discovery.error().Message());
    EXPECT_EQ(Flow().Revoke(base::Context(), "rt").Message(), discovery.error().Message());
    EXPECT_EQ(SignIn(Flow()).error().Message(), discovery.error().Message());
  }
  // No case reached the opener, because sign-in fails on discovery before any URL is built.
  EXPECT_EQ(url_, "") << "the browser was opened";
}

// Only the token endpoint is published, so sign-in must fail on the missing authorization endpoint
// before a listener opens or the opener runs; url_ stays empty.
TEST_F(BrowserFlow, NoAuthorizationEndpointFailsBeforeListening) {
  oidc_->Host().Script("GET", "/.well-known/openid-configuration",
                       testhost::Response::Json(200, {{"token_endpoint", oidc_->Issuer() + "/oauth2/token"}}));
  auto set = SignIn(Flow());
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.error().Message(), "auth: OIDC discovery missing authorization_endpoint");
  EXPECT_EQ(url_, "");
}

TEST_F(BrowserFlow, BackchannelOriginMovesTokenAndRevocationButNotAuthorization) {
  // The provider publishes its token and revocation endpoints on a name
  // this machine cannot reach; only the back-channel origin gets there.
  oidc_->PublishBackchannelAt("https://oidc.internal.invalid:8443");
  // With an origin set, the token and revocation endpoints are rewritten onto the issuer's scheme,
  // host and port, keeping their paths.
  auto discovery = Flow(oidc_->Issuer()).Discover(base::Context());
  ASSERT_TRUE(discovery.ok()) << discovery.error().Message();
  EXPECT_EQ(discovery->TokenEndpoint, oidc_->Issuer() + "/oauth2/token");
  EXPECT_EQ(discovery->RevocationEndpoint, oidc_->Issuer() + "/oauth2/revoke");
  EXPECT_EQ(discovery->AuthorizationEndpoint, oidc_->Issuer() + "/oauth2/auth");

  auto set = SignIn(Flow(oidc_->Issuer()));
  ASSERT_TRUE(set.ok()) << set.error().Message();
  // Revoke returns a base::Error that is false on success, so this shows revocation reached the
  // provider through the origin.
  ASSERT_FALSE(Flow(oidc_->Issuer()).Revoke(base::Context(), set->RefreshToken));
  EXPECT_FALSE(oidc_->RefreshTokenActive(set->RefreshToken));

  // Without the origin the desktop calls the published address, in vain.
  auto unreachable = SignIn(Flow());
  ASSERT_FALSE(unreachable.ok());
  // The published host cannot be reached, so the failure comes from the transport during the code
  // exchange, after the browser step.
  EXPECT_EQ(unreachable.error().Message().rfind("auth: token endpoint transport: ", 0), 0u)
      << unreachable.error().Message();

  // forceOrigin swaps only scheme, host and port. Path and query survive, an IPv6 origin keeps its
  // brackets, and an endpoint or origin that does not parse leaves the endpoint unchanged.
  struct Case {
    std::string endpoint, origin, want;
  } cases[] = {
      {"https://idp.example:9000/oauth2/token?tenant=a", "http://127.0.0.1:4444",
       "http://127.0.0.1:4444/oauth2/token?tenant=a"},
      {"https://idp.example/t", "http://[::1]:4444", "http://[::1]:4444/t"},
      {"not a url", "http://127.0.0.1:4444", "not a url"},
      {"https://idp.example/t", "::bad origin", "https://idp.example/t"},
  };
  for (const auto& c : cases) EXPECT_EQ(forceOrigin(c.endpoint, c.origin), c.want) << c.endpoint;
}

TEST_F(BrowserFlow, AuthorizationEndpointKeepsItsQueryButNotItsScope) {
  // The published endpoint has its own query: audience and prompt must reach the provider, but the
  // flow's scopes replace scope=legacy.
  oidc_->PublishAuthorizationEndpoint(oidc_->Issuer() + "/oauth2/auth?audience=api+v2&scope=legacy&prompt=login");
  ASSERT_TRUE(SignIn(Flow()).ok()) << page_.body;
  auto seen = oidc_->LastAuthorization();
  // The provider decodes the form-encoded query, so api+v2 reads back as "api v2".
  EXPECT_EQ(seen["audience"], "api v2");
  EXPECT_EQ(seen["prompt"], "login");
  EXPECT_EQ(seen["scope"], "openid offline_access");
  EXPECT_EQ(url_.find(oidc_->Issuer() + "/oauth2/auth?audience=api+v2&client_id="), 0u) << url_;
  EXPECT_EQ(url_.find("scope=legacy"), std::string::npos);

  // authorizeURL is called directly with an endpoint containing a space; it returns an error that
  // quotes the endpoint instead of building a URL.
  auto bad = authorizeURL("http://idp example/auth", kClient, "http://127.0.0.1:1/callback", {"openid"}, "s", {});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message().rfind("auth: authorization_endpoint \"http://idp example/auth\": ", 0), 0u);
}

// A callback with a stale state or without a code gets its page and leaves
// the flow waiting; the next proper callback still signs in.
TEST_F(BrowserFlow, CallbacksThatLeaveTheFlowWaiting) {
  struct Case {
    OIDCProvider::Authorize answer;
    std::string title, message;
  } cases[] = {
      {OIDCProvider::Authorize::kWrongState, "This sign-in link is out of date",
       "Go back to Kelvane and choose Sign in again."},
      {OIDCProvider::Authorize::kNoCode, "Sign-in didn&#39;t finish",
       "The answer had no code. Go back to Kelvane to try again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // Sets the provider's first answer for this case. Inside the opener the flow is still waiting,
    // so the test makes a bad visit, a bare callback, and then a granting visit.
    oidc_->AnswerAuthorize(c.answer);
    Visit first;
    auto set = Flow().AuthorizeInBrowser(base::Context(), [&](const std::string& url) {
      first = CurlVisit(url);
      // A callback with no state at all is refused the same way.
      Visit bare = CurlVisit(QueryValue(url, "redirect_uri") + "?code=stolen");
      EXPECT_EQ(bare.status, 400);
      // Switching the provider to grant before revisiting the same authorize URL lets the flow
      // finish, which proves the earlier bad callbacks did not end it.
      oidc_->AnswerAuthorize(OIDCProvider::Authorize::kGrant);
      page_ = CurlVisit(url);
      return base::Error();
    });
    ASSERT_TRUE(set.ok()) << set.error().Message();
    EXPECT_EQ(first.status, 400);
    // Title and message appear HTML-escaped in the page, hence &#39; for the apostrophe.
    EXPECT_NE(first.body.find("<h1>" + c.title + "</h1>\n<p>" + c.message + "</p>"), std::string::npos) << first.body;
    EXPECT_EQ(page_.status, 200);
    EXPECT_TRUE(oidc_->AccessTokenActive(set->AccessToken));
  }
}

// An error on the callback ends the flow at once. access_denied becomes ErrAuthorizationDenied
// with its own text; other codes keep the code, the description if any, and status 400. The
// browser still gets a 200 failure page.
TEST_F(BrowserFlow, ErrorsFromTheProviderEndTheFlow) {
  struct Case {
    std::string error, description, want;
  } cases[] = {
      {"access_denied", "", "auth: authorization was denied"},
      {"server_error", "the database is away", "auth: server_error: the database is away (status 400)"},
      {"temporarily_unavailable", "", "auth: temporarily_unavailable (status 400)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    if (c.error == "access_denied") oidc_->AnswerAuthorize(OIDCProvider::Authorize::kDeny);
    else oidc_->AnswerAuthorize(OIDCProvider::Authorize::kError, c.error, c.description);
    auto set = SignIn(Flow());
    ASSERT_FALSE(set.ok());
    EXPECT_EQ(set.error().Message(), c.want);
    EXPECT_EQ(set.error().Is(ErrAuthorizationDenied()), c.error == "access_denied");
    EXPECT_EQ(page_.status, 200);
    EXPECT_NE(page_.body.find("<h1>Sign-in didn&#39;t finish</h1>\n<p>Go back to Kelvane to try again.</p>"),
              std::string::npos)
        << page_.body;
  }
  // No case reached the token endpoint: the code grant count stays zero.
  EXPECT_EQ(oidc_->CallCounts().code_grants, 0);
}

// What the token endpoint answers, and what the flow makes of it; the code
// exchange shows the same error, with the failure page.
TEST_F(BrowserFlow, TokenEndpointAnswers) {
  struct Case {
    const char* name;
    testhost::Response answer;
    std::string want;  // the error's text, or its start when it ends in ": "
  } cases[] = {
      {"400 that is not JSON", testhost::Response::Text(400, "<html>bad gateway</html>"),
       "auth: token endpoint failed (status 400): <html>bad gateway</html>"},
      {"400 with an OAuth error",
       testhost::Response::Json(400, {{"error", "invalid_grant"}, {"error_description", "expired"}}),
       "auth: invalid_grant: expired (status 400)"},
      {"500 with an empty error", testhost::Response::Json(500, {{"error", ""}}),
       "auth: token endpoint failed (status 500): {\"error\":\"\"}"},
      {"200 that is not JSON", testhost::Response::Text(200, "ok"), "auth: token endpoint response not JSON: "},
      {"200 without access_token", testhost::Response::Json(200, {{"token_type", "bearer"}}),
       "auth: token endpoint response missing access_token"},
  };
  // Refresh posts straight to the token endpoint, so each scripted answer is checked there first
  // and then against a full sign-in's code exchange. An empty error code counts as no OAuth error,
  // so that 500 falls back to the raw-body message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    oidc_->Host().Script("POST", "/oauth2/token", c.answer);
    auto refreshed = Flow().Refresh(base::Context(), "rt");
    ASSERT_FALSE(refreshed.ok());
    if (c.want.ends_with(": ")) {
      EXPECT_EQ(refreshed.error().Message().rfind(c.want, 0), 0u) << refreshed.error().Message();
    } else {
      EXPECT_EQ(refreshed.error().Message(), c.want);
    }
    auto set = SignIn(Flow());
    ASSERT_FALSE(set.ok());
    EXPECT_EQ(set.error().Message(), refreshed.error().Message());
    EXPECT_EQ(page_.status, 200);
    EXPECT_NE(page_.body.find("<h1>Sign-in didn&#39;t finish</h1>"), std::string::npos);
  }
  // As<OAuthError> gives null unless the error is of that type; the invalid_grant case must carry
  // its code and status as fields.
  const OAuthError* oauth = nullptr;
  oidc_->Host().Script("POST", "/oauth2/token", cases[1].answer);
  auto err = Flow().Refresh(base::Context(), "rt");
  oauth = err.error().As<OAuthError>();
  ASSERT_NE(oauth, nullptr);
  EXPECT_EQ(oauth->Code, "invalid_grant");
  EXPECT_EQ(oauth->Status, 400);
}

TEST_F(BrowserFlow, RefreshStampsTheExpiryUnlessTheServerDid) {
  auto set = SignIn(Flow());
  ASSERT_TRUE(set.ok());
  // Advancing the clock by one second shows the new expiry is stamped at refresh time, not sign-in
  // time.
  clock_.now_ms += 1000;
  auto fresh = Flow().Refresh(base::Context(), set->RefreshToken);
  ASSERT_TRUE(fresh.ok()) << fresh.error().Message();
  EXPECT_EQ(fresh->ExpiresAt, clock_.now_ms + 3'600'000);
  EXPECT_EQ(fresh->ClientID, "");  // left for the caller to fill in
  EXPECT_FALSE(oidc_->RefreshTokenActive(set->RefreshToken)) << "rotated";
  // The form carries exactly the grant, the client and the token: no scope.
  auto requests = oidc_->Host().Requests();
  // An exact match, so any extra field in the form, such as a scope, fails the test.
  EXPECT_EQ(requests.back().body,
            "client_id=kelvane-desktop&grant_type=refresh_token&refresh_token=" + set->RefreshToken);
  EXPECT_EQ(requests.back().Header("accept"), "application/json");

  // A server-sent expires_at wins over the computed one, and with neither expires_in nor
  // expires_at the expiry stays 0.
  oidc_->Host().Script("POST", "/oauth2/token",
                       testhost::Response::Json(200, {{"access_token", "a"}, {"expires_in", 60}, {"expires_at", 42}}));
  EXPECT_EQ(Flow().Refresh(base::Context(), "rt")->ExpiresAt, 42);
  oidc_->Host().Script("POST", "/oauth2/token", testhost::Response::Json(200, {{"access_token", "a"}}));
  EXPECT_EQ(Flow().Refresh(base::Context(), "rt")->ExpiresAt, 0);
}

TEST_F(BrowserFlow, RevokeLooksAtTheStatus) {
  auto set = SignIn(Flow());
  ASSERT_TRUE(set.ok());
  oidc_->FailRevocation(true);
  base::Error failed = Flow().Revoke(base::Context(), set->RefreshToken);
  EXPECT_EQ(failed.Message(), "auth: revocation endpoint failed (status 500): revocation backend unavailable");
  // A 500 from the revocation endpoint comes back with its body in the message, and the token is
  // still active.
  EXPECT_TRUE(oidc_->RefreshTokenActive(set->RefreshToken));
  oidc_->FailRevocation(false);
  EXPECT_FALSE(Flow().Revoke(base::Context(), set->RefreshToken));
  EXPECT_FALSE(oidc_->RefreshTokenActive(set->RefreshToken));

  // Without a revocation endpoint nothing is sent beyond discovery.
  oidc_->Host().Script("GET", "/.well-known/openid-configuration",
                       testhost::Response::Json(200, {{"token_endpoint", oidc_->Issuer() + "/oauth2/token"}}));
  // Counting requests shows Revoke made exactly one more, the discovery fetch, while the
  // revocation counter did not move.
  int before = oidc_->CallCounts().revocations;
  size_t requests = oidc_->Host().Requests().size();
  EXPECT_FALSE(Flow().Revoke(base::Context(), "rt"));
  EXPECT_EQ(oidc_->CallCounts().revocations, before);
  EXPECT_EQ(oidc_->Host().Requests().size(), requests + 1);
}

TEST_F(BrowserFlow, TheCallersDeadlineEndsTheFlowAndFreesThePort) {
  // A 300 ms deadline; the opener returns without visiting, so the flow can only end through the
  // context.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::milliseconds(300));
  int port = 0;
  auto set = Flow().AuthorizeInBrowser(ctx, [&](const std::string& url) {
    port = RedirectPort(url);
    // The listener is already up by the time the opener is called.
    EXPECT_TRUE(Listening(port));
    return base::Error();  // the user never comes back
  });
  ASSERT_FALSE(set.ok());
  EXPECT_TRUE(set.error().Is(base::ErrDeadlineExceeded())) << set.error().Message();
  // The port is freed even when the flow ends by timeout.
  EXPECT_FALSE(Listening(port));
}

TEST_F(BrowserFlow, AFailingOpenEndsTheFlow) {
  int port = 0;
  auto set = Flow().AuthorizeInBrowser(base::Context(), [&](const std::string& url) {
    port = RedirectPort(url);
    // A failing opener ends the flow with a message holding the URL and the opener's error, and
    // the listener is closed.
    return base::Error::New("no browser");
  });
  ASSERT_FALSE(set.ok());
  EXPECT_TRUE(std::regex_match(set.error().Message(),
                               std::regex("auth: browser sign-in: open http://127\\.0\\.0\\.1:\\d+/oauth2/auth\\?.*: "
                                          "no browser")))
      << set.error().Message();
  EXPECT_FALSE(Listening(port));
}

TEST_F(BrowserFlow, OnlyTheCallbackPathIsServed) {
  auto set = Flow().AuthorizeInBrowser(base::Context(), [&](const std::string& url) {
    std::string base = QueryValue(url, "redirect_uri");
    // Cuts redirect_uri back to scheme, host and port. Only exactly /callback is served; the root
    // and a longer path get 404 while the flow keeps waiting.
    base = base.substr(0, base.rfind('/'));
    EXPECT_EQ(CurlVisit(base + "/").status, 404);
    EXPECT_EQ(CurlVisit(base + "/callback/extra").status, 404);
    page_ = CurlVisit(url);
    return base::Error();
  });
  ASSERT_TRUE(set.ok()) << set.error().Message();
}

TEST(Pkce, VerifierChallengeAndState) {
  // Two pairs must differ. 43 unpadded URL-safe base64 characters encode 32 bytes, as 22 such
  // characters for the state below encode 16.
  auto a = NewPkcePair(), b = NewPkcePair();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_TRUE(std::regex_match(a->CodeVerifier, std::regex("[A-Za-z0-9_-]{43}")));
  EXPECT_NE(a->CodeVerifier, b->CodeVerifier);
  EXPECT_EQ(a->Method, "S256");
  // The example of the PKCE standard.
  EXPECT_EQ(S256Challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  auto state = NewState();
  ASSERT_TRUE(state.ok());
  EXPECT_TRUE(std::regex_match(*state, std::regex("[A-Za-z0-9_-]{22}")));
}

TEST(TokenSetJSON, KeyOrderAndOmitRules) {
  struct Case {
    TokenSet set;
    std::string json;
  } cases[] = {
      {{}, R"({"access_token":"","token_type":""})"},
      {{"a", "c", 3600, 1700000000000, "i", "http://iss", "r", "openid email", "Bearer"},
       R"({"access_token":"a","client_id":"c","expires_in":3600,"expires_at":1700000000000,"id_token":"i",)"
       R"("issuer":"http://iss","refresh_token":"r","scope":"openid email","token_type":"Bearer"})"},
      {{.AccessToken = "a<b>", .ExpiresAt = 5}, R"({"access_token":"a\u003cb\u003e","expires_at":5,"token_type":""})"},
  };
  // The second case shows the fixed key order, with expires_in before expires_at. Empty or zero
  // fields are dropped except access_token and token_type, and < and > are escaped. Parsing must
  // give back an equal TokenSet.
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeTokenSet(c.set), c.json);
    auto back = ParseTokenSet(c.json);
    ASSERT_TRUE(back.ok()) << c.json;
    EXPECT_EQ(*back, c.set);
  }
  // A string expires_in is rejected rather than converted, and so is text that is not JSON.
  EXPECT_FALSE(ParseTokenSet(R"({"access_token":"a","expires_in":"3600"})").ok());
  EXPECT_FALSE(ParseTokenSet("not json").ok());
}

}  // namespace
}  // namespace auth
