// libFuzzer target: any bytes as a detail page, and as markup to convert,
// give texts without crashing; converted text never holds a tag's "<...>".
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "skillsparser/skillsparser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const skillsparser::SkillDetail d = skillsparser::ParseDetailHTML(in);
  (void)d;
  const std::string md = skillsparser::HTMLToMarkdown(in);
  const size_t lt = md.find('<');
  if (lt != std::string::npos && md.find('>', lt) != std::string::npos) std::abort();
  (void)skillsparser::firstSentences(in, 3);
  return 0;
}
