// What the change watcher looks at and what it makes of an event: the
// folders it leaves alone, the repository's state files, where the git
// directory is, and the walk that adds a tree's folders to the notifier.
#pragma once

#include <string>
#include <string_view>

#include "daemon/replaced_files.h"
#include "gitwatch/batch.h"
#include "platform/notifier.h"

namespace gitwatch {

// Dependency, build and tool folders: neither watched nor reported,
// wherever they lie.
bool ignoredFolderName(std::string_view name);

// Whether path is the git directory or lies inside it.
bool insideGitDir(std::string_view path, std::string_view git_dir);

// Whether the event counts toward a flush, marking it in the batch when it
// does. In the git directory only the state files (HEAD, index, ...), refs
// and rebase state count, never a lock file; in the work tree every
// creation, removal, rename or write outside an ignored folder does, an
// attribute change alone does not. The file service's temporary files are
// never reported, and a file moved in over one noted in replacing (a save)
// is a change.
bool classify(const platform::NotifyEvent& event, const std::string& root, const std::string& git_dir, Batch& batch,
              corund::daemon::ReplacedFiles* replacing = nullptr);

// Whether name is a save's temporary file: "." + the target's name +
// ".kv-" + digits + ".tmp".
bool saveTempName(std::string_view name);

// The repository's git directory for a project root: the nearest ".git"
// at or above it, a folder or a "gitdir:" file pointing elsewhere; "" when
// there is none.
std::string resolveGitDir(const std::string& root);

// Adds folder and the folders below it, in lexical order, to the notifier:
// at most limit of them, ignored folders (other than folder itself) and
// links skipped with what lies below them. follow says whether folder
// itself may be reached through a link. Returns how many were added.
int addTreeAt(platform::Notifier& notifier, const std::string& folder, int limit,
              platform::FollowLink follow = platform::FollowLink::kNo);

}  // namespace gitwatch
