#include "runtimes/tool_labels.h"

#include <gtest/gtest.h>

namespace runtimes {
namespace {

TEST(ToolHumanLabel, Table) {
  struct Case {
    std::string name;
    std::string input;
    std::string want;
  } cases[] = {
      {"read", R"({"filePath":"C:\\proj\\index.ts"})", "Reading index.ts"},
      {"edit", R"({"file_path":" a/b.txt "})", "Editing b.txt"},
      {"write", R"({"path":"","file_path":"src/main.cpp"})", "Writing main.cpp"},
      {"write", R"({"filePath":"   ","notebook_path":"nb/x.ipynb"})", "Writing x.ipynb"},
      {"read", R"({"filePath":42})", "Reading"},
      {"bash", R"({"command":"  npm run build"})", "Running command npm"},
      {"bash", R"({"command":"\tgo\ttest ./..."})", "Running command go"},
      {"bash", R"({"command":""})", "Running command"},
      {"bash", "not json", "Running command"},
      {"mcp__fetch", "", "Mcp__fetch"},
      {"Skill", R"({"path":"x"})", "Skill"},
      {"", "", ""},
      {"websearch", R"({"query":"what"})", "Searching the web"},
      {"todowrite", "{}", "Updating plan"},
      {"task", R"({"description":"x"})", "Delegating to subagent"},
      {"kv_post_message", "{}", "Kv_post_message"},
      {"9lives", "", "9lives"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToolHumanLabel(c.name, c.input), c.want) << c.name << " " << c.input;
}

TEST(ToolHumanLabel, TruncatesAtABlankOrAtFortyBytes) {
  // 60 bytes whose last blank within the first 40 is at byte 35.
  std::string words = std::string(35, 'a') + " " + std::string(24, 'b');
  ASSERT_EQ(words.size(), 60u);
  EXPECT_EQ(TruncateLabel(words), std::string(35, 'a') + "…");
  // Blanks only before byte 30: cut at byte 40.
  std::string early = std::string(10, 'a') + " " + std::string(49, 'b');
  EXPECT_EQ(TruncateLabel(early), early.substr(0, 40) + "…");
  // Trailing blanks before the cut are trimmed.
  std::string blanks = std::string(31, 'a') + "   " + std::string(3, 'c') + " " + std::string(30, 'd');
  EXPECT_EQ(TruncateLabel(blanks), std::string(31, 'a') + "   ccc…");
  std::string forty(40, 'x');
  EXPECT_EQ(TruncateLabel(forty), forty);
  // Bytes, not characters: a cut may fall inside a multi-byte character.
  std::string wide;
  for (int i = 0; i < 20; ++i) wide += "é";
  EXPECT_EQ(TruncateLabel(wide).substr(0, 40), wide.substr(0, 40));
  EXPECT_EQ(ToolHumanLabel("read", R"({"path":"/x/)" + std::string(50, 'n') + R"("})"),
            "Reading " + std::string(32, 'n') + "…");
}

}  // namespace
}  // namespace runtimes
