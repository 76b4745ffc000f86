// The host's side of the wire forms: frames (0x00 + JSON envelope), device
// events (a plain JSON object), the MessagePack short form, and request
// targets. Written independently of the daemon's codec on purpose, so a
// fault in one shows up against the other.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "testhost/testhost.h"

namespace testhost {

// "/a%20b?x=1&y=%2F" -> path "/a b", query {x:1, y:/}.
void SplitTarget(const std::string& target, std::string& path, std::map<std::string, std::string>& query);
std::string PercentDecode(const std::string& s, bool plus_is_space);

// Fills type, payload, envelope, device and decoded of `f` from `raw`.
void DecodeMessage(const std::string& raw, Frame& f);

std::string EncodeJsonFrame(const std::string& type, const Json& payload);
std::string EncodeMsgpackRunToken(const std::string& task_id, const std::string& delta, int64_t index);

}  // namespace testhost
