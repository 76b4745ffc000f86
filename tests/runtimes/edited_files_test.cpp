/*
 * Tests EditedFilesTracker, which turns finished tool calls into one record per edited path with
 * before and after contents and their SHA-256 hex. A caller may take a pre-image with
 * CaptureBefore from the tool name and its JSON input before the tool runs; Record then reads the
 * after image from disk, while RecordWithBefore and RecordWithPrePost take images supplied by the
 * caller. Shell tools are handled through ShellWriteTargets, which finds redirection targets in
 * the command. Snapshot and Paths list records in the order they were made, and
 * StampFinishEditedPaths copies the paths into a RunFinish. Reads go through ReadFileImage, which
 * only reads regular files and bounds how long a read may take.
 */
#include "runtimes/edited_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "agentproto/run.h"
#include "base/files.h"
#include "runtimes/file_image.h"
#include "runtimes/log.h"
#include "runtimes/test_util.h"

namespace runtimes {
namespace {

using tracker_internal::ShellWriteTargets;

// Each test gets its own temp root; Path makes an absolute path under it and Write makes parent
// folders and writes the file atomically.
class EditedFilesTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = dir_.path(); }
  std::string Path(const std::string& rel) { return base::JoinPath(root_, rel); }
  void Write(const std::string& rel, const std::string& content) {
    ASSERT_FALSE(base::MkdirAll(base::DirName(Path(rel))));
    ASSERT_FALSE(base::WriteFileAtomic(Path(rel), content));
  }
  // Builds a one-key JSON object through the writer, so the value is escaped as JSON.
  static std::string Input(const std::string& key, const std::string& value) {
    base::json::Writer w;
    w.BeginObject();
    w.Key(key);
    w.String(value);
    w.EndObject();
    return w.Take();
  }
  // A tool call event with the given name and raw input text; status defaults to "ok".
  static agentproto::RunToolCall Call(const std::string& name, const std::string& input,
                                      const std::string& status = "ok") {
    agentproto::RunToolCall call;
    call.Name = name;
    call.Input.text = input;
    call.Status = status;
    return call;
  }

  TempDir dir_;
  std::string root_;
};

// Nothing is recorded for a failed call, an input with no path key, a tool not treated as a write
// ("read"), input that is not JSON, or a null call.
TEST_F(EditedFilesTest, FailedOrPathlessWritesRecordNothing) {
  EditedFilesTracker tracker(root_);
  Write("a.txt", "x");
  auto failed = Call("write", Input("file_path", Path("a.txt")), "error");
  tracker.Record(&failed);
  auto pathless = Call("edit", R"({"content":"x"})");
  tracker.Record(&pathless);
  auto other = Call("read", Input("file_path", Path("a.txt")));
  tracker.Record(&other);
  auto garbage = Call("write", "{broken");
  tracker.Record(&garbage);
  tracker.Record(nullptr);
  EXPECT_TRUE(tracker.Snapshot().empty());
}

