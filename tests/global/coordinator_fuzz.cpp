// Fuzz target: a coordinator model's reply is untrusted text. Reading it
// (object scan, choice, notes, handles, white space) takes any bytes without
// crashing or tripping a sanitizer, and what it returns keeps its promises:
// objects are balanced slices of the reply, chosen agents are known
// candidates named once, notes are one line of at most 200 code points.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "global/coordinator_reply.h"

namespace {

const std::vector<agentproto::CoordinatorCandidate>& Candidates() {
  static const auto* c = new std::vector<agentproto::CoordinatorCandidate>{
      {"a-1", "writer", "Writer", ""}, {"a-2", "Ré", "", ""}, {"a-3", "", "", ""}};
  return *c;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (const std::string& obj : global::jsonObjects(in)) {
    Check(obj.size() >= 2 && obj.front() == '{' && obj.back() == '}');
    Check(in.find(obj) != std::string_view::npos);
  }
  const int most = size ? data[0] % 5 : 0;
  auto choice = global::ParseCoordinatorChoice(in, Candidates(), most);
  if (choice.ok()) {
    Check(!choice->agentIds.empty());
    Check(static_cast<int>(choice->agentIds.size()) <= (most > 0 ? most : 3));
    for (size_t i = 0; i < choice->agentIds.size(); ++i) {
      Check(choice->agentIds[i] == "a-1" || choice->agentIds[i] == "a-2" || choice->agentIds[i] == "a-3");
      for (size_t j = 0; j < i; ++j) Check(choice->agentIds[i] != choice->agentIds[j]);
    }
  }
  if (auto notes = global::ParseCoordinatorNotes(in, Candidates())) {
    for (const auto& [id, note] : *notes) {
      Check(!note.empty() && base::Utf8Length(note) <= global::kCoordinatorNoteLimit);
      Check(note.find('\n') == std::string::npos);
    }
  }
  (void)global::decodeHandles(in);
  (void)global::matchCandidate(in, Candidates());
  std::string line = global::oneLine(in);
  Check(line.find('\n') == std::string::npos);
  (void)global::trimUnicodeSpace(in);
  return 0;
}
