// The eight operations of the dashboard's Files view and the steps they
// share. Each opens the project root with openRooted, works only through
// that rooted directory, and returns a complete answer that starts as
// {reqId, ok true}; a failure goes through failed or failedReplace.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "device/rooted.h"
#include "device/wire.h"
#include "platform/rooted_dir.h"

namespace device {

inline constexpr size_t kTextLimit = 2'000'000;    // read sends no text for a larger file
inline constexpr size_t kByteLimit = 10'485'760;   // readBytes and writeBytes refuse larger files
inline constexpr size_t kSniffWindow = 8'192;      // searched for a NUL byte
inline constexpr double kMtimeSlack = 1.0;         // seconds a file may be newer than expectedMtime
inline constexpr unsigned kNewFileMode = 0600;
inline constexpr unsigned kNewFolderMode = 0700;

FsResponse opTree(const Project& p, const FsRequest& req);
FsResponse opRead(const Project& p, const FsRequest& req);
FsResponse opWrite(const Project& p, const FsRequest& req);
FsResponse opReadBytes(const Project& p, const FsRequest& req);
FsResponse opWriteBytes(const Project& p, const FsRequest& req);
FsResponse opDelete(const Project& p, const FsRequest& req);
FsResponse opMove(const Project& p, const FsRequest& req);
FsResponse opMkdir(const Project& p, const FsRequest& req);

// A folder's entries in the order the system lists them.
base::Result<std::vector<platform::DirEntry>> readDir(platform::RootedDir& dir, std::string_view path);
// The file's information; none, with the answer filled in, when it is
// missing ("file not found"), a folder ("path is a directory") or cannot
// be looked at.
std::optional<platform::FileInfo> statFile(platform::RootedDir& dir, std::string_view path, FsResponse& answer);
// Whether a write may go ahead: false, with the answer filled in, when the
// file changed more than kMtimeSlack after expected ("stale mtime") or
// cannot be looked at. existing is the file's information, none for a new
// file.
bool checkWritable(platform::RootedDir& dir, std::string_view path, std::optional<double> expected,
                   FsResponse& answer, std::optional<platform::FileInfo>& existing);
// Creates the missing folders above path (kNewFolderMode).
base::Error mkParent(platform::RootedDir& dir, std::string_view path);
// Creates path and the missing folders above it; an existing folder is fine.
base::Error mkdirAll(platform::RootedDir& dir, std::string_view path);
// Removes path and everything below it without following a link; what does
// not exist is already removed.
base::Error removeTree(platform::RootedDir& dir, std::string_view path);

struct Sniffed {
  bool binary = false;    // a NUL byte in the first kSniffWindow bytes
  bool non_utf8 = false;  // examined only when not binary
};
Sniffed sniffText(std::string_view bytes);
// Whether the file's first kSniffWindow bytes hold a NUL byte (false when it
// cannot be read).
bool headIsBinary(platform::RootedDir& dir, std::string_view path);

}  // namespace device
