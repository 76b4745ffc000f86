/*
 * Implements the edited-files tracker: tool names are classified, written paths are taken from a
 * tool's JSON input (a path argument or shell redirection targets), pre-images are captured into
 * before_ before a tool runs, and each finished "ok" call records each path once into files_ with
 * before and after images. A record reserves its path under the lock, reads files outside it, then
 * publishes the entry with ready set; Snapshot lists only ready entries, in order_. CaptureBefore
 * must precede the tool run for a true pre-image.
 */
#include "runtimes/edited_files.h"

#include <array>
#include <set>

#include <re2/re2.h>

#include "agentproto/run.h"
#include "base/strings.h"
#include "runtimes/file_image.h"
#include "runtimes/paths.h"

namespace runtimes {

namespace {

constexpr std::array<std::string_view, 6> kWriteTools{"write_file", "edit_file", "fs_write", "edit", "create_file",
                                                      "write"};
constexpr std::array<std::string_view, 4> kShellTools{"bash", "shell", "shell_exec", "sh"};

// Input that is not a JSON object yields nothing, so the extractors below then find no paths.
std::optional<base::json::Value> DecodeObject(std::string_view input) {
  auto parsed = base::json::Parse(input);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}


// A pre-image taken before the tool runs: a missing file is an empty text.
EditedFile PreImage(const std::string& stored, const std::string& resolved) {
  EditedFile before;
  before.Path = stored;
  FileImage image = ReadFileImage(resolved);
  // Any other image state leaves both before fields absent, meaning the content could not be read.
  if (image.state == FileImage::State::kRead) {
    before.BeforeContent = std::move(image.content);
    before.BeforeSHA = std::move(image.sha);
  } else if (image.state == FileImage::State::kMissing) {
    before.BeforeContent = std::string();
  }
  return before;
}

}  // namespace

bool IsWriteTool(std::string_view name) {
  for (auto t : kWriteTools)
    if (t == name) return true;
  return false;
}

bool IsShellTool(std::string_view name) {
  for (auto t : kShellTools)
    if (t == name) return true;
  return false;
}

namespace tracker_internal {

std::optional<std::string> FileWritePath(std::string_view input) {
  auto obj = DecodeObject(input);
  if (!obj) return std::nullopt;
  // The first non-empty key in this order wins.
  for (std::string_view key : {"path", "file_path", "filePath", "notebook_path"}) {
    std::string path = base::json::StringMember(*obj, key);
    if (!path.empty()) return path;
  }
  return std::nullopt;
}

std::vector<std::string> ShellWriteTargets(std::string_view input) {
  auto obj = DecodeObject(input);
  if (!obj) return {};
  std::string command(base::TrimSpace(base::json::StringMember(*obj, "command")));
  if (command.empty()) command = std::string(base::TrimSpace(base::json::StringMember(*obj, "cmd")));
  if (command.empty()) return {};
  // Captures the word after > or >>, stopping at whitespace, >, |, ; or &; in "cat a >> 'log.txt'"
  // it captures 'log.txt', whose quotes are trimmed below.
  static const re2::RE2 redirect(R"(>>?\s*([^\s>|;&]+))");
  std::vector<std::string> targets;
  std::set<std::string> seen;
  re2::StringPiece rest(command);
  std::string word;
  while (re2::RE2::FindAndConsume(&rest, redirect, &word)) {
    std::string target(base::TrimChars(word, "\"'"));
    // A repeated target is kept once, at its first position.
    if (target.empty() || seen.count(target)) continue;
    if (target == "/dev/null" || target == "/dev/stdout" || target == "/dev/stderr") continue;
    if (target[0] == '&' || target == "-") continue;
    // A lone digit is taken as a file descriptor, not a file.
    if (target.size() == 1 && target[0] >= '0' && target[0] <= '9') continue;
    seen.insert(target);
    targets.push_back(std::move(target));
  }
  return targets;
}

std::string ShellTargetRoot(std::string_view input, std::string_view project_root) {
  auto obj = DecodeObject(input);
  if (!obj) return std::string(project_root);
  for (std::string_view key : {"workdir", "cwd"}) {
    std::string dir = base::json::StringMember(*obj, key);
    // A whitespace-only value falls through to the next key, then to the project root.
    if (!base::TrimSpace(dir).empty()) return dir;
  }
  return std::string(project_root);
}

}  // namespace tracker_internal

using namespace tracker_internal;

EditedFilesTracker::EditedFilesTracker(std::string project_root) : project_root_(std::move(project_root)) {}

void EditedFilesTracker::CaptureTarget(const std::string& resolved) {
  std::string stored = StoredPath(project_root_, resolved);
  // Reading outside the lock keeps other callers unblocked; emplace leaves an existing key
  // untouched.
  EditedFile before = PreImage(stored, resolved);  // read before taking the lock
  std::lock_guard<std::mutex> lock(mu_);
  before_.emplace(stored, std::move(before));  // the first capture of a path wins
}

void EditedFilesTracker::CaptureBefore(std::string_view tool, std::string_view input) {
  if (IsShellTool(tool)) {
    std::string shell_root = ShellTargetRoot(input, project_root_);
    for (const auto& target : ShellWriteTargets(input))
      CaptureTarget(ResolveShellTarget(target, shell_root, project_root_));
    return;
  }
  if (!IsWriteTool(tool)) return;
  auto path = FileWritePath(input);
  if (!path) return;
  CaptureTarget(ResolveToolPath(project_root_, *path));
}

void EditedFilesTracker::RecordWithPrePost(const agentproto::RunToolCall* call, const KnownImages& images) {
  if (!call) return;
  RecordCall(call->Name, call->Input.text, call->Status, images);
}

void EditedFilesTracker::Record(const agentproto::RunToolCall* call) { RecordWithPrePost(call, {}); }

void EditedFilesTracker::RecordWithBefore(const agentproto::RunToolCall* call, std::string before) {
  KnownImages images;
  images.before_sha = Sha256Hex(before);
  images.before = std::move(before);
  RecordWithPrePost(call, images);
}

void EditedFilesTracker::RecordCall(std::string_view tool, std::string_view input, std::string_view status,
                                    const KnownImages& images) {
  // Failed calls record nothing, even if they touched files.
  if (status != "ok") return;
  if (IsShellTool(tool)) {
    RecordShellWrites(input);
    return;
  }
  if (!IsWriteTool(tool)) return;
  auto path = FileWritePath(input);
  if (!path) return;
  std::string resolved = ResolveToolPath(project_root_, *path);
  RecordFile(StoredPath(project_root_, resolved), resolved, images);
}

void EditedFilesTracker::RecordFile(const std::string& stored, const std::string& resolved,
                                    const KnownImages& images) {
  std::optional<EditedFile> captured;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Reserving the path here, before the file reads, makes a concurrent record of the same path
    // return early; Snapshot skips the placeholder until ready is set.
    if (files_.count(stored)) return;  // the first record of a path wins
    order_.push_back(stored);
    files_[stored].file.Path = stored;
    auto it = before_.find(stored);
    if (it != before_.end()) captured = it->second;
  }

