// Branches, tags, remotes and stashes on real repositories with a local
// bare repository as origin, and the order in which every operation's
// checks refuse bad input.
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "gitops/git_fixture.h"
#include "gitops/ref_ops.h"

namespace gitops_ref_ops_test {

using Json = nlohmann::json;
using gittest::Git;
using gittest::Repo;
using gittest::Trim;

// Parses the JSON text into a Request and runs it against the repository. A parse error fails the
// test, but the request is still sent.
gitops::Response Ask(const Repo& repo, const std::string& request_json) {
  gitops::Request req;
  EXPECT_FALSE(base::json::Unmarshal(request_json, req)) << request_json;
  return repo.Do(req);
}
// Empty Data text is parsed as JSON null, so callers can compare results without the parse
// throwing.
Json DataOf(const gitops::Response& r) { return Json::parse(r.Data.text.empty() ? "null" : r.Data.text); }

// Whether a command whose first argument is verb ran.
// The arguments of the last command whose first argument is verb.
std::vector<std::string> Command(const gitops::Response& r, const std::string& verb) {
  // Args[0] is "git", so Args[1] holds the verb. The loop runs over the whole log and keeps
  // overwriting the result, so the last match wins. It returns an empty vector when no entry
  // matches. For example, a log holding ["git","fetch","origin"] gives that vector for Command(r,
  // "fetch").
  std::vector<std::string> found;
  for (const auto& e : r.Log)
    if (e.Args.size() > 1 && e.Args[1] == verb) found = e.Args;
  return found;
}

// A repository with one commit on main, pushed to a bare origin.
class WithOrigin : public ::testing::Test {
 protected:
  // The bare repository is created under base()/outside. The commit has to come before the push,
  // because main has no commit to push until then. Pushing with -u makes main track origin/main,
  // which later tests rely on as the starting upstream.
  void SetUp() override {
    Git(repo_.t.base() + "/outside", "init -q --bare origin.git");
    repo_.Commit("a.txt", "a\n", "first");
    repo_.git("remote add origin '" + Bare() + "'");
    repo_.git("push -q -u origin main");
  }
  std::string Bare() const { return repo_.t.base() + "/outside/origin.git"; }
  // With --verify -q, git prints nothing for a missing ref, so a deleted remote branch comes back
  // as an empty string.
  std::string RemoteHead(const std::string& branch) const {
    int code = 0;
    return Trim(Git(Bare(), "rev-parse --verify -q refs/heads/" + branch, &code));
  }
  Repo repo_;
};

// Each case breaks more than one rule where it can, and the expected text shows which check runs
// first. For example, branch.rename with both names invalid reports "-x", and tag.push reports the
// missing remote before it looks at the invalid tag name. Afterwards, HEAD, the work tree, the
// branch list and the remote list are checked again to show that no refused request changed
// anything.
TEST(RefChecks, TheFirstFailingCheckWinsBeforeAnythingChanges) {
  Repo repo;
  repo.Commit("a.txt", "a\n", "first");
  struct Case {
    std::string request;
    std::string error;
  };
  // Some cases show that normalisation runs before validation. The "./a.txt" conflict path is
  // reported as "a.txt", and an upper-case "EXT::" URL is refused as invalid rather than as a
  // forbidden scheme. A message of only blanks counts as missing.
  const Case cases[] = {
      {R"({"op":"branch.rename","name":"-x","newName":"-y"})", R"(not a valid ref: "-x")"},
      {R"({"op":"branch.rename","name":"main","newName":"-y"})", R"(not a valid branch name: "-y")"},
      {R"({"op":"branch.upstream","ref":"-r","name":"-n"})", R"(not a valid ref: "-r")"},
      {R"({"op":"branch.create","name":"ok","ref":"a..b"})", R"(not a valid ref: "a..b")"},
      {R"({"op":"branch.deleteRemote","remote":"","name":"-x"})", R"(not a valid remote name: "")"},
      {R"({"op":"remote.rename","name":"-a","newName":"-b"})", R"(not a valid remote name: "-a")"},
      {R"({"op":"remote.rename","name":"a","newName":"b c"})", R"(not a valid remote name: "b c")"},
      {R"({"op":"remote.add","name":"o","url":"EXT::sh -c id"})", "not a valid remote URL"},
      {R"({"op":"remote.setUrl","name":"o","url":"ext::sh"})", R"(remote URL scheme "ext::" is not allowed)"},
      {R"({"op":"remote.setUrl","name":"o","url":"--upload-pack=x"})", "not a valid remote URL"},
      {R"({"op":"tag.push","name":"-x"})", "this repository has no remote — add one first"},
      {R"({"op":"tag.deleteRemote","name":"-x"})", "this repository has no remote — add one first"},
      {R"({"op":"tag.create","name":"v 1"})", R"(not a valid tag name: "v 1")"},
      {R"({"op":"stash.apply","ref":"stash@{123456}"})", R"(not a valid stash: "stash@{123456}")"},
      {R"({"op":"stash.drop","stashRef":"HEAD"})", R"(not a valid stash: "HEAD")"},
      {R"({"op":"stash.show"})", R"(not a valid stash: "")"},
      {R"({"op":"stash","stashAction":"show"})", R"(unknown stash action "show")"},
      {R"({"op":"stash","stashAction":"clear"})", R"(unknown stash action "clear")"},
      {R"({"op":"branch","branchAction":""})", R"(unknown branch action "")"},
      {R"({"op":"checkout"})", "missing ref"},
      {R"({"op":"merge"})", "missing ref"},
      {R"({"op":"reset","ref":"HEAD","mode":"merge"})", R"(unknown reset mode "merge")"},
      {R"({"op":"resolve","path":"a.txt","side":"left"})", R"(unknown side "left")"},
      {R"({"op":"conflict","path":"./a.txt"})", "a.txt has no merge conflict"},
      {R"({"op":"stage.content","path":"a.txt"})", "missing content"},
      {R"({"op":"stage.content","path":"../a.txt"})", R"(path escapes the project: "../a.txt")"},
      {R"({"op":"commit","message":"  \n\t "})", "write a commit message first"},
      {R"({"op":"add"})", "no files given"},
      {R"({"op":"discard","paths":["a.txt","C:/x"]})", R"(path must be relative: "C:/x")"},
      {R"({"op":"fetch"})", "this repository has no remote — add one first"},
      {R"({"op":"pull","branch":"main"})", "this repository has no remote — add one first"},
      {R"({"op":"push","remote":"--mirror"})", R"(not a valid remote name: "--mirror")"},
  };
  const std::string head = repo.Head();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    auto resp = Ask(repo, c.request);
    // Every refusal gets the "invalid argument: " prefix and the bad_request code, whichever check
    // produced it.
    EXPECT_EQ(resp.Error, "invalid argument: " + c.error);
    EXPECT_EQ(resp.Code, "bad_request");
  }
  EXPECT_EQ(repo.Head(), head);
  EXPECT_EQ(Trim(repo.git("status --porcelain")), "");
  EXPECT_EQ(Trim(repo.git("branch --format='%(refname:short)'")), "main");
  // An empty remote list also shows that the remote.add case with the bad URL created no remote.
  EXPECT_EQ(Trim(repo.git("remote")), "");

