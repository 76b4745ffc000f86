/*
 * Parses and writes email address headers. ParseAddressList runs a one-pass Parser over a
 * comma-separated list of bare addresses, name-plus-angle addresses and named groups. It returns
 * each mailbox as a display name and a normalized addr-spec, skipping comments and white space; an
 * unclosed comment is kept in a flag that fails the address. FormatAddress writes one address back
 * with a bare, quoted or Q-encoded name. QEncode builds the encoded words, at most 75 characters
 * each, used for names and subjects.
 */
#include "googlemcp/mail.h"

#include "base/format.h"

namespace googlemcp {

namespace {

bool IsAtext(unsigned char c) {
  // Bytes of 0x80 and above count as atext, so UTF-8 in names and addresses passes without being
  // decoded.
  if (c >= 0x80) return true;  // UTF-8 in names and addresses
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsDotAtom(std::string_view s) {
  // A dot-atom is atext runs joined by single dots. The look at s[i + 1] stays in range because a
  // trailing dot is rejected here.
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '.') {
      if (s[i + 1] == '.') return false;
    } else if (!IsAtext(c)) {
      return false;
    }
  }
  return true;
}

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  base::Result<std::vector<MailAddress>> List() {
    std::vector<MailAddress> out;
    for (;;) {
      SkipCFWS();
      if (!AtEnd() && Peek() != ',') {
        if (!Address(out)) return Fail();
        SkipCFWS();
      }
      if (AtEnd()) break;
      if (Peek() != ',') return Fail();
      ++i_;
    }
    if (out.empty()) return base::Error::New("mail: no address");
    return out;
  }

 private:
  static base::Error Fail() { return base::Error::New("mail: not an address list"); }
  bool AtEnd() const { return i_ >= s_.size(); }
  char Peek() const { return s_[i_]; }

