/*
 * Clamps requested terminal sizes and builds the outgoing events' JSON text. Every encoding goes
 * through Encoded, which turns a failed encode into an empty object instead of an error.
 */
#include "terminal/wire.h"

#include "base/json_encode.h"

namespace terminal {
namespace {

constexpr uint16_t kLargestSide = 1000;

uint16_t Clamp(int64_t v, uint16_t def) {
  if (v <= 0) return def;
  // Example: 5000 columns gives 1000, while 0 or a negative value has already returned the default
  // above.
  if (v > kLargestSide) return kLargestSide;
  return static_cast<uint16_t>(v);
}

std::string Encoded(const base::json::Value& v) {
  // Only numbers that are not finite fail to encode; these hold none.
  auto text = base::json::Encode(v);
  return text.ok() ? *text : std::string("{}");
}

}  // namespace

uint16_t ClampCols(int64_t cols) { return Clamp(cols, 80); }
uint16_t ClampRows(int64_t rows) { return Clamp(rows, 24); }

std::string ReadyData(const std::string& term) { return Encoded({{"term", term}}); }

std::string OutputData(const std::string& term, std::string_view bytes) {
  base::json::Value v = base::json::Value::object();
  v["data"] = std::string(bytes);
  v["term"] = term;
  return Encoded(v);
}

std::string ExitData(const std::string& term, int code) { return Encoded({{"code", code}, {"term", term}}); }

std::string StartFailureText(const std::string& err) {
  // The leading escape turns the text red and the trailing one resets it, so the shell's later
  // output is not red.
  return "\r\n\x1b[31mCould not start a shell on this computer: " + err + "\x1b[0m\r\n";
}

}  // namespace terminal
