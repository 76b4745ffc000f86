// Fuzz target: the WordPiece tokenizer and the vocabulary reader take any
// bytes (invalid UTF-8 included) without crashing or tripping a sanitizer.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "classifier/wordpiece.h"

using classifier::VocabMap;
using classifier::VocabParser;
using classifier::WordPieceTokenizer;

namespace {

const WordPieceTokenizer& FixedTokenizer() {
  static const WordPieceTokenizer* tok = [] {
    VocabMap vocab;
    int64_t id = 0;
    for (const char* t : {"[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]", "a", "ab", "##b", "##bc", "é", "##é", "中",
                          "!", "ß", "##ß", "i", "##̇", "σ", "ς"})
      vocab.emplace(t, id++);
    return new WordPieceTokenizer(std::move(*WordPieceTokenizer::FromVocab(std::move(vocab), "fixed")));
  }();
  return *tok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)FixedTokenizer().Tokenize(in);

  // Up to the first NUL: a vocabulary, fed in pieces of a size the input
  // picks; after it, a text for that vocabulary.
  size_t cut = in.find('\0');
  std::string_view vocab_text = in.substr(0, cut);
  std::string_view text = cut == std::string_view::npos ? std::string_view() : in.substr(cut + 1);
  size_t piece = size ? static_cast<size_t>(data[0] % 13) + 1 : 1;
  VocabParser parser;
  for (size_t i = 0; i < vocab_text.size(); i += piece) {
    if (parser.Feed(vocab_text.substr(i, piece))) return 0;
  }
  auto vocab = parser.Finish();
  if (!vocab.ok()) return 0;
  auto tok = WordPieceTokenizer::FromVocab(std::move(*vocab), "fuzz");
  if (!tok.ok()) return 0;
  (void)tok->Tokenize(text);
  return 0;
}
