// The changes gathered between two flushes of the change watcher: each
// file once, in the order first seen, with what happened to it, and
// whether the repository's state changed.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>


namespace gitwatch {

// The data of "device:files:notify".
struct FileChange {
  std::string Event;  // "add", "change", "unlink" or "bulk"
  std::string Path;   // relative to the project root, "/" separators; "" for "bulk"
  bool operator==(const FileChange&) const = default;
};

enum class Change { kAdd, kChange, kUnlink };
std::string_view ChangeText(Change c);

class Batch {
 public:
  struct Entry {
    std::string path;
    Change change = Change::kChange;
    Change first = Change::kChange;  // what the batch saw first for this path
  };
  struct Taken {
    std::vector<Entry> files;
    bool git = false;
  };

  // A path not yet seen is added; for one already in the batch, "unlink"
  // always wins, "add" is never turned into "change", and "change" takes
  // whatever comes later.
  void markFile(const std::string& path, Change change);
  void markGit();
  // Everything gathered, leaving the batch empty.
  Taken take();

 private:
  std::mutex mu_;
  std::vector<Entry> files_;
  std::unordered_map<std::string, size_t> seen_;
  bool git_ = false;
};

// The notices a taken batch gives. A path marked "unlink" that exists
// again by now (deleted and re-created within the batch) is not reported
// gone: it is "add" when the batch first saw it created, else "change".
std::vector<FileChange> settle(const std::string& root, const std::vector<Batch::Entry>& files);

}  // namespace gitwatch
