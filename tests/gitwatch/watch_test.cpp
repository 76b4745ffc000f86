// The change watcher on a real folder with the kernel's notifier (and the
// real git for a commit), and with a fake notifier for the ways a watch
// goes wrong.
#include "gitwatch/watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "testutil/fake_notifier.h"
#include "testutil/project_tree.h"

namespace gitwatch {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Short times for the cases that do not measure the debounce itself.
constexpr WatchOptions kQuick{300ms, 2000ms, 0, 0};

// at is taken inside the send callback, so timing checks measure from a write to its delivery.
struct Sent {
  Clock::time_point at;
  std::string event;
  std::string data;  // the data as compact JSON
};

// Runs Watch on a task of its own and records what it sends and logs.
class RunningWatch {
 public:
  RunningWatch(const std::string& root, WatchOptions options,
               platform::NotifierFactory make = platform::NewNotifier) {
    // Debug level is needed because several tests wait for debug lines such as the start message
    // and watcher errors.
    observability::Logger::Options lo;
    lo.level = observability::Level::kDebug;
    // The log sink and the send callback both append under mu_ and wake cv_, so any waiter in
    // Logged, Await or Result re-checks its condition.
    lo.sinks.push_back([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      log_ += line;
      cv_.notify_all();
    });
    auto log = std::make_shared<observability::Logger>(lo);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    // The thread takes its own copies of ctx, root, options, make and log, but uses this, so the
    // object must outlive the thread, which the destructor ensures by joining it.
    task_ = std::thread([this, ctx = ctx, root, options, make, log] {
      base::Error err = Watch(
          ctx, root,
          [this](const std::string& event, const base::json::Value& data) {
            std::lock_guard<std::mutex> lock(mu_);
            sent_.push_back({Clock::now(), event, base::json::Dump(data)});
            cv_.notify_all();
            // Every delivery succeeds, so the watch never stops here because of a failed send.
            return base::Error();
          },
          options, log, make);
      std::lock_guard<std::mutex> lock(mu_);
      // result_ stays empty until Watch returns, then holds its error message or "ended".
      result_ = err ? err.Message() : "ended";
      cv_.notify_all();
    });
  }
  ~RunningWatch() { Stop(); }

  void Stop() {
    cancel_();
    // Joins only while joinable, so a second call, such as the destructor's after an explicit
    // Stop, does not join again.
    if (task_.joinable()) task_.join();
  }

  // Whether the log holds text within limit.
  bool Logged(const std::string& text, std::chrono::milliseconds limit = 10s) {
    std::unique_lock<std::mutex> lock(mu_);
    // Returns false if the text has not appeared by the time limit ends.
    return cv_.wait_for(lock, limit, [&] { return log_.find(text) != std::string::npos; });
  }
  bool Ready() { return Logged("gitwatch: watching"); }

  // The first n sends, waiting at most limit for them.
  std::vector<Sent> Await(size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock<std::mutex> lock(mu_);
    // Returns whatever was recorded even if fewer than n arrived in time, so callers compare the
    // whole list.
    cv_.wait_for(lock, limit, [&] { return sent_.size() >= n; });
    return sent_;
  }
  // What was sent up to now, after a pause of d.
  std::vector<Sent> After(std::chrono::milliseconds d) {
    // Sleeps first and then snapshots, to check that nothing more arrived within d.
    std::this_thread::sleep_for(d);
    std::lock_guard<std::mutex> lock(mu_);
    return sent_;
  }
  void Forget() {
    std::lock_guard<std::mutex> lock(mu_);
    sent_.clear();
  }
  std::string Result(std::chrono::milliseconds limit = 10s) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, limit, [&] { return !result_.empty(); });
    return result_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Sent> sent_;
  std::string log_;
  std::string result_;
  base::CancelFunc cancel_;
  std::thread task_;
};

std::vector<std::string> Texts(const std::vector<Sent>& sent) {
  std::vector<std::string> out;
  for (const Sent& s : sent) out.push_back(s.event + " " + s.data);
  return out;
}

const std::string kGitNotice = "device:git:notify {}";
std::string FileNotice(const std::string& event, const std::string& path) {
  // Built to match the compact JSON dump, with event before path; the bulk notice uses an empty
  // path.
  return R"(device:files:notify {"event":")" + event + R"(","path":")" + path + R"("})";
}

