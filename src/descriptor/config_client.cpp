/*
 * Fetches the host's orchestrator config with one GET, carrying an optional bearer and an optional
 * project header, and decodes the answer into hostConfigResponse.
 */
#include "descriptor/config_client.h"

#include "base/format.h"
#include "httpclient/httpclient.h"

namespace descriptor {

namespace {
constexpr size_t kBodyLimit = 4096;
constexpr const char* kProjectHeader = "X-Kelvane-Project";
}  // namespace

ConfigClient::ConfigClient(std::string base_url, std::string bearer, std::string project_id,
                           std::chrono::milliseconds timeout)
    : base_url_(std::move(base_url)), bearer_(std::move(bearer)), project_id_(std::move(project_id)),
      timeout_(timeout) {}

ConfigClient NewConfigClient(std::string base_url, std::string bearer, std::string project_id,
                             std::chrono::milliseconds timeout) {
  return ConfigClient(std::move(base_url), std::move(bearer), std::move(project_id), timeout);
}

base::Result<hostConfigResponse> ConfigClient::Fetch(const base::Context& ctx) const {
  std::string base = base_url_;
  while (!base.empty() && base.back() == '/') base.pop_back();
  httpclient::Request req;
  req.method = "GET";
  req.url = base + "/api/chat/orchestrator/config";
  req.timeout = timeout_;
  if (!bearer_.empty()) req.headers.push_back({"Authorization", "Bearer " + bearer_});
  if (!project_id_.empty()) req.headers.push_back({kProjectHeader, project_id_});
  auto resp = httpclient::Do(ctx, req);
  if (!resp.ok()) return resp.error();
  // Checked before the 300 rule, which would otherwise turn a 404 into an error.
  if (resp->status == 404) return hostConfigResponse{};
  // Redirect statuses count as failures too; the body in the message is cut to kBodyLimit bytes.
  if (resp->status >= 300)
    return base::Errorf("fetch config: status %d body %s", resp->status,
                        std::string_view(resp->body).substr(0, kBodyLimit));
  hostConfigResponse out;
  // Decoding errors come back unwrapped.
  if (base::Error err = base::json::Unmarshal(resp->body, out)) return err;
  return out;
}

}  // namespace descriptor