  // White space and (nested) comments.
  void SkipCFWS() {
    while (!AtEnd()) {
      const char c = Peek();
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++i_;
      } else if (c == '(') {
        // Depth starts at 0 and the opening '(' is read inside the loop, so "(a (b) c)" ends after
        // the outer ')'. A backslash skips the next character, so "\)" does not close. Running out
        // of input with depth above zero sets bad_ rather than failing at once.
        int depth = 0;
        while (!AtEnd()) {
          const char d = s_[i_++];
          if (d == '\\' && !AtEnd()) ++i_;
          else if (d == '(') ++depth;
          else if (d == ')' && --depth == 0) break;
        }
        if (depth != 0) {
          bad_ = true;
          return;
        }
      } else {
        return;
      }
    }
  }

  bool Atom(std::string* out, bool dots) {
    // Reads a maximal run of atext, and of dots too when dots is set; it fails without moving when
    // none is there.
    const size_t start = i_;
    while (!AtEnd() && (IsAtext(static_cast<unsigned char>(Peek())) || (dots && Peek() == '.'))) ++i_;
    if (i_ == start) return false;
    *out = std::string(s_.substr(start, i_ - start));
    return true;
  }

  bool Quoted(std::string* out) {
    // Removes the quotes and resolves backslash escapes; a bare CR or LF, or a missing closing
    // quote, fails.
    if (AtEnd() || Peek() != '"') return false;
    ++i_;
    std::string v;
    while (!AtEnd()) {
      const char c = s_[i_++];
      if (c == '"') {
        *out = std::move(v);
        return true;
      }
      if (c == '\\') {
        if (AtEnd()) return false;
        v += s_[i_++];
      } else if (c == '\r' || c == '\n') {
        return false;
      } else {
        v += c;
      }
    }
    return false;
  }

  // local-part "@" domain
  bool AddrSpec(std::string* out) {
    SkipCFWS();
    std::string local;
    if (!AtEnd() && Peek() == '"') {
      if (!Quoted(&local)) return false;
    } else if (!Atom(&local, true) || !IsDotAtomLoose(local)) {
      return false;
    }
    SkipCFWS();
    if (AtEnd() || Peek() != '@') return false;
    ++i_;
    SkipCFWS();
    std::string domain;
    // A domain literal is copied verbatim up to the first ']', brackets included, without checking
    // its contents.
    if (!AtEnd() && Peek() == '[') {
      const size_t close = s_.find(']', i_);
      if (close == std::string_view::npos) return false;
      domain = std::string(s_.substr(i_, close + 1 - i_));
      i_ = close + 1;
    } else if (!Atom(&domain, true) || !IsDotAtomLoose(domain)) {
      return false;
    }
    // A quoted empty local part, "", gets through the steps above and is rejected here.
    if (local.empty()) return false;
    *out = (IsDotAtom(local) ? local : QuoteLocal(local)) + "@" + domain;
    return true;
  }

  static bool IsDotAtomLoose(std::string_view s) {
    // Atom has already limited s to atext and dots, so only where the dots fall remains to check.
    return !s.empty() && s.front() != '.' && s.back() != '.' && s.find("..") == std::string_view::npos;
  }
  static std::string QuoteLocal(std::string_view s) {
    std::string q = "\"";
    for (char c : s) {
      if (c == '"' || c == '\\') q += '\\';
      q += c;
    }
    return q + "\"";
  }

  // One or more words; "." is taken inside a phrase as older mail does.
  bool Phrase(std::string* out) {
    // Quoted words are added without their quotes, and words are joined by one space whatever
    // separated them. It stops at the first character that begins no word, such as '<', ':' or
    // '@', and leaves it for the caller.
    std::string name;
    int words = 0;
    for (;;) {
      SkipCFWS();
      if (AtEnd()) break;
      std::string word;
      if (Peek() == '"') {
        if (!Quoted(&word)) return false;
      } else if (!Atom(&word, true)) {
        break;
      }
      if (words++) name += ' ';
      name += word;
    }
    if (words == 0) return false;
    *out = std::move(name);
    return true;
  }

  bool AngleAddr(MailAddress* a) {
    SkipCFWS();
    if (AtEnd() || Peek() != '<') return false;
    ++i_;
    if (!AddrSpec(&a->Address)) return false;
    SkipCFWS();
    if (AtEnd() || Peek() != '>') return false;
    ++i_;
    return true;
  }

  bool Address(std::vector<MailAddress>& out) {
    // A bare addr-spec is tried first and kept only when the list ends or a comma follows.
    // Otherwise the position is rewound and bad_ cleared, then the text is retried as an angle
    // address, a named angle address or a group.
    const size_t start = i_;
    // A bare addr-spec, ended by the list's end or a comma.
    {
      MailAddress a;
      if (AddrSpec(&a.Address)) {
        SkipCFWS();
        if (!bad_ && (AtEnd() || Peek() == ',')) {
          out.push_back(std::move(a));
          return true;
        }
      }
      i_ = start;
      bad_ = false;
    }
    SkipCFWS();
    MailAddress a;
    if (!AtEnd() && Peek() == '<') {
      if (!AngleAddr(&a)) return false;
      out.push_back(std::move(a));
      return !bad_;
    }
    if (!Phrase(&a.Name)) return false;
    SkipCFWS();
    if (AtEnd()) return false;
    if (Peek() == '<') {
      if (!AngleAddr(&a)) return false;
      out.push_back(std::move(a));
      return !bad_;
    }
    // A phrase followed by neither '<' nor ':' is not an address.
    if (Peek() != ':') return false;
    ++i_;  // a group: its mailboxes, then ";"
    // The group's name is dropped, and its mailboxes are appended to out in order; an empty group
    // such as "undisclosed-recipients:;" adds nothing.
    for (;;) {
      SkipCFWS();
      if (AtEnd()) return false;
      if (Peek() == ';') {
        ++i_;
        return !bad_;
      }
      if (Peek() == ',') {
        ++i_;
        continue;
      }
      if (!Mailbox(out)) return false;
    }
  }

  // One mailbox inside a group: a bare addr-spec may end at ';' as well as ','; otherwise an
  // optional phrase and then an angle address are required.
  bool Mailbox(std::vector<MailAddress>& out) {
    const size_t start = i_;
    MailAddress a;
    if (AddrSpec(&a.Address)) {
      SkipCFWS();
      if (!AtEnd() && (Peek() == ',' || Peek() == ';')) {
        out.push_back(std::move(a));
        return true;
      }
    }
    i_ = start;
    a = {};
    SkipCFWS();
    if (!AtEnd() && Peek() != '<' && !Phrase(&a.Name)) return false;
    if (!AngleAddr(&a)) return false;
    out.push_back(std::move(a));
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
  bool bad_ = false;  // an unclosed comment
};

