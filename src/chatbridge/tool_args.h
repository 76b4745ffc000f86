// What the tool files share when they declare a tool: the pieces of an input
// schema, the check of required text arguments and the run's fields that
// requests carry.
#pragma once

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/json_encode.h"
#include "chatbridge/tool_table.h"

namespace chatbridge {

// A schema property of one JSON type with its description.
inline Value Property(const char* type, std::string description) {
  return Value{{"type", type}, {"description", std::move(description)}};
}
inline Value Text(std::string description) { return Property("string", std::move(description)); }

// An object schema; `required` is left out when empty.
inline base::json::RawJSON Schema(Value properties, std::vector<std::string> required) {
  Value schema = Value::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  if (!required.empty()) schema["required"] = required;
  auto text = base::json::Encode(schema);
  return {text.ok() ? *text : std::string("{\"type\":\"object\"}")};
}

// Checks the named text arguments in order; the first one missing wins.
inline std::string Require(const Value& args, std::initializer_list<const char*> keys) {
  for (const char* key : keys)
    if (!stringArg(args, key)) return std::string(key) + " is required";
  return "";
}

// args[key] when it is a JSON boolean.
inline std::optional<bool> boolArg(const Value& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// args[key] when it is a JSON number without a fraction that fits 64 bits
// (8080 and 8080.0; not 8080.5, "8080", true or null).
inline std::optional<int64_t> wholeNumberArg(const Value& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end()) return std::nullopt;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_unsigned()) {
    const uint64_t u = it->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (it->is_number_float()) {
    const double v = it->get<double>();
    // 2^63 itself does not fit; every double below it that has no fraction does.
    if (!std::isfinite(v) || v != std::trunc(v) || v >= 9223372036854775808.0 || v < -9223372036854775808.0)
      return std::nullopt;
    return static_cast<int64_t>(v);
  }
  return std::nullopt;
}

inline std::string AgentID(const InvocationContext* inv) { return inv ? inv->GlobalAgentID : ""; }
inline std::string RunID(const InvocationContext* inv) { return inv ? inv->RunID : ""; }
inline std::string HostBase(const InvocationContext* inv) { return inv ? inv->HostBaseURL : ""; }

// The body of a GET or a DELETE, which is built and not sent.
inline base::Result<Value> NoBody(const Daemon*, const Value&, const InvocationContext*) { return Value(); }

// The `channel` argument as the id that goes into a URL.
inline std::string ChannelArgID(const Daemon* d, const Value& args, const InvocationContext* inv) {
  return resolveChannelID(d, inv, stringArg(args, "channel").value_or(""));
}

}  // namespace chatbridge