TEST_F(EditedFilesTest, WriteToolWithCapturedPreImage) {
  EditedFilesTracker tracker(root_);
  Write("src/main.c", "old\n");
  // The relative path is resolved against the root and recorded as given, "src/main.c".
  std::string input = Input("file_path", "src/main.c");
  // The pre-image must be taken before the file changes: here it reads "old\n", and Record later
  // reads "new\n" as the after image.
  tracker.CaptureBefore("write", input);
  Write("src/main.c", "new\n");
  auto call = Call("write", input);
  tracker.Record(&call);
  auto snap = tracker.Snapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].Path, "src/main.c");
  EXPECT_EQ(snap[0].BeforeContent, "old\n");
  EXPECT_EQ(snap[0].BeforeSHA, Sha256Hex("old\n"));
  EXPECT_EQ(snap[0].AfterContent, "new\n");
  EXPECT_EQ(snap[0].AfterSHA, Sha256Hex("new\n"));
  // Pins the hash helper itself: the digest of empty input as lowercase hex.
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// The key "filePath" is accepted too. The first record, before "zero" and after "one" read from
// disk then, stays put even though the file later holds "two" and two more records follow.
TEST_F(EditedFilesTest, FirstRecordOfAPathWins) {
  EditedFilesTracker tracker(root_);
  Write("f.txt", "one");
  auto call = Call("edit", Input("filePath", Path("f.txt")));
  tracker.RecordWithBefore(&call, "zero");
  Write("f.txt", "two");
  tracker.RecordWithBefore(&call, "one");
  tracker.CaptureBefore("edit", Input("filePath", Path("f.txt")));
  tracker.Record(&call);
  auto snap = tracker.Snapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].BeforeContent, "zero");
  EXPECT_EQ(snap[0].BeforeSHA, Sha256Hex("zero"));
  EXPECT_EQ(snap[0].AfterContent, "one");
}

// With no pre-image the before is read at record time, so both sides hold the same content.
TEST_F(EditedFilesTest, WithoutAnyPreImageTheBeforeEqualsTheAfter) {
  EditedFilesTracker tracker(root_);
  Write("g.txt", "now");
  auto call = Call("write_file", Input("path", "g.txt"));
  tracker.Record(&call);
  auto snap = tracker.Snapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].BeforeContent, "now");
  EXPECT_EQ(snap[0].AfterContent, "now");
}

// Images passed in are used as given; the file's own content, "disk", is not read.
TEST_F(EditedFilesTest, ImagesPassedInAreKept) {
  EditedFilesTracker tracker(root_);
  Write("h.txt", "disk");
  auto call = Call("create_file", Input("path", "h.txt"));
  KnownImages images;
  images.before = "b";
  images.before_sha = "bs";
  images.after = "a";
  images.after_sha = "as";
  tracker.RecordWithPrePost(&call, images);
  auto snap = tracker.Snapshot();
  ASSERT_EQ(snap.size(), 1u);
  // EditedFile fields in order: path, before content, before SHA, after content, after SHA.
  EXPECT_EQ(snap[0], (EditedFile{"h.txt", "b", "bs", "a", "as"}));
}

// "> out.txt" is the only target; "2>&1" is not one. The capture found no file, so BeforeContent
// is empty, BeforeSHA is unset and before_sha is left out of the JSON.
TEST_F(EditedFilesTest, ShellRedirectToANewFile) {
  EditedFilesTracker tracker(root_);
  std::string input = R"({"command":"echo hi > out.txt 2>&1"})";
  tracker.CaptureBefore("bash", input);
  Write("out.txt", "hi\n");
  auto call = Call("bash", input);
  tracker.Record(&call);
  auto snap = tracker.Snapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].Path, "out.txt");
  EXPECT_EQ(snap[0].BeforeContent, "");
  EXPECT_FALSE(snap[0].BeforeSHA);
  EXPECT_EQ(snap[0].AfterContent, "hi\n");
  EXPECT_EQ(base::json::Marshal(snap[0]),
            R"({"path":"out.txt","before_content":"","after_content":"hi\n","after_sha":")" + Sha256Hex("hi\n") +
                R"("})");
}

// "cat same.txt > same.txt" leaves the captured content unchanged, so only other.txt, appended to
// with ">>", is recorded.
TEST_F(EditedFilesTest, ShellWriteThatChangedNothingIsNotRecorded) {
  EditedFilesTracker tracker(root_);
  Write("same.txt", "same");
  Write("other.txt", "before");
  std::string input = R"({"command":"cat same.txt > same.txt; echo x >> other.txt"})";
  tracker.CaptureBefore("sh", input);
  Write("other.txt", "before\nx\n");
  auto call = Call("sh", input);
  tracker.Record(&call);
  auto snap = tracker.Snapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].Path, "other.txt");
  EXPECT_EQ(snap[0].BeforeContent, "before");
  EXPECT_EQ(snap[0].AfterContent, "before\nx\n");
}

