// The file-system change notifier: one watch per folder, reporting what
// happens to that folder's entries. The watch loop owns it and waits on
// it; another task may only Wake it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace platform {

// What happened to an entry; several may be set at once.
enum NotifyOp : unsigned {
  kNotifyCreate = 1,  // created, or moved in
  kNotifyRemove = 2,  // deleted
  kNotifyRename = 4,  // moved away
  kNotifyWrite = 8,   // written, or closed after writing
  kNotifyAttrib = 16, // its attributes changed
};

struct NotifyEvent {
  std::string path;  // the watched folder as added, "/", the entry's name
  unsigned ops = 0;
  bool operator==(const NotifyEvent&) const = default;
};

// What one Wait gathered. An overflow of the system's queue is an error:
// the changes it dropped are not reported.
struct NotifyBatch {
  std::vector<NotifyEvent> events;
  std::vector<base::Error> errors;
  bool closed = false;  // the notifier is closed: nothing more will come
};

enum class FollowLink { kNo, kYes };

class Notifier {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~Notifier() = default;

  // Watches the entries of one folder (not its subfolders). A link is
  // refused unless follow says otherwise: linked folders are not watched.
  virtual base::Error Add(const std::string& dir, FollowLink follow = FollowLink::kNo) = 0;
  // Returns what has arrived, waiting until something has, until passes or
  // Wake is called.
  virtual NotifyBatch Wait(Clock::time_point until) = 0;
  // Makes the current or next Wait return; any task may call it.
  virtual void Wake() = 0;
  // Ends every watch; Wait reports closed from then on.
  virtual void Close() = 0;
};

using NotifierFactory = std::function<base::Result<std::unique_ptr<Notifier>>()>;

// The kernel's inotify.
base::Result<std::unique_ptr<Notifier>> NewNotifier();

}  // namespace platform
