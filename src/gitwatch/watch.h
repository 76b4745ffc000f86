// The change watcher: tells the dashboard which files of the project
// changed and when the repository's state changed, so that it refreshes
// its file tree and git view without polling. Changes are gathered into a
// batch that is sent after a quiet spell, and no later than a maximum wait
// after its first change.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "daemon/replaced_files.h"
#include "observability/logger.h"
#include "platform/notifier.h"

namespace gitwatch {

// Zero or less takes the default.
struct WatchOptions {
  std::chrono::milliseconds debounce{0};  // quiet spell before a flush; 700 ms
  std::chrono::milliseconds max_wait{0};  // from a batch's first change to its flush at the latest; 3 s
  int max_folders = 0;                    // work-tree folders watched; 8,000
  int bulk_limit = 0;                     // more changed files than this go as one "bulk" notice; 50
  // The daemon's own saves: a file replaced by a rename is reported as
  // changed, not as new. None: every file moved in is new.
  corund::daemon::ReplacedFiles* replacing = nullptr;
};

// Sends one device event; its failure is ignored (the batch is gone).
using SendFunc = std::function<base::Error(const std::string& event, const base::json::Value& data)>;

// Watches root until ctx ends. A flush sends one "device:files:notify"
// {event, path} per changed file, or one {"event":"bulk","path":""} for
// more than the bulk limit, then one "device:git:notify" {} when files or
// the repository's state changed. Returns an error only when it cannot
// start (no absolute root, no notifier).
base::Error Watch(const base::Context& ctx, const std::string& root, const SendFunc& send, WatchOptions options,
                  std::shared_ptr<observability::Logger> log,
                  const platform::NotifierFactory& make_notifier = platform::NewNotifier);

}  // namespace gitwatch
