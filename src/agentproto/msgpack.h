// The MessagePack short form of three run events. A frame is 0x01, a type
// tag, then one MessagePack map; no envelope travels with it, and the map
// carries neither runId nor (for tokens) partId.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "agentproto/typed.h"
#include "base/result.h"

namespace agentproto {

inline constexpr char kTagRunToken = 0x01;
inline constexpr char kTagRunFinish = 0x02;
inline constexpr char kTagRunToolCall = 0x03;

// The type tag followed by the map (the frame without its leading 0x01).
// Accepts RunToken, RunFinish and RunToolCall only.
base::Result<std::string> MarshalMsgpack(const Typed& payload);

// The inverse: tag and map in, a new RunToken, RunFinish or RunToolCall out.
base::Result<std::unique_ptr<Typed>> UnmarshalMsgpack(std::string_view data);

}  // namespace agentproto
