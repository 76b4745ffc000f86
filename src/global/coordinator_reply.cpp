#include "global/coordinator_reply.h"

#include <re2/re2.h>
#include <unicode/uchar.h>

#include "classifier/icu.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace global {

namespace {

// Calls fn(code point, bytes) for each character of s; a byte that is not
// UTF-8 is one character of its own that is neither blank nor a letter.
template <class Fn>
void ForEachRune(std::string_view s, Fn&& fn) {
  while (!s.empty()) {
    char32_t r = 0;
    size_t n = base::DecodeUtf8(s, &r);
    if (n == 0) {
      r = 0xFFFD;
      n = 1;
    }
    fn(r, s.substr(0, n));
    s.remove_prefix(n);
  }
}

bool IsUnicodeSpace(char32_t r) { return classifier::Icu().isUWhiteSpace(static_cast<UChar32>(r)) != 0; }

// Simple (one-to-one) lower-case mapping, as handles and slugs compare.
std::string UnicodeLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  ForEachRune(s, [&out](char32_t r, std::string_view bytes) {
    if (r == 0xFFFD && bytes != "\xEF\xBF\xBD") {
      out.append(bytes);
      return;
    }
    base::AppendUtf8(out, static_cast<char32_t>(classifier::Icu().tolower(static_cast<UChar32>(r))));
  });
  return out;
}

std::vector<char32_t> Folded(std::string_view s) {
  std::vector<char32_t> out;
  ForEachRune(s, [&out](char32_t r, std::string_view) {
    out.push_back(static_cast<char32_t>(classifier::Icu().foldCase(static_cast<UChar32>(r), U_FOLD_CASE_DEFAULT)));
  });
  return out;
}

bool EqualFoldUnicode(std::string_view a, std::string_view b) { return Folded(a) == Folded(b); }

// Compiled once: the pattern is fixed and every reply passes through it.
// Latin-1 so that a reply that is not UTF-8 is still searched byte by byte;
// the pattern itself is ASCII.
const RE2& ThinkBlocks() {
  static const RE2* re = [] {
    RE2::Options opts;
    opts.set_encoding(RE2::Options::EncodingLatin1);
    opts.set_dot_nl(true);
    return new RE2("<think(?:ing)?>.*?</think(?:ing)?>", opts);
  }();
  return *re;
}

// A reply's object decoded as the choice or the notes record: the value of
// "agents" kept as JSON text, "why", "reason" and "notes" when they have the
// right types. A key given twice counts by its last value.
struct ReplyObject {
  bool hasAgents = false;
  std::string agents;  // JSON text
  std::string why;
  std::string reason;
  std::map<std::string, std::string> notes;
  // The choice record reads no notes and the notes record no texts, so a
  // bad value spoils only the record that reads it.
  bool notesOK = true;  // "notes" absent, null or an object of strings (or nulls)
  bool textsOK = true;  // "why" and "reason" absent, null or strings
};

std::optional<ReplyObject> DecodeReplyObject(std::string_view text) {
  auto parsed = base::json::Parse(text);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  ReplyObject out;
  for (const auto& [key, value] : parsed->items()) {
    if (key == "agents") {
      out.hasAgents = true;
      out.agents = base::json::Dump(value);
    } else if (key == "why" || key == "reason") {
      std::string& field = key == "why" ? out.why : out.reason;
      if (value.is_string()) field = value.get<std::string>();
      else if (value.is_null()) field.clear();
      else out.textsOK = false;
    } else if (key == "notes") {
      out.notes.clear();
      out.notesOK = true;
      if (value.is_null()) continue;
      if (!value.is_object()) {
        out.notesOK = false;
        continue;
      }
      for (const auto& [handle, note] : value.items()) {
        if (note.is_string()) out.notes[handle] = note.get<std::string>();
        else if (note.is_null()) out.notes[handle] = "";
        else out.notesOK = false;
      }
    }
  }
  return out;
}

std::string FirstRunes(std::string_view s, size_t n) {
  if (base::Utf8Length(s) <= n) return std::string(s);
  return base::Utf8Prefix(s, n);
}

}  // namespace

std::string_view trimUnicodeSpace(std::string_view s) {
  // Leading: skip characters while they are blank.
  while (!s.empty()) {
    char32_t r = 0;
    size_t n = base::DecodeUtf8(s, &r);
    if (n == 0 || !IsUnicodeSpace(r)) break;
    s.remove_prefix(n);
  }
  // Trailing: find the end of the last character that is not blank.
  size_t keep = 0, at = 0;
  ForEachRune(s, [&](char32_t r, std::string_view bytes) {
    at += bytes.size();
    if (!IsUnicodeSpace(r)) keep = at;
  });
  return s.substr(0, keep);
}

std::string oneLine(std::string_view s) {
  std::string out;
  bool pending_blank = false;
  ForEachRune(s, [&](char32_t r, std::string_view bytes) {
    if (IsUnicodeSpace(r)) {
      pending_blank = !out.empty();
      return;
    }
    if (pending_blank) out += ' ';
    pending_blank = false;
    out.append(bytes);
  });
  return out;
}

std::string stripThinking(std::string_view reply) {
  std::string out(reply);
  RE2::GlobalReplace(&out, ThinkBlocks(), "");
  return out;
}