void Touch(const std::string& path, const std::string& content = "x") {
  std::ofstream(path, std::ios::trunc) << content;
}

void Git(const std::string& dir, const std::string& args) {
  // Identity and default branch are set on each call, so no machine git config is needed; output
  // is discarded and a non-zero exit fails the test.
  const std::string cmd = "git -C '" + dir + "' -c user.name=t -c user.email=t@example.com -c init.defaultBranch=main " +
                          args + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

TEST(Watch, ABurstOfWritesGivesOneNoticeAfterTheQuietSpell) {
  testutil::ProjectTree t;
  t.File("a.txt", "0");
  RunningWatch w(t.root(), {});
  ASSERT_TRUE(w.Ready());
  Clock::time_point last_write;
  // Ten writes 50 ms apart keep restarting the quiet spell, so they merge into one change notice
  // followed by one git notice.
  for (int i = 0; i < 10; ++i) {
    Touch(t.Path("a.txt"), std::to_string(i));
    last_write = Clock::now();
    std::this_thread::sleep_for(50ms);
  }
  auto sent = w.Await(2);
  EXPECT_EQ(Texts(sent), (std::vector<std::string>{FileNotice("change", "a.txt"), kGitNotice}));
  ASSERT_FALSE(sent.empty());
  // The default quiet spell is 700 ms; nothing comes before it.
  EXPECT_GE(sent[0].at - last_write, 690ms);
  // No further notice arrives within another second.
  EXPECT_EQ(Texts(w.After(1000ms)).size(), 2u);
}

TEST(Watch, ContinuousWritesFlushAtTheMaximumWait) {
  testutil::ProjectTree t;
  t.File("a.txt", "0");
  RunningWatch w(t.root(), {});
  ASSERT_TRUE(w.Ready());
  const auto start = Clock::now();
  // Writing every 100 ms for 6.5 s never leaves a quiet spell, so only the maximum wait can flush,
  // and at least two batches fit.
  for (int i = 0; Clock::now() - start < 6500ms; ++i) {
    Touch(t.Path("a.txt"), std::to_string(i));
    std::this_thread::sleep_for(100ms);
  }
  auto sent = w.Await(6);
  ASSERT_GE(sent.size(), 4u);
  EXPECT_EQ(Texts(sent)[0], FileNotice("change", "a.txt"));
  EXPECT_EQ(Texts(sent)[1], kGitNotice);
  EXPECT_EQ(Texts(sent)[2], FileNotice("change", "a.txt"));
  // The default maximum wait is 3 s from a batch's first change.
  EXPECT_GE(sent[0].at - start, 2900ms);
  EXPECT_LT(sent[0].at - start, 4500ms);
  EXPECT_GE(sent[2].at - sent[0].at, 2900ms);
}

TEST(Watch, MoreFilesThanTheBulkLimitGoAsOneNotice) {
  testutil::ProjectTree t;
  RunningWatch w(t.root(), kQuick);
  ASSERT_TRUE(w.Ready());
  // Fifty new files are still reported one by one in creation order, with one git notice after
  // them.
  for (int i = 0; i < 50; ++i) Touch(t.Path("f" + std::to_string(i)));
  auto sent = w.Await(51);
  ASSERT_EQ(sent.size(), 51u);
  EXPECT_EQ(Texts(sent)[0], FileNotice("add", "f0"));
  EXPECT_EQ(Texts(sent)[49], FileNotice("add", "f49"));
  EXPECT_EQ(Texts(sent)[50], kGitNotice);
  w.Forget();
  // Fifty-one files go past the limit and collapse into one bulk notice with an empty path.
  for (int i = 0; i < 51; ++i) Touch(t.Path("g" + std::to_string(i)));
  EXPECT_EQ(Texts(w.Await(2)), (std::vector<std::string>{FileNotice("bulk", ""), kGitNotice}));
}

TEST(Watch, IgnoredFoldersAtAnyDepthAreNotReported) {
  testutil::ProjectTree t;
  t.Dir("node_modules/pkg");
  t.Dir("src/build");
  t.Dir("src/lib/node_modules");
  RunningWatch w(t.root(), kQuick);
  ASSERT_TRUE(w.Ready());
  Touch(t.Path("node_modules/pkg/index.js"));
  Touch(t.Path("src/build/out.o"));
  Touch(t.Path("src/lib/node_modules/x.js"));
  // build/late is made after the start; the pause lets the watcher see the new folder before a
  // file is written inside it, which must still go unreported.
  std::filesystem::create_directories(t.Path("build/late"));
  std::this_thread::sleep_for(100ms);
  Touch(t.Path("build/late/y"));
  Touch(t.Path("src/visible.txt"));
  EXPECT_EQ(Texts(w.Await(2)), (std::vector<std::string>{FileNotice("add", "src/visible.txt"), kGitNotice}));
  EXPECT_EQ(w.After(600ms).size(), 2u);
}

TEST(Watch, ACommitGivesOnlyAGitNoticeAndALockFileNothing) {
  testutil::ProjectTree t;
  Git(t.root(), "init -q");
  t.File("a.txt", "a");
  Git(t.root(), "add a.txt");
  Git(t.root(), "commit -q -m first");
  t.File("b.txt", "b");
  Git(t.root(), "add b.txt");
  RunningWatch w(t.root(), kQuick);
  ASSERT_TRUE(w.Ready());
  ASSERT_TRUE(w.Logged(R"("git_dir":")" + t.Path(".git") + "\""));

  // Creating and removing index.lock alone gives no notice at all.
  Touch(t.Path(".git/index.lock"));
  std::filesystem::remove(t.Path(".git/index.lock"));
  EXPECT_TRUE(w.After(1000ms).empty());

  // A commit writes only inside .git, so the sole notice is the git one.
  Git(t.root(), "commit -q -m second");
  EXPECT_EQ(Texts(w.Await(1)), std::vector<std::string>{kGitNotice});
  EXPECT_EQ(w.After(1000ms).size(), 1u);
}

