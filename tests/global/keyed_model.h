// A loopback Messages API for several conversations at once: each run's
// prompt carries a key ("[[a]] ..."), and a streamed call of that
// conversation gets the next of its steps by how many tool results it
// already carries, then "Done.". Calls of no conversation get a short text:
// a summary for the daemon's one-shot summaries (counted), a title for a
// title request. Serves Claude Code and OpenCode alike.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testhost/messages_api.h"
#include "testhost/testhost.h"

namespace globaltest {

class KeyedModel {
 public:
  using Turn = testhost::MessagesAPI::Turn;

  explicit KeyedModel(testhost::TestHost& host) : state_(std::make_shared<State>()) {
    host.Script("HEAD", "/api/hello", testhost::Response::Text(200, ""));
    host.Script("GET", "/api/hello", testhost::Response::Text(200, ""));
    host.Script("POST", "/v1/messages/count_tokens", testhost::Response::Json(200, {{"input_tokens", 1}}));
    auto state = state_;
    host.Route("POST", "/v1/messages", [state](const testhost::Request& r) { return Answer(*state, r); });
  }

  static std::string Prompt(const std::string& key, const std::string& text) { return "[[" + key + "]] " + text; }
  void Script(const std::string& key, std::vector<Turn> steps) {
    std::lock_guard lock(state_->mu);
    state_->steps[key] = std::move(steps);
  }
  int Summaries() const {
    std::lock_guard lock(state_->mu);
    return state_->summaries;
  }

 private:
  struct State {
    mutable std::mutex mu;
    std::map<std::string, std::vector<Turn>> steps;
    int summaries = 0;
  };

  static testhost::Response Answer(State& state, const testhost::Request& r) {
    using testhost::Json;
    Json body = Json::parse(r.body, nullptr, false);
    if (!body.is_object()) return testhost::Response::Text(400, "bad body");
    if (!body.value("stream", false)) return testhost::MessagesAPI::TextReply("ok");
    const std::string messages = body.value("messages", Json::array()).dump();
    std::string key;
    if (size_t at = messages.find("[["); at != std::string::npos)
      if (size_t end = messages.find("]]", at); end != std::string::npos) key = messages.substr(at + 2, end - at - 2);
    Turn turn = testhost::MessagesAPI::TextTurn("Done.");
    std::lock_guard lock(state.mu);
    if (auto it = state.steps.find(key); it != state.steps.end()) {
      size_t results = 0;
      for (const auto& m : body["messages"])
        if (m["content"].is_array())
          for (const auto& part : m["content"]) results += part.value("type", "") == "tool_result";
      if (results < it->second.size()) {
        turn = it->second[results];
        for (auto& [name, data] : turn)
          if (data.contains("content_block") && data["content_block"].value("type", "") == "tool_use")
            data["content_block"]["id"] = "toolu_" + key + "_" + std::to_string(results);
      }
    } else if (body["system"].dump().find("You rewrite a message") != std::string::npos) {
      ++state.summaries;
      turn = testhost::MessagesAPI::TextTurn("A summary.");
    } else if (body.value("tools", Json::array()).empty()) {
      turn = testhost::MessagesAPI::TextTurn("A title");
    }
    std::string out;
    for (const auto& [name, data] : turn) out += "event: " + name + "\ndata: " + data.dump() + "\n\n";
    testhost::Response resp = testhost::Response::Text(200, std::move(out));
    resp.content_type = "text/event-stream";
    resp.headers["Cache-Control"] = "no-cache";
    return resp;
  }

  std::shared_ptr<State> state_;
};

}  // namespace globaltest