std::string BuildCoordinatorPrompt(const agentproto::CoordinatorSelectRequest& req) {
  std::string p = "The agents in this channel — their roles, the connectors they can use and their skills:\n";
  for (const auto& c : req.Candidates) {
    p += "@" + c.Slug;
    if (!c.Name.empty() && !EqualFoldUnicode(c.Name, c.Slug)) p += " — " + oneLine(c.Name);
    if (!c.Description.empty()) p += " — " + oneLine(c.Description);
    p += "\n";
  }
  if (!req.Recent.empty()) {
    p += "\nRecent conversation, oldest first:\n";
    for (const auto& m : req.Recent) {
      std::string author = m.AuthorName.empty() ? m.AuthorKind : m.AuthorName;
      if (m.AuthorKind == "agent") author = "@" + std::string(base::HasPrefix(author, "@") ? author.substr(1) : author);
      p += "[" + oneLine(author) + "]: " + oneLine(m.Text) + "\n";
    }
  }
  p += "\nThe new message to answer:\n";
  p += trimUnicodeSpace(req.Text);
  p += "\n";
  const int64_t most = req.MaxAnswers > 0 ? req.MaxAnswers : kDefaultMaxAnswers;
  p += "\n" +
       base::Sprintf(
           "Choose the agent(s) best suited to answer. Prefer ONE; choose more only when the request clearly asks "
           "several roles; at most %d. When the request needs a connector (email, calendar, files, an app), choose "
           "an agent that has it. For each chosen agent write a one-line handoff note telling it what to do (e.g. "
           "\"Use your Gmail connector to summarise today's inbox\"). Reply with JSON only: %s",
           most, kCoordinatorReplySample) +
       "\n";
  return p;
}

std::vector<std::string> jsonObjects(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while ((i = s.find('{', i)) != std::string_view::npos) {
    int depth = 0;
    bool in_string = false, escaped = false;
    size_t close = std::string_view::npos;
    for (size_t j = i; j < s.size(); ++j) {
      const char c = s[j];
      if (in_string) {
        if (escaped) escaped = false;
        else if (c == '\\') escaped = true;
        else if (c == '"') in_string = false;
        continue;
      }
      if (c == '"') {
        in_string = true;
      } else if (c == '{') {
        ++depth;
      } else if (c == '}' && --depth == 0) {
        close = j;
        break;
      }
    }
    if (close == std::string_view::npos) {
      ++i;  // an inner "{" may still open an object
      continue;
    }
    out.emplace_back(s.substr(i, close - i + 1));
    i = close + 1;
  }
  return out;
}

std::vector<std::string> decodeHandles(std::string_view raw_json) {
  auto parsed = base::json::Parse(raw_json);
  if (!parsed.ok()) return {};
  if (parsed->is_null()) return {};
  if (parsed->is_array()) {
    std::vector<std::string> out;
    for (const auto& v : *parsed) {
      if (v.is_string()) out.push_back(v.get<std::string>());
      else if (v.is_null()) out.emplace_back();
      else return {};  // not a list of strings, and not one string either
    }
    return out;
  }
  if (parsed->is_string()) {
    std::string one = parsed->get<std::string>();
    if (!one.empty()) return {one};
  }
  return {};
}

std::string matchCandidate(std::string_view handle, const std::vector<agentproto::CoordinatorCandidate>& candidates) {
  std::string_view h = trimUnicodeSpace(handle);
  if (base::HasPrefix(h, "@")) h.remove_prefix(1);
  const std::string want = UnicodeLower(h);
  if (want.empty()) return "";
  for (const auto& c : candidates)
    if (UnicodeLower(c.Slug) == want || UnicodeLower(c.AgentID) == want) return c.AgentID;
  return "";
}

base::Result<CoordinatorChoice> ParseCoordinatorChoice(std::string_view reply,
                                                       const std::vector<agentproto::CoordinatorCandidate>& candidates,
                                                       int most) {
  if (most <= 0) most = kDefaultMaxAnswers;
  const std::string text = stripThinking(reply);
  if (trimUnicodeSpace(text).empty()) return base::Error::New("empty reply");
  bool some_had_agents = false;
  for (const std::string& obj : jsonObjects(text)) {
    auto rec = DecodeReplyObject(obj);
    if (!rec || !rec->textsOK || !rec->hasAgents) continue;
    some_had_agents = true;
    CoordinatorChoice choice;
    for (const std::string& handle : decodeHandles(rec->agents)) {
      if (static_cast<int>(choice.agentIds.size()) >= most) break;
      std::string id = matchCandidate(handle, candidates);
      if (id.empty()) continue;
      bool seen = false;
      for (const auto& kept : choice.agentIds) seen = seen || kept == id;
      if (!seen) choice.agentIds.push_back(std::move(id));
    }
    if (choice.agentIds.empty()) continue;
    choice.why = std::string(trimUnicodeSpace(rec->why));
    if (choice.why.empty()) choice.why = std::string(trimUnicodeSpace(rec->reason));
    return choice;
  }
  if (some_had_agents) return base::Error::New("the reply named no known agent");
  return base::Error::New("no JSON object with an \"agents\" field in the reply");
}

std::optional<std::map<std::string, std::string>> ParseCoordinatorNotes(
    std::string_view reply, const std::vector<agentproto::CoordinatorCandidate>& candidates) {
  const std::string text = stripThinking(reply);
  for (const std::string& obj : jsonObjects(text)) {
    auto rec = DecodeReplyObject(obj);
    if (!rec || !rec->notesOK || !rec->hasAgents) continue;
    std::map<std::string, std::string> notes;
    for (const auto& [handle, note] : rec->notes) {
      std::string id = matchCandidate(handle, candidates);
      std::string line = FirstRunes(oneLine(note), kCoordinatorNoteLimit);
      if (!id.empty() && !line.empty()) notes[id] = std::move(line);
    }
    if (notes.empty()) return std::nullopt;
    return notes;
  }
  return std::nullopt;
}

}  // namespace global
