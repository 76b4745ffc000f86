// Setting agents up and taking them down on a temporary project: a stand-in
// scaffolder writes real agent files the way the renderers name them, the
// hub's caches and routing state are real, and the vectors go out on a real
// websocket to the test host.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <sstream>

#include "agentproto/global_agent.h"
#include "agentproto/run.h"
#include "base/files.h"
#include "classifier/caches.h"
#include "classifier/encoder.h"
#include "classifier/loop_gates.h"
#include "daemon/agent_directory.h"
#include "global/agent_directory_services.h"
#include "daemon/connection_ws.h"
#include "daemon/daemon.h"
#include "global/serve_supervision.h"
#include "daemon/write_path.h"
#include "global/delete.h"
#include "global/scaffold.h"
#include "observability/logger.h"
#include "providers/store.h"
#include "global/profile_publish.h"
#include "runtimes/scaffolder.h"
#include "testhost/testhost.h"

namespace global {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using corund::daemon::Daemon;
using corund::daemon::HostConn;
using corund::daemon::HostConnPtr;
using testhost::Json;

// Writes the agent file and one SKILL.md per skill where the runtime's
// renderer says, with the Claude Code ownership line, and nothing for a
// runtime without a renderer or a slug that is not one segment.
class StandInScaffolder : public runtimes::Scaffolder {
 public:
  // root_ is the project folder; every relative path a renderer returns is joined under it, so the
  // tests can check files with the fixture's Exists.
  explicit StandInScaffolder(std::string root) : root_(std::move(root)) {}

  // Each call is recorded under the lock before anything else, so Frames and Headers show even
  // calls that write nothing. A runtime with no renderer gets a result with no files and no
  // errors. A non-empty slug that ValidAgentSlug rejects gets one error with an empty path and no
  // files. For Frame() the claude_code renderer gives two writes, ".claude/agents/reviewer.md" and
  // ".claude/skills/acme__lint/SKILL.md", which the scaffold log reports as files_written 2.
  runtimes::ScaffoldResult Scaffold(const agentproto::GlobalAgentScaffold& frame,
                                    const runtimes::ScaffoldHeader& header) override {
    std::lock_guard<std::mutex> lock(mu_);
    frames_.push_back(frame);
    headers_.push_back(header);
    runtimes::ScaffoldResult result{frame.Runtime, {}, {}};
    auto renderer = GetRenderer(frame.Runtime);
    if (!renderer) return result;
    // An empty slug skips this check and goes on to the renderer; Write then drops any path that
    // comes back empty.
    if (!frame.Slug.empty() && !runtimes::ValidAgentSlug(frame.Slug)) {
      result.Errors.push_back({"", "agent slug is not a single path segment"});
      return result;
    }
    std::string text = "---\nname: " + frame.Slug + "\n";
    // The ownership line goes only into claude_code files with a non-empty agent id.
    // agentFileOwnedBy and the delete cases look for this "kelvane-agent-id: <id>" text.
    if (frame.Runtime == "claude_code" && !frame.GlobalAgentID.empty())
      text += "# kelvane-agent-id: " + frame.GlobalAgentID + "\n";
    text += "---\n\n" + frame.SystemPrompt + "\n";
    Write(renderer->AgentRelPath(frame.Slug), text, result);
    // Each skill id gets its own one-line SKILL.md at the path the renderer maps it to, for
    // example "acme/lint" to the "acme__lint" folder.
    for (const auto& skill : frame.Skills) Write(renderer->SkillRelPath(skill), "# " + skill + "\n", result);
    return result;
  }
  // Records "agent/slug" for every call and returns whatever FailConnectorRemoval last set. Until
  // then it returns a default-constructed base::Error, which the delete tests treat as success.
  base::Error RemoveAgentConnectors(const std::string& agent_id, const std::string& slug) override {
    std::lock_guard<std::mutex> lock(mu_);
    removed_connectors_.push_back(agent_id + "/" + slug);
    return connectors_err_;
  }
  // Both lookups go to the default registry, so runtimes without a renderer there, such as
  // "mystery" in the invoke and delete tests, scaffold no files at all.
  std::shared_ptr<const runtimes::AgentRuntimeRenderer> GetRenderer(std::string_view runtime) const override {
    return runtimes::DefaultRendererRegistry()->Get(runtime);
  }
  std::vector<std::string> SupportedRuntimes() const override {
    return runtimes::DefaultRendererRegistry()->SupportedRuntimes();
  }

  // Returns a copy taken under the lock, so a test reads a stable snapshot even if the daemon
  // calls Scaffold from another thread.
  std::vector<agentproto::GlobalAgentScaffold> Frames() {
    std::lock_guard<std::mutex> lock(mu_);
    return frames_;
  }
  std::vector<runtimes::ScaffoldHeader> Headers() {
    std::lock_guard<std::mutex> lock(mu_);
    return headers_;
  }
  // Each entry is "agent_id/slug", one per RemoveAgentConnectors call, in call order.
  std::vector<std::string> RemovedConnectors() {
    std::lock_guard<std::mutex> lock(mu_);
    return removed_connectors_;
  }
  // Every later RemoveAgentConnectors call returns this error, which lets a delete test check that
  // a connector failure is logged and the delete still finishes.
  void FailConnectorRemoval(base::Error err) {
    std::lock_guard<std::mutex> lock(mu_);
    connectors_err_ = std::move(err);
  }

 private:
  // Creates the parent folders, then writes atomically with private permissions. A failed write is
  // reported against its relative path and left out of Written, so files_written counts only files
  // that landed.
  void Write(const std::string& rel, const std::string& text, runtimes::ScaffoldResult& result) {
    if (rel.empty()) return;
    const fs::path path = fs::path(root_) / rel;
    fs::create_directories(path.parent_path());
    if (base::Error err = base::WriteFileAtomic(path.string(), text, base::kPrivateFile)) {
      result.Errors.push_back({rel, err.Message()});
      return;
    }
    result.Written.push_back(rel);
  }

  std::string root_;
  std::mutex mu_;
  std::vector<agentproto::GlobalAgentScaffold> frames_;
  std::vector<runtimes::ScaffoldHeader> headers_;
  std::vector<std::string> removed_connectors_;
  // Returned by RemoveAgentConnectors; default-constructed until FailConnectorRemoval replaces it.
  base::Error connectors_err_;
};

// Fails to encode some texts; every other text goes to the inner encoder.
class FailOnText : public classifier::Encoder {
 public:
  FailOnText(std::shared_ptr<classifier::Encoder> inner, std::set<std::string> bad)
      : inner_(inner), bad_(std::move(bad)) {}
  // Only an exact whole-text match fails. The check comes before delegating, so the inner encoder
  // never sees a listed text; texts missing from both lists fall through to the inner encoder's
  // own behaviour.
  base::Result<std::vector<float>> Encode(const base::Context& ctx, const std::string& text) override {
    if (bad_.count(text)) return base::Error::New("encoder broke");
    return inner_->Encode(ctx, text);
  }