TEST(Watch, AGitFileLeadsToTheRepositoryElsewhere) {
  testutil::ProjectTree t;
  const std::string store = t.base() + "/outside/store";
  std::filesystem::create_directories(store + "/refs/heads");
  Touch(store + "/HEAD", "ref: refs/heads/main\n");
  // The .git here is a file pointing outside the tree; the git_dir in the log shows the link was
  // followed.
  t.File(".git", "gitdir: ../outside/store\n");
  RunningWatch w(t.root(), kQuick);
  ASSERT_TRUE(w.Logged(R"("git_dir":")" + store + "\""));
  Touch(store + "/refs/heads/main", "0123\n");
  EXPECT_EQ(Texts(w.Await(1)), std::vector<std::string>{kGitNotice});
}

TEST(Watch, AFolderMadeAfterTheStartIsWatched) {
  testutil::ProjectTree t;
  RunningWatch w(t.root(), kQuick);
  ASSERT_TRUE(w.Ready());
  // The new folder is itself an add and joins the watch, so a file made in it later is reported
  // too.
  std::filesystem::create_directory(t.Path("later"));
  EXPECT_EQ(Texts(w.Await(2)), (std::vector<std::string>{FileNotice("add", "later"), kGitNotice}));
  w.Forget();
  Touch(t.Path("later/inside.txt"));
  EXPECT_EQ(Texts(w.Await(2)), (std::vector<std::string>{FileNotice("add", "later/inside.txt"), kGitNotice}));
}

TEST(Watch, AFileDeletedAndRecreatedInOneBatchIsNotReportedGone) {
  testutil::ProjectTree t;
  t.File("kept.txt", "old");
  RunningWatch w(t.root(), kQuick);
  ASSERT_TRUE(w.Ready());
  // kept.txt is removed and recreated within one quiet spell, so it settles as a change; brief.txt
  // existed only inside the batch and ends as an unlink.
  std::filesystem::remove(t.Path("kept.txt"));
  Touch(t.Path("kept.txt"), "new");
  Touch(t.Path("brief.txt"));
  std::filesystem::remove(t.Path("brief.txt"));
  EXPECT_EQ(Texts(w.Await(3)), (std::vector<std::string>{FileNotice("change", "kept.txt"),
                                                         FileNotice("unlink", "brief.txt"), kGitNotice}));
}

