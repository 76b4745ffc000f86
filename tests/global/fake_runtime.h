// A scripted runtime for tests of the run paths: it plays the events a
// script file lists, in order, so a test can make the stream shapes a real
// agent program will not make on demand (a second finish, tokens after the
// finish, a stream without a finish, a stream that never ends, a chat-tool
// post). The script file's path is the runtime's model id; the runtime
// writes the run's input next to it as "<script>.input.json".
//
// Script: {"start_error": "...", "start_throw": "...", "wait_error": "...", "steps": [step, ...]}
//   {"lifecycle": "running"}           {"token": "text", "part": "A"}
//   {"reasoning": "text"}              {"tool_call": "name", "input": {...}}
//   {"summary": "text"}                {"plan": "title"}
//   {"finish": "ok", "err": ""}        {"error": "message"}
//   {"record": "kv_post_message"}      (a chat-tool call of the run)
//   {"sleep_ms": 50}                   {"hang": true} (until the run is cancelled)
// The event queue closes after the last step.
#pragma once

#include <memory>
#include <string>

#include "chatbridge/run_records.h"
#include "runtimes/registry.h"

namespace fakert {

inline constexpr const char* kRuntimeID = "fake_script";

// Registers the runtime under kRuntimeID; its "record" steps go to records
// (none: nowhere), as the chat bridge would record the calls.
void RegisterScriptRuntime(runtimes::Registry& registry, std::shared_ptr<chatbridge::RunRecords> records);
// The built-in runtimes and this one.
std::shared_ptr<runtimes::Registry> BuiltinsAndScriptRuntime(std::shared_ptr<chatbridge::RunRecords> records);

}  // namespace fakert
