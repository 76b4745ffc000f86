// The host's orchestrator endpoints on the test host: descriptor uploads,
// the per-project orchestrator record and the served-agent records of a
// channel. Each request is also recorded by the host (WaitRequest), headers
// and body included.
//
//   testhost::OrchestratorAPI orch(*host);
//   orch.SetConfig({{"updated_at", "t1"}, {"throttle_ms", 500}});  // 404 until set
//   orch.FailUploads(1);                                           // the next upload answers 500
//   ... orch.Uploads()  // each upload body, in arrival order
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "testhost/testhost.h"

namespace testhost {

class OrchestratorAPI {
 public:
  explicit OrchestratorAPI(TestHost& host);

  // Bodies of the accepted descriptor uploads (failed ones are left out).
  std::vector<Json> Uploads() const;
  // The next n uploads answer `status`.
  void FailUploads(int n, int status = 500);

  // What GET /api/chat/orchestrator/config answers; 404 without a record.
  void SetConfig(std::optional<Json> record);
  int ConfigFetches() const;

  // The served-agent records listed for every channel; a successful create
  // adds one.
  std::vector<Json> ServedAgents() const;
  void AddServedAgent(const std::string& channel_id, const std::string& agent_id);
  void FailLists(int n, int status = 500);
  void FailCreates(int n, int status = 500);

 private:
  struct State {
    mutable std::mutex mu;
    std::vector<Json> uploads;
    int fail_uploads = 0, upload_status = 500;
    std::optional<Json> config;
    int config_fetches = 0;
    std::vector<Json> served;
    int fail_lists = 0, list_status = 500;
    int fail_creates = 0, create_status = 500;
  };
  std::shared_ptr<State> state_;
};

}  // namespace testhost
