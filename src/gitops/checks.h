// The checks every ref, name, URL, stash reference and path from the
// dashboard passes before it is placed on a git command line. A refusal is
// an invalid argument (badArg), answered as a bad request.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "gitops/runner.h"

namespace gitops {

base::Error checkRef(std::string_view ref);
// Both run git check-ref-format (logged like any other command).
base::Error checkBranchName(Runner& r, const base::Context& ctx, const std::string& name);
base::Error checkTagName(Runner& r, const base::Context& ctx, const std::string& name);
base::Error checkRemoteName(std::string_view name);
base::Error checkURL(std::string_view url);
base::Error checkStashRef(std::string_view ref);

// The project-relative path with "/" separators, no leading "./" or "/".
base::Result<std::string> cleanPath(std::string_view path);
// Every path cleaned, or the first refusal.
base::Result<std::vector<std::string>> cleanPaths(const std::vector<std::string>& paths);

// How a cleaned path goes to git after "--": no wildcard or magic applies.
inline std::string literal(const std::string& clean) { return ":(literal)" + clean; }

}  // namespace gitops
