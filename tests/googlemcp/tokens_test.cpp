// The token cache with an injected clock and minter, the host minter and
// the revocation against the test host, and the caller's 401 retry.
#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/format.h"
#include "googlemcp/caller.h"
#include "googlemcp/tokens.h"
#include "testhost/google_apis.h"
#include "testhost/testhost.h"

namespace googlemcp {
namespace {

using namespace std::chrono_literals;

// A clock that tests move by hand. The seconds live in a shared atomic, and the function returned
// by Func copies the pointer. That function therefore sees every later Advance.
struct ManualClock {
  std::shared_ptr<std::atomic<int64_t>> seconds = std::make_shared<std::atomic<int64_t>>(1'000'000);
  NowFunc Func() const {
    return [s = seconds] { return TimePoint(std::chrono::seconds(s->load())); };
  }
  void Advance(int64_t s) { *seconds += s; }
};

// Answers refresh only for the name "refresh_token" and an empty text for any other name, whatever
// the connector. Stored("") stands for an account with no refresh token.
SecretLookup Stored(std::string refresh = "r1") {
  return [refresh](const std::string&, const std::string& name) { return name == "refresh_token" ? refresh : ""; };
}

// A minter that counts and answers token-N with the given lifetime.
struct CountingMinter {
  // The counter is shared, so the test and every copy of Func's function see one count. expires_in
  // and delay are copied when Func is called, so set them first. The count is incremented before
  // use, so the first mint is token-1 across all connectors.
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  int64_t expires_in = 3600;
  std::chrono::milliseconds delay{0};
  Minter Func() const {
    return [c = calls, e = expires_in, d = delay](const base::Context&, const std::string&,
                                                  const std::string&) -> base::Result<MintedToken> {
      std::this_thread::sleep_for(d);
      return MintedToken{"token-" + std::to_string(++*c), e};
    };
  }
};

// With a 3600-second lifetime, the token is reused through 3539 seconds after the mint and
// replaced at 3540, a minute before expiry. A lifetime of 0 or -5 still gives 239 seconds of reuse
// and a new mint at 240.
TEST(GoogleTokens, ReusedUntilAMinuteBeforeExpiry) {
  struct Case {
    int64_t expires_in;
    int64_t reused_until;  // seconds after the mint
  } cases[] = {{3600, 3539}, {0, 239}, {-5, 239}};
  for (const auto& c : cases) {
    ManualClock clock;
    CountingMinter minter;
    minter.expires_in = c.expires_in;
    TokenSource tokens(Stored(), minter.Func(), clock.Func());
    EXPECT_EQ(*tokens.Token({}, "c1"), "token-1");
    clock.Advance(c.reused_until);
    EXPECT_EQ(*tokens.Token({}, "c1"), "token-1") << c.expires_in;
    clock.Advance(1);
    EXPECT_EQ(*tokens.Token({}, "c1"), "token-2") << c.expires_in;
    EXPECT_EQ(*minter.calls, 2);
  }
}

// The 200 ms delay keeps the first mint running when the second call arrives. The second call
// waits for that mint instead of starting its own.
TEST(GoogleTokens, ConcurrentColdCallsMintOnce) {
  CountingMinter minter;
  minter.delay = 200ms;
  TokenSource tokens(Stored(), minter.Func());
  auto a = std::async(std::launch::async, [&] { return *tokens.Token({}, "c1"); });
  auto b = std::async(std::launch::async, [&] { return *tokens.Token({}, "c1"); });
  EXPECT_EQ(a.get(), "token-1");
  EXPECT_EQ(b.get(), "token-1");
  EXPECT_EQ(*minter.calls, 1);
  // Another connector has a cache entry of its own.
  EXPECT_EQ(*tokens.Token({}, "c2"), "token-2");
}

// The 50 ms sleep lets the 300 ms mint start first. The second call's 10 ms deadline passes long
// before the mint ends, yet it still receives token-1 rather than an error.
TEST(GoogleTokens, AWaiterOutlivesItsOwnDeadline) {
  CountingMinter minter;
  minter.delay = 300ms;
  TokenSource tokens(Stored(), minter.Func());
  auto first = std::async(std::launch::async, [&] { return *tokens.Token({}, "c1"); });
  std::this_thread::sleep_for(50ms);
  auto [short_ctx, cancel] = base::WithTimeout(base::Context(), 10ms);
  auto waiter = tokens.Token(short_ctx, "c1");
  cancel();
  ASSERT_TRUE(waiter.ok());
  EXPECT_EQ(*waiter, "token-1");
  EXPECT_EQ(first.get(), "token-1");
}

// The minter blocks until release, so Invalidate runs while the mint is in flight and must return
// within two seconds.
TEST(GoogleTokens, InvalidateDuringAMintDoesNotWaitForIt) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> calls{0};
  TokenSource tokens(Stored(), [&](const base::Context&, const std::string&,
                                   const std::string&) -> base::Result<MintedToken> {
    ++calls;
    released.wait();
    return MintedToken{"late", 3600};
  });
  auto minting = std::async(std::launch::async, [&] { return *tokens.Token({}, "c1"); });
  while (calls == 0) std::this_thread::sleep_for(1ms);
  // The loop above waits until the minter has been entered, so this invalidation overlaps the mint
  // instead of preceding it.
  auto invalidated = std::async(std::launch::async, [&] { tokens.Invalidate("c1"); });
  EXPECT_EQ(invalidated.wait_for(2s), std::future_status::ready);  // takes only the table lock
  release.set_value();
  EXPECT_EQ(minting.get(), "late");
  EXPECT_EQ(*tokens.Token({}, "c1"), "late");  // stored after the invalidation
  // One minter call in all: the token that finished after the invalidation is kept and answers the
  // next request.
  EXPECT_EQ(calls, 1);
  tokens.Invalidate("c1");
}

// A missing refresh token and a null minter each have their own text. A failing minter is called
// again on every request because its error is not cached.
TEST(GoogleTokens, NoRefreshTokenOrNoMinter) {
  TokenSource none(Stored(""), CountingMinter().Func());
  EXPECT_EQ(none.Token({}, "c1").error().Message(),
            "this Google account is not connected on this computer — reconnect it on the Connectors page while this "
            "computer is online");
  TokenSource no_minter(Stored(), nullptr);
  EXPECT_EQ(no_minter.Token({}, "c1").error().Message(), "no host to mint a Google access token");
  // A failed mint caches nothing.
  int calls = 0;
  TokenSource failing(Stored(), [&](const base::Context&, const std::string&,
                                    const std::string&) -> base::Result<MintedToken> {
    ++calls;
    return base::Error::New("no");
  });
  EXPECT_FALSE(failing.Token({}, "c1").ok());
  EXPECT_FALSE(failing.Token({}, "c1").ok());
  EXPECT_EQ(calls, 2);
}

// Each test gets a fresh test host with the Google API layer on it. An ASSERT failure in SetUp
// ends SetUp, and gtest then skips the test body.
class GoogleHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = testhost::TestHost::Start();
    ASSERT_TRUE(started.ok());
    host = std::move(*started);
    google = std::make_unique<testhost::GoogleAPIs>(*host);
  }
  std::unique_ptr<testhost::TestHost> host;
  std::unique_ptr<testhost::GoogleAPIs> google;
};

