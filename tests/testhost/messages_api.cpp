/*
 * Serves a scripted Messages API on the test host. The constructor scripts the health and
 * token-count routes and one POST /v1/messages handler, which splits calls by the body's "stream"
 * flag. Streamed calls pop the next queued Turn from the shared State, render its (name, data)
 * pairs as server-sent events and are counted there. All other calls are answered from the
 * ReplyQueue. The static builders assemble Turns from one fixed event order: message_start, then
 * content blocks, then message_delta and message_stop through Close.
 */
#include "testhost/messages_api.h"

namespace testhost {
namespace {

Json MessageStart(const std::string& id) {
  return {{"type", "message_start"},
          {"message",
           {{"id", id},
            {"type", "message"},
            {"role", "assistant"},
            {"model", "claude-loopback-1"},
            {"content", Json::array()},
            {"stop_reason", nullptr},
            {"stop_sequence", nullptr},
            {"usage", {{"input_tokens", 12}, {"output_tokens", 1}}}}}};
}

// Appends the two closing events. The stop argument becomes the message's stop_reason, so
// "tool_use" tells the client to run the tool block before it continues.
MessagesAPI::Turn Close(MessagesAPI::Turn t, const std::string& stop) {
  t.push_back({"message_delta",
               {{"type", "message_delta"},
                {"delta", {{"stop_reason", stop}, {"stop_sequence", nullptr}}},
                {"usage", {{"output_tokens", 7}}}}});
  t.push_back({"message_stop", {{"type", "message_stop"}}});
  return t;
}

// Emits a complete text block at the given index: a start with empty text, one delta carrying the
// whole text, then a stop.
void TextBlock(MessagesAPI::Turn& t, int index, const std::string& text) {
  t.push_back({"content_block_start",
               {{"type", "content_block_start"}, {"index", index}, {"content_block", {{"type", "text"}, {"text", ""}}}}});
  t.push_back({"content_block_delta",
               {{"type", "content_block_delta"}, {"index", index}, {"delta", {{"type", "text_delta"}, {"text", text}}}}});
  t.push_back({"content_block_stop", {{"type", "content_block_stop"}, {"index", index}}});
}

}  // namespace

MessagesAPI::Turn MessagesAPI::TextTurn(const std::string& text) {
  Turn t{{"message_start", MessageStart("msg_loopback_text")}};
  TextBlock(t, 0, text);
  return Close(std::move(t), "end_turn");
}

// Block 0 is a short text and block 1 the tool_use. The tool_use id is "toolu_loopback_" plus the
// tool name, so two calls to the same tool share an id. The input arrives as a single
// input_json_delta holding the whole dumped JSON; for example {"content":"x"} comes in one
// partial_json while the start block's input stays an empty object.
MessagesAPI::Turn MessagesAPI::ToolTurn(const std::string& tool, const Json& input) {
  Turn t{{"message_start", MessageStart("msg_loopback_tool")}};
  TextBlock(t, 0, "Using " + tool + ".");
  t.push_back({"content_block_start",
               {{"type", "content_block_start"},
                {"index", 1},
                {"content_block",
                 {{"type", "tool_use"}, {"id", "toolu_loopback_" + tool}, {"name", tool}, {"input", Json::object()}}}}});
  t.push_back({"content_block_delta",
               {{"type", "content_block_delta"},
                {"index", 1},
                {"delta", {{"type", "input_json_delta"}, {"partial_json", input.dump()}}}}});
  t.push_back({"content_block_stop", {{"type", "content_block_stop"}, {"index", 1}}});
  return Close(std::move(t), "tool_use");
}

Response MessagesAPI::TextReply(const std::string& text) {
  return Response::Json(200, {{"id", "msg_loopback_side"},
                              {"type", "message"},
                              {"role", "assistant"},
                              {"model", "claude-loopback-1"},
                              {"content", {{{"type", "text"}, {"text", text}}}},
                              {"stop_reason", "end_turn"},
                              {"stop_sequence", nullptr},
                              {"usage", {{"input_tokens", 1}, {"output_tokens", 1}}}});
}

MessagesAPI::MessagesAPI(TestHost& host)
    : state_(std::make_shared<State>()), replies_(std::make_shared<ReplyQueue>()) {
  host.Script("HEAD", "/api/hello", Response::Text(200, ""));
  host.Script("GET", "/api/hello", Response::Text(200, ""));
  host.Script("POST", "/v1/messages/count_tokens", Response::Json(200, {{"input_tokens", 1}}));
  // The route captures copies of the shared pointers, so the queues stay alive for as long as the
  // host keeps the route, even after this object is destroyed.
  auto state = state_;
  auto replies = replies_;
  host.Route("POST", "/v1/messages", [state, replies](const Request& r) {
    // Parsing does not throw: a malformed body becomes a discarded value, which is not an object,
    // so that request falls through to the one-shot queue.
    Json body = Json::parse(r.body, nullptr, false);
    if (!body.is_object() || !body.value("stream", false)) return replies->Next(TextReply("ok"));
    Turn turn;
    {
      std::lock_guard<std::mutex> lock(state->mu);
      ++state->streamed;
      if (!state->turns.empty()) {
        turn = std::move(state->turns.front());
        state->turns.pop_front();
      }
    }
    // An empty queue, or an empty Turn that was pushed, yields this fixed closing answer instead.
    if (turn.empty()) turn = TextTurn("No more scripted answers.");
    std::string out;
    // Each event is written as an "event:" line and a "data:" line holding one-line JSON, followed
    // by a blank line that ends the event.
    for (auto& [name, data] : turn) out += "event: " + name + "\ndata: " + data.dump() + "\n\n";
    Response resp = Response::Text(200, std::move(out));
    resp.content_type = "text/event-stream";
    resp.headers["Cache-Control"] = "no-cache";
    return resp;
  });
}

void MessagesAPI::Push(Turn turn) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->turns.push_back(std::move(turn));
}

void MessagesAPI::PushReply(Response reply, Duration delay) { replies_->Push(std::move(reply), delay); }

int MessagesAPI::ReplyCalls() const { return replies_->Calls(); }

int MessagesAPI::StreamedCalls() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->streamed;
}

}  // namespace testhost
