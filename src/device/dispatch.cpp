/*
 * Routes one file request to its operation by an exact name lookup in a fixed table, after
 * refusing any request that has no project root.
 */
#include "device/dispatch.h"

#include "base/format.h"
#include "device/file_ops.h"
#include "device/paths.h"

namespace device {

namespace {

using Operation = FsResponse (*)(const Project&, const FsRequest&);

struct OperationRow {
  std::string_view name;
  Operation run;
};

// Names compared exactly, case and all.
constexpr OperationRow kOperations[] = {
    {"tree", opTree},           {"read", opRead},     {"write", opWrite}, {"readBytes", opReadBytes},
    {"writeBytes", opWriteBytes}, {"delete", opDelete}, {"move", opMove},   {"mkdir", opMkdir},
};

}  // namespace

FsResponse Dispatch(const std::string& root, const FsRequest& req, const platform::RootedDirOpener& open,
                    corund::daemon::ReplacedFiles* replacing) {
  FsResponse a = Started(req);
  if (root.empty()) {
    a.OK = false;
    a.Error = ErrNoProjectRoot().Message();
    return a;
  }
  // A match builds a fresh Project from root, the opener and replacing, and returns the
  // operation's own answer, which it starts again from Started(req).
  for (const OperationRow& op : kOperations)
    if (op.name == req.Op) return op.run(Project{root, open, replacing}, req);
  a.OK = false;
  a.Error = base::Sprintf("unknown op: %q", req.Op);
  return a;
}

}  // namespace device