 private:
  std::shared_ptr<classifier::Encoder> inner_;
  std::set<std::string> bad_;
};

// Three distinct unit vectors, one per text, so any vector found in a cache or a frame shows which
// text it was encoded from: the description, the need text or the offer text.
const std::vector<float> kProfileVec = {1, 0, 0};
const std::vector<float> kNeedVec = {0, 1, 0};
const std::vector<float> kOfferVec = {0, 0, 1};

// Each test gets a fresh temporary folder holding the project, a running test host with one
// dialled connection, and a Daemon with a capturing logger, an agent directory, real routing
// caches and the recording scaffolder. The seams record serving changes and pin the provider store
// and the clock.
class AgentSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so tmpl holds the created folder's path afterwards.
    char tmpl[] = "/tmp/agent-setup-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
    root_ = tmp_ + "/project";
    fs::create_directories(root_);
    // The provider store lives beside the project rather than inside it, so file removals under
    // the project root cannot reach it.
    fs::create_directories(tmp_ + "/providers");

    auto h = testhost::TestHost::Start();
    ASSERT_TRUE(h.ok()) << h.error().Message();
    host_ = std::move(*h);
    host_->ScriptAttest({testhost::Attest::kSilent});  // a plain socket, no challenge
    auto conn = HostConn::Dial(
        "ws://127.0.0.1:" + std::to_string(host_->Port()) + testhost::kConnectPath + "?ticket=t", {});
    ASSERT_TRUE(conn.ok()) << conn.error().Message();
    conn_ = *conn;

    observability::Logger::Options o;
    o.level = observability::Level::kDebug;
    // Every log line is appended to log_ under log_mu_. Logged parses this text later, one JSON
    // record per line.
    o.sinks.push_back([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(log_mu_);
      log_ += line;
    });
    d_.Logger = std::make_shared<observability::Logger>(o);
    d_.ProjectRoot = root_;
    d_.Server = "srv-1";
    d_.DeviceFP = "fp-this";
    // The HostView lambda returns an empty view each time, so an agent whose slug is not cached
    // cannot be resolved, as the unknown-agent invoke case relies on.
    d_.Agents = std::make_unique<corund::daemon::AgentDirectory>(
        [] { return corund::daemon::HostView{}; }, corund::daemon::CurlHostGet(), d_.LogSink());
    // The three keys are exactly Frame()'s description, need and offer texts, so a default
    // scaffold encodes all three to the kVec constants.
    UseEncoder(std::make_shared<classifier::MockEncoder>(std::map<std::string, std::vector<float>>{
                   {"Reviews code", kProfileVec}, {"needs tests", kNeedVec}, {"offers reviews", kOfferVec}}),
               true);
    scaffolder_ = std::make_shared<StandInScaffolder>(root_);
    d_.Scaffolder = scaffolder_;

    // Serving and unserving are replaced by recorders that push "+agent@channel" or "-agent" onto
    // served_. The clock is pinned to one Unix time so the header's GeneratedAt can be compared
    // exactly.
    seams_ = DefaultAgentSetupSeams();
    seams_.ServeAgent = [this](Daemon&, const std::string& agent, const std::string& channel) {
      std::lock_guard<std::mutex> lock(log_mu_);
      served_.push_back("+" + agent + "@" + channel);
    };
    seams_.UnserveAgent = [this](Daemon&, const std::string& agent) {
      std::lock_guard<std::mutex> lock(log_mu_);
      served_.push_back("-" + agent);
    };
    // The lambda captures the folder path by value; each call opens the store again, and a test
    // can swap the seam to make opening or listing fail.
    seams_.OpenProviderStore = [dir = tmp_ + "/providers"] { return providers::Store::OpenAt(dir); };
    seams_.Now = [] { return base::Time::FromUnix(1700000000, 0); };
  }
  void TearDown() override {
    // The connection is closed before the folder is removed; conn_ is null when SetUp stopped
    // early at a failed dial.
    if (conn_) conn_->Close();
    fs::remove_all(tmp_);
  }

  void UseEncoder(std::shared_ptr<classifier::Encoder> encoder, bool semantic) {
    // Rebuilding routing replaces the encoder and the semantic flag. The serving-agent hooks are
    // installed again after every Build, including the per-case rebuilds in
    // ScaffoldVectorsPerEncoderAndTexts.
    d_.Routing().Build(std::move(encoder), semantic, 0.65f, "", d_.Log());
    d_.Agents->SetServingAgentHooks(global::ServingAgentHooksFor(d_));
  }

  // A complete scaffold frame with no DeviceFingerprint, so it passes the device check on any
  // daemon. Its texts match the encoder's keys, and its one skill id contains a slash so the
  // rendered folder name shows the mapping.
  static agentproto::GlobalAgentScaffold Frame() {
    agentproto::GlobalAgentScaffold f;
    f.RunID = "run-s";
    f.GlobalAgentID = "ag-1";
    f.Slug = "reviewer";
    f.Name = "Reviewer";
    f.Description = "Reviews code";
    f.NeedText = "needs tests";
    f.OfferText = "offers reviews";
    f.Runtime = "claude_code";
    f.ModelID = "claude-sonnet-4.5";
    f.ProviderID = "anthropic";
    f.ProviderBaseURL = "https://api.example";
    f.ProviderAPIKeyEnv = "ANTHROPIC_API_KEY";
    f.SystemPrompt = "Be brief.";
    f.Effort = "high";
    f.Skills = {"acme/lint"};
    f.Context.Channel.ID = "ch-1";
    return f;
  }

  // Log records with this message.
  std::vector<Json> Logged(const std::string& msg) {
    // Parsing runs with exceptions off, so a line that is not JSON comes back as a discarded
    // value, fails is_object and is skipped. Records come out in the order they were logged.
    std::lock_guard<std::mutex> lock(log_mu_);
    std::vector<Json> out;
    std::istringstream in(log_);
    for (std::string line; std::getline(in, line);) {
      auto j = Json::parse(line, nullptr, false);
      if (j.is_object() && j.value("msg", "") == msg) out.push_back(std::move(j));
    }
    return out;
  }
  std::vector<std::string> Served() {
    // served_ shares log_mu_ with the log sink, so one lock guards both recorders.
    std::lock_guard<std::mutex> lock(log_mu_);
    return served_;
  }

  // The frames of these types the host has received, once a marker frame
  // written after them has arrived (the socket keeps order).
  std::vector<testhost::Frame> FramesSent(const std::set<std::string>& types) {
    // Writes a RunClose marker and waits for the host to see it. Because the socket keeps order,
    // every frame written before it has arrived by then, so an empty result means that nothing was
    // sent, not that it is still in flight.
    agentproto::RunClose marker;
    // The counter gives each call a new marker id, so a wait never matches an earlier call's
    // marker.
    marker.RunID = "marker-" + std::to_string(++markers_);
    EXPECT_FALSE(corund::daemon::WriteFrame(conn_, marker));
    const std::string id = marker.RunID;
    EXPECT_TRUE(host_->WaitFrame([&](const testhost::Frame& f) { return f.payload.value("runId", "") == id; }, 10s));
    std::vector<testhost::Frame> out;
    // host_->Frames() holds every frame since the test began, not just those since the last call;
    // tests that send several scaffolds filter by runId themselves.
    for (const auto& f : host_->Frames())
      if (types.count(f.type)) out.push_back(f);
    return out;
  }

  // symlink_status does not follow links, so a dangling link or one pointing outside the project
  // counts as present, and the link itself is what gets checked.
  bool Exists(const std::string& rel) { return fs::exists(fs::symlink_status(fs::path(root_) / rel)); }
  // Creates any missing folders and writes text, by default "x\n", at rel under the project root,
  // failing the test if the write fails.
  void Put(const std::string& rel, const std::string& text = "x\n") {
    const fs::path p = fs::path(root_) / rel;
    fs::create_directories(p.parent_path());
    ASSERT_FALSE(base::WriteFileAtomic(p.string(), text, base::kPrivateFile));
  }

  std::string tmp_, root_;
  std::unique_ptr<testhost::TestHost> host_;
  HostConnPtr conn_;
  Daemon d_;
  std::shared_ptr<StandInScaffolder> scaffolder_;
  AgentSetupSeams seams_;
  std::mutex log_mu_;
  std::string log_;
  std::vector<std::string> served_;
  // Counter behind the marker run ids in FramesSent; it starts at zero in each test's fixture.
  int markers_ = 0;
};

