// The file service's records on the wire: key order, what is always
// written and what only when set, times and bytes.
#include "device/wire.h"

#include <gtest/gtest.h>

#include "device/dispatch.h"
#include "fs_summary.h"

namespace device {
namespace {

TEST(FsWire, ADeleteAnswerHoldsExactlyTheTenAlwaysWrittenKeys) {
  FsRequest req;
  req.ReqID = "r1";
  EXPECT_EQ(base::json::Marshal(Started(req)),
            R"({"reqId":"r1","ok":true,"error":"","notFound":false,"conflict":false,"entries":null,)"
            R"("content":"","mtime":0,"truncated":false,"created":false})");
}

TEST(FsWire, SetFieldsFollowInDeclaredOrder) {
  FsResponse a;
  a.ReqID = "r2";
  a.OK = true;
  a.Entries = std::vector<TreeEntry>{};
  a.Mtime = mtimeOf(1'700'000'000'500'999'999);
  a.Sniffed = a.Binary = a.NonUtf8 = a.NotModified = a.TooLarge = a.Locked = true;
  a.Data.data = std::string("\x00\xff\x10", 3);
  a.Size = 3;
  EXPECT_EQ(base::json::Marshal(a),
            R"({"reqId":"r2","ok":true,"error":"","notFound":false,"conflict":false,"entries":[],)"
            R"("content":"","mtime":1700000000.5,"truncated":false,"created":false,"sniffed":true,)"
            R"("binary":true,"nonUtf8":true,"data":"AP8Q","size":3,"notModified":true,"tooLarge":true,)"
            R"("locked":true})");
  a.Entries = std::vector<TreeEntry>{{"x.md", "docs/x.md", "file", 12}};
  EXPECT_NE(base::json::Marshal(a).find(R"("entries":[{"name":"x.md","path":"docs/x.md","type":"file","size":12}])"),
            std::string::npos);
}

TEST(FsWire, ModificationTimesAreWholeMillisecondsInSeconds) {
  EXPECT_EQ(mtimeOf(0), 0.0);
  EXPECT_EQ(mtimeOf(1'700'000'000'123'999'999), 1700000000.123);
  EXPECT_EQ(mtimeOf(-1), -0.001);  // rounded down before 1970 too
  FsResponse a;
  a.Mtime = mtimeOf(1'700'000'000'000'000'000);
  EXPECT_NE(base::json::Marshal(a).find(R"("mtime":1700000000,)"), std::string::npos);
}

TEST(FsWire, RequestsDecodeFromTheHostsForm) {
  FsRequest req;
  ASSERT_FALSE(base::json::Unmarshal(
      R"({"reqId":"q","op":"writeBytes","relPath":"a\\b","expectedMtime":1.5,"data":"aGk=","ifMtime":null})", req));
  EXPECT_EQ(req.Op, "writeBytes");
  EXPECT_EQ(req.RelPath, "a\\b");
  EXPECT_EQ(req.ExpectedMtime, 1.5);
  EXPECT_EQ(req.Data.data, "hi");
  EXPECT_FALSE(req.IfMtime);
  // A data member of {} or null is a request with nothing set; it is
  // answered, as an unknown operation of an empty name.
  for (const char* data : {"{}", "null"}) {
    SCOPED_TRACE(data);
    FsRequest empty;
    ASSERT_FALSE(base::json::Unmarshal(data, empty));
    EXPECT_EQ(testing::Summary(Dispatch("/tmp", empty)), R"(fail error=unknown op: "")");
  }
  // No data at all, or data of the wrong shape, is no request.
  for (const char* data : {"", R"({"op":5})", R"({"data":"not base64!"})", "[]"}) {
    SCOPED_TRACE(data);
    FsRequest bad;
    EXPECT_TRUE(base::json::Unmarshal(data, bad));
  }
}

TEST(FsDispatch, AnswersWithoutARootAndForUnknownNames) {
  FsRequest req;
  req.ReqID = "r";
  req.Op = "tree";
  EXPECT_EQ(testing::Summary(Dispatch("", req)), "fail error=corund projectRoot not configured");
  EXPECT_EQ(Dispatch("", req).ReqID, "r");
  req.Op = "Tree";
  EXPECT_EQ(testing::Summary(Dispatch("/tmp", req)), R"(fail error=unknown op: "Tree")");
  req.Op = "del\"ete\n";
  EXPECT_EQ(testing::Summary(Dispatch("/tmp", req)), R"(fail error=unknown op: "del\"ete\n")");
}

}  // namespace
}  // namespace device
