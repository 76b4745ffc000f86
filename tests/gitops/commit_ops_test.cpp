// Commit details, a commit's patch, the last message and blame, on real
// repositories.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "gitops/commit_ops.h"
#include "gitops/git_fixture.h"

namespace gitops_commit_ops_test {

using Json = nlohmann::json;
using gittest::Repo;

// Decodes the request, runs it on the repository, and expects success. It returns the response's
// data text parsed as JSON, or null when that text is empty, and copies the whole response into
// out when one is given.
Json Data(const Repo& repo, const std::string& request_json, gitops::Response* out = nullptr) {
  gitops::Request req;
  EXPECT_FALSE(base::json::Unmarshal(request_json, req));
  auto resp = repo.Do(req);
  EXPECT_TRUE(resp.OK) << request_json << ": " << resp.Error;
  if (out) *out = resp;
  return Json::parse(resp.Data.text.empty() ? "null" : resp.Data.text);
}

TEST(CommitShow, RootMergeRenameBinaryAndMessage) {
  Repo repo;
  repo.t.File("a.txt", "1\n2\n3\n");
  repo.t.File("img.bin", std::string("\0\1\2", 3));
  repo.git("add .");
  // The message has leading blank lines, an indented subject, a 0x1f byte and trailing blank
  // lines. The expected message below has the blank lines and the indent removed, with the 0x1f
  // byte kept inside the body.
  repo.git("commit -q -m '\n\n  root subject\n\nbody\x1fwith a separator\n\n'");
  const std::string root = repo.Head();
  Json shown = Data(repo, R"({"op":"commit.show","hash":")" + root + R"("})");
  // nlohmann::json keeps object keys sorted, so this checks which keys are present, not the order
  // they were sent in.
  std::vector<std::string> keys;
  for (auto it = shown.begin(); it != shown.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"author", "committer", "committerDate", "date", "email", "files", "hash",
                                            "message", "parents"}));
  EXPECT_EQ(shown["parents"], Json::array());
  EXPECT_EQ(shown["message"], "root subject\n\nbody\x1fwith a separator");
  EXPECT_EQ(shown["author"], "Tester");
  // The binary file reports zero counts and is the only entry that carries a binary flag.
  EXPECT_EQ(shown["files"], Json::parse(R"([{"path":"a.txt","status":"A","additions":3,"deletions":0},
    {"path":"img.bin","status":"A","additions":0,"deletions":0,"binary":true}])"));

  repo.git("mv a.txt b.txt");
  repo.t.File("b.txt", "1\n2\n3\n4\n");
  repo.git("add -A");
  repo.git("commit -q -m rename");
  // Moving a file and adding one line shows as a single R entry with origPath and counts of 1 and
  // 0.
  Json renamed = Data(repo, R"({"op":"commit.show","hash":"HEAD"})");
  EXPECT_EQ(renamed["files"], Json::parse(R"([{"path":"b.txt","origPath":"a.txt","status":"R","additions":1,
    "deletions":0}])"));

  repo.git("checkout -q -b side");
  repo.Commit("side.txt", "s\n", "side");
  repo.git("checkout -q main");
  repo.Commit("main.txt", "m\n", "main");
  repo.git("merge -q --no-edit side");
  // A merge reports both parents and an empty file list.
  Json merge = Data(repo, R"({"op":"commit.show","hash":"HEAD"})");
  EXPECT_EQ(merge["parents"].size(), 2u);
  EXPECT_EQ(merge["files"], Json::array());

  // commit.message returns the latest commit's message, here the merge's default text.
  Json message = Data(repo, R"({"op":"commit.message"})");
  EXPECT_EQ(message, Json::parse(R"({"message":"Merge branch 'side'"})"));
}

// Both parsers read NUL-separated records. An R entry takes two path fields, so the trailing D
// with no path is dropped and two files remain. In numstat, "-" counts mark a binary file, "junk"
// is skipped, and a record with an empty path is followed by old and new names and is keyed by the
// new one.
TEST(CommitShow, ParsersSkipWhatHasNoShape) {
  const std::string z(1, '\0');
  auto files = gitops::parseNameStatus("M" + z + "a" + z + "R100" + z + "old" + z + "new" + z + "D" + z);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[1].OrigPath, "old");
  EXPECT_EQ(files[1].Path, "new");
  auto counts = gitops::parseNumstat("3\t1\ta" + z + "-\t-\tb" + z + "junk" + z + "2\t0\t" + z + "o" + z + "n" + z);
  EXPECT_EQ(counts["a"].add, 3);
  EXPECT_TRUE(counts["b"].bin);
  EXPECT_EQ(counts["n"].add, 2);
  EXPECT_EQ(counts.count("o"), 0u);
}

TEST(CommitDiff, EchoesThePathAsSentAndRefusesBadInput) {
  Repo repo;
  repo.Commit("a.txt", "a\n", "first");
  repo.Commit("b.txt", "b\n", "second");
  Json one = Data(repo, R"({"op":"commit.diff","hash":"HEAD","path":"./a.txt"})");
  // The path is echoed exactly as sent. HEAD did not touch a.txt, so its patch is empty.
  EXPECT_EQ(one["path"], "./a.txt");
  EXPECT_EQ(one["patch"], "");
  Json b = Data(repo, R"({"op":"commit.diff","hash":"HEAD","path":"b.txt"})");
  EXPECT_NE(b["patch"].get<std::string>().find("+b"), std::string::npos);
  gitops::Request bad;
  bad.Op = "commit.diff";
  // A hash that looks like an option is refused as bad_request, and the empty log shows that no
  // command was recorded.
  bad.Hash = "--output=/tmp/x";
  auto resp = repo.Do(bad);
  EXPECT_EQ(resp.Code, "bad_request");
  EXPECT_TRUE(resp.Log.empty());
}

TEST(Blame, UncommittedLinesAndDetailsReusedPerCommit) {
  Repo repo;
  const std::string first = repo.Commit("a.txt", "one\nTWO\nthree\n", "first");
  // Line two differs between the commits, so only that line is blamed on the second commit. The
  // line added in the working tree is not committed.
  const std::string second = repo.Commit("a.txt", "one\ntwo\nthree\n", "second");
  repo.t.File("a.txt", "one\ntwo\nthree\nfour\n");
  Json blame = Data(repo, R"({"op":"blame","path":"a.txt"})");
  const Json& lines = blame["lines"];
  ASSERT_EQ(lines.size(), 4u) << blame.dump();
  EXPECT_EQ(lines[0]["hash"], first);
  EXPECT_EQ(lines[1]["hash"], second);
  EXPECT_EQ(lines[2]["hash"], first);
  EXPECT_EQ(lines[2]["summary"], "first");
  EXPECT_EQ(lines[2]["author"], "Tester");
  EXPECT_EQ(lines[2]["line"], 3);
  EXPECT_EQ(lines[2]["time"], 1704164645);
  // The uncommitted line gets a hash of forty zeros and the author "Not Committed Yet", and it
  // keeps its own line number.
  EXPECT_EQ(lines[3]["hash"], std::string(40, '0'));
  EXPECT_EQ(lines[3]["author"], "Not Committed Yet");
  EXPECT_EQ(lines[3]["line"], 4);
}

}  // namespace gitops_commit_ops_test
