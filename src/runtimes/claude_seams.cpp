/*
 * Default bodies for replaceable hooks and the parser of a worker emit record: the
 * connector-server and allowed-tools hooks return empty results until reassigned, and
 * ParseWorkerEmit finds the last JSON object in a reply that holds one of its expected keys.
 */
#include "runtimes/claude_seams.h"

#include <cstdlib>

#include "base/json.h"

namespace runtimes {

// Ignores both arguments and yields an empty map.
std::function<std::map<std::string, nlohmann::json>(const std::string&,
                                                    const std::function<std::string(const std::string&)>&)>
    ClaudeConnectorServers = [](const std::string&, const std::function<std::string(const std::string&)>&) {
      return std::map<std::string, nlohmann::json>{};
    };

std::function<std::vector<std::string>(const std::string&)> ClaudeGoogleAllowedTools = [](const std::string&) {
  return std::vector<std::string>{};
};

base::Result<WorkerEmitData> ParseWorkerEmit(const std::string& text) {
  // Scan objects from the end: the record closes the reply.
  for (size_t close = text.rfind('}'); close != std::string::npos;
       close = close == 0 ? std::string::npos : text.rfind('}', close - 1)) {
    int depth = 0;
    // Walks back from this close brace, counting braces, to its matching open brace; braces inside
    // JSON strings are counted too.
    for (size_t open = close + 1; open-- > 0;) {
      if (text[open] == '}') ++depth;
      // For text ending in {"x":{"y":1}}, the last brace sets depth 1, the inner close 2, the
      // inner open 1 and the outer open 0, so the candidate is the whole object.
      if (text[open] == '{' && --depth == 0) {
        std::string_view candidate(text.data() + open, close - open + 1);
        auto parsed = base::json::Parse(candidate);
        if (parsed.ok() && parsed->is_object() &&
            (parsed->contains("s_q") || parsed->contains("s_k") || parsed->contains("m_pub") ||
             parsed->contains("m_priv"))) {
          WorkerEmitData data;
          // A decode failure of a matching object is returned at once rather than searching
          // further back.
          if (auto err = base::json::Unmarshal(candidate, data)) return err;
          return data;
        }
        // If the candidate does not parse or lacks the keys, the outer loop moves to the previous
        // close brace, which may belong to a nested object inside it.
        break;
      }
    }
  }
  return base::Error::New("no worker emit record in the reply");
}

}  // namespace runtimes
