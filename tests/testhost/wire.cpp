/*
 * Builds and reads the wire forms the host exchanges with the daemon. Request targets are split
 * into a decoded path and query map. Received websocket messages are classified as frames (a zero
 * byte, then a JSON envelope) or device events (a plain JSON object). Outgoing frames and
 * MessagePack run tokens are assembled byte by byte. The functions share no state.
 */
#include "testhost/wire.h"

#include "base/encoding.h"
#include "base/time.h"

namespace testhost {

std::string PercentDecode(const std::string& s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '+' && plus_is_space) {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size()) {
      auto hex = base::HexDecode(s.substr(i + 1, 2));
      if (hex.ok()) {
        out += *hex;
        i += 2;
      } else {
        out += c;
      }
    } else {
      out += c;
    }
  }
  return out;
}

void SplitTarget(const std::string& target, std::string& path, std::map<std::string, std::string>& query) {
  size_t q = target.find('?');
  // Paths are decoded without turning '+' into a space, so "/a+b" stays "/a+b"; only query keys
  // and values get that rule.
  path = PercentDecode(target.substr(0, q), false);
  if (q == std::string::npos) return;
  std::string rest = target.substr(q + 1);
  size_t i = 0;
  // The <= also visits the empty piece after a trailing '&', which the empty check skips; "x=1&&y"
  // yields x:"1", y:"".
  while (i <= rest.size()) {
    size_t j = rest.find('&', i);
    if (j == std::string::npos) j = rest.size();
    std::string pair = rest.substr(i, j - i);
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      std::string k = PercentDecode(pair.substr(0, eq), true);
      std::string v = eq == std::string::npos ? "" : PercentDecode(pair.substr(eq + 1), true);
      query[k] = v;
    }
    i = j + 1;
  }
}

void DecodeMessage(const std::string& raw, Frame& f) {
  if (raw.empty()) return;
  if (raw[0] == '\0') {
    // Parsing with exceptions off returns a discarded value on bad JSON, which fails is_object, so
    // the message stays undecoded.
    Json j = Json::parse(raw.begin() + 1, raw.end(), nullptr, false);
    if (!j.is_object() || !j.contains("type") || !j["type"].is_string()) return;
    f.type = j["type"].get<std::string>();
    f.payload = j.contains("payload") ? j["payload"] : Json::object();
    f.envelope = std::move(j);
    f.decoded = true;
    return;
  }
  if (raw[0] == '{') {
    Json j = Json::parse(raw, nullptr, false);
    if (!j.is_object() || !j.contains("event") || !j["event"].is_string()) return;
    f.type = j["event"].get<std::string>();
    // A missing "data" leaves a null payload; device events keep no envelope.
    f.payload = j.contains("data") ? j["data"] : Json();
    f.device = true;
    f.decoded = true;
  }
}

std::string EncodeJsonFrame(const std::string& type, const Json& payload) {
  Json env = {{"id", base::HexEncode(base::RandomBytes(8))},
              {"type", type},
              {"ts", base::Time::Now().Format()},
              {"payload", payload}};
  return std::string(1, '\0') + env.dump();
}

namespace {
void PutStr(std::string& out, const std::string& s) {
  // Shortest string header: "taskId" (6 bytes) gets 0xa6, 40 bytes gets 0xd9 0x28, longer gets
  // 0xdb with a 4-byte big-endian length.
  if (s.size() < 32) {
    out += static_cast<char>(0xa0 | s.size());
  } else if (s.size() < 256) {
    out += static_cast<char>(0xd9);
    out += static_cast<char>(s.size());
  } else {
    out += static_cast<char>(0xdb);
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((s.size() >> shift) & 0xff);
  }
  out += s;
}
void PutInt(std::string& out, int64_t v) {
  // Always the 9-byte int64 form, even for 0.
  out += static_cast<char>(0xd3);
  for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((static_cast<uint64_t>(v) >> shift) & 0xff);
}
}  // namespace

std::string EncodeMsgpackRunToken(const std::string& task_id, const std::string& delta, int64_t index) {
  std::string out("\x01\x01", 2);
  // 0x83 opens a map of exactly three pairs, matching the three keys written below.
  out += static_cast<char>(0x83);
  PutStr(out, "taskId");
  PutStr(out, task_id);
  PutStr(out, "delta");
  PutStr(out, delta);
  PutStr(out, "index");
  PutInt(out, index);
  return out;
}

}  // namespace testhost
