// The files one agent run wrote, with their content before and after.
//
// The run code makes one tracker per run, rooted at the project root, and
// hands it to the runtime in RunInput; the runtime feeds it every finished
// tool call (and, for some tools, the content from just before the tool
// ran); the run code takes a Snapshot at the end and sends it with the
// reply. Writes are recognised by the path argument of a file-writing tool
// and by the output redirections of a shell command. The first record of a
// path wins: later writes in the same run do not change it.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json.h"

namespace agentproto {
struct RunToolCall;
struct RunFinish;
}

namespace runtimes {

// One edited file; also the JSON record carried in replies. An absent image
// could not be read; an empty BeforeContent without BeforeSHA means the
// file did not exist.
struct EditedFile {
  std::string Path;
  std::optional<std::string> BeforeContent;
  std::optional<std::string> BeforeSHA;
  std::optional<std::string> AfterContent;
  std::optional<std::string> AfterSHA;

  static constexpr std::string_view kJsonName = "EditedFile";
  static constexpr auto JsonFields() {
    using base::json::F;
    using base::json::kOmitEmpty;
    return std::tuple{F("path", &EditedFile::Path), F("before_content", &EditedFile::BeforeContent, kOmitEmpty),
                      F("before_sha", &EditedFile::BeforeSHA, kOmitEmpty),
                      F("after_content", &EditedFile::AfterContent, kOmitEmpty),
                      F("after_sha", &EditedFile::AfterSHA, kOmitEmpty)};
  }
  bool operator==(const EditedFile&) const = default;
};

// Tool names compared exactly, case included.
bool IsWriteTool(std::string_view name);
bool IsShellTool(std::string_view name);

// The images a caller already holds for a finished tool call.
struct KnownImages {
  std::optional<std::string> before;
  std::optional<std::string> before_sha;
  std::optional<std::string> after;
  std::optional<std::string> after_sha;
};

class EditedFilesTracker {
 public:
  explicit EditedFilesTracker(std::string project_root);

  // Remembers the pre-images of the files a tool call is about to write.
  void CaptureBefore(std::string_view tool, std::string_view input);

  // Records the files a finished tool call wrote ("ok" calls only).
  void RecordWithPrePost(const agentproto::RunToolCall* call, const KnownImages& images);
  void Record(const agentproto::RunToolCall* call);
  // With the content from before the tool ran (and its SHA-256).
  void RecordWithBefore(const agentproto::RunToolCall* call, std::string before);

  // The same, from the call's parts, for callers that do not hold a record.
  void RecordCall(std::string_view tool, std::string_view input, std::string_view status, const KnownImages& images);

  // Copies of the recorded files in the order of their first record.
  std::vector<EditedFile> Snapshot() const;
  // The stored paths of the recorded files, in the same order.
  std::vector<std::string> Paths() const;

  const std::string& project_root() const { return project_root_; }

 private:
  struct Entry {
    EditedFile file;
    bool ready = false;  // images set; visible to Snapshot
  };
  void CaptureTarget(const std::string& resolved);
  void RecordFile(const std::string& stored, const std::string& resolved, const KnownImages& images);
  void RecordShellWrites(std::string_view input);

  const std::string project_root_;
  mutable std::mutex mu_;
  std::vector<std::string> order_;
  std::map<std::string, Entry> files_;
  std::map<std::string, EditedFile> before_;
};

// Lists the tracker's files in a run's finish event (editedPaths, in the
// order of their first write); nothing changes without a tracker or
// records.
void StampFinishEditedPaths(agentproto::RunFinish& finish, const EditedFilesTracker* tracker);

namespace tracker_internal {
// The path argument of a file-writing tool ("path", "file_path",
// "filePath", "notebook_path"), or nothing.
std::optional<std::string> FileWritePath(std::string_view input);
// The files a shell command writes through ">" and ">>", in order.
std::vector<std::string> ShellWriteTargets(std::string_view input);
// The folder the shell command runs in ("workdir", "cwd", else the root).
std::string ShellTargetRoot(std::string_view input, std::string_view project_root);
}  // namespace tracker_internal

}  // namespace runtimes
