/*
 * Runs the watch loop. It resolves the root, registers the work-tree and git folders with a
 * notifier, then waits on it. Each event is classified into a Batch, and the batch is flushed
 * after the debounce or max_wait. Flush takes the batch, settles its files against root, sends
 * per-file or bulk notices, then a git notice. Cancellation wakes the notifier through ctx.OnDone
 * so that Wait returns.
 */
#include "gitwatch/watch.h"

#include <sys/stat.h>

#include <filesystem>

#include "gitwatch/batch.h"
#include "gitwatch/classify.h"
#include "observability/log.h"

namespace gitwatch {

namespace {

using Clock = platform::Notifier::Clock;

// Applied to each of the four git-directory walks separately.
constexpr int kGitFolderLimit = 200;  // per git-directory root

// Only fields at zero or below take defaults; positive values stay.
WatchOptions WithDefaults(WatchOptions o) {
  using std::chrono::milliseconds;
  if (o.debounce <= milliseconds::zero()) o.debounce = milliseconds(700);
  if (o.max_wait <= milliseconds::zero()) o.max_wait = milliseconds(3000);
  if (o.max_folders <= 0) o.max_folders = 8000;
  if (o.bulk_limit <= 0) o.bulk_limit = 50;
  return o;
}

// A folder made in the work tree after the start, to be watched from now
// on; a link to one is not.
bool NewWatchableFolder(const platform::NotifyEvent& ev, const std::string& git_dir) {
  // lstat means a link to a folder is never added; only the last path segment is checked against
  // ignored names.
  if (!(ev.ops & platform::kNotifyCreate) || insideGitDir(ev.path, git_dir)) return false;
  const size_t slash = ev.path.rfind('/');
  if (ignoredFolderName(slash == std::string::npos ? ev.path : std::string_view(ev.path).substr(slash + 1)))
    return false;
  struct stat st {};
  return ::lstat(ev.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void Flush(Batch& batch, const std::string& root, const SendFunc& send, int bulk_limit) {
  Batch::Taken taken = batch.take();
  const std::vector<FileChange> files = settle(root, taken.files);
  // A failed send is not retried: the host is away, and the dashboard
  // reloads what it shows when it comes back.
  if (static_cast<int>(files.size()) > bulk_limit) {
    // With bulk_limit 50, 51 files give one bulk notice and no paths.
    send("device:files:notify", base::json::Value{{"event", "bulk"}, {"path", ""}}).IgnoreError();
  } else {
    for (const FileChange& f : files)
      send("device:files:notify", base::json::Value{{"event", f.Event}, {"path", f.Path}}).IgnoreError();
  }
  // The git notice follows bulk notices too.
  if (!files.empty() || taken.git) send("device:git:notify", base::json::Value::object()).IgnoreError();
}

}  // namespace

base::Error Watch(const base::Context& ctx, const std::string& root_in, const SendFunc& send, WatchOptions options,
                  std::shared_ptr<observability::Logger> log, const platform::NotifierFactory& make_notifier) {
  const WatchOptions o = WithDefaults(options);
  if (!log) log = observability::Default();
  std::error_code ec;
  // Relative roots resolve against the working directory; trailing slashes are stripped because
  // classify compares root as a prefix followed by '/'.
  std::string root = std::filesystem::absolute(root_in, ec).lexically_normal().string();
  if (ec) return base::Errorf("gitwatch: absolute %s: %s", root_in, ec.message());
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  auto made = make_notifier();
  if (!made.ok()) return made.error();
  // Shared with the cancellation's wake-up, which may still be running when
  // the watch returns.
  std::shared_ptr<platform::Notifier> notifier(std::move(*made));
  // Close runs on every return after the notifier is made, the normal one included.
  struct CloseOnExit {
    platform::Notifier& n;
    ~CloseOnExit() { n.Close(); }
  } close_on_exit{*notifier};

  const std::string git_dir = resolveGitDir(root);
  const int dirs = addTreeAt(*notifier, root, o.max_folders, platform::FollowLink::kYes);
  if (!git_dir.empty()) {
    // Each root gets its own kGitFolderLimit, so the refs folders are walked again even if the
    // first walk stopped at its limit.
    for (const char* sub : {"", "/refs/heads", "/refs/remotes", "/refs/tags"})
      addTreeAt(*notifier, git_dir + sub, kGitFolderLimit, platform::FollowLink::kYes);
  }
  log->Info("gitwatch: watching", {{"root", root}, {"dirs", dirs}, {"git_dir", git_dir}});

  // The returned id lets the wake-up be removed before returning.
  const uint64_t wake = ctx.OnDone([notifier] { notifier->Wake(); });
  Batch batch;
  // The batch's first counted event and the flush timer; kStopped while
  // the batch is empty.
  constexpr Clock::time_point kStopped = Clock::time_point::max();
  Clock::time_point first = kStopped;
  Clock::time_point deadline = kStopped;
  while (!ctx.IsDone()) {
    platform::NotifyBatch got = notifier->Wait(deadline);
    if (ctx.IsDone()) break;
    for (const base::Error& err : got.errors) log->Debug("gitwatch: watcher error", {{"err", err}});
    for (const platform::NotifyEvent& ev : got.events) {
      const bool counted = classify(ev, root, git_dir, batch, o.replacing);
      // Runs before the counted check, so a new folder is watched even when its event is not
      // reported.
      if (NewWatchableFolder(ev, git_dir)) addTreeAt(*notifier, ev.path, o.max_folders);
      if (!counted) continue;
      const auto now = Clock::now();
      if (first == kStopped) first = now;
      // Debounce 700 ms, max_wait 3 s: an event 2.5 s after the first leaves 500 ms, so the
      // deadline is 3.0 s. An event at 3.2 s gives max(-200 ms, 0), so the flush is due now.
      auto wait = std::chrono::duration_cast<Clock::duration>(o.debounce);
      const auto left = std::chrono::duration_cast<Clock::duration>(o.max_wait) - (now - first);
      if (left < wait) wait = std::max(left, Clock::duration::zero());
      deadline = now + wait;
    }
    // A closed notifier ends the loop without sending the pending batch.
    if (got.closed) break;
    if (deadline != kStopped && Clock::now() >= deadline) {
      Flush(batch, root, send, o.bulk_limit);
      // Resetting both lets the next counted event open a fresh max_wait window.
      first = deadline = kStopped;
    }
  }
  ctx.RemoveOnDone(wake);
  // Cancellation and a closed notifier both end without an error.
  return {};
}

}  // namespace gitwatch