// The "cmd" key is read and its targets resolve against "workdir"; never.txt does not exist and is
// skipped. Without a capture the unchanged log.txt is still recorded, its before read after the
// fact.
TEST_F(EditedFilesTest, ShellWriteWithoutCaptureAndMissingTargets) {
  EditedFilesTracker tracker(root_);
  Write("sub/log.txt", "line\n");
  // The shell ran in "sub"; the second target never came into being.
  auto call = Call("shell_exec", R"({"cmd":"  date >> log.txt > never.txt ","workdir":")" + Path("sub") + R"("})");
  tracker.Record(&call);
  auto snap = tracker.Snapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].Path, "sub/log.txt");
  EXPECT_EQ(snap[0].BeforeContent, "line\n");  // read after the fact
  EXPECT_EQ(snap[0].AfterContent, "line\n");
}

// The path outside the root stays absolute and appears once though both a write and a shell
// redirect touch it; "./sub/../in.txt" is cleaned to "in.txt".
TEST_F(EditedFilesTest, PathsOutsideTheRootStayAbsolute) {
  TempDir elsewhere;
  std::string outside = base::JoinPath(elsewhere.path(), "x.txt");
  ASSERT_FALSE(base::WriteFileAtomic(outside, "o"));
  Write("in.txt", "i");
  EditedFilesTracker tracker(root_);
  auto a = Call("write", Input("file_path", outside));
  auto b = Call("write", Input("file_path", Path("./sub/../in.txt")));
  auto c = Call("bash", Input("command", "echo o > " + outside));
  tracker.Record(&a);
  tracker.Record(&b);
  tracker.Record(&c);
  auto paths = tracker.Paths();
  EXPECT_EQ(paths, (std::vector<std::string>{outside, "in.txt"}));

  // Without a root nothing is made relative.
  EditedFilesTracker rootless("");
  auto rel = Call("write", Input("path", Path("in.txt")));
  rootless.Record(&rel);
  EXPECT_EQ(rootless.Paths(), std::vector<std::string>{Path("in.txt")});
}

// A null or empty tracker leaves EditedPaths as it was; once records exist the list is replaced,
// "kept" included, in recording order rather than sorted.
TEST_F(EditedFilesTest, FinishListsTheEditedPaths) {
  agentproto::RunFinish finish;
  finish.EditedPaths = {"kept"};
  StampFinishEditedPaths(finish, nullptr);
  EditedFilesTracker tracker(root_);
  StampFinishEditedPaths(finish, &tracker);
  EXPECT_EQ(finish.EditedPaths, std::vector<std::string>{"kept"});
  Write("b.txt", "b");
  Write("a.txt", "a");
  auto b = Call("write", Input("path", "b.txt"));
  auto a = Call("write", Input("path", "a.txt"));
  tracker.Record(&b);
  tracker.Record(&a);
  StampFinishEditedPaths(finish, &tracker);
  EXPECT_EQ(finish.EditedPaths, (std::vector<std::string>{"b.txt", "a.txt"}));
}