// ---------------------------------------------------------------------------
// Scaffold

TEST_F(AgentSetupTest, ScaffoldWritesFilesFillsCachesAndPublishesTheThreeVectors) {
  const auto frame = Frame();
  HandleGlobalAgentScaffold(d_, conn_, frame, seams_);

  // Files, through the scaffolder, with the header's time and server.
  EXPECT_TRUE(Exists(".claude/agents/reviewer.md"));
  // The skill id "acme/lint" becomes the folder "acme__lint": the slash in the id maps to "__".
  EXPECT_TRUE(Exists(".claude/skills/acme__lint/SKILL.md"));
  ASSERT_EQ(scaffolder_->Headers().size(), 1u);
  EXPECT_EQ(scaffolder_->Headers()[0].ServerID, "srv-1");
  // Matches the seam's pinned clock, which shows the header takes its time from seams.Now.
  EXPECT_EQ(scaffolder_->Headers()[0].GeneratedAt.Unix(), 1700000000);
  auto done = Logged("global_agent.scaffold done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["run_id"], "run-s");
  EXPECT_EQ(done[0]["runtime"], "claude_code");
  EXPECT_EQ(done[0]["files_written"], 2);
  EXPECT_EQ(done[0]["errors"], 0);

  // Served, provider and caches.
  EXPECT_EQ(Served(), std::vector<std::string>{"+ag-1@ch-1"});
  // The provider id and key variable are recorded from the frame's provider fields when the agent
  // is served.
  auto provider = global::AgentProviderFor(d_, "ag-1");
  EXPECT_EQ(provider.ProviderID, "anthropic");
  EXPECT_EQ(provider.APIKeyEnv, "ANTHROPIC_API_KEY");
  EXPECT_EQ(d_.Agents->ResolveAgentSlug("ag-1"), "reviewer");
  EXPECT_EQ(d_.Agents->ResolveAgentName("ag-1"), "Reviewer");
  // The cached runtime info carries runtime, model, provider, base URL, key variable, effort and
  // system prompt, in that order.
  EXPECT_EQ(d_.Agents->CachedAgentRuntime("ag-1"),
            (corund::daemon::AgentRuntimeInfo{"claude_code", "claude-sonnet-4.5", "anthropic", "https://api.example",
                                              "ANTHROPIC_API_KEY", "high", "Be brief."}));
  // The serving agent: loop-gate identity, profile set and own profile.
  EXPECT_EQ(*d_.Routing().Profiles->Vec("ag-1"), kProfileVec);
  EXPECT_EQ(d_.Routing().Profile->Slug(), "reviewer");
  EXPECT_EQ(*d_.Routing().Need->Vec(), kNeedVec);
  EXPECT_EQ(*d_.Routing().Offer->Vec(), kOfferVec);

  // The three frames go out in a fixed order, profile, need, then offer, and each carries the run
  // id and agent id with its own vector key.
  auto frames = FramesSent({"global_agent.profile", "global_agent.need", "global_agent.offer"});
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].type, "global_agent.profile");
  EXPECT_EQ(frames[0].payload, (Json{{"runId", "run-s"}, {"globalAgentId", "ag-1"}, {"profileVec", kProfileVec}}));
  EXPECT_EQ(frames[1].payload, (Json{{"runId", "run-s"}, {"globalAgentId", "ag-1"}, {"needVec", kNeedVec}}));
  EXPECT_EQ(frames[2].payload, (Json{{"runId", "run-s"}, {"globalAgentId", "ag-1"}, {"offerVec", kOfferVec}}));
}

