// The sentence model's tokenizer: BERT text normalisation and
// pre-tokenisation followed by WordPiece over the model's vocabulary file,
// with no special tokens added, no truncation and no padding.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace classifier {

// Lookups take string views into the text being tokenised, so the table
// hashes views and never builds a key string.
struct VocabHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using VocabMap = std::unordered_map<std::string, int64_t, VocabHash, std::equal_to<>>;

// Lines longer than this fail the vocabulary load.
inline constexpr size_t kMaxVocabLine = 1 << 20;

// Builds a vocabulary from text fed in pieces of any size: one token a
// line, trailing CR and LF cut, empty lines taking no id, a token's id the
// number of non-empty lines before it, the last of duplicates winning.
class VocabParser {
 public:
  base::Error Feed(std::string_view chunk);
  base::Result<VocabMap> Finish();

 private:
  base::Error Line(std::string_view line);
  VocabMap vocab_;
  std::string pending_;  // the unfinished last line
  int64_t next_id_ = 0;
  int64_t line_no_ = 0;
};

// The vocabulary in the file at path (read errors are returned unchanged).
base::Result<VocabMap> loadVocabFile(const std::string& path);

class WordPieceTokenizer {
 public:
  // Fails when the vocabulary holds fewer than 5 tokens (the BERT special
  // tokens alone are 5); `source` names the file in that error.
  static base::Result<WordPieceTokenizer> FromVocab(VocabMap vocab, std::string_view source);

  // The WordPiece ids of text, appended to ids. `word` is scratch space for
  // the word being matched; callers that tokenise often pass the same one so
  // that it stops allocating once it has grown.
  base::Error Tokenize(std::string_view text, std::vector<int64_t>* ids, std::string* word) const;
  base::Result<std::vector<int64_t>> Tokenize(std::string_view text) const;

  size_t VocabSize() const { return vocab_.size(); }

 private:
  WordPieceTokenizer(VocabMap vocab);
  base::Error EmitWord(std::string_view word, size_t chars, std::vector<int64_t>* ids) const;

  VocabMap vocab_;          // every token as written in the file
  VocabMap continuations_;  // "##x" tokens, keyed by x
  int64_t unk_id_ = -1;     // -1: the vocabulary has no "[UNK]"
};

// The tokenizer of the vocabulary file at vocab_path.
base::Result<WordPieceTokenizer> buildTokenizer(const std::string& vocab_path);

}  // namespace classifier
