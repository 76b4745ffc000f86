/*
 * Finds the daemon program file by probing candidate paths in a fixed order. It returns the first
 * path that exists and is not a folder, tagged "local" for a folder hit and "systemPath" for a
 * PATH hit. Every probed path is recorded, so the not-found error's hint can list them. Resolve
 * supplies the running program's folder, and the working folder only in builds with the test
 * overrides.
 */
#include "launcher/resolve_binary.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "platform/executable.h"
#include "platform/lookpath.h"
#include "platform/os_name.h"

namespace launcher {
namespace {

// Bounds each upward walk to ten folders: the start and nine ancestors.
constexpr int kMaxLevels = 10;

bool IsProgramFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string Parent(const std::string& dir) { return std::filesystem::path(dir).parent_path().string(); }

std::string WorkingFolder() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

#ifdef KELVANE_TEST_OVERRIDES
constexpr bool kLookInWorkingFolder = true;
#else
constexpr bool kLookInWorkingFolder = false;
#endif

}  // namespace

std::string CorundNotFoundError::Text() const {
  return base::Sprintf("kelvane-corund binary not found (platform=%s arch=%s). %s", Platform, Arch, Hint);
}

std::string CorundProgramName() { return platform::ProgramFileName("kelvane-corund"); }

base::Result<ResolvedBinary> ResolveFrom(const std::string& own, const std::string& work, bool look_in_work) {
  const std::string name = CorundProgramName();
  std::vector<std::string> tried;
  auto found = [&](const std::string& path) {
    tried.push_back(path);
    return IsProgramFile(path);
  };
  if (!own.empty()) {
    std::string dir = own;
    // With own "/opt/k/bin", the probes are /opt/k/bin/dist/corund/<name> and
    // /opt/k/bin/corund/<name>, then the same under /opt/k, /opt and /. The parent of "/" is "/"
    // itself, which ends the walk.
    for (int level = 0; level < kMaxLevels; ++level) {
      for (const char* sub : {"dist/corund", "corund"}) {
        std::string path = base::JoinPath(base::JoinPath(dir, sub), name);
        if (found(path)) return ResolvedBinary{path, "local"};
      }
      std::string up = Parent(dir);
      if (up.empty() || up == dir) break;  // the root was the last folder
      dir = up;
    }
  }
  if (look_in_work && !work.empty()) {
    std::string root = work;
    std::string dir = work;
    // The repository root is the nearest ancestor holding a "cli" entry. When none turns up within
    // ten levels, work itself serves as the root.
    for (int level = 0; level < kMaxLevels && !dir.empty(); ++level) {
      if (std::filesystem::exists(base::JoinPath(dir, "cli"))) {
        root = dir;
        break;
      }
      std::string up = Parent(dir);
      if (up == dir) break;
      dir = up;
    }
    std::string repo = base::JoinPath(base::JoinPath(root, "cli/dist/corund"), name);
    if (found(repo)) return ResolvedBinary{repo, "local"};
    std::string here = base::JoinPath(base::JoinPath(work, "dist/corund"), name);
    if (found(here)) return ResolvedBinary{here, "local"};
  }
  if (auto on_path = platform::LookPath(name); on_path.ok() && !on_path->empty())
    return ResolvedBinary{*on_path, "systemPath"};
  std::string advice =
      "Build the daemon program into cli/dist/corund/ of the repository, or put kelvane-corund on the search path.";
  // When no folder was probed (own empty and the working-folder steps off), the hint is the advice
  // alone.
  CorundNotFoundError e{platform::OSName(), platform::ArchName(),
                        tried.empty() ? advice : "Tried: " + base::Join(tried, ", ") + ". " + advice};
  return base::Error::WithValue(e.Text(), e);
}

base::Result<ResolvedBinary> Resolve() {
  std::string own = platform::ExecutableDir();
  return ResolveFrom(own, kLookInWorkingFolder ? WorkingFolder() : std::string(), kLookInWorkingFolder);
}

}  // namespace launcher
