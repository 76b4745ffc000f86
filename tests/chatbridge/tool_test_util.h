// A chat tool fixture: a hub whose host settings carry a session cookie, a
// run's invocation context pointed at a local test host, and a channel
// resolver that counts its look-ups.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "base/json.h"
#include "base/json_encode.h"
#include "chatbridge/run_records.h"
#include "chatbridge/tools.h"
#include "daemon/daemon.h"
#include "daemon/invocation.h"
#include "testhost/testhost.h"

namespace chatbridge::testing {

inline const std::string kOwnChannel = "11111111-1111-4111-8111-111111111111";
inline const std::string kOtherChannel = "22222222-2222-4222-8222-222222222222";

class ToolFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto h = testhost::TestHost::Start();
    ASSERT_TRUE(h.ok()) << h.error().Message();
    host_ = std::move(*h);
    d_.HostSettings = [this] {
      corund::daemon::HostView v;
      v.SessionCookie = cookie_;
      return v;
    };
    d_.Runs().ChatRuns = std::make_shared<RunRecords>();
    inv_.ChannelID = kOwnChannel;
    inv_.RunID = "run-1";
    inv_.GlobalAgentID = "agent-1";
    inv_.HostBaseURL = host_->URL();
    inv_.Bearer = "tok";
    inv_.ResolveChannel = [lookups = lookups_](const std::string& ref) -> std::string {
      ++*lookups;
      if (ref == "general") return kOwnChannel;
      if (ref == "random") return kOtherChannel;
      if (ref == kOwnChannel) return "general";
      if (ref == kOtherChannel) return "random";
      return ref;
    };
  }

  corund::bridge::ToolCallOutcome Call(const std::string& name, const base::json::Value& args) {
    return CallTool(&d_, name, args, &inv_);
  }

  // The requests the host received so far on this path.
  std::vector<testhost::Request> RequestsTo(const std::string& path) const {
    std::vector<testhost::Request> out;
    for (auto& r : host_->Requests())
      if (r.path == path) out.push_back(r);
    return out;
  }

  std::unique_ptr<testhost::TestHost> host_;
  corund::daemon::Daemon d_;
  corund::daemon::InvocationContext inv_;
  std::string cookie_ = "cookie-1";
  std::shared_ptr<std::atomic<int>> lookups_ = std::make_shared<std::atomic<int>>(0);
};

inline base::json::Value J(std::string_view text) { return base::json::Value::parse(text); }

// A JSON text as the tools write it (compact, keys sorted), so that two
// objects compare whatever order their members were written in.
inline std::string Canon(std::string_view text) {
  auto encoded = base::json::Encode(J(text));
  return encoded.ok() ? *encoded : std::string(text);
}

}  // namespace chatbridge::testing