TEST_F(GoogleHostTest, HostMinterAsksWithTheCurrentBearer) {
  std::string bearer = "b1";
  // The base URL and the bearer are read through functions on every mint. The bearer lambda
  // captures by reference, so switching to "b2" shows in the second request.
  Minter mint = HostMinter([&] { return host->URL() + "/"; }, [&] { return bearer; }, HTTPClient{20s});
  auto first = mint({}, "conn 1", "refresh-1");
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(first->AccessToken, "fake-access-1");
  EXPECT_EQ(first->ExpiresIn, 3600);
  bearer = "b2";
  ASSERT_TRUE(mint({}, "conn 1", "refresh-1").ok());
  auto reqs = google->MintRequests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0], (std::pair<std::string, std::string>{"refresh-1", "Bearer b1"}));
  EXPECT_EQ(reqs[1].second, "Bearer b2");
  auto seen = host->WaitRequest(testhost::PathIs("/api/chat/connectors/conn 1/google/token"), 1s);
  ASSERT_TRUE(seen.has_value());
  EXPECT_NE(seen->target.find("conn%201"), std::string::npos);  // the id is one path segment
  EXPECT_EQ(seen->Header("content-type"), "application/json");
}

// A 401 with error google_revoked becomes the reconnect text. A 200 with an empty accessToken
// passes the host's message on. Other failures give the renew text with the status and the error
// member, leaving a blank after the status when there is none (502 with an empty body, or 200 with
// non-JSON).
TEST_F(GoogleHostTest, HostMinterFailureTexts) {
  using testhost::Response;
  struct Case {
    Response reply;
    const char* text;
  } cases[] = {
      {Response::Json(401, {{"error", "google_revoked"}}),
       "Google access for this account was removed — reconnect it on the Connectors page"},
      {Response::Json(200, {{"accessToken", ""}, {"message", "Connector is paused."}}), "Connector is paused."},
      {Response::Text(502, ""), "Kelvane couldn't renew Google access (502 )"},
      {Response::Json(403, {{"error", "forbidden"}}), "Kelvane couldn't renew Google access (403 forbidden)"},
      {Response::Text(200, "not json"), "Kelvane couldn't renew Google access (200 )"},
  };
  Minter mint = HostMinter([&] { return host->URL(); }, [] { return "b"; }, HTTPClient{20s});
  for (auto& c : cases) {
    google->PushMint(c.reply);
    auto got = mint({}, "c1", "r");
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error().Message(), c.text);
  }
  // An empty base URL or an empty bearer counts as not signed in; port 1 on loopback refuses
  // connections, giving the unreachable text.
  EXPECT_EQ(HostMinter([] { return ""; }, [] { return "b"; }, {})({}, "c1", "r").error().Message(),
            "not signed in to Kelvane yet — try again in a moment");
  EXPECT_EQ(HostMinter([&] { return host->URL(); }, [] { return ""; }, {})({}, "c1", "r").error().Message(),
            "not signed in to Kelvane yet — try again in a moment");
  EXPECT_EQ(HostMinter([] { return "http://127.0.0.1:1"; }, [] { return "b"; }, HTTPClient{2s})({}, "c1", "r")
                .error()
                .Message(),
            "couldn't reach Kelvane to renew Google access");
}

