// The records of the dashboard's file requests: the request, the answer and
// a folder listing's entries, each described once as a field table in the
// order the host reads them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.h"

namespace device {

struct FsRequest {
  std::string ReqID;
  std::string Op;
  std::string RelPath;
  std::string Content;
  std::optional<double> ExpectedMtime;  // absent or null: no check
  std::string From;
  std::string To;
  base::json::Bytes Data;
  std::optional<double> IfMtime;

  static constexpr std::string_view kJsonName = "fsRequest";
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::tuple{F("reqId", &FsRequest::ReqID),
                      F("op", &FsRequest::Op),
                      F("relPath", &FsRequest::RelPath),
                      F("content", &FsRequest::Content),
                      F("expectedMtime", &FsRequest::ExpectedMtime),
                      F("from", &FsRequest::From),
                      F("to", &FsRequest::To),
                      F("data", &FsRequest::Data),
                      F("ifMtime", &FsRequest::IfMtime)};
  }
};

struct TreeEntry {
  std::string Name;
  std::string Path;  // project-relative, forward slashes, no leading "/"
  std::string Type;  // "dir" or "file"
  int64_t Size = 0;  // zero for folders

  static constexpr std::string_view kJsonName = "treeEntry";
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::tuple{F("name", &TreeEntry::Name), F("path", &TreeEntry::Path), F("type", &TreeEntry::Type),
                      F("size", &TreeEntry::Size)};
  }
  bool operator==(const TreeEntry&) const = default;
};

// The first ten members are always written (Entries null but for a
// listing); the last eight only when set.
struct FsResponse {
  std::string ReqID;
  bool OK = false;
  std::string Error;
  bool NotFound = false;
  bool Conflict = false;
  std::optional<std::vector<TreeEntry>> Entries;
  std::string Content;
  double Mtime = 0;  // seconds since 1970, whole milliseconds
  bool Truncated = false;
  bool Created = false;
  bool Sniffed = false;
  bool Binary = false;
  bool NonUtf8 = false;
  base::json::Bytes Data;
  int64_t Size = 0;
  bool NotModified = false;
  bool TooLarge = false;
  bool Locked = false;

  static constexpr std::string_view kJsonName = "fsResponse";
  static constexpr auto JsonFields() {
    using base::json::F;
    using base::json::kEmptyAsArray;
    using base::json::kOmitEmpty;
    return std::tuple{F("reqId", &FsResponse::ReqID),
                      F("ok", &FsResponse::OK),
                      F("error", &FsResponse::Error),
                      F("notFound", &FsResponse::NotFound),
                      F("conflict", &FsResponse::Conflict),
                      F("entries", &FsResponse::Entries, kEmptyAsArray),
                      F("content", &FsResponse::Content),
                      F("mtime", &FsResponse::Mtime),
                      F("truncated", &FsResponse::Truncated),
                      F("created", &FsResponse::Created),
                      F("sniffed", &FsResponse::Sniffed, kOmitEmpty),
                      F("binary", &FsResponse::Binary, kOmitEmpty),
                      F("nonUtf8", &FsResponse::NonUtf8, kOmitEmpty),
                      F("data", &FsResponse::Data, kOmitEmpty),
                      F("size", &FsResponse::Size, kOmitEmpty),
                      F("notModified", &FsResponse::NotModified, kOmitEmpty),
                      F("tooLarge", &FsResponse::TooLarge, kOmitEmpty),
                      F("locked", &FsResponse::Locked, kOmitEmpty)};
  }
};

// The envelope of an answer on the host connection.
struct FsResponseEvent {
  std::string Event = "device:fs:response";
  FsResponse Data;

  static constexpr std::string_view kJsonName = "fsResponseEvent";
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::tuple{F("event", &FsResponseEvent::Event), F("data", &FsResponseEvent::Data)};
  }
};

// A modification time as the wire carries it: the whole milliseconds
// since 1970 (rounded down) divided by 1000.
double mtimeOf(int64_t mtime_ns);

// An answer that has succeeded so far, for this request.
FsResponse Started(const FsRequest& req);

}  // namespace device