// How the file service saves: a temporary file beside the target, renamed
// over it, the replacement of an existing file noted before the rename.
void Save(corund::daemon::ReplacedFiles& replacing, const testutil::ProjectTree& t, const std::string& rel,
          const std::string& content) {
  const bool existed = std::filesystem::exists(t.Path(rel));
  const std::filesystem::path target = t.Path(rel);
  // The temporary name is the target's name with a leading dot and a .kv- stamp, placed in the
  // target's own folder so the rename stays in one directory.
  const std::string tmp = (target.parent_path() / ("." + target.filename().string() + ".kv-1765800000123456789.tmp"));
  Touch(tmp, content);
  std::filesystem::permissions(tmp, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  if (existed) replacing.Note(rel);
  std::filesystem::rename(tmp, target);
}

TEST(Watch, ASaveIsOneChangeOfTheFileAndItsTemporaryFileIsNeverSeen) {
  testutil::ProjectTree t;
  t.File("a.txt", "old");
  t.File("sub/b.txt", "old");
  corund::daemon::ReplacedFiles replacing;
  WatchOptions options = kQuick;
  options.replacing = &replacing;
  RunningWatch w(t.root(), options);
  ASSERT_TRUE(w.Ready());
  Save(replacing, t, "a.txt", "new");
  EXPECT_EQ(Texts(w.Await(2)), (std::vector<std::string>{FileNotice("change", "a.txt"), kGitNotice}));
  w.Forget();
  // Two saves in one batch, and a new file saved the same way.
  Save(replacing, t, "sub/b.txt", "one");
  Save(replacing, t, "sub/b.txt", "two");
  Save(replacing, t, "new.txt", "new");
  EXPECT_EQ(Texts(w.Await(3)), (std::vector<std::string>{FileNotice("change", "sub/b.txt"),
                                                         FileNotice("add", "new.txt"), kGitNotice}));
  EXPECT_EQ(w.After(500ms).size(), 3u);
  // Every note was taken.
  EXPECT_FALSE(replacing.Take("a.txt"));
  EXPECT_FALSE(replacing.Take("sub/b.txt"));
}

TEST(Watch, NotifierErrorsAreLoggedAndItsEndEndsTheWatch) {
  testutil::ProjectTree t;
  t.Dir("a");
  t.Dir("b");
  testutil::FakeNotifier fake;
  fake.Refuse(t.Path("b"));
  RunningWatch w(t.root(), kQuick, fake.Factory());
  // A folder the notifier refused does not count.
  ASSERT_TRUE(w.Logged(R"("dirs":2)"));
  // A pushed notifier error is logged at debug level and the watch keeps going, as the write that
  // follows still comes through.
  fake.PushError(base::Error::New("inotify: event queue overflowed; changes were lost"));
  EXPECT_TRUE(w.Logged(R"("level":"DEBUG","msg":"gitwatch: watcher error")"));
  EXPECT_TRUE(w.Logged(R"("err":"inotify: event queue overflowed; changes were lost")"));
  fake.Push(t.Path("a/x"), platform::kNotifyWrite);
  EXPECT_EQ(Texts(w.Await(2)), (std::vector<std::string>{FileNotice("change", "a/x"), kGitNotice}));
  // Ending the notifier's stream ends Watch without an error and closes the notifier.
  fake.End();
  EXPECT_EQ(w.Result(), "ended");
  EXPECT_TRUE(fake.Closed());
}

TEST(Watch, CancellationEndsItAndANotifierThatCannotStartIsAnError) {
  testutil::ProjectTree t;
  testutil::FakeNotifier fake;
  RunningWatch w(t.root(), kQuick, fake.Factory());
  ASSERT_TRUE(w.Ready());
  // Cancelling the context ends Watch without an error and closes the fake notifier.
  w.Stop();
  EXPECT_EQ(w.Result(), "ended");
  EXPECT_TRUE(fake.Closed());

  // A factory that fails makes Watch return its error, which result_ records word for word.
  RunningWatch broken(t.root(), kQuick, [] { return base::Result<std::unique_ptr<platform::Notifier>>(
                                                 base::Error::New("inotify_init1: too many open files")); });
  EXPECT_EQ(broken.Result(), "inotify_init1: too many open files");
}

}  // namespace
}  // namespace gitwatch
