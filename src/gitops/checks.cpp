/*
 * Validates refs, branch and tag names, remote names, URLs, stash references and paths before they
 * reach a git command line. Three of these checks are fixed patterns matched against the whole
 * text. Branch and tag names are also passed to git check-ref-format through the Runner. cleanPath
 * produces the normalised project-relative form, and cleanPaths applies it to a list and stops at
 * the first refusal. Every refusal is a badArg error.
 */
#include "gitops/checks.h"

#include <re2/re2.h>

#include "base/strings.h"

namespace gitops {

namespace {

const RE2& refPattern() {
  // The text must start with a letter or digit, so it can never start with "-" and be read as an
  // option. It can be at most 255 characters long.
  static const RE2 re(R"([A-Za-z0-9][A-Za-z0-9._/@{}~^+-]{0,254})");
  return re;
}
const RE2& remoteNamePattern() {
  static const RE2 re(R"([A-Za-z0-9][A-Za-z0-9._-]{0,99})");
  return re;
}
const RE2& stashRefPattern() {
  static const RE2 re(R"(stash@\{[0-9]{1,5}\})");
  return re;
}

// A whole-text match: RE2's full match has no "$" that stops before a
// trailing line feed.
bool fullMatch(std::string_view text, const RE2& re) { return RE2::FullMatch(re2::StringPiece(text), re); }

}  // namespace

base::Error checkRef(std::string_view ref) {
  if (ref.empty()) return badArg("missing ref");
  // The pattern allows dots, so ranges such as "main..dev" are caught by this separate check.
  if (!fullMatch(ref, refPattern()) || ref.find("..") != std::string_view::npos)
    return badArg("not a valid ref: %q", ref);
  return {};
}

base::Error checkBranchName(Runner& r, const base::Context& ctx, const std::string& name) {
  // A leading "-" is refused before git runs, so the name can never reach check-ref-format as an
  // option.
  if (name.empty() || name[0] == '-') return badArg("not a valid branch name: %q", name);
  RunOpts opts;
  opts.read = true;
  // Any failure of the command gives the same refusal, whether git rejected the format or could
  // not run at all.
  if (r.run(ctx, {"check-ref-format", "--branch", name}, opts).err) return badArg("not a valid branch name: %q", name);
  return {};
}

base::Error checkTagName(Runner& r, const base::Context& ctx, const std::string& name) {
  if (name.empty() || name[0] == '-') return badArg("not a valid tag name: %q", name);
  RunOpts opts;
  opts.read = true;
  // The name is checked as a full tag ref. For example, "v1.0" is validated as "refs/tags/v1.0".
  if (r.run(ctx, {"check-ref-format", "refs/tags/" + name}, opts).err) return badArg("not a valid tag name: %q", name);
  return {};
}

base::Error checkRemoteName(std::string_view name) {
  if (!fullMatch(name, remoteNamePattern())) return badArg("not a valid remote name: %q", name);
  return {};
}

base::Error checkURL(std::string_view url) {
  // The shape first: a URL with white space is no URL, whatever it starts
  // with, so the scheme rule only ever names the scheme of a real URL.
  if (url.empty() || url[0] == '-' || url.find_first_of(" \t\r\n") != std::string_view::npos)
    return badArg("not a valid remote URL");
  const std::string lower = base::Lower(url);
  // The URL is lowercased first, so "EXT::cmd" is refused as well. The error names the scheme from
  // this list, not the text the caller sent.
  for (std::string_view scheme : {"ext::", "fd::"})
    if (lower.starts_with(scheme)) return badArg("remote URL scheme %q is not allowed", scheme);
  return {};
}

base::Error checkStashRef(std::string_view ref) {
  if (!fullMatch(ref, stashRefPattern())) return badArg("not a valid stash: %q", ref);
  return {};
}

base::Result<std::string> cleanPath(std::string_view path_in) {
  std::string path(path_in);
  for (char& c : path)
    if (c == '\\') c = '/';
  path = std::string(base::TrimSpace(path));
  if (path.starts_with("./")) path.erase(0, 2);
  // All leading slashes are stripped. For example, "//a/b" becomes "a/b", and a path made only of
  // slashes becomes empty and is refused below.
  path.erase(0, path.find_first_not_of('/') == std::string::npos ? path.size() : path.find_first_not_of('/'));
  if (path.empty() || path.find('\0') != std::string::npos) return badArg("missing path");
  // A second character of ':' marks a drive letter, as in "C:/x".
  if (path[0] == '/' || (path.size() > 1 && path[1] == ':')) return badArg("path must be relative: %q", path);
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    // Each slash-separated component is compared exactly, so "a/../b" is refused and "a/..b" is
    // allowed. On the last component, substr clamps the npos length.
    if (std::string_view(path).substr(start, slash - start) == "..") return badArg("path escapes the project: %q", path);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return path;
}

base::Result<std::vector<std::string>> cleanPaths(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const auto& p : paths) {
    auto c = cleanPath(p);
    if (!c.ok()) return c.error();
    out.push_back(std::move(*c));
  }
  return out;
}

}  // namespace gitops
