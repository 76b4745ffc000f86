// The sign-in provider against the loopback provider and the test host's
// bootstrap endpoint, with a token store in memory and a clock the test
// moves.
#include <gtest/gtest.h>

#include <thread>

#include "auth/hydra_provider.h"
#include "auth/signin_fixtures.h"
#include "httpclient/httpclient.h"
#include "testhost/desktop_api.h"
#include "testhost/oidc_provider.h"

namespace auth {
namespace {

using signintest::CurlVisit;
using testhost::OIDCProvider;

constexpr const char* kHostClient = "desktop-from-host";
constexpr const char* kAccount = "hydra-tokens:cloud";

// Each test gets a fresh test host paired with an issuer, a bootstrap the host serves, and a
// config pointing at both. The keychain, clock and log outlive every provider that Make builds, so
// several providers act like separate processes sharing one store.
class Provider : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pair = testhost::StartHostWithIssuer();
    ASSERT_TRUE(pair.ok()) << pair.error().Message();
    host_ = std::move(pair->host);
    oidc_ = std::move(pair->oidc);
    api_ = std::make_unique<testhost::DesktopAPI>(*host_);
    // Default bootstrap answer: the host's client with openid and offline_access; tests that need
    // another answer re-script it before signing in.
    api_->ServeBootstrap(kHostClient, {"openid", "offline_access"});
    config_->issuer = oidc_->Issuer();
    // With the issuer marked as overridden, TheBackchannelOriginFollowsTheIssuerOverride shows
    // sign-in reaches the token endpoint even when discovery publishes an unreachable address.
    config_->overridden = true;
    config_->profile.HostURL = host_->URL();
  }

  // Every call returns a new provider over the same config, keychain, clock and logger. With
  // with_bootstrap false the source stays null, leaving the profile as the only place a client ID
  // can come from.
  std::shared_ptr<HydraOAuthAuthProvider> Make(bool with_bootstrap = true) {
    std::shared_ptr<BootstrapSource> bootstrap;
    if (with_bootstrap) bootstrap = std::make_shared<HTTPSource>(host_->URL(), HTTPClient{}, std::chrono::seconds(4));
    return std::make_shared<HydraOAuthAuthProvider>(config_, keychain_, bootstrap, clock_.Func(), log_.Logger());
  }

  // Signs in with curl as the browser.
  base::Error SignIn(HydraOAuthAuthProvider& provider) {
    // The opener gets the authorization URL; curl follows the redirects to the loopback callback,
    // and the empty Error tells the provider the browser opened.
    return provider.LoginInBrowser(base::Context(), [](const std::string& url) {
      CurlVisit(url);
      return base::Error();
    });
  }

  // operator[] on the local copy yields "" for a missing account, so parsing fails and the EXPECT
  // marks the test failed; the empty TokenSet lets the caller carry on to its own checks.
  TokenSet Stored(const std::string& account = kAccount) {
    auto entries = keychain_->Entries();
    auto set = ParseTokenSet(entries[account]);
    EXPECT_TRUE(set.ok()) << entries[account];
    return set.ok() ? *set : TokenSet{};
  }

  std::unique_ptr<testhost::TestHost> host_;
  std::unique_ptr<OIDCProvider> oidc_;
  std::unique_ptr<testhost::DesktopAPI> api_;
  // Held by shared pointer, so changes a test makes to the profile or issuer after Make are seen
  // by providers already built.
  std::shared_ptr<signintest::FakeConfig> config_ = std::make_shared<signintest::FakeConfig>();
  std::shared_ptr<signintest::MemoryKeychain> keychain_ = std::make_shared<signintest::MemoryKeychain>();
  // Func captures this, so the fixture must outlive every provider; it does, since providers are
  // released inside the test body.
  signintest::TestClock clock_;
  signintest::LogFile log_;
};

