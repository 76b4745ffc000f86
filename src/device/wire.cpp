/*
 * Converts nanosecond modification times to the wire's seconds value, kept to whole milliseconds,
 * and builds an answer that starts out as a success for a request.
 */
#include "device/wire.h"

namespace device {

double mtimeOf(int64_t mtime_ns) {
  int64_t ms = mtime_ns / 1'000'000;
  if (mtime_ns < 0 && mtime_ns % 1'000'000 != 0) --ms;  // rounded down before 1970 too
  return static_cast<double>(ms) / 1000.0;
}

FsResponse Started(const FsRequest& req) {
  FsResponse a;
  a.ReqID = req.ReqID;
  a.OK = true;
  return a;
}

}  // namespace device