// Which vectors the frames carry: the profile only while semantic routing is
// on, the offer from the description when the offer text is empty, and no
// vector at all once a text is cleared; without the sentence model no need
// or offer frame is sent at all.
TEST_F(AgentSetupTest, ScaffoldVectorsPerEncoderAndTexts) {
  // Each case sets the frame's three texts and the semantic flag and gives the vector expected
  // under each frame's key.
  struct Case {
    std::string name;
    bool semantic;
    std::string description, need, offer;
    Json want_profile, want_need, want_offer;  // null: key left out
  };
  // Case one: the empty offer text falls back to "Reviews code", so offerVec equals kProfileVec.
  // Case two: all texts empty, so all three frames go without vectors. Case three: semantic off,
  // so only the profile frame goes, without a vector.
  const std::vector<Case> cases = {
      {"offer falls back to the description", true, "Reviews code", "needs tests", "", kProfileVec, kNeedVec,
       kProfileVec},
      {"empty texts clear the caches", true, "", "", "", nullptr, nullptr, nullptr},
      {"fallback encoder sends no vector", false, "Reviews code", "needs tests", "unknown text", nullptr, nullptr,
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This encoder has no entry for "offers reviews", so only the description and need texts
    // encode.
    UseEncoder(std::make_shared<classifier::MockEncoder>(std::map<std::string, std::vector<float>>{
                   {"Reviews code", kProfileVec}, {"needs tests", kNeedVec}}),
               c.semantic);
    // A previous agent's texts, replaced or cleared.
    d_.Routing().Need->Update("stale").IgnoreError();
    // "stale" is not in the encoder's map and the result is ignored; the step only gives the
    // caches an earlier text to replace or clear.
    d_.Routing().Offer->Update("stale").IgnoreError();
    auto frame = Frame();
    frame.RunID = "run-" + c.name;
    frame.Description = c.description;
    frame.NeedText = c.need;
    frame.OfferText = c.offer;
    HandleGlobalAgentScaffold(d_, conn_, frame, seams_);
    std::map<std::string, Json> got;
    // FramesSent returns every frame since the test began, so only this case's run id is kept, and
    // later frames of a type overwrite earlier ones in got.
    for (const auto& f : FramesSent({"global_agent.profile", "global_agent.need", "global_agent.offer"}))
      if (f.payload.value("runId", "") == frame.RunID) got[f.type] = f.payload;
    // With semantic on all three frames go; with it off only the profile frame does.
    ASSERT_EQ(got.size(), c.semantic ? 3u : 1u);
    // A missing key reads as null Json, which is how Case's nullptr means the key was left out.
    auto vec = [](const Json& payload, const char* key) { return payload.contains(key) ? payload[key] : Json(); };
    EXPECT_EQ(vec(got["global_agent.profile"], "profileVec"), c.want_profile);
    EXPECT_EQ(vec(got["global_agent.need"], "needVec"), c.want_need);
    EXPECT_EQ(vec(got["global_agent.offer"], "offerVec"), c.want_offer);
  }
}

// Without an agent id there is no serving agent to set, but the need and
// offer caches still take the frame's texts and go to the host.
TEST_F(AgentSetupTest, ScaffoldWithoutAgentIDStillPublishesNeedAndOffer) {
  auto frame = Frame();
  frame.GlobalAgentID.clear();
  HandleGlobalAgentScaffold(d_, conn_, frame, seams_);
  // No agent id means no profile entry at all, not even one under an empty key.
  EXPECT_EQ(d_.Routing().Profiles->Len(), 0u);
  EXPECT_EQ(d_.Agents->ResolveAgentSlug(""), "");
  auto frames = FramesSent({"global_agent.profile", "global_agent.need", "global_agent.offer"});
  ASSERT_EQ(frames.size(), 2u);
  // The need and offer frames still carry a globalAgentId key, with an empty value.
  EXPECT_EQ(frames[0].payload, (Json{{"runId", "run-s"}, {"globalAgentId", ""}, {"needVec", kNeedVec}}));
  EXPECT_EQ(frames[1].payload, (Json{{"runId", "run-s"}, {"globalAgentId", ""}, {"offerVec", kOfferVec}}));
}

TEST_F(AgentSetupTest, ScaffoldWithoutConnectionUpdatesCachesAndSendsNothing) {
  // A null frame connection with a live daemon connection shows that publishing uses only the
  // connection the frame came on.
  d_.SetConn(conn_, true);  // a live connection exists, but the frame came without one
  HandleGlobalAgentScaffold(d_, nullptr, Frame(), seams_);
  EXPECT_EQ(*d_.Routing().Profiles->Vec("ag-1"), kProfileVec);
  EXPECT_EQ(*d_.Routing().Need->Vec(), kNeedVec);
  EXPECT_EQ(*d_.Routing().Offer->Vec(), kOfferVec);
  EXPECT_TRUE(FramesSent({"global_agent.profile", "global_agent.need", "global_agent.offer"}).empty());
}

// A frame for another computer touches nothing, not even the served set.
// A fingerprint missing on either side passes.
TEST_F(AgentSetupTest, ScaffoldForAnotherDeviceChangesNothing) {
  auto frame = Frame();
  // Both sides are non-empty and differ, the one combination that skips.
  frame.DeviceFingerprint = "fp-other";
  HandleGlobalAgentScaffold(d_, conn_, frame, seams_);
  auto skipped = Logged("scaffold skipped (deviceFingerprint mismatch)");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]["level"], "INFO");
  EXPECT_EQ(skipped[0]["run_id"], "run-s");
  EXPECT_EQ(skipped[0]["agent"], "reviewer");
  EXPECT_EQ(skipped[0]["frame_fp"], "fp-other");
  EXPECT_EQ(skipped[0]["this_fp"], "fp-this");
  EXPECT_TRUE(Served().empty());
  EXPECT_EQ(global::AgentProviderFor(d_, "ag-1").ProviderID, "");
  // The skip comes before the scaffolder, the served set, the provider record and every cache.
  EXPECT_TRUE(scaffolder_->Frames().empty());
  EXPECT_FALSE(d_.Agents->CachedAgentRuntime("ag-1").has_value());
  EXPECT_EQ(d_.Routing().Profiles->Len(), 0u);
  EXPECT_TRUE(FramesSent({"global_agent.profile", "global_agent.need", "global_agent.offer"}).empty());

  struct Pass {
    std::string frame_fp, this_fp;
  };
  // These cover an empty frame fingerprint, an empty local fingerprint and equal fingerprints.
  // With a null connection they reach the scaffolder without sending frames.
  for (const Pass& p : {Pass{"", "fp-this"}, Pass{"fp-x", ""}, Pass{"fp-this", "fp-this"}}) {
    frame.DeviceFingerprint = p.frame_fp;
    d_.DeviceFP = p.this_fp;
    HandleGlobalAgentScaffold(d_, nullptr, frame, seams_);
  }
  // Three calls, one per pass; the mismatched call before them never reached the scaffolder.
  EXPECT_EQ(scaffolder_->Frames().size(), 3u);
  EXPECT_EQ(Logged("scaffold skipped (deviceFingerprint mismatch)").size(), 1u);
}

