/*
 * Prepares every program start for an agent: a rule table says which kinds are sandboxed, each
 * start gets a fresh private folder under the state root, and the start carries the environment
 * and confinement its process will use. AgentLauncher::New opens and stats the state root once and
 * records its device and inode. Begin reopens the root without following links, refuses if that
 * identity has changed, tightens the root's mode, and makes the start's folder through the same
 * descriptor. BeginStart falls back to an unconfined start when there is no launcher. The folder
 * is held by a shared StartFolder whose destructor deletes it, so the folder lasts as long as the
 * last AgentStart copy that holds it.
 */
#include "runtimes/agent_launcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/encoding.h"
#include "base/files.h"
#include "base/format.h"
#include "platform/fd.h"
#include "runtimes/state_dir.h"

namespace runtimes {

namespace {

// Why the user's own actions run as the user's own: what a shell the user
// opens would do, it does; the permission guard does not stand between the
// user and their own terminal either.
constexpr std::string_view kUsersOwnTerminal =
    "the user's own terminal, opened from the dashboard: it is a shell the user opens, as any other";
constexpr std::string_view kUsersOwnGit =
    "the user's own git command, run from the dashboard as the user's own git would run it (their "
    "credential helpers, signing keys and hooks included)";

// RuleOf indexes this vector by the enum's value, so the rows must stay in enum order with exactly
// one row per kind. A kind added to the enum without a row here makes RuleOf throw
// std::out_of_range from at().
const std::vector<StartKindRule> kRules = {
    {StartKind::kClaudeRun, "claude-run", true, ""},
    {StartKind::kACPRun, "acp-run", true, ""},
    {StartKind::kOpenCodeServe, "opencode-serve", true, ""},
    {StartKind::kOpenCodeMint, "opencode-mint", true, ""},
    {StartKind::kOpenCodeStandalone, "opencode-standalone", true, ""},
    {StartKind::kHelpProbe, "help-probe", true, ""},
    {StartKind::kModelProbe, "model-probe", true, ""},
    {StartKind::kSummary, "summary", true, ""},
    {StartKind::kCoordinatorPick, "coordinator-pick", true, ""},
    {StartKind::kPlannerSignIn, "planner-sign-in", true, ""},
    {StartKind::kCloudflared, "cloudflared", true, ""},
    {StartKind::kGitSettings, "git-settings", true, ""},
    {StartKind::kDashboardTerminal, "dashboard-terminal", false, kUsersOwnTerminal},
    {StartKind::kDashboardGit, "dashboard-git", false, kUsersOwnGit},
};

base::Result<struct stat> StatFolder(int fd, const std::string& path) {
  struct stat st {};
  // fstat on the open descriptor reports on the folder that was opened, whatever the path names
  // afterwards.
  if (::fstat(fd, &st) != 0) return base::ErrnoError("fstat", path, errno);
  return st;
}

platform::Fd OpenFolder(const std::string& path) {
  // open fails with ELOOP when the last path component is a symbolic link and with ENOTDIR when it
  // is not a folder. Begin reads both as a replaced root. O_CLOEXEC keeps the descriptor out of
  // started programs.
  return platform::Fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

}  // namespace

const std::vector<StartKindRule>& StartKindRules() { return kRules; }

const StartKindRule& RuleOf(StartKind kind) { return kRules.at(static_cast<size_t>(kind)); }

StartFolder::~StartFolder() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing, and a folder that is already gone
  // is not an error.
  std::filesystem::remove_all(path_, ec);  // links are removed, never followed
}

std::vector<std::string> AgentStart::CommandLine(const std::vector<std::string>& argv) const {
  // An unconfined start, or an empty argv, returns argv unchanged. Otherwise the wrapper receives
  // argv[0] as the program and the whole argv.
  if (!confinement || argv.empty()) return argv;
  return confinement->Wrap(argv[0], argv);
}

base::Result<std::shared_ptr<StartFolder>> MakeStartFolder(int root_fd, const std::string& root) {
  // The name is "start-" plus 16 hex characters made from 8 random bytes. Only EEXIST tries again.
  // Any other mkdir error returns at once, and eight collisions in a row end in the "no free name"
  // error.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::string name = "start-" + base::HexEncode(base::RandomBytes(8));
    // mkdirat is relative to root_fd, so the folder is made inside the folder that was opened and
    // checked, not inside whatever the path root names now.
    if (::mkdirat(root_fd, name.c_str(), base::kPrivateDir) == 0) {
      // The mode asked for is narrowed by the umask only; 0700 it is.
      if (::fchmodat(root_fd, name.c_str(), base::kPrivateDir, 0) != 0)
        return base::ErrnoError("chmod", base::JoinPath(root, name), errno);
      return std::make_shared<StartFolder>(base::JoinPath(root, name));
    }
    if (errno != EEXIST) return base::ErrnoError("mkdir", base::JoinPath(root, name), errno);
  }
  return base::Errorf("no free name for a start's folder in %s", root);
}

