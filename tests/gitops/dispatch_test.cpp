// The dispatcher: the answer's shape on every way out, the codes of
// failures, and the summary every write operation carries.
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "gitops/dispatch.h"
#include "gitops/git_fixture.h"

namespace gitops_dispatch_test {

using Json = nlohmann::json;
using gittest::Repo;

// Round-trips a response through base::json::Marshal and back into nlohmann JSON, so tests can
// check both values and which keys the wire form leaves out, such as "code" or "log".
Json Wire(const gitops::Response& r) { return Json::parse(base::json::Marshal(r)); }

// Only ReqID and Op are set; every other request field keeps its default, so each test states just
// the op it needs.
gitops::Request Req(const std::string& op) {
  gitops::Request r;
  r.ReqID = "1";
  r.Op = op;
  return r;
}

// Covers three early exits: an unknown op, an empty op, and an empty project root. An unknown op
// gets code unknown_op, null meta, branches and data, and no "log" key. An empty root gets neither
// a code nor a log.
TEST(Dispatch, UnknownOpAndMissingRootAnswerWithoutLog) {
  Repo repo;
  EXPECT_EQ(base::json::Marshal(repo.Do(Req("frobnicate"))),
            R"({"reqId":"1","ok":false,"error":"unknown op: \"frobnicate\"","code":"unknown_op","meta":null,)"
            R"("branches":null,"data":null})");
  gitops::Request empty;
  // Decoding JSON null leaves the request as default-constructed, so its empty Op is quoted as ""
  // in the error.
  base::json::Unmarshal("null", empty).IgnoreError();
  EXPECT_EQ(repo.Do(empty).Error, R"(unknown op: "")");
  // The static overload passes an empty root, which must fail before any git command runs; that is
  // why no "log" key appears.
  Json none = Wire(Repo::Do("", Req("status")));
  EXPECT_EQ(none["error"], "corund projectRoot not configured");
  EXPECT_FALSE(none.contains("code"));
  EXPECT_FALSE(none.contains("log"));
}