TEST_F(AgentSetupTest, ScaffoldWithoutScaffolderServesAndRecordsTheProviderOnly) {
  // With no scaffolder the agent is still served and its provider recorded, but no files, runtime,
  // name, profile, need or offer cache is set, and no vector frame is sent.
  d_.Scaffolder = nullptr;
  HandleGlobalAgentScaffold(d_, conn_, Frame(), seams_);
  auto skipped = Logged("scaffold skipped (no scaffolder wired)");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]["run_id"], "run-s");
  EXPECT_EQ(skipped[0]["runtime"], "claude_code");
  EXPECT_EQ(Served(), std::vector<std::string>{"+ag-1@ch-1"});
  EXPECT_EQ(global::AgentProviderFor(d_, "ag-1").APIKeyEnv, "ANTHROPIC_API_KEY");
  EXPECT_FALSE(Exists(".claude"));
  EXPECT_FALSE(d_.Agents->CachedAgentRuntime("ag-1").has_value());
  EXPECT_EQ(d_.Agents->ResolveAgentName("ag-1"), "");
  EXPECT_EQ(d_.Routing().Profiles->Len(), 0u);
  // The need cache holds no vector, not even a stale one.
  EXPECT_EQ(d_.Routing().Need->Vec(), nullptr);
  EXPECT_TRUE(FramesSent({"global_agent.profile", "global_agent.need", "global_agent.offer"}).empty());
}

// Encoder and send failures are logged and the scaffold goes on.
TEST_F(AgentSetupTest, ScaffoldLogsFailuresAndGoesOn) {
  // The inner encoder knows only the offer text, and FailOnText also breaks the need and
  // description texts, so only the offer encodes.
  auto inner = std::make_shared<classifier::MockEncoder>(
      std::map<std::string, std::vector<float>>{{"offers reviews", kOfferVec}});
  UseEncoder(std::make_shared<FailOnText>(inner, std::set<std::string>{"needs tests", "Reviews code"}), true);
  HandleGlobalAgentScaffold(d_, conn_, Frame(), seams_);
  auto profile = Logged("scaffold.profile_update_failed");
  ASSERT_EQ(profile.size(), 1u);
  EXPECT_EQ(profile[0]["level"], "WARN");
  EXPECT_EQ(profile[0]["agent"], "reviewer");
  // The profile frame is sent even though encoding failed; it just lacks profileVec.
  auto sent = FramesSent({"global_agent.profile"});  // still sent, without a vector
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].payload.contains("profileVec"));
  auto need = Logged("scaffold.need_update_failed");
  ASSERT_EQ(need.size(), 1u);
  EXPECT_EQ(need[0]["level"], "WARN");
  EXPECT_EQ(need[0]["agent"], "reviewer");
  // The record's err carries the encoder's own message.
  EXPECT_NE(need[0]["err"].get<std::string>().find("encoder broke"), std::string::npos);
  EXPECT_EQ(*d_.Routing().Offer->Vec(), kOfferVec);

  // A connection that is gone: every frame's failure is its own record.
  auto dead = *HostConn::Dial("ws://127.0.0.1:" + std::to_string(host_->Port()) + testhost::kConnectPath + "?ticket=t2", {});
  // The connection is closed before it is handed over, so every publish write fails. Each of the
  // three frames then logs its own failure record with the run id and the agent slug.
  dead->Close();
  HandleGlobalAgentScaffold(d_, dead, Frame(), seams_);
  for (const char* msg :
       {"scaffold.profile_publish_failed", "scaffold.need_publish_failed", "scaffold.offer_publish_failed"}) {
    auto rec = Logged(msg);
    ASSERT_EQ(rec.size(), 1u) << msg;
    EXPECT_EQ(rec[0]["run_id"], "run-s");
    EXPECT_EQ(rec[0]["agent"], "reviewer");
    EXPECT_FALSE(rec[0]["err"].get<std::string>().empty());
  }
}

// ---------------------------------------------------------------------------
// Self-scaffold at invoke time

agentproto::GlobalAgentInvoke Invoke(std::string runtime) {
  // Builds an invoke for ag-1. Its Tools list becomes the skills of any self-scaffold frame, and
  // BaseURL and APIKeyEnv become the frame's provider fields.
  agentproto::GlobalAgentInvoke inv;
  inv.RunID = "run-i";
  inv.GlobalAgentID = "ag-1";
  inv.Runtime = std::move(runtime);
  inv.ModelID = "gpt-5";
  inv.ProviderID = "openai";
  inv.BaseURL = "https://llm.example/v1";
  inv.APIKeyEnv = "OPENAI_API_KEY";
  inv.SystemPrompt = "Write.";
  inv.Tools = {"acme/lint"};
  return inv;
}

TEST_F(AgentSetupTest, InvokeRewritesOnlyAMissingAgentFile) {
  // The cached slug and name are what the self-scaffold frame is built from; the invoke carries
  // neither.
  d_.Agents->CacheAgentSlug("ag-1", "writer");
  d_.Agents->CacheAgentName("ag-1", "Writer");
  // An existing file with the user's own content; its presence alone means no scaffold.
  Put(".opencode/agents/writer.md", "mine\n");
  EnsureScaffoldForInvoke(d_, Invoke("opencode"), seams_);
  EXPECT_TRUE(scaffolder_->Frames().empty());
  EXPECT_EQ(*base::ReadFile(root_ + "/.opencode/agents/writer.md"), "mine\n");  // never rewritten

  fs::remove(root_ + "/.opencode/agents/writer.md");
  // With the file gone the scaffolder is called once, and writes the agent file plus the one skill
  // from Tools.
  EnsureScaffoldForInvoke(d_, Invoke("opencode"), seams_);
  ASSERT_EQ(scaffolder_->Frames().size(), 1u);
  const auto sent = scaffolder_->Frames()[0];
  EXPECT_EQ(sent.RunID, "run-i");
  EXPECT_EQ(sent.Slug, "writer");
  EXPECT_EQ(sent.Name, "Writer");
  EXPECT_EQ(sent.Runtime, "opencode");
  EXPECT_EQ(sent.ProviderBaseURL, "https://llm.example/v1");
  EXPECT_EQ(sent.ProviderAPIKeyEnv, "OPENAI_API_KEY");
  EXPECT_EQ(sent.Skills, std::vector<std::string>{"acme/lint"});
  // A self-scaffold frame carries no description, routing texts or device fingerprint.
  EXPECT_TRUE(sent.Description.empty() && sent.NeedText.empty() && sent.DeviceFingerprint.empty());
  EXPECT_TRUE(Exists(".opencode/agents/writer.md"));
  auto logged = Logged("self-scaffold (missing agent file)");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["slug"], "writer");
  EXPECT_EQ(logged[0]["runtime"], "opencode");
  EXPECT_EQ(logged[0]["files_written"], 2);
  EXPECT_EQ(logged[0]["errors"], 0);
  // The self-scaffold changes neither the serving agent nor any frame.
  EXPECT_EQ(d_.Routing().Profiles->Len(), 0u);
  // No profile, need or offer frame leaves the daemon during a self-scaffold.
  EXPECT_TRUE(FramesSent({"global_agent.profile", "global_agent.need", "global_agent.offer"}).empty());
}

