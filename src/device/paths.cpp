/*
 * Turns a path from the dashboard into a cleaned project-relative path and judges it against the
 * denied tables. Segments are split on "/", folded the way case- or Unicode-folding file systems
 * compare names, and matched as whole consecutive segments. cleanRel makes the lexical refusals
 * and then calls deniedPath. ResolveInRoot first rewrites an absolute path relative to the root,
 * then cleans it with cleanRel and resolves it through a rooted directory with resolveRooted, so
 * links are judged as well. guardedNames and foldSegment are also what namedAs compares other
 * names of a file with.
 */
#include "device/paths.h"

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "device/failures.h"
#include "device/rooted.h"
#include "platform/sys_error.h"

namespace device {

namespace {

// Compared in lower case against whole segments.
constexpr std::string_view kDeniedRuns[] = {".kelvane", ".ssh",          ".gnupg",     ".aws",
                                            ".azure",   ".kube",         ".docker",    ".config/gcloud",
                                            ".config/gh", ".git/hooks"};
// Matched like the runs, at any position, so a path that passes through one of these is denied too
// (see deniedPath).
constexpr std::string_view kDeniedEndings[] = {".netrc", ".git-credentials", ".git/config"};
constexpr std::string_view kGitFolder = ".git";

// Code points HFS+ leaves out of a name when comparing it (git refuses
// ".git" spelled with them for the same reason), as UTF-8.
constexpr std::string_view kIgnorable[] = {
    "\u200c", "\u200d", "\u200e", "\u200f", "\u202a", "\u202b", "\u202c", "\u202d",
    "\u202e", "\u206a", "\u206b", "\u206c", "\u206d", "\u206e", "\u206f", "\ufeff",
};
// Letters whose case folding gives an ASCII letter, as UTF-8.
constexpr std::pair<std::string_view, char> kFoldsToAscii[] = {{"\u017f", 's'}, {"\u212a", 'k'}};

// Only ASCII control bytes count; bytes of 0x80 and above, as in UTF-8 names, pass.
bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Keeps empty segments: "a//b" gives {"a", "", "b"}, "/x" gives {"", "x"} and "" gives {""};
// callers drop them where they must.
std::vector<std::string> Split(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t slash = s.find('/', start);
    // On the last segment slash is npos, and substr clamps the too-large count to the rest of the
    // string.
    out.emplace_back(s.substr(start, slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

// The non-empty segments other than ".", in order.
std::vector<std::string> CleanSegments(std::string_view path) {
  std::vector<std::string> out;
  for (auto& seg : Split(path))
    if (!seg.empty() && seg != ".") out.push_back(std::move(seg));
  return out;
}

// Lexical clean of an absolute path, ".." resolved ("/" for the top).
std::vector<std::string> CleanAbsolute(std::string_view path) {
  std::vector<std::string> out;
  for (auto& seg : Split(path)) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(std::move(seg));
  }
  return out;
}

// Whether entry's segments appear in path starting at index at, and false when they would run past
// its end; {"a", ".git", "hooks"} at 1 matches {".git", "hooks"}.
bool SegmentsEqual(const std::vector<std::string>& path, size_t at, const std::vector<std::string>& entry) {
  if (at + entry.size() > path.size()) return false;
  for (size_t i = 0; i < entry.size(); ++i)
    if (path[at + i] != entry[i]) return false;
  return true;
}

}  // namespace

const base::Error& ErrEscapesRoot() {
  static const base::Error e = base::Error::New("path escapes project root");
  return e;
}
const base::Error& ErrDeniedPath() {
  static const base::Error e =
      base::Error::New("path is not available from the web: it holds credentials or git internals");
  return e;
}
const base::Error& ErrNotFound() {
  static const base::Error e = base::Error::New("no such file or folder");
  return e;
}
const base::Error& ErrNoProjectRoot() {
  static const base::Error e = base::Error::New("corund projectRoot not configured");
  return e;
}

// "con.txt" is cut at the dot to "CON" and matches; "COM1 " loses its trailing blank and matches;
// "COM10" has five characters and does not.
bool isWindowsDeviceName(std::string_view segment) {
  std::string name = base::Upper(segment);
  if (size_t dot = name.find('.'); dot != std::string::npos) name.resize(dot);
  while (!name.empty() && name.back() == ' ') name.pop_back();
  if (name == "CON" || name == "PRN" || name == "AUX" || name == "NUL" || name == "CONIN$" || name == "CONOUT$")
    return true;
  return name.size() == 4 && (name.compare(0, 3, "COM") == 0 || name.compare(0, 3, "LPT") == 0) && name[3] >= '0' &&
         name[3] <= '9';
}

// Built once: ".git" first, then each segment of the runs and endings in table order, without
// duplicates, so ".config/gcloud" adds ".config" and "gcloud" while ".git/hooks" adds only
// "hooks".
const std::vector<std::string>& guardedNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out{std::string(kGitFolder)};
    auto add = [&](std::string_view entry) {
      for (auto& seg : Split(entry))
        if (std::find(out.begin(), out.end(), seg) == out.end()) out.push_back(seg);
    };
    for (std::string_view run : kDeniedRuns) add(run);
    for (std::string_view ending : kDeniedEndings) add(ending);
    return out;
  }();
  return names;
}

std::string foldSegment(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (size_t i = 0; i < segment.size();) {
    bool matched = false;
    // An ignorable code point is skipped and adds nothing to the output.
    for (std::string_view skip : kIgnorable)
      if (segment.substr(i, skip.size()) == skip) {
        i += skip.size();
        matched = true;
        break;
      }
    // The !matched guard keeps this from acting where an ignorable code point was just taken.
    for (const auto& [from, to] : kFoldsToAscii)
      if (!matched && segment.substr(i, from.size()) == from) {
        out += to;
        i += from.size();
        matched = true;
      }
    if (matched) continue;
    const char c = segment[i++];
    // Only ASCII A-Z is lowered; every other byte is copied unchanged.
    out += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  // A short name: up to six characters of the long one (without its
  // leading dot), "~" and a number.
  const size_t tilde = out.rfind('~');
  // "GIT-CR~1" folds to "git-cr~1", with the tilde at 6 and the stem "git-cr", which equals the
  // six characters after the dot of ".git-credentials", so that name is returned; the first name
  // in guardedNames order that matches wins.
  if (tilde != std::string::npos && tilde > 0 && tilde <= 6 && tilde + 1 < out.size() &&
      out.find_first_not_of("0123456789", tilde + 1) == std::string::npos) {
    const std::string_view stem = std::string_view(out).substr(0, tilde);
    for (const std::string& name : guardedNames())
      if (name.size() > 1 && name[0] == '.' && std::string_view(name).substr(1, 6) == stem) return name;
  }
  return out;
}

// Any segment anywhere counts: "src/.GIT./x" folds ".GIT." to ".git" (lower case, trailing dot
// dropped).
bool gitInternalPath(std::string_view path) {
  for (const auto& seg : CleanSegments(path))
    if (foldSegment(seg) == kGitFolder) return true;
  return false;
}

// "home/.SSH/id" folds to {"home", ".ssh", "id"}, which matches the run ".ssh" at index 1; a
// two-segment run such as ".config/gh" needs both segments next to each other.
bool deniedPath(std::string_view path) {
  std::vector<std::string> segs = CleanSegments(path);
  for (auto& seg : segs) seg = foldSegment(seg);
  for (std::string_view run : kDeniedRuns) {
    const auto entry = Split(run);
    for (size_t at = 0; at < segs.size(); ++at)
      if (SegmentsEqual(segs, at, entry)) return true;
  }
  // An ending denies the path that ends with it and what lies below it: a
  // path through .netrc names .netrc to the system calls, whatever follows.
  for (std::string_view ending : kDeniedEndings) {
    const auto entry = Split(ending);
    for (size_t end = entry.size(); end <= segs.size(); ++end)
      if (SegmentsEqual(segs, end - entry.size(), entry)) return true;
  }
  return false;
}

base::Result<std::string> cleanRel(std::string_view path_in, bool not_root) {
  std::string path(path_in);
  for (char& c : path) {
    // Checked before the separators are converted; any control byte fails as an escape, not as a
    // denied path.
    if (IsControl(static_cast<unsigned char>(c))) return ErrEscapesRoot();
    // Backslashes become slashes first, so "..\x" is caught below as a ".." segment.
    if (c == '\\') c = '/';
  }
  // Only a double-slash prefix is refused here; a single leading "/" gives an empty first segment
  // that is dropped, so "/a" cleans to "a".
  if (base::HasPrefix(path, "//")) return ErrEscapesRoot();
  // The raw segments are checked, empty ones included, before cleaning drops anything.
  for (const auto& seg : Split(path))
    if (seg == ".." || seg.find(':') != std::string::npos || isWindowsDeviceName(seg)) return ErrEscapesRoot();
  const std::vector<std::string> segs = CleanSegments(path);
  // "", "/" and "./" all clean to ".".
  const std::string cleaned = segs.empty() ? std::string(".") : base::Join(segs, "/");
  if (not_root && cleaned == ".") return ErrEscapesRoot();
  // The root itself is never a denied location.
  if (cleaned != "." && deniedPath(cleaned)) return ErrDeniedPath();
  return cleaned;
}

base::Result<ResolvedPath> ResolveInRoot(const std::string& root, const std::string& path_in,
                                        const platform::RootedDirOpener& open) {
  if (root.empty()) return ErrNoProjectRoot();
  // An empty path means the root.
  std::string path = path_in.empty() ? "." : path_in;
  for (char& c : path)
    if (c == '\\') c = '/';
  // Root "/home/u/proj" with path "/home/u/proj/src/a" shares 3 segments and gives "src/a"; path
  // "/home/u/other" shares 2 and gives "../other", which cleanRel refuses.
  if (base::HasPrefix(path, "/") && !base::HasPrefix(path, "//")) {
    // Lexically relative to the root; what lies outside keeps its ".."
    // steps and is refused below.
    if (!base::HasPrefix(root, "/")) return ErrEscapesRoot();
    const auto base_segs = CleanAbsolute(root);
    const auto target = CleanAbsolute(path);
    size_t common = 0;
    while (common < base_segs.size() && common < target.size() && base_segs[common] == target[common]) ++common;
    // One ".." for each root segment past the common prefix.
    std::vector<std::string> rel(base_segs.size() - common, "..");
    rel.insert(rel.end(), target.begin() + static_cast<std::ptrdiff_t>(common), target.end());
    path = rel.empty() ? "." : base::Join(rel, "/");
  }
  auto cleaned = cleanRel(path, false);
  if (!cleaned.ok()) return cleaned.error();
  // Looked up through the rooted directory, so that a link out of the root
  // or into a denied location is refused as the path would be.
  auto dir = open(root);
  if (!dir.ok()) {
    // A root that does not exist reports the requested path as not found.
    if (dir.error().Is(base::ErrNotExist())) return base::Errorf("%w: %s", ErrNotFound(), *cleaned);
    return dir.error();
  }
  // not_root is false so the root resolves to "", with read access and the last link followed.
  auto resolved = resolveRooted(**dir, *cleaned, false, Access::kRead, platform::FollowLast::kYes);
  // An escape found during resolution is reported with the same sentinel as a lexical one.
  if (!resolved.ok()) return isEscape(resolved.error()) ? ErrEscapesRoot() : resolved.error();
  auto info = (*dir)->Lstat(*resolved);
  // A link left as the last component points at nothing that exists.
  const bool missing = info.ok() ? info->kind == platform::FileKind::kLink
                                 : info.error().Is(base::ErrNotExist()) || platform::ErrnoOf(info.error()) == ENOTDIR;
  if (missing) return base::Errorf("%w: %s", ErrNotFound(), *cleaned);
  if (!info.ok()) return info.error();
  // The root comes back as "", every other path as cleaned.
  return ResolvedPath{*cleaned == "." ? "" : *cleaned, info->kind == platform::FileKind::kDir};
}

}  // namespace device
