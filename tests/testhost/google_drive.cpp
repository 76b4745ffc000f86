/*
 * Fakes Google Drive's v3 files API on the test host. One route answers a single file's metadata,
 * raw content or export, and another answers filtered, sorted, paged listings. Both routes run the
 * Google screener first, then work under the shared State mutex over files added with AddFile; the
 * listing route also records each request's query for Listings. A file is rendered as a full Drive
 * resource and then projected through a parsed "fields" selection, and the first unknown member
 * answers Google's 400. The "q" parameter is tokenized and then parsed by a small
 * recursive-descent parser into one composed predicate before files are filtered.
 */
#include "testhost/google_drive.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <mutex>
#include <optional>
#include <set>

#include "base/strings.h"
#include "testhost/wire.h"

namespace testhost {

// Shared by the object and both route handlers, which hold their own copies of the pointer; mu
// guards both vectors.
struct GoogleDrive::State {
  mutable std::mutex mu;
  std::vector<File> files;  // in the order added
  // One query map per listing request, in arrival order.
  std::vector<std::map<std::string, std::string>> listings;
};

namespace {

const std::string kDriveGooglePrefix = "application/vnd.google-apps.";
const std::string kDriveFolder = "application/vnd.google-apps.folder";

// Wraps Google's error body with domain "global"; location names the offending parameter when one
// is given.
Response DriveError(int status, const std::string& message, const std::string& reason,
                    const std::string& location = "") {
  return GoogleAPIs::ErrorAnswer(status, message, reason, "global", location);
}

Response DriveNotFound(const std::string& id) {
  return DriveError(404, "File not found: " + id + ".", "notFound", "fileId");
}

bool DriveDigit(char c) { return c >= '0' && c <= '9'; }

// A starts-with test, since rfind from position 0 can only match at the front; folders count as
// native types too.
bool DriveIsGoogleType(const std::string& type) { return type.rfind(kDriveGooglePrefix, 0) == 0; }

// The export types Drive offers for each of its own document types.
const std::map<std::string, std::set<std::string>>& DriveExportFormats() {
  // Only the native types listed here can be exported. A native type missing from the map, such as
  // a folder or form, passes the 403 check and then fails the format check with 400.
  static const std::map<std::string, std::set<std::string>> formats = {
      {"application/vnd.google-apps.document",
       {"text/plain", "text/html", "text/markdown", "application/rtf", "application/pdf", "application/epub+zip",
        "application/zip", "application/vnd.oasis.opendocument.text",
        "application/vnd.openxmlformats-officedocument.wordprocessingml.document"}},
      {"application/vnd.google-apps.spreadsheet",
       {"text/csv", "text/tab-separated-values", "application/pdf", "application/zip",
        "application/vnd.oasis.opendocument.spreadsheet",
        "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"}},
      {"application/vnd.google-apps.presentation",
       {"text/plain", "application/pdf", "application/vnd.oasis.opendocument.presentation",
        "application/vnd.openxmlformats-officedocument.presentationml.presentation"}},
      {"application/vnd.google-apps.drawing", {"application/pdf", "image/jpeg", "image/png", "image/svg+xml"}},
      {"application/vnd.google-apps.script", {"application/vnd.google-apps.script+json"}},
  };
  return formats;
}

// An explicit webViewLink always wins. Otherwise the link is built from the id, with its own URL
// shape for folders, for the five editor types and for every other file.
std::string DriveLink(const GoogleDrive::File& f) {
  if (!f.webViewLink.empty()) return f.webViewLink;
  static const std::map<std::string, std::string> editors = {
      {"application/vnd.google-apps.document", "document"},
      {"application/vnd.google-apps.spreadsheet", "spreadsheets"},
      {"application/vnd.google-apps.presentation", "presentation"},
      {"application/vnd.google-apps.form", "forms"},
      {"application/vnd.google-apps.drawing", "drawings"},
  };
  if (f.mimeType == kDriveFolder) return "https://drive.google.com/drive/folders/" + f.id;
  if (auto it = editors.find(f.mimeType); it != editors.end())
    return "https://docs.google.com/" + it->second + "/d/" + f.id + "/edit?usp=drivesdk";
  return "https://drive.google.com/file/d/" + f.id + "/view?usp=drivesdk";
}

// Files without a modifiedTime all report the same fixed time, which also feeds createdTime, the
// modifiedTime query term and both time sort keys.
std::string DriveModified(const GoogleDrive::File& f) {
  return f.modifiedTime.empty() ? "2026-12-01T09:00:00.000Z" : f.modifiedTime;
}

// A file with no parents lives in the root, and the alias "root" becomes kRootID, so parent
// queries and responses see one id for it.
std::vector<std::string> DriveParents(const GoogleDrive::File& f) {
  if (f.parents.empty()) return {GoogleDrive::kRootID};
  std::vector<std::string> out;
  for (const auto& p : f.parents) out.push_back(p == "root" ? GoogleDrive::kRootID : p);
  return out;
}

// The whole file resource, as Drive holds it.
Json DriveResource(const GoogleDrive::File& f) {
  Json out = {{"kind", "drive#file"},         {"id", f.id},
              {"name", f.name},               {"mimeType", f.mimeType},
              {"parents", DriveParents(f)},   {"trashed", f.trashed},
              {"modifiedTime", DriveModified(f)}, {"createdTime", DriveModified(f)},
              {"webViewLink", DriveLink(f)}};
  // size is the content's byte count as a decimal string, e.g. "12" for 12 bytes, and only
  // native-less (binary) types carry it.
  if (!DriveIsGoogleType(f.mimeType)) out["size"] = std::to_string(f.content.size());
  // My Drive files get a single owner whose displayName is the part of owner before '@' (the whole
  // string if there is none); shared-drive files carry driveId instead of owners.
  if (f.driveId.empty()) {
    out["owners"] = Json::array({{{"kind", "drive#user"},
                                  {"displayName", f.owner.substr(0, f.owner.find('@'))},
                                  {"me", true},
                                  {"permissionId", "04712345678901234567"},
                                  {"emailAddress", f.owner}}});
  } else {
    out["driveId"] = f.driveId;
  }
  return out;
}

// ---- field selections: "a,b(c,d(e))" ----

struct DriveSelection {
  // Each member is a field name with an optional nested selection from its parentheses; "a,b(c)"
  // holds a with none and b with a selection of c.
  std::vector<std::pair<std::string, std::optional<DriveSelection>>> members;
};

// Recursive descent from i. It returns true at the end or with i left on a ')' for its caller to
// consume, so the top-level caller must check that i reached the end to catch a stray ')'. For
// "files(id,name)", files is read, '(' recurses, id and name are parsed, the inner call stops on
// ')', and the outer call skips it. Names are trimmed of spaces; an empty name, as in "a,,b" or
// "()", fails, while an empty string parses to no members.
bool DriveParseSelection(const std::string& s, size_t& i, DriveSelection& out) {
  while (i < s.size()) {
    size_t start = i;
    while (i < s.size() && s[i] != ',' && s[i] != '(' && s[i] != ')') ++i;
    std::string name = s.substr(start, i - start);
    name.erase(0, name.find_first_not_of(' '));
    name.erase(name.find_last_not_of(' ') + 1);
    if (name.empty()) return false;
    std::optional<DriveSelection> sub;
    if (i < s.size() && s[i] == '(') {
      ++i;
      sub.emplace();
      if (!DriveParseSelection(s, i, *sub) || i >= s.size() || s[i] != ')') return false;
      ++i;
    }
    out.members.emplace_back(name, std::move(sub));
    if (i < s.size() && s[i] == ')') return true;
    // A trailing comma just ends the loop, so "a," parses as "a".
    if (i < s.size()) ++i;  // ','
  }
  return true;
}

// Members outside this set make the selection invalid; known names that the resource lacks are
// simply left out.
const std::set<std::string>& DriveFileFields() {
  static const std::set<std::string> names = {
      "kind", "id", "name", "mimeType", "description", "starred", "trashed", "explicitlyTrashed", "parents",
      "properties", "spaces", "version", "webContentLink", "webViewLink", "iconLink", "thumbnailLink", "viewedByMe",
      "createdTime", "modifiedTime", "modifiedByMeTime", "owners", "lastModifyingUser", "shared", "ownedByMe",
      "capabilities", "permissions", "size", "md5Checksum", "fileExtension", "originalFilename",
      "fullFileExtension", "quotaBytesUsed", "headRevisionId", "driveId", "exportLinks", "shortcutDetails",
      "resourceKey", "sha1Checksum", "sha256Checksum"};
  return names;
}

// The names allowed inside an owners(...) selection.
const std::set<std::string>& DriveUserFields() {
  static const std::set<std::string> names = {"kind", "displayName", "photoLink", "me", "permissionId",
                                              "emailAddress"};
  return names;
}

// The selected members of `v`; "" names the first unknown field.
Json DriveProject(const Json& v, const DriveSelection& sel, const std::set<std::string>& known,
                  std::string& unknown) {
  // Arrays are projected element by element with the same selection, so files(id) applies to every
  // file.
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(DriveProject(e, sel, known, unknown));
    return out;
  }
  Json out = Json::object();
  for (const auto& [name, sub] : sel.members) {
    // "*" returns the whole value unprojected, dropping what was gathered so far and leaving later
    // members unchecked.
    if (name == "*") return v;
    if (!known.count(name)) {
      // Only the first unknown name is kept, and the rest of the selection is still applied.
      if (unknown.empty()) unknown = name;
      continue;
    }
    if (!v.contains(name)) continue;
    // Selections nested under owners are checked against the user fields; every other nesting is
    // checked against the file fields.
    out[name] = sub ? DriveProject(v[name], *sub, name == "owners" ? DriveUserFields() : DriveFileFields(), unknown)
                    : v[name];
  }
  return out;
}

// ---- the query language ----

struct DriveToken {
  enum Kind { kString, kWord, kOp, kOpen, kClose, kEnd } kind = kEnd;
  std::string text;
};

// Splits q into quoted strings, words, comparison operators and parentheses, then appends the kEnd
// token that the parser stops on. Any other character, such as a digit or '-' outside quotes,
// makes the whole query invalid.
bool DriveTokenize(const std::string& q, std::vector<DriveToken>& out) {
  size_t i = 0;
  while (i < q.size()) {
    const char c = q[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (c == '(' || c == ')') {
      out.push_back({c == '(' ? DriveToken::kOpen : DriveToken::kClose, std::string(1, c)});
      ++i;
    } else if (c == '\'') {
      std::string text;
      ++i;
      for (;;) {
        if (i >= q.size()) return false;
        // A backslash takes the next character literally, so 'O\'Brien' reads as O'Brien; a quote
        // left open or a trailing backslash fails.
        if (q[i] == '\\') {
          if (++i >= q.size()) return false;
          text += q[i++];
        } else if (q[i] == '\'') {
          ++i;
          break;
        } else {
          text += q[i++];
        }
      }
      out.push_back({DriveToken::kString, text});
    } else if (c == '=' || c == '!' || c == '<' || c == '>') {
      std::string op(1, c);
      ++i;
      // An operator is one character with an optional '='. A lone '!' is rejected here, and "=="
      // passes here but no comparison accepts it.
      if (i < q.size() && q[i] == '=') op += q[i++];
      if (op == "!") return false;
      out.push_back({DriveToken::kOp, op});
    } else if (std::isalpha(static_cast<unsigned char>(c))) {
      size_t start = i;
      while (i < q.size() && std::isalnum(static_cast<unsigned char>(q[i]))) ++i;
      out.push_back({DriveToken::kWord, q.substr(start, i - start)});
    } else {
      return false;
    }
  }
  out.push_back({DriveToken::kEnd, ""});
  return true;
}

bool DriveWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// `term` occurs in `text` (any letter case) starting a word; with `whole`,
// also ending one.
bool DriveMatchesWord(const std::string& text, const std::string& term, bool whole) {
  // Both sides are lowered first, so matching ignores letter case; an empty term matches any text.
  const std::string t = base::Lower(text), w = base::Lower(term);
  if (w.empty()) return true;
  // Every occurrence is tried in turn. In "Sales-report final", the term "report" is found at 6
  // after '-' and ends before a space, so it matches even as a whole word. The term "port" is
  // found only at 8, after 'e', so it never starts a word.
  for (size_t p = t.find(w); p != std::string::npos; p = t.find(w, p + 1)) {
    const bool starts = p == 0 || !DriveWordChar(t[p - 1]);
    const bool ends = p + w.size() == t.size() || !DriveWordChar(t[p + w.size()]);
    if (starts && (!whole || ends)) return true;
  }
  return false;
}

using DriveFilter = std::function<bool(const GoogleDrive::File&)>;

// Parses by precedence, lowest first: or, then and, then not and parentheses, then single
// comparisons. Each level is a closure over the filters below it. "not trashed = true and name
// contains 'x'" negates only the trashed test before and joins the two.
class DriveQueryParser {
 public:
  explicit DriveQueryParser(std::vector<DriveToken> toks) : toks_(std::move(toks)) {}
  // Set once any fullText term is parsed, wherever it sits, even under not, so the listing can
  // refuse orderBy for such queries.
  bool full_text = false;

  std::optional<DriveFilter> Parse() {
    auto f = Or();
    // Leftover tokens make the query invalid, such as an unmatched ')' or two terms with no and/or
    // between them.
    if (!f || Peek().kind != DriveToken::kEnd) return std::nullopt;
    return f;
  }

 private:
  const DriveToken& Peek() const { return toks_[pos_]; }
  // Never moves past the final kEnd token, so reading beyond the end keeps returning kEnd, on
  // which every rule fails.
  DriveToken Next() { return toks_[pos_ < toks_.size() - 1 ? pos_++ : pos_]; }
  // Keywords match in any letter case, so OR and And work; field names and values are compared
  // exactly as written.
  bool IsWord(const char* w) const { return Peek().kind == DriveToken::kWord && base::Lower(Peek().text) == w; }

  std::optional<DriveFilter> Or() {
    auto left = And();
    while (left && IsWord("or")) {
      Next();
      auto right = And();
      if (!right) return std::nullopt;
      // Left-associative, so a or b or c becomes (a or b) or c, with both sides captured by value.
      left = [l = *left, r = *right](const GoogleDrive::File& f) { return l(f) || r(f); };
    }
    return left;
  }
  std::optional<DriveFilter> And() {
    auto left = Not();
    while (left && IsWord("and")) {
      Next();
      auto right = Not();
      if (!right) return std::nullopt;
      left = [l = *left, r = *right](const GoogleDrive::File& f) { return l(f) && r(f); };
    }
    return left;
  }
  std::optional<DriveFilter> Not() {
    if (IsWord("not")) {
      Next();
      auto inner = Not();
      if (!inner) return std::nullopt;
      return [i = *inner](const GoogleDrive::File& f) { return !i(f); };
    }
    if (Peek().kind == DriveToken::kOpen) {
      Next();
      auto inner = Or();
      // The closing ')' must follow the inner expression, so "(a" fails.
      if (!inner || Next().kind != DriveToken::kClose) return std::nullopt;
      return inner;
    }
    return Comparison();
  }
  std::optional<DriveFilter> Comparison() {
    DriveToken first = Next();
    if (first.kind == DriveToken::kString) {  // 'x' in parents
      if (!IsWord("in")) return std::nullopt;
      Next();
      DriveToken field = Next();
      if (field.kind != DriveToken::kWord || field.text != "parents") return std::nullopt;
      // The alias is mapped as DriveParents maps it, so 'root' in parents matches both files with
      // no parents and files listing root.
      const std::string id = first.text == "root" ? GoogleDrive::kRootID : first.text;
      return [id](const GoogleDrive::File& f) {
        auto ps = DriveParents(f);
        return std::find(ps.begin(), ps.end(), id) != ps.end();
      };
    }
    if (first.kind != DriveToken::kWord) return std::nullopt;
    DriveToken op = Next();
    // contains arrives as a word and is promoted to an operator here, so the checks below treat it
    // like = or !=.
    if (op.kind == DriveToken::kWord && op.text == "contains") op.kind = DriveToken::kOp;
    if (op.kind != DriveToken::kOp) return std::nullopt;
    DriveToken value = Next();
    const std::string& field = first.text;
    const std::string o = op.text;
    if (field == "trashed") {
      if (value.kind != DriveToken::kWord || (value.text != "true" && value.text != "false")) return std::nullopt;
      if (o != "=" && o != "!=") return std::nullopt;
      // want is the trashed value that passes. For "trashed != false", (false == true) == false
      // gives true, so only trashed files match.
      const bool want = (value.text == "true") == (o == "=");
      return [want](const GoogleDrive::File& f) { return f.trashed == want; };
    }
    // Every other field takes a quoted value; a bare word value fails.
    if (value.kind != DriveToken::kString) return std::nullopt;
    const std::string v = value.text;
    if (field == "name" || field == "mimeType") {
      const bool is_name = field == "name";
      auto get = [is_name](const GoogleDrive::File& f) { return is_name ? f.name : f.mimeType; };
      if (o == "=") return [get, v](const GoogleDrive::File& f) { return get(f) == v; };
      if (o == "!=") return [get, v](const GoogleDrive::File& f) { return get(f) != v; };
      // For name, contains is a case-insensitive word-prefix match; for mimeType it is a plain,
      // case-sensitive substring test.
      if (o == "contains")
        return [get, v, is_name](const GoogleDrive::File& f) {
          return is_name ? DriveMatchesWord(get(f), v, false) : get(f).find(v) != std::string::npos;
        };
      return std::nullopt;
    }
    // fullText needs a whole-word match in the name, the content or any seeded export text. With
    // any other operator it falls through and ends rejected.
    if (field == "fullText" && o == "contains") {
      full_text = true;
      return [v](const GoogleDrive::File& f) {
        if (DriveMatchesWord(f.name, v, true) || DriveMatchesWord(f.content, v, true)) return true;
        for (const auto& [type, text] : f.exports)
          if (DriveMatchesWord(text, v, true)) return true;
        return false;
      };
    }
    if (field == "modifiedTime") {
      static const std::set<std::string> ops = {"=", "!=", "<", "<=", ">", ">="};
      if (!ops.count(o)) return std::nullopt;
      // Times are compared as text, so the query value must be written in the same form as the
      // stored time for < and > to follow time order.
      return [o, v](const GoogleDrive::File& f) {
        const std::string t = DriveModified(f);
        if (o == "=") return t == v;
        if (o == "!=") return t != v;
        if (o == "<") return t < v;
        if (o == "<=") return t <= v;
        if (o == ">") return t > v;
        return t >= v;
      };
    }
    return std::nullopt;
  }

  std::vector<DriveToken> toks_;
  size_t pos_ = 0;
};

// orderBy as (key, descending) pairs; nullopt for an unknown key.
std::optional<std::vector<std::pair<std::string, bool>>> DriveParseOrder(const std::string& order) {
  static const std::set<std::string> keys = {"folder", "modifiedTime", "name", "name_natural", "createdTime"};
  std::vector<std::pair<std::string, bool>> out;
  size_t start = 0;
  // start may equal the size, so a trailing comma yields an empty part, which fails. "folder,name
  // desc" gives (folder, ascending) then (name, descending).
  while (start <= order.size()) {
    size_t comma = order.find(',', start);
    std::string part = order.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    std::vector<std::string> words;
    for (size_t i = 0; i < part.size();) {
      size_t j = part.find(' ', i);
      if (j == std::string::npos) j = part.size();
      if (j > i) words.push_back(part.substr(i, j - i));
      i = j + 1;
    }
    // Each part is one key and at most one direction word. Extra spaces are skipped, and a missing
    // direction means ascending.
    if (words.empty() || words.size() > 2 || !keys.count(words[0])) return std::nullopt;
    if (words.size() == 2 && words[1] != "desc" && words[1] != "asc") return std::nullopt;
    out.emplace_back(words[0], words.size() == 2 && words[1] == "desc");
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// Absent and empty both give "", so callers that must tell them apart check query.count first.
std::string DriveParam(const Request& r, const std::string& key) {
  auto it = r.query.find(key);
  return it == r.query.end() ? "" : it->second;
}

}  // namespace

// The route handlers copy the state pointer, so the state stays alive as long as the routes hold
// it.
GoogleDrive::GoogleDrive(TestHost& host, GoogleAPIs& google) : state_(std::make_shared<State>()) {
  auto st = state_;
  auto screen = google.Screener();

  // One file: /files/{id} and /files/{id}/export. The id is read from the
  // target as sent, so an escaped "/" stays inside it.
  host.Route("GET", "/drive/v3/files/*", [st, screen](const Request& r) {
    // A screener answer, such as a scripted failure, is returned before any parsing or locking.
    if (auto f = screen(r)) return *f;
    const std::string prefix = "/drive/v3/files/";
    const std::string raw = r.target.substr(0, r.target.find('?'));
    if (raw.rfind(prefix, 0) != 0) return Response::Text(404, "Not Found");
    std::string rest = raw.substr(prefix.size());
    bool export_ = false;
    // Only one trailing "/export" segment may follow the id. Any other extra segment answers a
    // plain 404, not Google's error.
    if (size_t slash = rest.find('/'); slash != std::string::npos) {
      if (rest.substr(slash) != "/export") return Response::Text(404, "Not Found");
      rest.resize(slash);
      export_ = true;
    }
    const std::string id = PercentDecode(rest, false);
    std::lock_guard<std::mutex> lock(st->mu);
    const File* file = nullptr;
    // With duplicate ids, the last file added is served.
    for (const auto& f : st->files)
      if (f.id == id) file = &f;
    // Shared-drive files look missing unless supportsAllDrives is exactly "true".
    if (!file || (!file->driveId.empty() && DriveParam(r, "supportsAllDrives") != "true")) return DriveNotFound(id);

    // Checks run in order: missing mimeType, then a non-native file, then a format not offered. A
    // seeded export text is answered as is; otherwise a placeholder naming the file and the type.
    if (export_) {
      const std::string type = DriveParam(r, "mimeType");
      if (type.empty()) return DriveError(400, "Required parameter: mimeType", "required", "mimeType");
      if (!DriveIsGoogleType(file->mimeType))
        return DriveError(403, "Export only supports Docs Editors files.", "fileNotExportable");
      const auto& formats = DriveExportFormats();
      auto offered = formats.find(file->mimeType);
      if (offered == formats.end() || !offered->second.count(type))
        return DriveError(400, "The requested conversion is not supported.", "badRequest", "convertTo");
      auto seeded = file->exports.find(type);
      Response out = Response::Text(
          200, seeded != file->exports.end() ? seeded->second : "(" + file->name + " rendered as " + type + ")");
      out.content_type = type;
      return out;
    }
    // alt=media answers raw content, only for non-native types, and is checked before fields,
    // which it ignores.
    if (DriveParam(r, "alt") == "media") {
      if (DriveIsGoogleType(file->mimeType))
        return DriveError(403, "Only files with binary content can be downloaded. Use Export with Docs Editors files.",
                          "fileNotDownloadable", "alt");
      Response out = Response::Text(200, file->content);
      out.content_type = file->mimeType;
      return out;
    }
    DriveSelection sel;
    // A given but empty fields parses to no members and answers {}; when fields is absent, the
    // four basic members are used.
    const std::string fields = r.query.count("fields") ? DriveParam(r, "fields") : "kind,id,name,mimeType";
    size_t i = 0;
    if (!DriveParseSelection(fields, i, sel) || i < fields.size())
      return DriveError(400, "Invalid field selection " + fields, "invalidParameter", "fields");
    std::string unknown;
    // The full resource is built first and then projected, so a known field it lacks, like
    // description, is simply omitted.
    Json out = DriveProject(DriveResource(*file), sel, DriveFileFields(), unknown);
    if (!unknown.empty()) return DriveError(400, "Invalid field selection " + unknown, "invalidParameter", "fields");
    return Response::Json(200, out);
  });

  // The listing, registered after the file route so that it wins for the
  // bare collection path.
  host.Route("GET", "/drive/v3/files", [st, screen](const Request& r) {
    if (auto f = screen(r)) return *f;
    std::lock_guard<std::mutex> lock(st->mu);
    // Recorded before any validation, so Listings also shows requests that were answered with an
    // error.
    st->listings.push_back(r.query);

    // With no q, every file passes the filter.
    DriveFilter filter = [](const File&) { return true; };
    bool full_text = false;
    if (const std::string q = DriveParam(r, "q"); !q.empty()) {
      std::vector<DriveToken> toks;
      if (!DriveTokenize(q, toks)) return DriveError(400, "Invalid Value", "invalid", "q");
      DriveQueryParser parser(std::move(toks));
      auto parsed = parser.Parse();
      if (!parsed) return DriveError(400, "Invalid Value", "invalid", "q");
      filter = *parsed;
      full_text = parser.full_text;
    }
    const std::string order_text = DriveParam(r, "orderBy");
    std::vector<std::pair<std::string, bool>> order;
    if (!order_text.empty()) {
      // fullText queries refuse any orderBy with 403, even a valid one, before the order text is
      // parsed.
      if (full_text)
        return DriveError(403,
                          "Sorting is not supported for queries with fullText terms. Results are always in "
                          "descending relevance order.",
                          "forbidden", "orderBy");
      auto parsed = DriveParseOrder(order_text);
      if (!parsed) return DriveError(400, "Invalid Value", "invalid", "orderBy");
      order = *parsed;
    }
    size_t size = 100;
    if (r.query.count("pageSize")) {
      const std::string s = DriveParam(r, "pageSize");
      // At most nine digits keeps stoul in range. Anything else becomes 0 and is rejected like an
      // out-of-range value, so "abc", "0" and "1001" all answer 400.
      const bool digits = !s.empty() && s.size() < 10 && std::all_of(s.begin(), s.end(), DriveDigit);
      size = digits ? std::stoul(s) : 0;
      if (size < 1 || size > 1000)
        return DriveError(400, "Invalid value '" + s + "'. Values must be within the range: [1, 1000]",
                          "invalidParameter", "pageSize");
    }
    size_t from = 0;
    if (const std::string token = DriveParam(r, "pageToken"); !token.empty()) {
      // A token is "~p" followed by at least one digit: the offset into the sorted hits where the
      // previous page stopped.
      if (token.rfind("~p", 0) != 0 || token.size() < 3 ||
          !std::all_of(token.begin() + 2, token.end(), DriveDigit))
        return DriveError(400, "Invalid Value", "invalid", "pageToken");
      from = std::stoul(token.substr(2));
    }

    // Shared-drive files are listed only when both parameters are "true"; My Drive files always
    // are.
    const bool all_drives =
        DriveParam(r, "supportsAllDrives") == "true" && DriveParam(r, "includeItemsFromAllDrives") == "true";
    std::vector<const File*> hits;
    for (const auto& f : st->files)
      if ((f.driveId.empty() || all_drives) && filter(f)) hits.push_back(&f);
    // stable_sort keeps the order files were added in for ties and when no orderBy is given. Keys
    // are compared in turn as strings: name and name_natural both compare lowered names, and
    // createdTime and modifiedTime both compare DriveModified.
    std::stable_sort(hits.begin(), hits.end(), [&order](const File* a, const File* b) {
      for (const auto& [key, desc] : order) {
        std::string x, y;
        if (key == "folder") {
          // Folders first in ascending order.
          x = a->mimeType == kDriveFolder ? "0" : "1";
          y = b->mimeType == kDriveFolder ? "0" : "1";
        } else if (key == "name" || key == "name_natural") {
          x = base::Lower(a->name);
          y = base::Lower(b->name);
        } else {
          x = DriveModified(*a);
          y = DriveModified(*b);
        }
        if (x != y) return desc ? x > y : x < y;
      }
      return false;
    });

    Json files = Json::array();
    // With 250 hits, pageSize 100 and token "~p100", hits 100 to 199 are returned with next token
    // "~p200". The last page gets no token, and a token past the end gives an empty list.
    for (size_t i = from; i < hits.size() && files.size() < size; ++i) files.push_back(DriveResource(*hits[i]));
    Json list = {{"kind", "drive#fileList"}, {"incompleteSearch", false}, {"files", files}};
    if (from + files.size() < hits.size()) list["nextPageToken"] = "~p" + std::to_string(from + files.size());

    const std::string fields =
        r.query.count("fields") ? DriveParam(r, "fields") : "nextPageToken,kind,incompleteSearch,files(kind,id,name,mimeType)";
    DriveSelection sel;
    size_t i = 0;
    if (!DriveParseSelection(fields, i, sel) || i < fields.size())
      return DriveError(400, "Invalid field selection " + fields, "invalidParameter", "fields");
    Json out = Json::object();
    std::string unknown;
    // Top-level members are matched by name rather than through DriveProject, so only the four
    // list members are known here. nextPageToken is copied only when a further page exists, and
    // "*" replaces what was gathered so far with the whole list.
    for (const auto& [name, sub] : sel.members) {
      if (name == "files") {
        out["files"] = sub ? DriveProject(list["files"], *sub, DriveFileFields(), unknown) : list["files"];
      } else if (name == "kind" || name == "incompleteSearch" || name == "nextPageToken") {
        if (list.contains(name)) out[name] = list[name];
      } else if (name == "*") {
        out = list;
      } else if (unknown.empty()) {
        unknown = name;
      }
    }
    if (!unknown.empty()) return DriveError(400, "Invalid field selection " + unknown, "invalidParameter", "fields");
    return Response::Json(200, out);
  });
}

// Files are served in the order added, which is also the listing order for ties.
void GoogleDrive::AddFile(File f) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->files.push_back(std::move(f));
}

// Returns a copy taken under the lock, so later requests do not change it.
std::vector<std::map<std::string, std::string>> GoogleDrive::Listings() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->listings;
}

}  // namespace testhost