// An ACP runtime keeps no files; a runtime without a renderer looks for the
// OpenCode file and, when missing, still asks the scaffolder with its own
// runtime id; no slug, no scaffold.
TEST_F(AgentSetupTest, InvokeRuntimesWithoutTheirOwnFiles) {
  d_.Agents->CacheAgentSlug("ag-1", "writer");
  // codex_cli keeps no files, so nothing is checked or scaffolded even though no agent file
  // exists.
  EnsureScaffoldForInvoke(d_, Invoke("codex_cli"), seams_);
  EXPECT_TRUE(scaffolder_->Frames().empty());

  Put(".opencode/agents/writer.md");
  // A runtime without a renderer checks for the OpenCode agent file instead; since it exists,
  // nothing happens.
  EnsureScaffoldForInvoke(d_, Invoke("mystery"), seams_);
  EXPECT_TRUE(scaffolder_->Frames().empty());
  fs::remove(root_ + "/.opencode/agents/writer.md");
  EnsureScaffoldForInvoke(d_, Invoke("mystery"), seams_);
  ASSERT_EQ(scaffolder_->Frames().size(), 1u);
  // The scaffolder receives the invoke's own runtime id, not opencode, and with no renderer it
  // writes nothing, so files_written is 0.
  EXPECT_EQ(scaffolder_->Frames()[0].Runtime, "mystery");
  EXPECT_EQ(Logged("self-scaffold (missing agent file)")[0]["files_written"], 0);

  auto unknown = Invoke("opencode");
  unknown.GlobalAgentID = "ag-unknown";  // no slug cached, no host to ask
  // ag-unknown has no cached slug and the empty HostView offers no way to find one, so the
  // self-scaffold is skipped and logged.
  EnsureScaffoldForInvoke(d_, unknown, seams_);
  auto skipped = Logged("self-scaffold skipped (no slug resolved)");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]["agent"], "ag-unknown");
  EXPECT_EQ(scaffolder_->Frames().size(), 1u);

  d_.Scaffolder = nullptr;
  EnsureScaffoldForInvoke(d_, unknown, seams_);
  // With no scaffolder the call returns before any slug lookup, so no second skip record appears.
  EXPECT_EQ(Logged("self-scaffold skipped (no slug resolved)").size(), 1u);  // returns before the lookup
}

// ---------------------------------------------------------------------------
// Delete

agentproto::GlobalAgentDelete Delete(std::string slug, std::vector<std::string> skills = {}) {
  // Builds a delete of ag-1 under run "run-d"; skills default to an empty list.
  agentproto::GlobalAgentDelete del;
  del.RunID = "run-d";
  del.GlobalAgentID = "ag-1";
  del.Slug = std::move(slug);
  del.Skills = std::move(skills);
  return del;
}

TEST_F(AgentSetupTest, DeleteRefusesSlugsThatAreNotOneSegment) {
  // A slug of 128 characters is accepted; the case below adds one more character and is refused.
  const std::string max(128, 's');
  struct Case {
    std::string slug;
    std::string want_msg;
  };
  const std::vector<Case> cases = {
      {"", "global_agent.delete skipped (empty slug)"},
      {"..", "global_agent.delete refused (slug is not a single path segment)"},
      {"a/b", "global_agent.delete refused (slug is not a single path segment)"},
      {"a\\b", "global_agent.delete refused (slug is not a single path segment)"},
      {"a:b", "global_agent.delete refused (slug is not a single path segment)"},
      {max + "s", "global_agent.delete refused (slug is not a single path segment)"},
  };
  // Files that a careless join of each slug would reach.
  Put(".opencode/agents/a/b.md");
  // Each of these paths is one that a plain join of a case's slug could reach; they must all
  // survive.
  Put(".opencode/agents/a\\b.md");
  Put(".opencode/agents/a:b.md");
  Put(".opencode/agents/..md");
  Put(".opencode/x.md");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slug);
    // Each case logs under its expected message with the run id and agent id; an empty slug is
    // skipped rather than refused.
    HandleGlobalAgentDelete(d_, conn_, Delete(c.slug), seams_);
    auto rec = Logged(c.want_msg);
    ASSERT_FALSE(rec.empty());
    EXPECT_EQ(rec.back()["run_id"], "run-d");
    EXPECT_EQ(rec.back()["agent"], "ag-1");
  }
  EXPECT_EQ(Logged("global_agent.delete refused (slug is not a single path segment)")[0]["level"], "WARN");
  // Unserving happens before the slug is checked, so every case, refused or skipped, unserves the
  // agent.
  EXPECT_EQ(Served().size(), cases.size());  // the served agent goes every time
  EXPECT_TRUE(Logged("global_agent.delete done").empty());
  // A refused slug stops the delete before connector removal and the done record.
  EXPECT_TRUE(scaffolder_->RemovedConnectors().empty());
  for (const char* rel : {".opencode/agents/a/b.md", ".opencode/agents/a\\b.md", ".opencode/agents/a:b.md",
                          ".opencode/agents/..md", ".opencode/x.md"})
    EXPECT_TRUE(Exists(rel)) << rel;

  Put(".opencode/agents/" + max + ".md");
  // The 128-character slug passes the check and its OpenCode file is removed; no runtime is cached
  // and the file has no marker.
  HandleGlobalAgentDelete(d_, conn_, Delete(max), seams_);
  EXPECT_FALSE(Exists(".opencode/agents/" + max + ".md"));
  EXPECT_EQ(Logged("global_agent.delete done").size(), 1u);
}

