#include "classifier/wordpiece.h"

#include <fcntl.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>

#include "classifier/icu.h"
#include "base/files.h"
#include "base/format.h"

namespace classifier {

namespace {

constexpr std::string_view kUnknownToken = "[UNK]";
constexpr std::string_view kContinuationPrefix = "##";
constexpr size_t kMaxWordChars = 100;

// What the normaliser and the pre-tokeniser make of one code point.
enum class CharClass : uint8_t {
  kWordChar,    // part of a word
  kDropped,     // NUL, U+FFFD and control characters: removed
  kWhitespace,  // ends the current word
  kPunct,       // a word of its own
};

bool IsOtherCategory(UChar32 c) {
  switch (Icu().charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
      return true;
    default:
      return false;
  }
}

// Tab, line feed and carriage return are control characters that BERT
// counts as whitespace; every other control, format, surrogate, private-use
// or unassigned character is removed, before whitespace is looked at.
CharClass Classify(UChar32 c) {
  if (c == '\t' || c == '\n' || c == '\r') return CharClass::kWhitespace;
  if (c == 0 || c == 0xFFFD || IsOtherCategory(c)) return CharClass::kDropped;
  if (Icu().isUWhiteSpace(c)) return CharClass::kWhitespace;
  // Every printable ASCII character that is neither a letter nor a digit
  // counts, including symbols such as $ + < = > ^ ` | ~ that Unicode does
  // not file under punctuation.
  if (c < 0x80) {
    if ((c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E))
      return CharClass::kPunct;
    return CharClass::kWordChar;
  }
  if (Icu().ispunct(c)) return CharClass::kPunct;
  return CharClass::kWordChar;
}

// The ideographs that BERT sets apart as words of their own: the blocks of
// the CJK unified ideographs (with extensions A to E) and of the CJK
// compatibility ideographs.
bool IsCJKIdeograph(UChar32 c) {
  if (c < 0x3400) return false;
  switch (Icu().blockCode(c)) {
    case UBLOCK_CJK_UNIFIED_IDEOGRAPHS:
    case UBLOCK_CJK_UNIFIED_IDEOGRAPHS_EXTENSION_A:
    case UBLOCK_CJK_UNIFIED_IDEOGRAPHS_EXTENSION_B:
    case UBLOCK_CJK_UNIFIED_IDEOGRAPHS_EXTENSION_C:
    case UBLOCK_CJK_UNIFIED_IDEOGRAPHS_EXTENSION_D:
    case UBLOCK_CJK_UNIFIED_IDEOGRAPHS_EXTENSION_E:
    case UBLOCK_CJK_COMPATIBILITY_IDEOGRAPHS:
    case UBLOCK_CJK_COMPATIBILITY_IDEOGRAPHS_SUPPLEMENT:
      return true;
    default:
      return false;
  }
}

// Most text is ASCII: its classes are worked out once.
const std::array<CharClass, 128>& AsciiClasses() {
  static const std::array<CharClass, 128> table = [] {
    std::array<CharClass, 128> t{};
    for (UChar32 c = 0; c < 128; ++c) t[static_cast<size_t>(c)] = Classify(c);
    return t;
  }();
  return table;
}

void AppendUTF8(std::string* out, UChar32 c) {
  uint8_t buf[U8_MAX_LENGTH];
  int32_t n = 0;
  U8_APPEND_UNSAFE(buf, n, c);
  out->append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

// Full lower-case mapping of one character, without context: a character
// may become several (U+0130 gives "i" and a combining dot), and a final
// capital sigma becomes σ like any other, as a per-character mapping does.
int32_t LowerCase(UChar32 c, UChar (&out)[8]) {
  UChar src[2];
  int32_t len = 0;
  U16_APPEND_UNSAFE(src, len, c);
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = Icu().strToLower(out, 8, src, len, "", &status);
  if (U_FAILURE(status) || n > 8) {
    len = 0;
    U16_APPEND_UNSAFE(out, len, c);
    return len;
  }
  return n;
}

}  // namespace

// --- vocabulary -------------------------------------------------------------------

base::Error VocabParser::Line(std::string_view line) {
  ++line_no_;
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.empty()) return {};
  vocab_.insert_or_assign(std::string(line), next_id_++);
  return {};
}

base::Error VocabParser::Feed(std::string_view chunk) {
  while (!chunk.empty()) {
    size_t nl = chunk.find('\n');
    std::string_view part = chunk.substr(0, nl);
    if (pending_.size() + part.size() > kMaxVocabLine)
      return base::Errorf("vocab line %d is longer than 1 MiB", line_no_ + 1);
    if (nl == std::string_view::npos) {
      pending_.append(part);
      return {};
    }
    if (pending_.empty()) {
      if (auto err = Line(part)) return err;
    } else {
      pending_.append(part);
      auto err = Line(pending_);
      pending_.clear();
      if (err) return err;
    }
    chunk.remove_prefix(nl + 1);
  }
  return {};
}

base::Result<VocabMap> VocabParser::Finish() {
  if (!pending_.empty()) {
    auto err = Line(pending_);
    pending_.clear();
    if (err) return err;
  }
  return std::move(vocab_);
}

base::Result<VocabMap> loadVocabFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::ErrnoError("open", path, errno);
  VocabParser parser;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return base::ErrnoError("read", path, err);
    }
    if (n == 0) break;
    if (auto err = parser.Feed(std::string_view(buf, static_cast<size_t>(n)))) {
      ::close(fd);
      return err;
    }
  }
  ::close(fd);
  return parser.Finish();
}