TEST_F(Provider, SignInStoresTheSetAndHandsOutTheBearer) {
  auto provider = Make();
  ASSERT_FALSE(SignIn(*provider));
  TokenSet stored = Stored();
  EXPECT_EQ(stored.ClientID, kHostClient);
  EXPECT_EQ(stored.Issuer, oidc_->Issuer());
  EXPECT_TRUE(oidc_->AccessTokenActive(stored.AccessToken));
  auto header = provider->GetAuthHeader(base::Context());
  ASSERT_TRUE(header.ok()) << header.error().Message();
  EXPECT_EQ(*header, "Bearer " + stored.AccessToken);
  // The header is logged only in redacted form; the next check proves the raw access token appears
  // nowhere in the log.
  EXPECT_NE(log_.Text().find(R"("msg":"auth header fetched","header":"Bearer <redacted:)"), std::string::npos)
      << log_.Text();
  EXPECT_EQ(log_.Text().find(stored.AccessToken), std::string::npos);

  // A new process finds the set in the store.
  auto later = Make();
  // later never signed in, so its header can only come from the keychain entry written by the
  // first provider.
  EXPECT_EQ(*later->GetAuthHeader(base::Context()), *header);

  // Signing in again replaces the set; the old grant is not revoked.
  ASSERT_FALSE(SignIn(*provider));
  // A second sign-in writes a new set under the same account, but the old refresh token stays
  // active at the issuer.
  EXPECT_NE(Stored().RefreshToken, stored.RefreshToken);
  EXPECT_TRUE(oidc_->RefreshTokenActive(stored.RefreshToken));
  EXPECT_EQ(*provider->GetAuthHeader(base::Context()), "Bearer " + Stored().AccessToken);
}

TEST_F(Provider, AnEmptyProfileNameStoresUnderDefault) {
  config_->profile.Name = "";
  ASSERT_FALSE(SignIn(*Make()));
  auto entries = keychain_->Entries();
  // Exactly one entry, so nothing was also written under a "cloud" or empty-named account.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries.begin()->first, "hydra-tokens:default");
}

// The bootstrap's client wins when it names one, and its scopes win when non-empty. Otherwise the
// profile's values serve. For example, the host's client with {} scopes yields client kHostClient
// and scope "openid profile".
TEST_F(Provider, ClientSettingsFromTheProfileAndTheBootstrap) {
  config_->profile.ClientID = "profile-client";
  config_->profile.Scopes = {"openid", "profile"};
  struct Case {
    const char* name;
    std::function<void()> script;
    std::string client, scope;
  } cases[] = {
      {"the host's client and scopes", [&] { api_->ServeBootstrap(kHostClient, {"openid", "email"}); }, kHostClient,
       "openid email"},
      {"the host's client, empty scopes", [&] { api_->ServeBootstrap(kHostClient, {}); }, kHostClient,
       "openid profile"},
      {"bootstrap failing", [&] { api_->FailBootstrap(500); }, "profile-client", "openid profile"},
      {"bootstrap without a client", [&] { api_->BootstrapWithoutClientID({"x"}); }, "profile-client",
       "openid profile"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one host, so each case scripts its own bootstrap answer before signing in.
    c.script();
    // The issuer accepts only the expected client, so a sign-in with the wrong client would fail
    // the ASSERT below.
    oidc_->SetClientID(c.client);
    // A new provider per case, so no bootstrap result fetched in an earlier case carries over.
    ASSERT_FALSE(SignIn(*Make()));
    EXPECT_EQ(oidc_->LastAuthorization()["client_id"], c.client);
    EXPECT_EQ(oidc_->LastAuthorization()["scope"], c.scope);
    EXPECT_EQ(Stored().ClientID, c.client);
  }
  // Neither the 500 nor the answer without a client leaves the fetch-failed warning that
  // FailingBootstrap below produces.
  EXPECT_EQ(log_.Text().find("auth.bootstrap-fetch-failed"), std::string::npos) << "the host's source never errs";
  // The host's request carries the Accept header.
  auto req = host_->WaitRequest(testhost::PathIs("/api/cli/bootstrap"), std::chrono::seconds(1));
  ASSERT_TRUE(req);
  EXPECT_EQ(req->Header("accept"), "application/json");
}

// A source that reports its failure: logged, and the profile serves.
class FailingBootstrap : public BootstrapSource {
 public:
  // Returns an error rather than an empty optional, which is the case the provider logs as a
  // warning.
  base::Result<std::optional<BootstrapConfig>> Fetch(const base::Context&) override {
    return base::Error::New("bootstrap: no route to host");
  }
};

TEST_F(Provider, ABootstrapErrorIsLoggedAndTheProfileServes) {
  config_->profile.ClientID = "profile-client";
  // The issuer accepts only the profile's client, so a successful sign-in proves the fallback.
  oidc_->SetClientID("profile-client");
  HydraOAuthAuthProvider provider(config_, keychain_, std::make_shared<FailingBootstrap>(), clock_.Func(),
                                  log_.Logger());
  ASSERT_FALSE(SignIn(provider));
  // The raw string ends with the record's closing brace, so the error is the record's last field.
  EXPECT_NE(log_.Text().find(
                R"("level":"WARN","msg":"auth.bootstrap-fetch-failed","error":"bootstrap: no route to host"})"),
            std::string::npos)
      << log_.Text();
}

// Both configuration faults are refused before the opener runs. They come back as structured
// Errors, and the issuer's discovery document is never fetched.
TEST_F(Provider, SignInRefusedBeforeTheBrowser) {
  struct Case {
    const char* name;
    std::string issuer, profile_client;
    bool bootstrap;
    std::function<void()> script;
    std::string want;
  } cases[] = {
      {"no issuer", "", "c", true, [] {},
       "config: remote profile has no OIDC issuer \u2014 set KELVANE_OIDC_ISSUER, or point KELVANE_HOST_URL at a "
       "localhost host, or add oidcIssuer to the profile in ~/.kelvane/config.json"},
      {"no client and no bootstrap", "ISSUER", "", false, [] {},
       "config: remote profile has no OAuth2 clientId and bootstrap is unavailable \u2014 add clientId to the profile "
       "in ~/.kelvane/config.json, or ensure the host exposes /api/cli/bootstrap"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // "ISSUER" is a marker for the live issuer, whose URL is known only after SetUp.
    config_->issuer = c.issuer == "ISSUER" ? oidc_->Issuer() : c.issuer;
    config_->profile.ClientID = c.profile_client;
    c.script();
    bool opened = false;
    // For the second case Make(false) passes no bootstrap source, so nothing can supply the
    // missing client.
    base::Error err = Make(c.bootstrap)->LoginInBrowser(base::Context(), [&](const std::string&) {
      opened = true;
      return base::Error();
    });
    EXPECT_EQ(err.Message(), c.want);
    ASSERT_NE(err.As<Error>(), nullptr);
    EXPECT_FALSE(opened);
  }
  // Checked after the loop, so the count covers both cases.
  EXPECT_EQ(oidc_->CallCounts().discovery, 0);
}

// Without a client the user can only check the connection or wait: the
// texts say which, in the user's words.
TEST_F(Provider, NoClientSaysWhatTheUserCanDo) {
  config_->issuer = oidc_->Issuer();
  config_->profile.ClientID = "";
  // Builds a provider over the given bootstrap source and tries to sign in with an opener that
  // does nothing.
  auto refused = [&](std::shared_ptr<BootstrapSource> bootstrap) {
    HydraOAuthAuthProvider provider(config_, keychain_, std::move(bootstrap), clock_.Func(), log_.Logger());
    return provider.LoginInBrowser(base::Context(), [](const std::string&) { return base::Error(); });
  };
  // Nothing listens on the discard port.
  base::Error offline =
      refused(std::make_shared<HTTPSource>("http://127.0.0.1:9", HTTPClient{}, std::chrono::seconds(4)));
  EXPECT_EQ(offline.Message(), "Can't reach Kelvane \u2014 check your connection.");
  // The unreachable case keeps the transport error in its chain for matching, while its text stays
  // in the user's words.
  EXPECT_TRUE(offline.Is(httpclient::ErrUnreachable()));
  // A 503 from the host is worded as a temporary outage, distinct from the unreachable case above.
  api_->FailBootstrap(503);
  base::Error down = refused(std::make_shared<HTTPSource>(host_->URL(), HTTPClient{}, std::chrono::seconds(4)));
  EXPECT_EQ(down.Message(), "Kelvane can't sign you in right now \u2014 try again later.");
  // Neither text names a configuration key or an endpoint path.
  for (const auto& err : {offline, down}) {
    EXPECT_EQ(err.Message().find("clientId"), std::string::npos);
    EXPECT_EQ(err.Message().find("/api/"), std::string::npos);
  }
  EXPECT_EQ(oidc_->CallCounts().discovery, 0);
}

TEST_F(Provider, AFailedSignInKeepsTheOldSet) {
  auto provider = Make();
  ASSERT_FALSE(SignIn(*provider));
  TokenSet before = Stored();
  // The issuer now answers the next authorization with a denial.
  oidc_->AnswerAuthorize(OIDCProvider::Authorize::kDeny);
  base::Error err = SignIn(*provider);
  // Message prefixes nest: the browser sign-in wrapper around the auth error.
  EXPECT_EQ(err.Message(), "auth: browser sign-in: auth: authorization was denied");
  EXPECT_TRUE(err.Is(ErrAuthorizationDenied()));
  // The stored set compares equal to the one before, and the in-memory set still hands out its
  // header.
  EXPECT_EQ(Stored(), before);
  EXPECT_EQ(*provider->GetAuthHeader(base::Context()), "Bearer " + before.AccessToken);
}

TEST_F(Provider, TheBackchannelOriginFollowsTheIssuerOverride) {
  // Discovery now advertises an origin under the reserved .invalid domain, which never resolves.
  oidc_->PublishBackchannelAt("http://hydra.internal.invalid:4444");
  config_->overridden = true;
  ASSERT_FALSE(SignIn(*Make()));
  // No override and no set in memory: the published address, unreachable.
  config_->overridden = false;
  base::Error err = SignIn(*Make());
  // rfind at position 0 is a prefix check: the failure came from reaching the token endpoint, not
  // earlier.
  EXPECT_EQ(err.Message().rfind("auth: browser sign-in: auth: token endpoint transport: ", 0), 0u) << err.Message();
  // A set from another issuer than the profile's in memory counts as an override.
  auto provider = Make();
  ASSERT_TRUE(provider->GetAuthHeader(base::Context()).ok());
  EXPECT_FALSE(SignIn(*provider));
}

TEST_F(Provider, NotSignedIn) {
  auto header = Make()->GetAuthHeader(base::Context());
  ASSERT_FALSE(header.ok());
  // The message carries the " — hint" suffix that an Error with a hint produces.
  EXPECT_EQ(header.error().Message(), "auth: Not signed in. \u2014 Sign in again.");
  EXPECT_TRUE(header.error().Is(ErrNotSignedIn()));
  EXPECT_FALSE(header.error().Is(ErrSessionExpired()));
}

TEST_F(Provider, AStoredValueThatIsNotATokenSetIsDeleted) {
  // A value that cannot be parsed as a TokenSet is reported as not signed in, and the entry is
  // removed from the store.
  keychain_->entries[kAccount] = "{not json";
  auto header = Make()->GetAuthHeader(base::Context());
  EXPECT_TRUE(header.error().Is(ErrNotSignedIn()));
  EXPECT_TRUE(keychain_->Entries().empty());
}

// After one failed read the provider does not read the store again: the second call reports not
// signed in although the entry exists, and only one Get reached the store.
TEST_F(Provider, AStoreThatCannotBeReadFailsTheFirstCallOnly) {
  keychain_->entries[kAccount] = EncodeTokenSet({.AccessToken = "a"});
  keychain_->fail_gets = true;
  auto provider = Make();
  // The keychain's own error comes back without an auth prefix.
  EXPECT_EQ(provider->GetAuthHeader(base::Context()).error().Message(), "keychain: locked");
  keychain_->fail_gets = false;
  EXPECT_TRUE(provider->GetAuthHeader(base::Context()).error().Is(ErrNotSignedIn()));
  EXPECT_EQ(keychain_->gets, 1);
}

// The refresh margin is 60 s and includes its boundary: at ExpiresAt − 60,001 ms the old token is
// handed out, and at ExpiresAt − 60,000 ms a refresh grant runs.
TEST_F(Provider, RefreshesWithinTheMarginOnly) {
  auto provider = Make();
  ASSERT_FALSE(SignIn(*provider));
  TokenSet first = Stored();
  clock_.now_ms = first.ExpiresAt - 60'001;  // 60.001 s ahead: still good
  EXPECT_EQ(*provider->GetAuthHeader(base::Context()), "Bearer " + first.AccessToken);
  EXPECT_EQ(oidc_->CallCounts().refresh_grants, 0);
  clock_.now_ms = first.ExpiresAt - 60'000;  // exactly 60 s ahead: expiring
  auto header = provider->GetAuthHeader(base::Context());
  ASSERT_TRUE(header.ok()) << header.error().Message();
  EXPECT_EQ(oidc_->CallCounts().refresh_grants, 1);
  TokenSet second = Stored();
  EXPECT_EQ(*header, "Bearer " + second.AccessToken);
  EXPECT_NE(second.RefreshToken, first.RefreshToken);
  EXPECT_EQ(second.ClientID, kHostClient);
  EXPECT_EQ(second.Issuer, oidc_->Issuer());
  // The refreshed expiry is reckoned from the test clock: 3,600,000 ms (one hour) past now_ms.
  EXPECT_EQ(second.ExpiresAt, clock_.now_ms + 3'600'000);

  // An expiry of 0 never expires.
  keychain_->entries[kAccount] = EncodeTokenSet({.AccessToken = "forever", .RefreshToken = "r"});
  // A clock far beyond any real expiry; the fresh provider below reads the hand-written entry.
  clock_.now_ms = INT64_MAX / 2;
  EXPECT_EQ(*Make()->GetAuthHeader(base::Context()), "Bearer forever");
}

TEST_F(Provider, ARefreshAnswerWithoutARefreshTokenKeepsTheOldOne) {
  auto provider = Make();
  ASSERT_FALSE(SignIn(*provider));
  TokenSet first = Stored();
  oidc_->OmitRefreshTokenOnRefresh(true);
  // Called directly; the true value means a refresh took place. The answer lacked a refresh token,
  // so the old one, the client and the issuer carry over.
  auto refreshed = provider->Refresh(base::Context());
  ASSERT_TRUE(refreshed.ok() && *refreshed);
  TokenSet second = Stored();
  EXPECT_NE(second.AccessToken, first.AccessToken);
  EXPECT_EQ(second.RefreshToken, first.RefreshToken);
  EXPECT_EQ(second.ClientID, first.ClientID);
  EXPECT_EQ(second.Issuer, first.Issuer);
}

TEST_F(Provider, ARefusedRefreshIsAnExpiredSessionAndKeepsTheSet) {
  auto provider = Make();
  ASSERT_FALSE(SignIn(*provider));
  TokenSet first = Stored();
  host_.reset();  // the bootstrap is no part of a refresh
  // The token endpoint now refuses every refresh grant with invalid_grant.
  oidc_->Host().Script("POST", "/oauth2/token",
                       testhost::Response::Json(400, {{"error", "invalid_grant"}, {"error_description", "revoked"}}));
  // Exactly at expiry, inside the margin, so the header call must refresh.
  clock_.now_ms = first.ExpiresAt;
  auto header = provider->GetAuthHeader(base::Context());
  EXPECT_EQ(header.error().Message(), "auth: session expired and could not be refreshed");
  EXPECT_TRUE(header.error().Is(ErrSessionExpired()));
  EXPECT_EQ(Stored(), first);
  // value_or(true) turns an error into true, so this passes only when Refresh succeeds and reports
  // that no refresh happened.
  EXPECT_EQ(provider->Refresh(base::Context()).value_or(true), false);
}

// The first fault: concurrent callers on an expiring set used to spend the
// same refresh token each, which a rotating provider answers by revoking
// the whole grant: everyone signed out.
TEST_F(Provider, ConcurrentCallersShareOneRefresh) {
  auto provider = Make();
  ASSERT_FALSE(SignIn(*provider));
  // At expiry, so every caller finds the set expiring.
  clock_.now_ms = Stored().ExpiresAt;
  constexpr int kCallers = 10;
  // Each slot starts as an error, so a thread that never wrote its result fails the ok check.
  std::vector<base::Result<std::string>> headers(kCallers, base::Error::New("not run"));
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i)
    callers.emplace_back([&, i] { headers[static_cast<size_t>(i)] = provider->GetAuthHeader(base::Context()); });
  for (auto& t : callers) t.join();
  EXPECT_EQ(oidc_->CallCounts().refresh_grants, 1);
  TokenSet now = Stored();
  for (const auto& h : headers) {
    ASSERT_TRUE(h.ok()) << h.error().Message();
    EXPECT_EQ(*h, "Bearer " + now.AccessToken);
  }
  // The new tokens are still active, so the grant was not revoked.
  EXPECT_TRUE(oidc_->AccessTokenActive(now.AccessToken));
  EXPECT_TRUE(oidc_->RefreshTokenActive(now.RefreshToken));
}

TEST_F(Provider, ACallerThatGivesUpWhileWaitingForARefreshGetsItsOwnError) {
  auto provider = Make();
  ASSERT_FALSE(SignIn(*provider));
  clock_.now_ms = Stored().ExpiresAt;
  // The provider's host answers on one task: holding it up holds the refresh.
  std::mutex gate;
  // Locked before the route is installed, so the discovery handler blocks, and with it the whole
  // refresh.
  gate.lock();
  oidc_->Host().Route("GET", "/.well-known/openid-configuration", [&](const testhost::Request&) {
    std::lock_guard<std::mutex> wait(gate);
    // A minimal discovery document naming only the token endpoint.
    return testhost::Response::Json(200, {{"token_endpoint", oidc_->Issuer() + "/oauth2/token"}});
  });
  std::thread slow([&] { EXPECT_TRUE(provider->GetAuthHeader(base::Context()).ok()); });
  auto discovery_asked = [&] {
    auto requests = oidc_->Host().Requests();
    return !requests.empty() && requests.back().path == "/.well-known/openid-configuration";
  };
  while (!discovery_asked()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::milliseconds(100));
  // This caller waits on the refresh already in flight and must end with its own deadline error
  // after 100 ms.
  auto waited = provider->GetAuthHeader(ctx);
  EXPECT_TRUE(waited.error().Is(base::ErrDeadlineExceeded())) << waited.error().Message();
  // Releasing the gate lets the held refresh finish. The slow caller succeeds, and still only one
  // grant was spent.
  gate.unlock();
  slow.join();
  EXPECT_EQ(oidc_->CallCounts().refresh_grants, 1);
}

TEST_F(Provider, LogoutRevokesForgetsAndDeletes) {
  auto provider = Make();
  ASSERT_FALSE(SignIn(*provider));
  TokenSet set = Stored();
  // A process that never read the store still revokes what it holds.
  auto fresh = Make();
  // fresh never read the store; Logout loads the set, revokes both tokens, and deletes the entry.
  fresh->Logout(base::Context());
  EXPECT_FALSE(oidc_->RefreshTokenActive(set.RefreshToken));
  EXPECT_FALSE(oidc_->AccessTokenActive(set.AccessToken));
  EXPECT_TRUE(keychain_->Entries().empty());
  EXPECT_TRUE(fresh->GetAuthHeader(base::Context()).error().Is(ErrNotSignedIn()));
}

TEST_F(Provider, LogoutWithNothingStored) {
  Make()->Logout(base::Context());
  // With nothing stored there is nothing to revoke, so the issuer sees no revocation call.
  EXPECT_EQ(oidc_->CallCounts().revocations, 0);
  EXPECT_TRUE(keychain_->Entries().empty());
}

// The second fault: a revocation the provider failed was taken for a
// success. It is logged now; the set is still cleared and deleted.
TEST_F(Provider, LogoutWithTheRevocationEndpointDown) {
  auto provider = Make();
  ASSERT_FALSE(SignIn(*provider));
  TokenSet set = Stored();
  // The revocation endpoint now answers 500 with a description.
  oidc_->FailRevocation(true);
  provider->Logout(base::Context());
  EXPECT_EQ(oidc_->CallCounts().revocations, 1);
  EXPECT_TRUE(keychain_->Entries().empty());
  EXPECT_TRUE(provider->GetAuthHeader(base::Context()).error().Is(ErrNotSignedIn()));
  // The warning carries the status and the endpoint's description.
  EXPECT_NE(log_.Text().find(R"("level":"WARN","msg":"auth.revoke-failed","error":"auth: revocation endpoint failed )"
                             R"((status 500): revocation backend unavailable"})"),
            std::string::npos)
      << log_.Text();
}

TEST(ProviderError, TextAndMatching) {
  // The text is "domain: message", followed by " — hint" only when a hint is given.
  EXPECT_EQ((Error{"config", "m", ""}.AsError().Message()), "config: m");
  EXPECT_EQ((Error{"auth", "m", "h"}.AsError().Message()), "auth: m \u2014 h");
  // Matching against ErrNotSignedIn ignores case and finds the phrase anywhere in the message.
  EXPECT_TRUE((Error{"auth", "You are NOT SIGNED IN here", ""}.AsError().Is(ErrNotSignedIn())));
  EXPECT_FALSE((Error{"auth", "resolved clientId is empty", ""}.AsError().Is(ErrNotSignedIn())));
  EXPECT_EQ(ErrNotSignedIn().Message(), "auth: not signed in");
}

}  // namespace
}  // namespace auth
