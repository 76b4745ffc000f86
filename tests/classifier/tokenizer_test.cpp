// The built-in WordPiece tokenizer over the real MiniLM vocabulary, and the
// vocabulary file's rules. Expected ids were cross-checked against a
// reference WordPiece given the same settings (lower-casing, accents kept,
// no special tokens).
#include <gtest/gtest.h>

#include <fstream>

#include "classifier/wordpiece.h"
#include "classifier_test_paths.h"
#include "permissions/temp_dir.h"

namespace classifier {
namespace {

const WordPieceTokenizer* RealTokenizer() {
  static const auto* tok = [] {
    auto t = buildTokenizer(testing::RealVocab());
    return t.ok() ? new WordPieceTokenizer(std::move(*t)) : nullptr;
  }();
  return tok;
}

TEST(Tokenizer, RealVocabulary) {
  const auto* tok = RealTokenizer();
  if (!tok) GTEST_SKIP() << "no MiniLM vocabulary at " << testing::RealVocab() << " (run scripts/setup)";
  ASSERT_EQ(tok->VocabSize(), 30522u);
  const std::string long_a(101, 'a');
  struct Case {
    const char* what;
    std::string text;
    std::vector<int64_t> ids;
  } cases[] = {
      {"plain sentence, no special tokens", "I love transformers!", {1045, 2293, 19081, 999}},
      {"punctuation split off", "Hello, world! How's it going?", {7592, 1010, 2088, 999, 2129, 1005, 1055, 2009, 2183, 1029}},
      {"ASCII symbols count as punctuation", "a$b+c<d=e>f^g`h|i~j",
       {1037, 1002, 1038, 1009, 1039, 1026, 1040, 1027, 1041, 1028, 1042, 1034, 1043, 1036, 1044, 1064, 1045, 1066, 1046}},
      {"Unicode punctuation", "«quoted» — dash… ¿qué? ¡sí!",
       {1077, 9339, 1090, 1517, 11454, 1529, 1094, 100, 1029, 1067, 100, 999}},
      {"accents kept, so accented words are unknown", "naïve café résumé", {100, 100, 100}},
      {"capitals lower-cased, accents kept", "NAÏVE CAFÉ", {100, 100}},
      {"CJK ideographs are words of their own", "中文字符测试", {1746, 1861, 100, 100, 100, 100}},
      {"kana is not set apart", "日本語とEnglish混在", {1864, 1876, 1950, 1666, 13159, 13602, 100, 100}},
      {"controls and format characters removed, tab and newline split", std::string("tab\there\nnew\vline") + '\0' + "nul\u200bzw",
       {21628, 2182, 2047, 4179, 11231, 23858, 2860}},
      {"long word in pieces", "supercalifragilisticexpialidocious",
       {3565, 9289, 10128, 29181, 24411, 4588, 10288, 19312, 21273, 10085, 6313}},
      {"mixed scripts", "Ünïcödé ΣΊΣΥΦΟΣ straße İstanbul", {100, 100, 2358, 27807, 100}},
      {"Cyrillic", "Привет, мир", {1194, 16856, 10325, 25529, 15290, 22919, 1010, 1191, 10325, 16856}},
      {"emoji unknown", "🙂 emoji 🚀!!", {100, 7861, 29147, 2072, 100, 999, 999}},
      {"URL", "email@example.com http://x.io/a?b=c",
       {10373, 1030, 2742, 1012, 4012, 8299, 1024, 1013, 1013, 1060, 1012, 22834, 1013, 1037, 1029, 1038, 1027, 1039}},
      {"ligatures stay as they are", "ﬁnancial ﬀ", {1984, 7229, 13247, 100}},
      {"Devanagari", "हिन्दी भाषा", {100, 1330, 29876, 29873, 29876}},
      {"Hangul", "한국어 텍스트", {100, 100}},
      {"numbers and hyphens", "co-operate don't 3.14", {2522, 1011, 5452, 2123, 1005, 1056, 1017, 1012, 2403}},
      {"empty", "", {}},
      {"whitespace only", " \t\r\n\u3000", {}},
      {"word over 100 characters", long_a + " b", {100, 1038}},
      {"invalid UTF-8 dropped", "ab\xff\xfe" "cd \xc3", {5925, 2094}},
  };
  for (const auto& c : cases) {
    auto ids = tok->Tokenize(c.text);
    ASSERT_TRUE(ids.ok()) << c.what << ": " << ids.error().Message();
    EXPECT_EQ(*ids, c.ids) << c.what;
  }
  // Exactly 100 characters is still matched piece by piece.
  auto ids = tok->Tokenize(std::string(100, 'a'));
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ(ids->size(), 50u);
  EXPECT_EQ(ids->front(), 13360);
}

// Writes a vocabulary file and loads it.
base::Result<WordPieceTokenizer> FromText(const permissions::testing::TempDir& dir, const std::string& text) {
  std::string path = dir / "vocab.txt";
  std::ofstream(path, std::ios::binary) << text;
  return buildTokenizer(path);
}

TEST(Tokenizer, VocabularyFile) {
  permissions::testing::TempDir dir;
  // Blank lines take no id; trailing CR and LF are cut.
  auto tok = FromText(dir, "[UNK]\n\n\nhello\r\n\r\nworld\r\r\n##s\n,\n");
  ASSERT_TRUE(tok.ok()) << tok.error().Message();
  EXPECT_EQ(*tok->Tokenize("hello, worlds zzz"), (std::vector<int64_t>{1, 4, 2, 3, 0}));

  // The last of duplicates wins, with the id of its line.
  tok = FromText(dir, "[UNK]\nhello\nworld\nhello\n!\n?\n");
  ASSERT_TRUE(tok.ok());
  EXPECT_EQ(*tok->Tokenize("hello!"), (std::vector<int64_t>{3, 4}));

  // A file without a final line end keeps its last token.
  tok = FromText(dir, "[UNK]\na\nb\nc\nlast");
  ASSERT_TRUE(tok.ok());
  EXPECT_EQ(*tok->Tokenize("last"), (std::vector<int64_t>{4}));

  // Four tokens, however many blank lines, are too few.
  tok = FromText(dir, "\n[UNK]\n\n\na\n\nb\n\n\nc\n\n");
  ASSERT_FALSE(tok.ok());
  EXPECT_EQ(tok.error().Message(),
            "vocab file \"" + (dir / "vocab.txt") + "\" has 4 entries; expected >=5 (BERT special tokens)");
  // Five lines with a duplicate are four distinct tokens.
  EXPECT_FALSE(FromText(dir, "a\nb\nc\nd\na\n").ok());

  // Without "[UNK]" an unknown word fails; known words still tokenise.
  tok = FromText(dir, "[PAD]\n[CLS]\n[SEP]\nhello\nworld\n");
  ASSERT_TRUE(tok.ok());
  EXPECT_EQ(*tok->Tokenize("hello world"), (std::vector<int64_t>{3, 4}));
  auto unknown = tok->Tokenize("hello there");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().Message(), "a word is not in the vocabulary, which has no \"[UNK]\" token");

