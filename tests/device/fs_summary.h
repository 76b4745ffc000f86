// One line that says what a file answer holds, so a table of cases can
// name the whole expected answer: "ok", then each field that is set, e.g.
// "fail error=stale mtime conflict" or "ok sniffed content=5B".
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "device/wire.h"

namespace device::testing {

inline std::string Summary(const FsResponse& a) {
  std::string s = a.OK ? "ok" : "fail";
  auto flag = [&](bool on, const char* name) {
    if (on) s += std::string(" ") + name;
  };
  if (!a.Error.empty()) s += " error=" + a.Error;
  flag(a.NotFound, "notFound");
  flag(a.Conflict, "conflict");
  if (a.Entries) {
    // In path order: the system lists a folder in an order of its own.
    std::vector<TreeEntry> sorted = *a.Entries;
    std::sort(sorted.begin(), sorted.end(), [](const TreeEntry& x, const TreeEntry& y) { return x.Path < y.Path; });
    s += " entries=[";
    for (size_t i = 0; i < sorted.size(); ++i) {
      const TreeEntry& e = sorted[i];
      s += (i ? " " : "") + e.Path + (e.Type == "dir" ? "/" : ":" + std::to_string(e.Size));
    }
    s += "]";
  }
  // Texts and bytes by length: the cases hold files of megabytes.
  if (!a.Content.empty()) s += " content=" + std::to_string(a.Content.size()) + "B";
  flag(a.Truncated, "truncated");
  flag(a.Created, "created");
  flag(a.Sniffed, "sniffed");
  flag(a.Binary, "binary");
  flag(a.NonUtf8, "nonUtf8");
  if (!a.Data.empty()) s += " data=" + std::to_string(a.Data.data.size()) + "B";
  if (a.Size) s += " size=" + std::to_string(a.Size);
  flag(a.NotModified, "notModified");
  flag(a.TooLarge, "tooLarge");
  flag(a.Locked, "locked");
  return s;
}

}  // namespace device::testing