  auto detached = Ask(repo, R"({"op":"push"})");
  // This repository has no remote, yet the push on a detached HEAD reports the detached state. So
  // the detached-HEAD check comes before the check for a missing remote.
  repo.git("checkout -q --detach");
  detached = Ask(repo, R"({"op":"push"})");
  EXPECT_EQ(detached.Error, "invalid argument: check out a branch before pushing (HEAD is detached)");
}

// In a repository with no commits, the lists are empty and current is "". Branches is set but
// empty, while Meta still names the unborn branch "main".
TEST(RefListing, EmptyRepositoryAndOutsideOne) {
  Repo repo;
  auto empty = Ask(repo, R"({"op":"branches"})");
  ASSERT_TRUE(empty.OK) << empty.Error;
  EXPECT_EQ(DataOf(empty), Json::parse(R"({"branches":[],"current":""})"));
  ASSERT_TRUE(empty.Branches);
  EXPECT_TRUE(empty.Branches->empty());
  EXPECT_EQ(Json::parse(empty.Meta.text)["branch"], "main");
  // Each of these ops returns an object whose first value is an empty array, so the test checks
  // only that first value.
  for (const char* op : {"tags", "remotes", "stash.list"}) {
    auto r = Ask(repo, std::string(R"({"op":")") + op + R"("})");
    EXPECT_TRUE(r.OK) << op << ": " << r.Error;
    EXPECT_EQ(DataOf(r).begin().value(), Json::array()) << op;
  }
  // In a plain folder with no repository, the op still succeeds. The exact marshalled text fixes
  // the field order, the null commits and diffs in meta, and a single log entry.
  testutil::ProjectTree outside;
  gitops::Request req;
  req.Op = "branches";
  auto none = Repo::Do(outside.root(), req);
  EXPECT_TRUE(none.OK);
  EXPECT_EQ(base::json::Marshal(none),
            R"({"reqId":"","ok":true,"error":"","meta":{"branch":"","changes":[],"commits":null,"diffs":null},)"
            R"("branches":[],"data":{"branches":[]},"log":[)" +
                base::json::Marshal(none.Log[0]) + "]}");
}

// Setting the remote head creates origin/HEAD, whose short name would be "origin", and the listing
// must skip it. Feature tracks origin/old, which is then deleted and pruned. So feature shows gone
// with ahead 0 even though it has one commit of its own.
TEST_F(WithOrigin, BranchesListTrackingAndSkipRemoteHeads) {
  repo_.git("remote set-head origin main");
  repo_.git("push -q origin main:old");
  repo_.git("checkout -q -b feature");
  repo_.git("branch -q -u origin/old");
  repo_.Commit("b.txt", "b\n", "second");
  repo_.git("push -q origin --delete old");
  repo_.git("fetch -q --prune origin");
  auto resp = Ask(repo_, R"({"op":"branches"})");
  ASSERT_TRUE(resp.OK) << resp.Error;
  Json data = DataOf(resp);
  EXPECT_EQ(data["current"], "feature");
  EXPECT_EQ(*resp.Branches, (std::vector<std::string>{"feature", "main"}));
  std::map<std::string, Json> by_name;
  for (const Json& b : data["branches"]) by_name[b["name"]] = b;
  // There are three entries: feature, main and origin/main. resp.Branches holds only the two local
  // ones.
  EXPECT_EQ(by_name.size(), 3u) << data.dump();
  EXPECT_EQ(by_name.count("origin"), 0u);
  EXPECT_EQ(by_name["feature"]["gone"], true);
  EXPECT_EQ(by_name["feature"]["ahead"], 0);
  EXPECT_EQ(by_name["origin/main"]["remote"], "origin");
  EXPECT_EQ(by_name["main"]["upstream"], "origin/main");
  std::vector<std::string> keys;
  // ordered_json keeps the keys in their wire order, so the key list pins the field order that is
  // sent.
  const auto wire = nlohmann::ordered_json::parse(resp.Data.text)["branches"][0];
  for (auto it = wire.begin(); it != wire.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "remote", "current", "hash", "upstream", "ahead", "behind", "gone",
                                            "date", "subject"}));
  gitops::BranchInfo b;
  // "x" is not a number, so Behind stays 0, while the "ahead 2" part is still read.
  gitops::parseTrack("ahead 2, behind x", b);
  EXPECT_EQ(b.Ahead, 2);
  EXPECT_EQ(b.Behind, 0);
}