base::Result<std::shared_ptr<const AgentLauncher>> AgentLauncher::New(
    std::shared_ptr<const platform::Confinement> confinement, std::string state_root, std::string fence) {
  platform::Fd fd = OpenFolder(state_root);
  // If the root cannot be opened or stat'ed, the launcher is not built.
  if (!fd.valid()) return base::ErrnoError("open", state_root, errno);
  auto st = StatFolder(fd.get(), state_root);
  if (!st.ok()) return st.error();
  // The constructor is private, so make_shared cannot reach it.
  return std::shared_ptr<const AgentLauncher>(
      new AgentLauncher(std::move(confinement), std::move(state_root), std::move(fence), st->st_dev, st->st_ino));
}

base::Result<AgentStart> AgentLauncher::Begin(StartKind kind) const {
  // The folder is checked and the start's folder made through one open
  // descriptor, so a folder put in the root's place after the check gets
  // nothing.
  platform::Fd fd = OpenFolder(root_);
  auto replaced = [&] {
    return base::Errorf(
        "the state folder %s was replaced since the daemon started (moved aside and made anew, perhaps by an "
        "agent's command); no run's files are written into it: restart the daemon",
        root_);
  };
  if (!fd.valid()) {
    // A missing component, a component that is not a folder, or a final symbolic link all count as
    // a replaced root rather than an ordinary open failure.
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return replaced();
    return base::ErrnoError("open", root_, errno);
  }
  auto st = StatFolder(fd.get(), root_);
  if (!st.ok()) return st.error();
  if (st->st_dev != dev_ || st->st_ino != ino_) return replaced();
  if (st->st_uid != ::geteuid()) return base::Errorf("the state folder %s belongs to another user", root_);
  // Any group or other bit forces a chmod: a mode of 0755 gives 0755 & 077 = 055, so the root is
  // set back to the private mode.
  if ((st->st_mode & 077) != 0 && ::fchmod(fd.get(), base::kPrivateDir) != 0)
    return base::ErrnoError("chmod", root_, errno);
  auto folder = MakeStartFolder(fd.get(), root_);
  if (!folder.ok()) return folder.error();
  AgentStart start;
  start.kind = kind;
  start.folder = std::move(*folder);
  start.env = subprocenv::FromParent();
  // Confinement and fence are set only when the launcher has a sandbox and the kind's rule is
  // confined. Otherwise confinement stays null and fence stays empty.
  if (confinement_ && RuleOf(kind).confined) {
    start.confinement = confinement_->ShowingOnly(root_, {start.dir()});
    start.fence = fence_;
  }
  return start;
}

base::Result<AgentStart> BeginStart(const AgentLauncher* launcher, StartKind kind, const std::string& fallback_root) {
  if (launcher) return launcher->Begin(kind);
  // This path has no identity check, no owner or mode check on the root, no confinement and no
  // fence.
  auto root = fallback_root.empty() ? PrivateStateDir() : OwnPrivateDir(fallback_root);
  if (!root.ok()) return root.error();
  platform::Fd fd = OpenFolder(*root);
  if (!fd.valid()) return base::ErrnoError("open", *root, errno);
  auto folder = MakeStartFolder(fd.get(), *root);
  if (!folder.ok()) return folder.error();
  AgentStart start;
  start.kind = kind;
  start.folder = std::move(*folder);
  start.env = subprocenv::FromParent();
  return start;
}

}  // namespace runtimes