  // A line over 1 MiB fails the load; one of exactly 1 MiB does not.
  EXPECT_TRUE(FromText(dir, "[UNK]\na\nb\nc\n" + std::string(kMaxVocabLine, 'x') + "\n").ok());
  tok = FromText(dir, "[UNK]\na\nb\nc\n" + std::string(kMaxVocabLine + 1, 'x') + "\n");
  ASSERT_FALSE(tok.ok());
  EXPECT_EQ(tok.error().Message(), "vocab line 5 is longer than 1 MiB");

  auto missing = buildTokenizer(dir / "nope.vocab");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "open " + (dir / "nope.vocab") + ": no such file or directory");
}

// Lines split across reads come out the same as whole ones.
TEST(Tokenizer, VocabularyInPieces) {
  const std::string text = "[UNK]\r\nalpha\n\nbeta\r\ngamma\ndelta\nalpha";
  for (size_t piece : {1u, 2u, 3u, 7u}) {
    VocabParser p;
    for (size_t i = 0; i < text.size(); i += piece) ASSERT_FALSE(p.Feed(std::string_view(text).substr(i, piece)));
    auto vocab = p.Finish();
    ASSERT_TRUE(vocab.ok());
    EXPECT_EQ(vocab->size(), 5u) << piece;
    EXPECT_EQ(vocab->at("alpha"), 5) << piece;
    EXPECT_EQ(vocab->at("gamma"), 3) << piece;
  }
}

}  // namespace
}  // namespace classifier