TEST_F(WithOrigin, CheckoutAndCreateSwitchOrNot) {
  repo_.git("push -q origin main:topic");
  repo_.git("fetch -q origin");
  // Checking out a remote-tracking name without track detaches HEAD through git switch --detach.
  auto detached = Ask(repo_, R"({"op":"checkout","branch":"origin/topic"})");
  ASSERT_TRUE(detached.OK) << detached.Error;
  EXPECT_EQ(Command(detached, "switch"), (std::vector<std::string>{"git", "switch", "--detach", "origin/topic"}));
  EXPECT_EQ(Trim(repo_.git("rev-parse --abbrev-ref HEAD")), "HEAD");
  // With track, the same name creates a local branch "topic" whose upstream is origin/topic.
  auto tracked = Ask(repo_, R"({"op":"checkout","branch":"origin/topic","track":true})");
  ASSERT_TRUE(tracked.OK) << tracked.Error;
  EXPECT_EQ(Trim(repo_.git("rev-parse --abbrev-ref HEAD")), "topic");
  EXPECT_EQ(Trim(repo_.git("rev-parse --abbrev-ref topic@{u}")), "origin/topic");

  // branch.create leaves HEAD where it is. The older branch op with the create action also
  // switches to the new branch, as the next check shows.
  ASSERT_TRUE(Ask(repo_, R"({"op":"branch.create","name":"quiet"})").OK);
  EXPECT_EQ(Trim(repo_.git("rev-parse --abbrev-ref HEAD")), "topic");
  ASSERT_TRUE(Ask(repo_, R"({"op":"branch","branchAction":"create","name":"loud"})").OK);
  EXPECT_EQ(Trim(repo_.git("rev-parse --abbrev-ref HEAD")), "loud");
  ASSERT_TRUE(Ask(repo_, R"({"op":"branch","branchAction":"rename","name":"quiet","newName":"calm"})").OK);
  ASSERT_TRUE(Ask(repo_, R"({"op":"branch.delete","name":"calm"})").OK);
  EXPECT_EQ(Trim(repo_.git("branch --list calm quiet")), "");
  // deleteRemote deletes the branch in the bare repository itself, which RemoteHead then finds
  // missing.
  ASSERT_TRUE(Ask(repo_, R"({"op":"branch.deleteRemote","remote":"origin","name":"topic"})").OK);
  EXPECT_EQ(RemoteHead("topic"), "");
  // Loud was created without an upstream, so this query fails with its own no_upstream code
  // instead of bad_request.
  auto unset = Ask(repo_, R"({"op":"branch.upstream","name":"loud"})");
  EXPECT_EQ(unset.Code, "no_upstream") << unset.Error;
}