  EditedFile file;
  file.Path = stored;
  if (captured) {
    // A captured pre-image is taken as it is, absent parts included: a file
    // that did not exist stays "empty content, no SHA".
    file.BeforeContent = captured->BeforeContent;
    file.BeforeSHA = captured->BeforeSHA;
  } else {
    // Without a capture, the caller's images are used and any part still missing is read from
    // disk.
    file.BeforeContent = images.before;
    file.BeforeSHA = images.before_sha;
    if (!file.BeforeContent || !file.BeforeSHA) {
      // The tool has already run, so this equals the content after.
      ImagePair now = ReadBeforeContent(resolved);
      if (!file.BeforeContent) file.BeforeContent = std::move(now.content);
      if (!file.BeforeSHA) file.BeforeSHA = std::move(now.sha);
    }
  }
  file.AfterContent = images.after;
  file.AfterSHA = images.after_sha;
  // After images come from the caller, else from the file as it is now.
  if (!file.AfterContent || !file.AfterSHA) {
    ImagePair now = ReadBeforeContent(resolved);
    if (!file.AfterContent) file.AfterContent = std::move(now.content);
    if (!file.AfterSHA) file.AfterSHA = std::move(now.sha);
  }

  std::lock_guard<std::mutex> lock(mu_);
  Entry& entry = files_[stored];
  entry.file = std::move(file);
  entry.ready = true;
}

void EditedFilesTracker::RecordShellWrites(std::string_view input) {
  std::string shell_root = ShellTargetRoot(input, project_root_);
  for (const auto& target : ShellWriteTargets(input)) {
    std::string resolved = ResolveShellTarget(target, shell_root, project_root_);
    std::string stored = StoredPath(project_root_, resolved);
    ImagePair now = ReadBeforeContent(resolved);
    // A target that cannot be read now, such as one never created, is not recorded.
    if (!now.content) continue;
    std::optional<EditedFile> captured;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = before_.find(stored);
      if (it != before_.end()) captured = it->second;
    }
    // Content equal to the captured pre-image is not counted as an edit.
    if (captured && captured->BeforeContent && *captured->BeforeContent == *now.content) continue;  // unchanged
    if (captured && !captured->BeforeContent) continue;  // nothing to compare with
    KnownImages images;
    images.after = std::move(now.content);
    images.after_sha = std::move(now.sha);
    RecordFile(stored, resolved, images);
  }
}

std::vector<EditedFile> EditedFilesTracker::Snapshot() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<EditedFile> out;
  for (const auto& path : order_) {
    // at() finds every path, since order_ and files_ gain a path together under the lock.
    const Entry& entry = files_.at(path);
    if (entry.ready) out.push_back(entry.file);
  }
  return out;
}

std::vector<std::string> EditedFilesTracker::Paths() const {
  std::vector<std::string> out;
  // Built from Snapshot, so paths still being recorded are left out.
  for (auto& f : Snapshot()) out.push_back(std::move(f.Path));
  return out;
}

void StampFinishEditedPaths(agentproto::RunFinish& finish, const EditedFilesTracker* tracker) {
  if (!tracker) return;
  std::vector<std::string> paths = tracker->Paths();
  // An empty list leaves EditedPaths as it was.
  if (!paths.empty()) finish.EditedPaths = std::move(paths);
}

}  // namespace runtimes