// Which runtime's files go: the cached runtime's alone; with none cached,
// OpenCode's, and Claude Code's only when the file names this agent; with an
// ACP runtime, no file at all.
TEST_F(AgentSetupTest, DeleteRemovesTheFilesOfTheOwningRuntime) {
  struct Case {
    std::string name;
    std::string cached_runtime;  // "" for none
    std::string claude_file;
    bool claude_gone, opencode_gone;
  };
  // Ownership matches the id only as a whole: "ag-10" and "ag-1x" do not match ag-1, while a
  // marker ending in "\r\n" or at the end of the text does. A cached claude_code runtime removes
  // its files whatever they contain, and a cached runtime without a renderer behaves like none
  // cached.
  const std::vector<Case> cases = {
      {"cached claude_code", "claude_code", "anyone's\n", true, false},
      {"cached opencode", "opencode", "# kelvane-agent-id: ag-1\n", false, true},
      {"cached ACP runtime", "codex_cli", "# kelvane-agent-id: ag-1\n", false, false},
      {"unknown runtime: Claude Code marker", "", "---\n# kelvane-agent-id: ag-1\n---\n", true, true},
      {"unknown runtime: prompt marker", "", "- Your agent id: ag-1\r\n", true, true},
      {"unknown runtime: marker at the end", "", "kelvane-agent-id: ag-1", true, true},
      {"unknown runtime: another agent's id", "", "# kelvane-agent-id: ag-10\n- Your agent id: ag-1x\n", false,
       true},
      {"unknown runtime: no marker", "", "name: s\n", false, true},
      {"cached runtime without renderer", "mystery", "- Your agent id: ag-1\n", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a forgotten agent and rewrites all four files, so earlier cases leave
    // nothing behind.
    d_.Agents->ForgetAgent("ag-1");
    // Only the runtime field is set; the other AgentRuntimeInfo fields stay at their defaults.
    if (!c.cached_runtime.empty()) d_.Agents->CacheAgentRuntime("ag-1", {c.cached_runtime});
    Put(".claude/agents/s.md", c.claude_file);
    Put(".claude/skills/acme__lint/SKILL.md");
    Put(".opencode/agents/s.md");
    Put(".opencode/skills/acme__lint/SKILL.md");
    HandleGlobalAgentDelete(d_, conn_, Delete("s", {"acme/lint"}), seams_);
    EXPECT_EQ(!Exists(".claude/agents/s.md"), c.claude_gone);
    EXPECT_EQ(!Exists(".claude/skills/acme__lint/SKILL.md"), c.claude_gone);
    EXPECT_EQ(!Exists(".opencode/agents/s.md"), c.opencode_gone);
    EXPECT_EQ(!Exists(".opencode/skills/acme__lint/SKILL.md"), c.opencode_gone);
    // A skill's folder stays; only its SKILL.md goes.
    if (c.opencode_gone) {
      // The skill folder is kept; only the SKILL.md inside it is removed.
      EXPECT_TRUE(Exists(".opencode/skills/acme__lint"));
    }
  }
  // Every delete went all the way, ACP included.
  EXPECT_EQ(Logged("global_agent.delete done").size(), cases.size());
  // Connector removal runs for every case, including the ACP runtime that has no files.
  EXPECT_EQ(scaffolder_->RemovedConnectors().size(), cases.size());
  EXPECT_TRUE(Logged("global_agent.delete remove agent file failed").empty());
}

TEST_F(AgentSetupTest, DeleteSkillIDs) {
  // Caching opencode limits removal to OpenCode's paths.
  d_.Agents->CacheAgentRuntime("ag-1", {"opencode"});
  Put(".opencode/skills/a__b/SKILL.md");
  Put(".opencode/skills/a--b/SKILL.md");
  // "a/b" maps to "a__b" and "a\\b" to "a--b", and both are removed. "", ".." and "c:d" are
  // skipped with a WARN each. "never-written" and the missing agent file count as already gone.
  HandleGlobalAgentDelete(d_, conn_, Delete("s", {"a/b", "a\\b", "", "..", "c:d", "never-written"}), seams_);
  EXPECT_FALSE(Exists(".opencode/skills/a__b/SKILL.md"));
  EXPECT_FALSE(Exists(".opencode/skills/a--b/SKILL.md"));
  auto skipped = Logged("global_agent.delete skipped a skill id that is not a single path segment");
  ASSERT_EQ(skipped.size(), 3u);  // "", ".." and "c:d"
  EXPECT_EQ(skipped[0]["level"], "WARN");
  EXPECT_EQ(skipped[0]["run_id"], "run-d");
  // Missing files (the agent file, the last skill) are no failure.
  EXPECT_TRUE(Logged("global_agent.delete remove skill file failed").empty());
  EXPECT_TRUE(Logged("global_agent.delete remove agent file failed").empty());
  EXPECT_EQ(Logged("global_agent.delete done").size(), 1u);
}

// Links inside the project never lead a removal outside it, nor remove the
// link in place of the file.
TEST_F(AgentSetupTest, DeleteNeverRemovesAnythingOutsideTheProject) {
  // The outside folder copies the layout the Claude Code renderer uses, with a marked agent file
  // that would read as owned if the link were followed.
  const std::string outside = tmp_ + "/outside";
  fs::create_directories(outside + "/agents");
  fs::create_directories(outside + "/skills/x");
  ASSERT_FALSE(base::WriteFileAtomic(outside + "/agents/s.md", "# kelvane-agent-id: ag-1\n", base::kPrivateFile));
  ASSERT_FALSE(base::WriteFileAtomic(outside + "/skills/x/SKILL.md", "x", base::kPrivateFile));
  ASSERT_FALSE(base::WriteFileAtomic(outside + "/secret.md", "x", base::kPrivateFile));
  // .claude itself is a link out of the project, and the OpenCode agent file is a link to a file
  // outside.
  fs::create_symlink(outside, root_ + "/.claude");
  fs::create_directories(root_ + "/.opencode/agents");
  fs::create_symlink(outside + "/secret.md", root_ + "/.opencode/agents/s.md");

  // No runtime is cached, so both renderers' paths are tried, Claude Code first.
  HandleGlobalAgentDelete(d_, conn_, Delete("s", {"x"}), seams_);  // runtime unknown: both renderers
  EXPECT_TRUE(fs::exists(outside + "/agents/s.md"));
  EXPECT_TRUE(fs::exists(outside + "/skills/x/SKILL.md"));
  EXPECT_TRUE(fs::exists(outside + "/secret.md"));
  // The link stays in place: a refused removal leaves the link itself alone as well as its target.
  EXPECT_TRUE(fs::is_symlink(root_ + "/.opencode/agents/s.md"));
  auto failed = Logged("global_agent.delete remove agent file failed");
  // Both agent paths fail at ERROR, in Claude Code then OpenCode order. Only the Claude skill path
  // fails, since OpenCode has no skill file there, and the delete still finishes.
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0]["level"], "ERROR");
  EXPECT_EQ(failed[0]["path"], ".claude/agents/s.md");
  EXPECT_EQ(failed[1]["path"], ".opencode/agents/s.md");
  auto skill = Logged("global_agent.delete remove skill file failed");
  ASSERT_EQ(skill.size(), 1u);
  EXPECT_EQ(skill[0]["path"], ".claude/skills/x/SKILL.md");
  EXPECT_EQ(Logged("global_agent.delete done").size(), 1u);
}