// Atoms separated by single spaces, ASCII only: written as it stands.
bool PlainPhrase(std::string_view s) {
  // The look at s[i + 1] stays in range because a trailing space is rejected here.
  if (s.empty() || s.front() == ' ' || s.back() == ' ') return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == ' ') {
      if (s[i + 1] == ' ') return false;
    } else if (c >= 0x80 || !IsAtext(c)) {
      return false;
    }
  }
  return true;
}

constexpr char kHex[] = "0123456789ABCDEF";

}  // namespace

base::Result<std::vector<MailAddress>> ParseAddressList(std::string_view text) { return Parser(text).List(); }

// Names take the plainest form that keeps them one phrase: "Sales Desk" is written bare, "Sales,
// North" is quoted because a comma isn't atext, and a name with non-ASCII bytes is Q-encoded in
// phrase mode.
std::string FormatAddress(const MailAddress& a) {
  const std::string angle = "<" + a.Address + ">";
  if (a.Name.empty()) return angle;
  if (PlainPhrase(a.Name)) return a.Name + " " + angle;
  if (!NeedsEncoding(a.Name)) {
    std::string q = "\"";
    for (char c : a.Name) {
      if (c == '"' || c == '\\') q += '\\';
      q += c;
    }
    return q + "\" " + angle;
  }
  return QEncode(a.Name, true) + " " + angle;
}

// Tab is the only control character allowed; any other control byte, DEL or byte above 0x7E needs
// encoding.
bool NeedsEncoding(std::string_view text) {
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\t') continue;
    if (c < 0x20 || c > 0x7E) return true;
  }
  return false;
}

std::string QEncode(std::string_view text, bool phrase) {
  constexpr std::string_view kOpen = "=?utf-8?q?";
  constexpr std::string_view kClose = "?=";
  constexpr size_t kMaxWord = 75;
  // In a phrase, only letters, digits and ! * + - / stay literal. Elsewhere any printable ASCII
  // does, except '=', '?' and '_', which Q encoding uses as its own syntax.
  auto plain = [phrase](unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    if (phrase) return c == '!' || c == '*' || c == '+' || c == '-' || c == '/';
    return c > ' ' && c <= '~' && c != '=' && c != '?' && c != '_';
  };
  std::string out;
  std::string word;
  // Closes the current encoded word and starts the next after a space; decoders ignore white space
  // between adjacent encoded words.
  auto flush = [&] {
    if (word.empty()) return;
    if (!out.empty()) out += ' ';
    out += kOpen;
    out += word;
    out += kClose;
    word.clear();
  };
  for (size_t i = 0; i < text.size();) {
    // One character's bytes stay in one word.
    size_t n = 1;
    const auto lead = static_cast<unsigned char>(text[i]);
    // A UTF-8 lead byte takes up to three continuation bytes with it, so one character never
    // splits across two words; é, bytes C3 A9, becomes the piece "=C3=A9".
    if (lead >= 0xC0) {
      while (i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80 && n < 4) ++n;
    }
    std::string piece;
    for (size_t k = 0; k < n; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      if (c == ' ') {
        // A space becomes '_', Q encoding's shorthand for it.
        piece += '_';
      } else if (plain(c)) {
        piece += static_cast<char>(c);
      } else {
        piece += '=';
        piece += kHex[c >> 4];
        piece += kHex[c & 0x0F];
      }
    }
    // The 12 characters of "=?utf-8?q?" and "?=" leave 63 for text, so a piece that would push a
    // word past 75 starts a new word.
    if (kOpen.size() + word.size() + piece.size() + kClose.size() > kMaxWord) flush();
    word += piece;
    i += n;
  }
  flush();
  return out;
}

}  // namespace googlemcp