// Revoke returns a base::Error that is false on success, and a null client works as well. A 400
// answer also counts as success, while 503 gives its status in the text. "1//r+t" arrives
// unchanged through the form encoding.
TEST_F(GoogleHostTest, RevokeSendsTheTokenAsAForm) {
  const std::string url = host->URL() + "/revoke";
  EXPECT_FALSE(Revoke({}, nullptr, "", url));
  EXPECT_TRUE(google->Revoked().empty());  // nothing sent for an empty token
  EXPECT_FALSE(Revoke({}, nullptr, "1//r+t", url));
  google->SetRevokeStatus(400);
  EXPECT_FALSE(Revoke({}, nullptr, "r2", url));
  google->SetRevokeStatus(503);
  EXPECT_EQ(Revoke({}, nullptr, "r3", url).Message(), "google revoke: 503");
  EXPECT_EQ(google->Revoked(), (std::vector<std::string>{"1//r+t", "r2", "r3"}));
  const HTTPClient quick{2s};
  EXPECT_EQ(Revoke({}, &quick, "r4", "http://127.0.0.1:1/revoke").Message(), "google revoke: unreachable");
}

// The caller shares the token source, so the refused token-1 is invalidated there and the retry
// mints token-2. GetJSON returns a false error once the retry succeeds. Under a permanent 401, it
// returns an APIError carrying Google's message.
TEST_F(GoogleHostTest, CallerRetriesOnceAfterA401) {
  CountingMinter minter;
  auto tokens = std::make_shared<TokenSource>(Stored(), minter.Func());
  Caller caller{HTTPClient{10s}, tokens, "c1"};
  const std::string url = host->URL() + "/gmail/v1/users/me/threads";

  google->FailNext(testhost::GoogleAPIs::Failure::k401);
  Value out;
  ASSERT_FALSE(caller.GetJSON({}, url, out));
  EXPECT_EQ(*minter.calls, 2);  // the refused token was dropped and a new one minted
  auto calls = google->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].bearer, "token-1");
  EXPECT_EQ(calls[1].bearer, "token-2");

  google->FailAlways(testhost::GoogleAPIs::Failure::k401);
  base::Error err = caller.GetJSON({}, url, out);
  ASSERT_TRUE(err);
  ASSERT_NE(err.As<APIError>(), nullptr);
  EXPECT_EQ(err.Message(), "Google answered 401: Invalid Credentials");
  EXPECT_EQ(google->Calls().size(), 4u);  // one retry, no more

  // A 500 with a non-JSON body yields only the status in the text.
  google->FailAlways(testhost::GoogleAPIs::Failure::k500NonJSON);
  EXPECT_EQ(caller.GetJSON({}, url, out).Message(), "Google answered 500");
  google->FailAlways(testhost::GoogleAPIs::Failure::kNone);
  Caller unreachable{HTTPClient{2s}, tokens, "c1"};
  EXPECT_EQ(unreachable.GetJSON({}, "http://127.0.0.1:1/x", out).Message(), "couldn't reach Google");
}

}  // namespace
}  // namespace googlemcp