// No target for /dev/null, /dev/stdout, /dev/stderr, "-", a bare number or a descriptor copy such
// as ">&2"; quotes around a name are stripped, ">" and ">>" count with or without a space, and a
// repeated target is listed once.
TEST(ShellWriteTargets, Redirections) {
  struct Case {
    std::string command;
    std::vector<std::string> want;
  } cases[] = {
      {"echo x > /dev/null", {}},
      {"make 2>&1 | tee", {}},
      {"make 2> /dev/stderr >/dev/stdout", {}},
      {R"(echo x > "quoted name.txt")", {"quoted"}},
      {R"(echo x > 'a.txt')", {"a.txt"}},
      {"echo a > f.txt; echo b >> f.txt", {"f.txt"}},
      {"echo a >f1 && echo b>>f2", {"f1", "f2"}},
      {"cmd > -", {}},
      {"cmd > 3", {}},
      {"cmd >&2", {}},
      {"  ", {}},
      {"ls", {}},
  };
  for (const auto& c : cases) {
    base::json::Writer w;
    w.BeginObject();
    w.Key("command");
    w.String(c.command);
    w.EndObject();
    EXPECT_EQ(ShellWriteTargets(w.str()), c.want) << c.command;
  }
  // Input that is not JSON yields no targets.
  EXPECT_TRUE(ShellWriteTargets("nope").empty());
  // A blank "command" falls through to "cmd".
  EXPECT_EQ(ShellWriteTargets(R"({"command":" ","cmd":"x > y"})"), std::vector<std::string>{"y"});
}

// Eight threads recording the same path at once still leave a single record.
TEST_F(EditedFilesTest, ManyTasksRecordingOnePathMakeOneRecord) {
  Write("race.txt", "r");
  EditedFilesTracker tracker(root_);
  auto call = Call("write", Input("path", "race.txt"));
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { tracker.RecordWithBefore(&call, "b" + std::to_string(i)); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(tracker.Snapshot().size(), 1u);
}

// A reader that takes 6 s, well past the tracker's wait, installed in place of the real one.
FileImage SlowRead(const std::string& path) {
  std::this_thread::sleep_for(std::chrono::milliseconds(6000));
  return file_image_internal::ReadRegularFile(path);
}

TEST_F(EditedFilesTest, SlowReadIsLoggedAndLeavesTheImageOut) {
  Write("slow.txt", "eventually");
  LogCapture logs;
  EditedFilesTracker tracker(root_);
  auto call = Call("write", Input("path", "slow.txt"));
  KnownImages images;
  images.before = "b";
  images.before_sha = "bs";
  // SetReaderForTest returns the reader it replaces, which is put back right after the call.
  auto previous = file_image_internal::SetReaderForTest(&SlowRead);
  auto started = std::chrono::steady_clock::now();
  tracker.RecordWithPrePost(&call, images);
  auto took = std::chrono::steady_clock::now() - started;
  file_image_internal::SetReaderForTest(previous);
  auto snap = tracker.Snapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].BeforeContent, "b");
  EXPECT_FALSE(snap[0].AfterContent);
  EXPECT_FALSE(snap[0].AfterSHA);
  // The call returns within the wait limit; the supplied before is kept and the after content and
  // SHA stay unset.
  EXPECT_LT(took, std::chrono::milliseconds(5000)) << "the wait is limited to 1s";
  EXPECT_TRUE(logs.Contains("corund: edited_files: read of " + Path("slow.txt") +
                            " exceeded 1s — recording with nil before_content"))
      << logs.Joined();
}

// A FIFO, /dev/zero and a folder each fail within 900 ms rather than blocking or reading without
// end; a missing path is kMissing, not kFailed.
TEST_F(EditedFilesTest, OnlyRegularFilesAreRead) {
  // A FIFO would block a reader for ever and a device would never end.
  std::string fifo = Path("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, std::string("/dev/zero"), root_}) {
    auto started = std::chrono::steady_clock::now();
    FileImage image = ReadFileImage(path);
    EXPECT_EQ(image.state, FileImage::State::kFailed) << path;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900)) << path;
  }
  EXPECT_EQ(ReadFileImage(Path("absent")).state, FileImage::State::kMissing);

  EditedFilesTracker tracker(root_);
  // Shell redirects to a device and to the FIFO give no record, with or without the capture.
  auto call = Call("bash", R"({"command":"yes > /dev/zero; echo > pipe"})");
  tracker.CaptureBefore("bash", call.Input.text);
  tracker.Record(&call);
  EXPECT_TRUE(tracker.Snapshot().empty());
}

}  // namespace
}  // namespace runtimes