// Unmarshal returns an error value that is false on success. Optional fields separate an explicit
// empty string or false, which has a value, from null or absence, which has none.
TEST(Dispatch, RequestDecodingKeepsNullApartFromEmpty) {
  struct Case {
    std::string json;
    bool has_content;
    bool prune_set;
  };
  // Example: {"content":""} gives Content set to an empty string, while {"content":null} leaves it
  // unset. {"prune":false} sets Prune, and the unknown key "other" is ignored.
  const Case cases[] = {{R"({"content":""})", true, false},
                        {R"({"content":null,"prune":null})", false, false},
                        {R"({"prune":false,"other":[1,2]})", false, true},
                        {R"({})", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    gitops::Request r;
    ASSERT_FALSE(base::json::Unmarshal(c.json, r));
    EXPECT_EQ(r.Content.has_value(), c.has_content);
    EXPECT_EQ(r.Prune.has_value(), c.prune_set);
  }
  gitops::Request bad;
  // A number where Op expects a string makes decoding fail.
  EXPECT_TRUE(base::json::Unmarshal(R"({"op":7})", bad));
}

// An operation that throws still gets a response. The response has no code, and its log holds the
// git commands run before the throw.
TEST(Dispatch, AFaultInsideAnOperationStillAnswersWithItsLog) {
  Repo repo;
  gitops::OpTable table;
  // Each table entry pairs the handler with its write flag. False marks this op as a read, so no
  // summary is added.
  table["boom"] = {[](const base::Context& ctx, gitops::Runner& r, const gitops::Request&) -> gitops::OpResult {
                     r.out(ctx, {"rev-parse", "--git-dir"}).err.IgnoreError();
                     throw std::runtime_error("kaboom");
                   },
                   false};
  auto resp = gitops::Dispatch({}, repo.root(), Req("boom"), table);
  EXPECT_FALSE(resp.OK);
  EXPECT_EQ(resp.Error, "internal error in git boom: kaboom");
  EXPECT_EQ(resp.Code, "");
  ASSERT_EQ(resp.Log.size(), 1u);
  // Logged arguments start with "git" itself, followed by the handler's own arguments.
  EXPECT_EQ(resp.Log[0].Args, (std::vector<std::string>{"git", "rev-parse", "--git-dir"}));
}

// An op marked as a write gets the meta summary (branch and commits) even when its handler returns
// an empty OpResult with null data.
TEST(Dispatch, WriteOperationsCarryTheSummaryReadsDoNot) {
  Repo repo;
  const std::string head = repo.Commit("a.txt", "a\n", "first");
  gitops::OpTable table;
  table["quiet.write"] = {[](const base::Context&, gitops::Runner&, const gitops::Request&) { return gitops::OpResult{}; },
                          true};
  Json wrote = Wire(gitops::Dispatch({}, repo.root(), Req("quiet.write"), table));
  EXPECT_EQ(wrote["ok"], true);
  EXPECT_TRUE(wrote["data"].is_null());
  EXPECT_EQ(wrote["meta"]["branch"], "main");
  EXPECT_EQ(wrote["meta"]["commits"][0]["hash"], head);

  // Nothing to continue: git's own failure, code git, and the summary.
  Json cont = Wire(repo.Do(Req("merge.continue")));
  // The summary is attached even on failure, and git's error text is passed through under code
  // "git".
  EXPECT_EQ(cont["ok"], false);
  EXPECT_EQ(cont["code"], "git");
  EXPECT_NE(cont["error"].get<std::string>().find("MERGE_HEAD"), std::string::npos) << cont.dump();
  EXPECT_EQ(cont["meta"]["branch"], "main");
  EXPECT_EQ(cont["log"][0]["args"], Json({"git", "merge", "--continue"}));

  // Read ops leave meta and branches null; their result is only in data.
  Json log = Wire(repo.Do(Req("log")));
  EXPECT_TRUE(log["meta"].is_null());
  EXPECT_TRUE(log["branches"].is_null());
  EXPECT_EQ(log["data"]["commits"][0]["hash"], head);
}

// Rules are tried in order. A badArg error is bad_request whatever its text says, which is why
// "remote rejected: conflict" is not rejected. Text that matches both rejected and conflict counts
// as rejected. Plain text saying "invalid argument" is still "git", because bad_request comes only
// from badArg.
TEST(Dispatch, ClassifyTakesTheFirstRuleThatMatches) {
  struct Case {
    base::Error err;
    std::string want;
  };
  const Case cases[] = {
      {gitops::badArg("remote rejected: conflict"), "bad_request"},
      {base::Error::New("fatal: could not read Username for 'https://x': terminal prompts disabled"), "auth"},
      {base::Error::New("ERROR: Permission denied (publickey)."), "auth"},
      {base::Error::New("The requested URL returned error: 403"), "auth"},
      {base::Error::New(" ! [rejected] main -> main (fetch first)\nmerge conflict hint"), "rejected"},
      {base::Error::New("CONFLICT (content): Merge conflict in a.txt"), "conflict"},
      {base::Error::New("error: you have unmerged files."), "conflict"},
      {base::Error::New("! main -> main (non-fast-forward)"), "rejected"},
      {base::Error::New("! main -> main (stale info)"), "rejected"},
      {base::Error::New("Your local changes to the following files would be overwritten by checkout"), "dirty"},
      {base::Error::New("There is no tracking information: no upstream configured"), "no_upstream"},
      {base::Error::New("git fetch timed out after 1m50s"), "timeout"},
      {base::Error::New("fatal: not a git repository (or any of the parent directories): .git"), "not_repo"},
      {base::Error::New("error: invalid argument: what git said"), "git"},
      {base::Error::New("anything else"), "git"},
  };
  // The message is printed on failure so a wrong class can be traced to its input.
  for (const Case& c : cases) EXPECT_EQ(gitops::classify(c.err), c.want) << c.err.Message();
}

// The table itself must mark every listed read op as non-write and every sequencer continue, skip
// or abort as write; at() throws on a missing entry.
TEST(Dispatch, TheTableHoldsTheReadAndSequencerEntries) {
  const auto& t = gitops::opTable();
  for (const char* op : {"status", "diff", "file.versions", "log", "commit.show", "commit.diff", "blame",
                         "commit.message"})
    EXPECT_FALSE(t.at(op).write) << op;
  for (const char* op : {"merge.continue", "merge.abort", "rebase.continue", "rebase.skip", "rebase.abort",
                         "cherrypick.continue", "cherrypick.skip", "cherrypick.abort", "revert.continue",
                         "revert.abort"})
    EXPECT_TRUE(t.at(op).write) << op;
}

}  // namespace gitops_dispatch_test
