// The read operations on real repositories: log pages and filters, patches
// of changed and untracked files, a file's versions, commit details and
// blame, and links that must not carry a file from outside the project.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "gitops/git_fixture.h"
#include "gitops/read_ops.h"

namespace gitops_read_ops_test {

using Json = nlohmann::json;
using gittest::Repo;

// The response together with its data and meta parsed into JSON; an empty text becomes null.
struct Answer {
  gitops::Response resp;
  Json data, meta;
};

// Decodes a JSON request, runs it, and parses both payloads so tests can compare whole objects.
Answer Ask(const Repo& repo, const std::string& request_json) {
  gitops::Request req;
  EXPECT_FALSE(base::json::Unmarshal(request_json, req)) << request_json;
  Answer a{repo.Do(req), nullptr, nullptr};
  a.data = Json::parse(a.resp.Data.text.empty() ? "null" : a.resp.Data.text);
  a.meta = Json::parse(a.resp.Meta.text.empty() ? "null" : a.resp.Meta.text);
  return a;
}

// The value after "-n" in the log command of a response.
std::string AskedFor(const gitops::Response& r) {
  // Only log commands are scanned. Stopping at size-1 keeps the value's index in range, and the
  // first match wins. The result is "" when no log ran.
  for (const auto& e : r.Log)
    for (size_t i = 0; i + 1 < e.Args.size(); ++i)
      if (e.Args[1] == "log" && e.Args[i] == "-n") return e.Args[i + 1];
  return "";
}

// An empty history gives an empty page with hasMore false, but a ref that does not exist still
// fails. With five commits, the cases show how limit and skip are clamped.
TEST(ReadLog, LimitsPagesAndEmptyHistories) {
  Repo repo;
  Answer fresh = Ask(repo, R"({"op":"log"})");
  EXPECT_TRUE(fresh.resp.OK) << fresh.resp.Error;
  EXPECT_EQ(fresh.data, Json::parse(R"({"commits":[],"hasMore":false})"));
  Answer missing_fresh = Ask(repo, R"({"op":"log","ref":"nope"})");
  EXPECT_FALSE(missing_fresh.resp.OK);

  const std::string root = repo.Commit("a.txt", "1\n", "one");
  for (int i = 2; i <= 5; ++i) repo.Commit("a.txt", std::to_string(i) + "\n", "c" + std::to_string(i));
  struct Case {
    std::string request;
    std::string asked;
    size_t commits;
    bool more;
  };
  // The log asks for limit+1 commits and uses the extra one only to set hasMore. Limits of 0,
  // below 0 or above 1000 fall back to 200, so it asks for 201. For limit 4, asking for 5 returns
  // all 5, so 4 are kept and hasMore is true. A negative skip counts as 0. With skip 4, only 1
  // commit is left, so hasMore is false.
  const Case cases[] = {
      {R"({"op":"log","limit":0})", "201", 5, false},    {R"({"op":"log","limit":-5})", "201", 5, false},
      {R"({"op":"log","limit":5000})", "201", 5, false}, {R"({"op":"log","limit":1000})", "1001", 5, false},
      {R"({"op":"log","limit":5})", "6", 5, false},      {R"({"op":"log","limit":4})", "5", 4, true},
      {R"({"op":"log","limit":2,"skip":-3})", "3", 2, true},
      {R"({"op":"log","limit":2,"skip":4})", "3", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    Answer a = Ask(repo, c.request);
    ASSERT_TRUE(a.resp.OK) << a.resp.Error;
    EXPECT_EQ(AskedFor(a.resp), c.asked);
    EXPECT_EQ(a.data["commits"].size(), c.commits);
    EXPECT_EQ(a.data["hasMore"], c.more);
  }
  // Commits come newest first. The root commit omits parents and refs rather than sending them
  // empty.
  Answer all = Ask(repo, R"({"op":"log"})");
  const Json& first = all.data["commits"][0];
  EXPECT_EQ(first["refs"], Json({"HEAD -> main"}));
  EXPECT_EQ(first["email"], "t@example.com");
  const Json& oldest = all.data["commits"][4];
  EXPECT_EQ(oldest["hash"], root);
  EXPECT_FALSE(oldest.contains("parents"));
  EXPECT_FALSE(oldest.contains("refs"));

  Answer missing = Ask(repo, R"({"op":"log","ref":"nope"})");
  EXPECT_FALSE(missing.resp.OK);
  EXPECT_EQ(missing.resp.Code, "git");
  // A ref starting with "-" is rejected before git runs, so the log is empty and git cannot read
  // it as an option.
  Answer option = Ask(repo, R"({"op":"log","ref":"-x"})");
  EXPECT_EQ(option.resp.Code, "bad_request");
  EXPECT_EQ(option.resp.Error, R"(invalid argument: not a valid ref: "-x")");
  EXPECT_TRUE(option.resp.Log.empty());
  // The query matches the subject regardless of case ("C3" finds "c3"), and a path with a leading
  // "./" is accepted.
  Answer filtered = Ask(repo, R"({"op":"log","query":"C3","path":"./a.txt"})");
  ASSERT_EQ(filtered.data["commits"].size(), 1u);
  EXPECT_EQ(filtered.data["commits"][0]["subject"], "c3");
}

// Untracked files are shown as new-file patches. CRLF line endings appear as plain lines. A NUL
// byte gives git's binary notice with no mode line. An empty file gives headers and no hunk. For
// diff, meta mirrors data.
TEST(ReadDiff, UntrackedFilesAsGitWouldWriteThem) {
  Repo repo;
  repo.Commit("kept.txt", "k\n", "first");
  repo.t.File("crlf.txt", "one\r\ntwo\r\n");
  repo.t.File("zero.bin", std::string("a\0b", 3));
  repo.t.File("empty.txt", "");
  struct Case {
    std::string path;
    std::string patch;
  };
  const Case cases[] = {
      {"crlf.txt",
       "diff --git a/crlf.txt b/crlf.txt\nnew file mode 100644\n--- /dev/null\n+++ b/crlf.txt\n@@ -0,0 +1,2 @@\n+one\n+two\n"},
      {"zero.bin", "diff --git a/zero.bin b/zero.bin\nnew file\nBinary files /dev/null and b/zero.bin differ\n"},
      {"empty.txt", "diff --git a/empty.txt b/empty.txt\nnew file mode 100644\n--- /dev/null\n+++ b/empty.txt\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Answer a = Ask(repo, R"({"op":"diff","path":")" + c.path + R"("})");
    ASSERT_TRUE(a.resp.OK) << a.resp.Error;
    EXPECT_EQ(a.data["patch"], c.patch);
    EXPECT_EQ(a.meta, a.data);
  }
  // The edit is unstaged, so the staged patch is empty. With no path, the whole diff is returned
  // and path is "".
  repo.t.File("kept.txt", "changed\n");
  Answer changed = Ask(repo, R"({"op":"diff","path":"kept.txt"})");
  EXPECT_NE(changed.data["patch"].get<std::string>().find("+changed"), std::string::npos);
  Answer staged = Ask(repo, R"({"op":"diff","path":"kept.txt","staged":true})");
  EXPECT_EQ(staged.data["patch"], "");
  Answer whole = Ask(repo, R"({"op":"diff"})");
  EXPECT_EQ(whole.data["path"], "");
  EXPECT_NE(whole.data["patch"].get<std::string>().find("+changed"), std::string::npos);
}

// Status always lists changes and recent commits. Patches are included only when diffs is true or
// a path is named, and a named path with no changes gives an empty list.
TEST(ReadStatus, PatchesOnlyWhenAskedOrForOnePath) {
  Repo repo;
  repo.Commit("a.txt", "a\n", "first");
  repo.Commit("b.txt", "b\n", "second");
  repo.t.File("a.txt", "A\n");
  repo.t.File("new.txt", "n\n");
  Answer plain = Ask(repo, R"({"op":"status"})");
  EXPECT_EQ(plain.meta["diffs"], Json::array());
  EXPECT_EQ(plain.meta["changes"], Json::parse(R"([{"path":"a.txt","status":" M"},{"path":"new.txt","status":"??"}])"));
  EXPECT_EQ(plain.meta["commits"].size(), 2u);
  Answer all = Ask(repo, R"({"op":"status","diffs":true})");
  EXPECT_EQ(all.meta["diffs"].size(), 2u);
  Answer one = Ask(repo, R"({"op":"status","path":"new.txt"})");
  ASSERT_EQ(one.meta["diffs"].size(), 1u);
  EXPECT_EQ(one.meta["diffs"][0]["path"], "new.txt");
  Answer unchanged = Ask(repo, R"({"op":"status","path":"b.txt"})");
  EXPECT_EQ(unchanged.meta["diffs"], Json::array());
}

// One file has distinct head, index and work texts, plus the text at the requested ref.
TEST(ReadFileVersions, TextsSizesAndEncodings) {
  Repo repo;
  repo.Commit("a.txt", "head\n", "first");
  repo.t.File("a.txt", "staged\n");
  repo.git("add a.txt");
  repo.t.File("a.txt", "work\n");
  Answer a = Ask(repo, R"({"op":"file.versions","path":"a.txt","ref":"HEAD"})");
  ASSERT_TRUE(a.resp.OK) << a.resp.Error;
  EXPECT_EQ(a.data, Json::parse(R"({"path":"a.txt","head":"head\n","headExists":true,"index":"staged\n",
    "indexExists":true,"work":"work\n","workExists":true,"binary":false,"ref":"HEAD","refText":"head\n",
    "refExists":true})"));

  repo.t.File("new.txt", "fresh\n");
  Answer fresh = Ask(repo, R"({"op":"file.versions","path":"new.txt"})");
  EXPECT_EQ(fresh.data["headExists"], false);
  EXPECT_EQ(fresh.data["indexExists"], false);
  EXPECT_EQ(fresh.data["workExists"], true);
  EXPECT_EQ(fresh.data["work"], "fresh\n");

  // 3 MiB is over the size at which texts are dropped: binary is set and head and work are empty,
  // though the file exists.
  repo.Commit("big.txt", std::string(3u << 20, 'x'), "big");
  Answer big = Ask(repo, R"({"op":"file.versions","path":"big.txt"})");
  EXPECT_EQ(big.data["binary"], true);
  EXPECT_EQ(big.data["headExists"], true);
  EXPECT_EQ(big.data["head"], "");
  EXPECT_EQ(big.data["work"], "");

  // The committed copy has a byte that is not valid UTF-8, so the file counts as binary and even
  // the plain ASCII work copy is left out.
  repo.Commit("latin1.txt", "caf\xe9\n", "latin1");
  repo.t.File("latin1.txt", "cafe\n");
  Answer latin = Ask(repo, R"({"op":"file.versions","path":"latin1.txt"})");
  EXPECT_EQ(latin.data["binary"], true);
  EXPECT_EQ(latin.data["work"], "");

  // A project with no repository gives not_repo. The request is built by hand because Ask needs a
  // Repo.
  testutil::ProjectTree none;
  gitops::Request outside_req;
  outside_req.Op = "file.versions";
  outside_req.Path = "x";
  auto outside = Repo::Do(none.root(), outside_req);
  EXPECT_EQ(outside.Error, "not a git repository");
  EXPECT_EQ(outside.Code, "not_repo");
  Answer bad = Ask(repo, R"({"op":"file.versions","path":"../x"})");
  EXPECT_EQ(bad.resp.Code, "bad_request");
}

// Three paths lead to key files: an absolute link and a relative link out of the project, and a
// link to .ssh inside it. For each, versions reports no work copy, diff leaks none of the text,
// and blame is refused as bad_request.
TEST(ReadLinks, WorkFilesAreReadThroughTheProjectRootOnly) {
  Repo repo;
  repo.Commit("a.txt", "a\n", "first");
  const std::string secret = repo.t.Outside("id_rsa", "PRIVATE KEY\n");
  repo.t.Link("leak", secret);
  repo.t.Link("rel-leak", "../outside/id_rsa");
  repo.t.File(".ssh/id_ed25519", "PRIVATE\n");
  repo.t.Link("ssh", ".ssh");
  for (const char* path : {"leak", "rel-leak", "ssh/id_ed25519"}) {
    SCOPED_TRACE(path);
    Answer v = Ask(repo, std::string(R"({"op":"file.versions","path":")") + path + R"("})");
    ASSERT_TRUE(v.resp.OK) << v.resp.Error;
    EXPECT_EQ(v.data["workExists"], false);
    EXPECT_EQ(v.data["work"], "");
    Answer d = Ask(repo, std::string(R"({"op":"diff","path":")") + path + R"("})");
    EXPECT_EQ(d.resp.Data.text.find("PRIVATE"), std::string::npos);
    Answer b = Ask(repo, std::string(R"({"op":"blame","path":")") + path + R"("})");
    EXPECT_EQ(b.resp.Code, "bad_request");
    EXPECT_NE(b.resp.Error.find("invalid argument: path"), std::string::npos) << b.resp.Error;
  }
  // Status with every patch included must not carry the key text either.
  Answer all = Ask(repo, R"({"op":"status","diffs":true})");
  EXPECT_EQ(all.resp.Meta.text.find("PRIVATE"), std::string::npos) << all.resp.Meta.text;
  // The absolute link out of the project gets the exact escape message.
  Answer escape = Ask(repo, R"({"op":"blame","path":"leak"})");
  EXPECT_EQ(escape.resp.Error, "invalid argument: path escapes project root");
}

// An absolute link is judged by where it leads. Inside the project it is read, diffed and blamed
// normally.
TEST(ReadLinks, AnAbsoluteLinkThatLeadsInsideIsRead) {
  Repo repo;
  repo.Commit("sub/a.txt", "a\n", "first");
  repo.t.Link("abs", repo.t.Path("sub"));
  Answer v = Ask(repo, R"({"op":"file.versions","path":"abs/a.txt"})");
  ASSERT_TRUE(v.resp.OK) << v.resp.Error;
  EXPECT_EQ(v.data["workExists"], true);
  EXPECT_EQ(v.data["work"], "a\n");
  // An untracked link's patch shows the file it leads to.
  repo.t.Link("abs-a", repo.t.Path("sub/a.txt"));
  Answer patch = Ask(repo, R"({"op":"diff","path":"abs-a"})");
  ASSERT_TRUE(patch.resp.OK) << patch.resp.Error;
  EXPECT_NE(patch.data["patch"].get<std::string>().find("+a"), std::string::npos) << patch.data.dump();
  Answer b = Ask(repo, R"({"op":"blame","path":"abs/a.txt"})");
  EXPECT_NE(b.resp.Code, "bad_request") << b.resp.Error;
}

}  // namespace gitops_read_ops_test