// The remote is renamed so that no remote is called origin, a second remote is added, and main's
// upstream is removed. That leaves "first listed" as the only rule that can pick the fetch target.
TEST_F(WithOrigin, DefaultRemoteIsTheUpstreamsThenOriginThenTheFirstListed) {
  repo_.git("remote rename origin zeta");
  repo_.git("remote add alpha '" + Bare() + "'");
  repo_.git("branch -q --unset-upstream");
  auto fetch = Ask(repo_, R"({"op":"fetch"})");
  ASSERT_TRUE(fetch.OK) << fetch.Error;
  // The expected remote is the first line of git's own remote list.
  const std::string first = Trim(repo_.git("remote")).substr(0, Trim(repo_.git("remote")).find('\n'));
  EXPECT_EQ(Command(fetch, "fetch").back(), first);
  // Once main tracks zeta/main again, the upstream's remote is chosen. prune:false leaves --prune
  // out.
  repo_.git("branch -q -u zeta/main");
  auto up = Ask(repo_, R"({"op":"fetch","prune":false})");
  EXPECT_EQ(Command(up, "fetch"), (std::vector<std::string>{"git", "fetch", "--progress", "zeta"}));
  // With all, no remote name is passed. prune:null behaves like an omitted value and still adds
  // --prune.
  auto all = Ask(repo_, R"({"op":"fetch","all":true,"prune":null,"tags":true})");
  EXPECT_EQ(Command(all, "fetch"), (std::vector<std::string>{"git", "fetch", "--progress", "--prune", "--tags", "--all"}));

  auto remotes = Ask(repo_, R"({"op":"remotes"})");
  Json list = DataOf(remotes)["remotes"];
  ASSERT_EQ(list.size(), 2u);
  // Each remote entry carries its fetch and push URLs, and both are the bare path here.
  EXPECT_EQ(list[0], Json({{"name", "alpha"}, {"fetch", Bare()}, {"push", Bare()}}));
  ASSERT_TRUE(Ask(repo_, R"({"op":"remote.setUrl","name":"alpha","url":"https://example.com/x.git"})").OK);
  ASSERT_TRUE(Ask(repo_, R"({"op":"remote.rename","name":"alpha","newName":"beta"})").OK);
  ASSERT_TRUE(Ask(repo_, R"({"op":"remote.remove","name":"beta"})").OK);
  EXPECT_EQ(Trim(repo_.git("remote")), "zeta");
}

// A tag without a message is lightweight, so its target equals its hash. With a message, the tag
// is annotated: the message is fed through -F - and the hash names the tag object while target
// names the commit.
TEST_F(WithOrigin, TagsLightweightAnnotatedAndPushed) {
  ASSERT_TRUE(Ask(repo_, R"({"op":"tag.create","name":"light"})").OK);
  auto annotated = Ask(repo_, R"({"op":"tag.create","name":"v1","message":"  release one\n\nnotes\n","ref":"HEAD"})");
  ASSERT_TRUE(annotated.OK) << annotated.Error;
  EXPECT_EQ(Command(annotated, "tag"), (std::vector<std::string>{"git", "tag", "-a", "-F", "-", "v1", "HEAD"}));
  Json tags = DataOf(Ask(repo_, R"({"op":"tags"})"))["tags"];
  ASSERT_EQ(tags.size(), 2u);
  std::map<std::string, Json> by_name;
  for (const Json& t : tags) by_name[t["name"]] = t;
  EXPECT_EQ(by_name["light"]["annotated"], false);
  EXPECT_EQ(by_name["light"]["target"], by_name["light"]["hash"]);
  EXPECT_EQ(by_name["v1"]["annotated"], true);
  EXPECT_NE(by_name["v1"]["target"], by_name["v1"]["hash"]);
  EXPECT_EQ(by_name["v1"]["target"], repo_.Head());
  // The message reached git unchanged, its leading blanks included.
  EXPECT_EQ(by_name["v1"]["subject"], "  release one");

  // tag.push without a name pushes every tag to the default remote, which is origin here.
  auto pushed = Ask(repo_, R"({"op":"tag.push"})");
  ASSERT_TRUE(pushed.OK) << pushed.Error;
  EXPECT_EQ(Command(pushed, "push"), (std::vector<std::string>{"git", "push", "origin", "--tags"}));
  EXPECT_EQ(Trim(Git(Bare(), "tag")), "light\nv1");
  // The remote copy is deleted first and then the local one, and each side is checked on its own.
  ASSERT_TRUE(Ask(repo_, R"({"op":"tag.deleteRemote","name":"light"})").OK);
  ASSERT_TRUE(Ask(repo_, R"({"op":"tag.delete","name":"light"})").OK);
  EXPECT_EQ(Trim(Git(Bare(), "tag")), "v1");
  EXPECT_EQ(Trim(repo_.git("tag")), "v1");
}

// Two stashes are made: the new form with untracked files and a message, then the older "save"
// form limited to a.txt. Stashes are listed newest first, so the second one is stash@{0}.
TEST_F(WithOrigin, StashesPushListShowApplyAndTheOlderForm) {
  repo_.t.File("a.txt", "changed\n");
  repo_.t.File("new.txt", "new\n");
  ASSERT_TRUE(Ask(repo_, R"({"op":"stash.push","untracked":true,"message":"first stash"})").OK);
  repo_.t.File("a.txt", "again\n");
  ASSERT_TRUE(Ask(repo_, R"({"op":"stash","stashAction":"save","paths":["a.txt"]})").OK);
  EXPECT_EQ(Trim(repo_.git("status --porcelain")), "");
  Json list = DataOf(Ask(repo_, R"({"op":"stash.list"})"))["stashes"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["ref"], "stash@{0}");
  EXPECT_EQ(list[1]["subject"], "On main: first stash");
  // The older stash op returns only data: Meta is empty and Branches is unset.
  auto older = Ask(repo_, R"({"op":"stash","stashAction":"list"})");
  EXPECT_TRUE(older.Meta.empty());
  EXPECT_FALSE(older.Branches);
  EXPECT_EQ(DataOf(older).size(), 2u);
  Json files = DataOf(Ask(repo_, R"({"op":"stash.show","ref":"stash@{1}"})"))["files"];
  EXPECT_EQ(files, Json::parse(R"([{"path":"a.txt","status":"M","additions":0,"deletions":0},
    {"path":"new.txt","status":"A","additions":0,"deletions":0}])"));

  // Without a ref, apply uses stash@{0} and keeps it.
  auto applied = Ask(repo_, R"({"op":"stash.apply"})");
  ASSERT_TRUE(applied.OK) << applied.Error;
  EXPECT_EQ(Command(applied, "stash"), (std::vector<std::string>{"git", "stash", "apply", "stash@{0}"}));
  EXPECT_EQ(repo_.t.Read("a.txt"), "again\n");
  // a.txt is restored before stash@{1} is popped, because that stash also changes a.txt and would
  // clash with the applied edit.
  repo_.git("checkout -q -- a.txt");
  ASSERT_TRUE(Ask(repo_, R"({"op":"stash.pop","stashRef":"stash@{1}"})").OK);
  EXPECT_EQ(repo_.t.Read("new.txt"), "new\n");
  // After the pop, only one stash is left, and drop without a ref removes it. clear then succeeds
  // on an empty stash list.
  ASSERT_TRUE(Ask(repo_, R"({"op":"stash.drop"})").OK);
  EXPECT_EQ(Trim(repo_.git("stash list")), "");
  ASSERT_TRUE(Ask(repo_, R"({"op":"stash.clear"})").OK);
}

}  // namespace gitops_ref_ops_test