// Past the files: connectors, the template's provider rows and the caches,
// each step going on after the one before failed.
TEST_F(AgentSetupTest, DeleteConnectorsProvidersAndCaches) {
  auto store = *providers::Store::OpenAt(tmp_ + "/providers");
  // Two rows belong to template "s"; "other" reuses p1, and p3 belongs to no template. Only the
  // rows of template "s" should go.
  ASSERT_FALSE(store->UpsertForTemplate("s", providers::Provider{"p1"}));
  ASSERT_FALSE(store->UpsertForTemplate("s", providers::Provider{"p2"}));
  ASSERT_FALSE(store->UpsertForTemplate("other", providers::Provider{"p1"}));
  ASSERT_FALSE(store->Add(providers::Provider{"p3", "Plain"}));
  d_.Agents->CacheAgentSlug("ag-1", "s");
  d_.Agents->CacheAgentName("ag-1", "S");
  d_.Agents->CacheAgentRuntime("ag-1", {"codex_cli"});
  global::RecordAgentProvider(d_, "ag-1", "p1", "P1_API_KEY");
  // Connector removal will fail with this message, which should be logged while the delete goes
  // on.
  scaffolder_->FailConnectorRemoval(base::Error::New("parse opencode.jsonc: bad"));

  HandleGlobalAgentDelete(d_, conn_, Delete("s"), seams_);
  EXPECT_EQ(scaffolder_->RemovedConnectors(), std::vector<std::string>{"ag-1/s"});
  auto connectors = Logged("global_agent.delete remove connectors failed");
  ASSERT_EQ(connectors.size(), 1u);
  EXPECT_EQ(connectors[0]["err"], "parse opencode.jsonc: bad");
  // Rows p1 and p2 of template "s" are gone; the row of template "other" and the plain p3 remain.
  auto rows = *store->List();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].TemplateSlug, "other");
  EXPECT_EQ(rows[1].ID, "p3");
  // The slug and runtime go; the name and the provider record stay.
  EXPECT_FALSE(d_.Agents->CachedAgentRuntime("ag-1").has_value());
  EXPECT_EQ(d_.Agents->ResolveAgentSlug("ag-1"), "");
  EXPECT_EQ(d_.Agents->ResolveAgentName("ag-1"), "S");
  // The provider record stays after the delete, like the cached name.
  EXPECT_EQ(global::AgentProviderFor(d_, "ag-1").ProviderID, "p1");
  auto done = Logged("global_agent.delete done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["slug"], "s");

  // A store that cannot be opened, and a project root that is gone.
  seams_.OpenProviderStore = [] {
    return base::Result<std::shared_ptr<providers::Store>>(base::Error::New("store locked"));
  };
  d_.ProjectRoot = tmp_ + "/gone";
  HandleGlobalAgentDelete(d_, conn_, Delete("s"), seams_);
  auto root = Logged("global_agent.delete open project root failed");
  ASSERT_EQ(root.size(), 1u);
  EXPECT_EQ(root[0]["level"], "ERROR");
  EXPECT_NE(root[0]["err"].get<std::string>().find("gone"), std::string::npos);
  auto open = Logged("global_agent.delete open providers store failed");
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0]["err"], "store locked");
  EXPECT_EQ(scaffolder_->RemovedConnectors().size(), 2u);
  EXPECT_EQ(Logged("global_agent.delete done").size(), 2u);

  // A store that opens but cannot be read (its folder went away).
  seams_.OpenProviderStore = [dir = tmp_ + "/providers-gone"]() -> base::Result<std::shared_ptr<providers::Store>> {
    fs::create_directories(dir);
    auto store = providers::Store::OpenAt(dir);
    fs::remove_all(dir);
    return store;
  };
  HandleGlobalAgentDelete(d_, conn_, Delete("s"), seams_);
  auto list = Logged("global_agent.delete list template providers failed");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["level"], "ERROR");
  EXPECT_EQ(list[0]["slug"], "s");
  EXPECT_FALSE(list[0]["err"].get<std::string>().empty());
  // Each of the three deletes ended in a done record despite the earlier failures.
  EXPECT_EQ(Logged("global_agent.delete done").size(), 3u);
}

TEST_F(AgentSetupTest, DeleteWithoutScaffolderRemovesOnlyTheServedAgent) {
  // With no scaffolder the delete only unserves the agent and logs the skip with the slug. Files
  // and the cached runtime stay.
  d_.Scaffolder = nullptr;
  Put(".opencode/agents/s.md");
  d_.Agents->CacheAgentRuntime("ag-1", {"opencode"});
  HandleGlobalAgentDelete(d_, conn_, Delete("s"), seams_);
  auto skipped = Logged("global_agent.delete skipped (no scaffolder wired)");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]["slug"], "s");
  EXPECT_EQ(Served(), std::vector<std::string>{"-ag-1"});
  EXPECT_TRUE(Exists(".opencode/agents/s.md"));
  EXPECT_TRUE(d_.Agents->CachedAgentRuntime("ag-1").has_value());
}

// Ownership is read only from a regular file in place: a link, a pipe or a
// device where the agent file belongs reads as not owned, without hanging
// or following it.
TEST(AgentFileOwnedBy, RegularFilesOnly) {
  char tmpl[] = "/tmp/agent-owned-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string marked = dir + "/marked.md";
  // The only regular file, and the only one with a marker; every other entry must read as not
  // owned.
  ASSERT_FALSE(base::WriteFileAtomic(marked, "---\n# kelvane-agent-id: ag-1\n---\n", base::kPrivateFile));
  fs::create_symlink(marked, dir + "/link.md");
  // A link to /dev/zero; reading it would never reach an end, so the check must not open it.
  fs::create_symlink("/dev/zero", dir + "/zero.md");
  // A named pipe; opening it for reading would block with no writer, so it must read as not owned
  // without hanging.
  ASSERT_EQ(::mkfifo((dir + "/fifo.md").c_str(), 0600), 0);
  fs::create_directories(dir + "/folder.md");
  struct Case {
    std::string file, agent;
    bool owned;
  };
  // "ag" is a prefix of the marked id and does not match, an empty id never owns, and the link,
  // device link, pipe, folder and missing file all read as not owned.
  for (const Case& c : {Case{"marked.md", "ag-1", true}, Case{"marked.md", "ag", false}, Case{"marked.md", "", false},
                        Case{"link.md", "ag-1", false}, Case{"zero.md", "ag-1", false},
                        Case{"fifo.md", "ag-1", false}, Case{"folder.md", "ag-1", false},
                        Case{"missing.md", "ag-1", false}}) {
    SCOPED_TRACE(c.file + " " + c.agent);
    EXPECT_EQ(agentFileOwnedBy(dir + "/" + c.file, c.agent), c.owned);
  }
  // The folder is removed by hand, since this test has no fixture TearDown.
  fs::remove_all(dir);
}

}  // namespace
}  // namespace global