// --- tokenizer --------------------------------------------------------------------

WordPieceTokenizer::WordPieceTokenizer(VocabMap vocab) : vocab_(std::move(vocab)) {
  for (const auto& [token, id] : vocab_) {
    if (token.size() > kContinuationPrefix.size() && token.starts_with(kContinuationPrefix))
      continuations_.emplace(token.substr(kContinuationPrefix.size()), id);
  }
  if (auto it = vocab_.find(kUnknownToken); it != vocab_.end()) unk_id_ = it->second;
}

base::Result<WordPieceTokenizer> WordPieceTokenizer::FromVocab(VocabMap vocab, std::string_view source) {
  if (vocab.size() < 5)
    return base::Errorf("vocab file %q has %d entries; expected >=5 (BERT special tokens)", source, vocab.size());
  return WordPieceTokenizer(std::move(vocab));
}

base::Result<WordPieceTokenizer> buildTokenizer(const std::string& vocab_path) {
  auto vocab = loadVocabFile(vocab_path);
  if (!vocab.ok()) return vocab.error();
  return WordPieceTokenizer::FromVocab(std::move(*vocab), vocab_path);
}

// Greedy longest match from the left; a word with any part that matches
// nothing, or longer than 100 characters, becomes one unknown token.
base::Error WordPieceTokenizer::EmitWord(std::string_view word, size_t chars, std::vector<int64_t>* ids) const {
  const size_t before = ids->size();
  if (chars <= kMaxWordChars) {
    size_t start = 0;
    while (start < word.size()) {
      const VocabMap& table = start == 0 ? vocab_ : continuations_;
      size_t end = word.size();
      int64_t found = -1;
      while (end > start) {
        if (auto it = table.find(word.substr(start, end - start)); it != table.end()) {
          found = it->second;
          break;
        }
        do {
          --end;
        } while (end > start && (static_cast<uint8_t>(word[end]) & 0xC0) == 0x80);
      }
      if (found < 0) break;
      ids->push_back(found);
      start = end;
    }
    if (start == word.size()) return {};
    ids->resize(before);
  }
  if (unk_id_ < 0) return base::Errorf("a word is not in the vocabulary, which has no %q token", kUnknownToken);
  ids->push_back(unk_id_);
  return {};
}

base::Error WordPieceTokenizer::Tokenize(std::string_view text, std::vector<int64_t>* ids, std::string* word) const {
  if (text.size() > static_cast<size_t>(INT32_MAX)) return base::Errorf("text of %d bytes is too long", text.size());
  const auto& ascii = AsciiClasses();
  word->clear();
  size_t chars = 0;
  auto flush = [&]() -> base::Error {
    if (word->empty()) return {};
    auto err = EmitWord(*word, chars, ids);
    word->clear();
    chars = 0;
    return err;
  };
  // Punctuation and ideographs are words of their own.
  auto alone = [&](UChar32 c) -> base::Error {
    if (auto err = flush()) return err;
    AppendUTF8(word, c);
    chars = 1;
    return flush();
  };

  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t n = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < n) {
    if (s[i] < 0x80) {
      char c = static_cast<char>(s[i++]);
      switch (ascii[static_cast<size_t>(c)]) {
        case CharClass::kDropped:
          break;
        case CharClass::kWhitespace:
          if (auto err = flush()) return err;
          break;
        case CharClass::kPunct:
          if (auto err = alone(c)) return err;
          break;
        case CharClass::kWordChar:
          word->push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c);
          ++chars;
          break;
      }
      continue;
    }
    UChar32 c;
    U8_NEXT(s, i, n, c);
    // Bytes that are not UTF-8 stand for U+FFFD, which is removed.
    if (c < 0) continue;
    CharClass cls = Classify(c);
    if (cls == CharClass::kDropped) continue;
    if (cls == CharClass::kWhitespace) {
      if (auto err = flush()) return err;
      continue;
    }
    if (IsCJKIdeograph(c)) {
      if (auto err = alone(c)) return err;
      continue;
    }
    // Lower-casing comes after the clean-up and before the split, so the
    // split sees the lower-case characters.
    UChar lower[8];
    int32_t len = LowerCase(c, lower);
    for (int32_t j = 0; j < len;) {
      UChar32 lc;
      U16_NEXT_UNSAFE(lower, j, lc);
      CharClass lcls = Classify(lc);
      if (lcls == CharClass::kPunct) {
        if (auto err = alone(lc)) return err;
      } else if (lcls == CharClass::kWhitespace) {
        if (auto err = flush()) return err;
      } else if (lcls == CharClass::kWordChar) {
        AppendUTF8(word, lc);
        ++chars;
      }
    }
  }
  return flush();
}

base::Result<std::vector<int64_t>> WordPieceTokenizer::Tokenize(std::string_view text) const {
  std::vector<int64_t> ids;
  std::string word;
  if (auto err = Tokenize(text, &ids, &word)) return err;
  return ids;
}

}  // namespace classifier
