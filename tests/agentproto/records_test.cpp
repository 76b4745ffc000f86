// Every registered record survives a frame round trip with all its fields
// set; a few records are pinned to their exact wire text.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <typeindex>

#include "agentproto/codec.h"
#include "agentproto/records.h"
#include "agentproto/registry.h"
#include "agentproto/sample_fill.h"

namespace agentproto {
namespace {

using Sampler = std::function<std::unique_ptr<Typed>(testing::SampleFiller&)>;

// The fold expression adds one map entry per listed type, keyed by its typeid; each entry
// default-constructs the record and fills every field through the shared SampleFiller.
template <class... R>
std::map<std::type_index, Sampler> Samplers() {
  std::map<std::type_index, Sampler> out;
  ((out[std::type_index(typeid(R))] =
        [](testing::SampleFiller& f) -> std::unique_ptr<Typed> {
          auto r = std::make_unique<R>();
          f.Fill(*r);
          return r;
        }),
   ...);
  return out;
}

// Built once on first use; the list holds 53 types, the same number of distinct record kinds the
// registry test expects, and a registered type missing here fails the round-trip test with "no
// sampler".
const std::map<std::type_index, Sampler>& AllSamplers() {
  static const auto samplers = Samplers<
      GlobalAgentInvoke, GlobalAgentScaffold, GlobalAgentDelete, GlobalAgentNeed, GlobalAgentOffer, GlobalAgentProfile,
      AgentWake, GlobalAgentDescriptorEmit, GlobalAgentRoundContext, GlobalAgentRoundDone, GlobalAgentRoundAdjacency,
      GlobalAgentRoundRoster, RunInvoke, RunToken, RunToolCall, RunFinish, RunError, RunClose, AgentRunCancel,
      PlanCreated, TaskStatusUpdate, PlanStatusUpdate, RunLifecycle, RunReasoning, ActivitySummary,
      ActivityDetailRequest, ActivityDetailChunk, CorundMetrics, SessionRegister, Heartbeat, SessionChallenge,
      SessionAttest, SessionRegistered, ProviderList, ProviderGet, ModelsListRequest, ProviderTest, ProviderListResp,
      ProviderGetResp, ModelsListResp, ProviderTestResp, ProviderAdd, ProviderAddResp, ProviderRemove,
      ProviderRemoveResp, ConnectorSecretSet, ConnectorSecretSetResp, ConnectorSecretStatus,
      ConnectorSecretStatusResp, CoordinatorSelectRequest, CoordinatorSelectResp, TunnelRevive, TunnelReviveDone>();
  return samplers;
}

// The decoded payload text of a frame.
std::string PayloadOf(const std::string& frame) {
  Message meta;
  auto decoded = UnmarshalFrameWithMeta(frame, meta);
  EXPECT_TRUE(decoded.ok()) << decoded.error().Message();
  // On a decode failure a non-fatal failure is recorded and whatever meta.Payload holds is
  // returned.
  return meta.Payload.text;
}

std::string EncodePayload(const Typed& t) {
  auto frame = MarshalFrame(t);
  EXPECT_TRUE(frame.ok()) << frame.error().Message();
  // An encode failure yields an empty string, so the golden comparison also fails after the error
  // is reported.
  return frame.ok() ? PayloadOf(*frame) : "";
}

// 60 names map onto 53 distinct record types, so seven names share a type with some other name.
TEST(Registry, HoldsTheWholeCatalogue) {
  auto names = RegisteredTypes();
  EXPECT_EQ(names.size(), 60u);
  std::set<std::type_index> kinds;
  for (const auto& name : names) {
    auto r = NewPayload(name);
    ASSERT_NE(r, nullptr) << name;
    kinds.insert(std::type_index(typeid(*r)));
    // A record answers its own name, except the names that only decode into
    // a shared record.
    const bool shared = name.starts_with("orchestrator.") && name != "orchestrator.plan_created";
    if (!shared) {
      EXPECT_EQ(r->Type(), name);
    }
  }
  EXPECT_EQ(kinds.size(), 53u);
  // An unregistered name and the empty name give nullptr rather than a default record.
  EXPECT_EQ(NewPayload("orchestrator.plan_unknown"), nullptr);
  EXPECT_EQ(NewPayload(""), nullptr);
}

TEST(RegistryDeathTest, DuplicateNameStopsTheProgram) {
  // Registering a name a second time ends the program with this message; EXPECT_DEATH runs it in a
  // child process, so this test's registry is not changed.
  EXPECT_DEATH(Register("run.token", Construct<RunToken>), "agentproto: duplicate register for type run.token");
}

TEST(Records, EveryRegisteredRecordRoundTripsWithAllFieldsSet) {
  // A fixed clock makes the timestamp MarshalFrame stamps into the frame known: 1750000000 s and
  // 123000000 ns, checked against meta.TS below.
  SetClockForTesting([] { return base::Time::FromUnix(1750000000, 123000000); });
  for (const auto& name : RegisteredTypes()) {
    SCOPED_TRACE(name);
    auto zero = NewPayload(name);
    // The sampler is found by the dynamic type of the zero record, so names that share a record
    // share its sampler.
    auto sampler = AllSamplers().find(std::type_index(typeid(*zero)));
    ASSERT_NE(sampler, AllSamplers().end()) << "no sampler for " << zero->RecordName();
    testing::SampleFiller filler;
    std::unique_ptr<Typed> sample = sampler->second(filler);
    // The filler's status text would make Type() "orchestrator.plan_unknown", which does not
    // decode, so a real status is set.
    if (auto* plan = As<PlanStatusUpdate>(*sample)) plan->Status = "needs_approval";

    // A sample equal to the zero record would let a field lost in the round trip go unnoticed.
    ASSERT_FALSE(sample->Equals(*zero)) << "sample is indistinguishable from the zero record";
    auto frame = MarshalFrame(*sample);
    ASSERT_TRUE(frame.ok()) << frame.error().Message();
    Message meta;
    auto back = UnmarshalFrameWithMeta(*frame, meta);
    ASSERT_TRUE(back.ok()) << back.error().Message();
    EXPECT_TRUE((*back)->Equals(*sample)) << *frame;
    EXPECT_EQ(meta.Type, sample->Type());
    EXPECT_EQ(meta.TS, base::Time::FromUnix(1750000000, 123000000));

    // A copy is equal and independent of the original.
    auto copy = sample->Clone();
    EXPECT_TRUE(copy->Equals(*sample));
    // Unequal to the zero record, so Clone carries the filled fields rather than returning a
    // default record.
    EXPECT_FALSE(copy->Equals(*zero));
  }
  SetClockForTesting(nullptr);
}

// Fields are written in declaration order; empty strings and zero numbers are written rather than
// omitted, some empty lists print as null (mentions) and others as [] (edges), and unset times
// print as "0001-01-01T00:00:00Z".
TEST(Records, GoldenPayloads) {
  GlobalAgentScaffold scaffold;
  scaffold.RunID = "r1";
  scaffold.Slug = "writer";
  scaffold.Description = "writes";
  scaffold.ModelVariants.text = R"({"fast":{"t":1}})";
  scaffold.Connectors.push_back(ScaffoldConnector{.ID = "c1", .Key = "gh", .Name = "GitHub", .Kind = "local_mcp"});

  SessionRegister reg;
  reg.ServerID = "srv";
  reg.StartedAt = 42;

  TunnelReviveDone revived;
  revived.TunnelID = "t1";
  revived.Status = "error";
  revived.Error = "port 0";
  revived.RequestID = "q1";

  RunError failed;
  failed.TaskID = "run1";
  failed.Message = "boom";

  CorundMetrics metrics;
  metrics.Series.push_back(MetricSeries{.Name = "wakes", .Kind = "counter", .Labels = {{"agent", "a1"}}});
  metrics.Series.push_back(MetricSeries{
      .Name = "latency", .Kind = "histogram", .Bounds = {0.5, 1}, .Counts = {3, 0, 1}, .Sum = 2.25, .Count = 4});

  GlobalAgentRoundAdjacency adjacency;
  adjacency.RoundID = 7;

  ConnectorSecretStatusResp status;
  status.Error = "secret store unavailable on this computer";
  status.RequestID = "q2";

  ActivitySummary git;
  git.TaskID = "run1";
  git.Kind = "git_commit";
  git.Summary = "Committed";

  RunToolCall tool;
  tool.TaskID = "run1";
  tool.Name = "bash";
  tool.Input.text = R"({"command":"a<b"})";
  tool.Status = "ok";

  PlanStatusUpdate plan;
  plan.PlanID = "p";
  plan.Status = "needs_approval";
  plan.Reason = "awaiting user approval";
  plan.UpdatedAt = 1700000000123;

  AgentWake wake;
  wake.TraceID = "tr";
  // 0.25f and 0.1f are written as 0.25 and 0.1, their shortest float32 form; 0.1f widened to
  // double would print as 0.10000000149011612.
  wake.RoutingPolicy = RoutingPolicy{.CosineThreshold = 0.25f, .NarrowAnswers = true};
  wake.ProfileVecs = {{"a1", {0.1f, -2.5f}}};
  // This bytes field is written as a base64 string, not embedded as JSON like RawJSON fields.
  wake.RoundDescriptorJSON.data = R"({"round_id":1})";

  struct Case {
    const Typed* record;
    const char* want;
  } cases[] = {
      {&scaffold,
       R"({"runId":"r1","globalAgentId":"","slug":"writer","name":"","description":"writes","runtime":"",)"
       R"("modelId":"","modelVariants":{"fast":{"t":1}},"providerId":"","providerBaseUrl":"","systemPrompt":"",)"
       R"("context":{"server":{"id":"","name":""},"channel":{"id":"","name":"","kind":"","invocationMode":""},)"
       R"("message":{"id":"","author":{"id":"","name":"","kind":""},"kind":""},"mentions":null,"attachments":null,)"
       R"("session":{"id":"","firstActive":"0001-01-01T00:00:00Z","lastActive":"0001-01-01T00:00:00Z",)"
       R"("messageCount":0,"runIds":null}},"connectors":[{"id":"c1","key":"gh","name":"GitHub","kind":"local_mcp"}]})"},
      {&reg,
       R"({"deviceFp":"","projectRoot":"","server_id":"srv","label":"","corundVersion":"","os":"","startedAt":42})"},
      {&revived,
       R"({"tunnelId":"t1","url":"","token":"","expiresAt":"","status":"error","error":"port 0","requestId":"q1"})"},
      {&failed, R"({"taskId":"run1","message":"boom","stackTrace":""})"},
      {&metrics,
       R"({"series":[{"name":"wakes","kind":"counter","labels":{"agent":"a1"}},)"
       R"({"name":"latency","kind":"histogram","bounds":[0.5,1],"counts":[3,0,1],"sum":2.25,"count":4}]})"},
      {&adjacency, R"({"roundId":7,"edges":[],"emittedAt":"0001-01-01T00:00:00Z"})"},
      {&status, R"({"stored":{},"error":"secret store unavailable on this computer","requestId":"q2"})"},
      {&git,
       R"({"id":"","runId":"","taskId":"run1","sessionId":"","channelId":"","kind":"git_commit","summary":"Committed",)"
       R"("detailRef":"","createdAt":"0001-01-01T00:00:00Z"})"},
            // Raw JSON is embedded as the runtime gave it.
      {&tool, R"({"taskId":"run1","name":"bash","input":{"command":"a<b"},"status":"ok"})"},
      {&plan, R"({"planId":"p","status":"needs_approval","reason":"awaiting user approval","updatedAt":1700000000123})"},
      {&wake,
       R"({"channelId":"","messageId":"","traceId":"tr","authorId":"","authorKind":"","text":"","messageCount":0,)"
       R"("createdAt":0,"profileVecs":{"a1":[0.1,-2.5]},"roundDescriptorJson":"eyJyb3VuZF9pZCI6MX0=",)"
       R"("routingPolicy":{"cosineThreshold":0.25,"narrowAnswers":true},)"
       R"("context":{"server":{"id":"","name":""},"channel":{"id":"","name":"","kind":"","invocationMode":""},)"
       R"("message":{"id":"","author":{"id":"","name":"","kind":""},"kind":""},"mentions":null,"attachments":null,)"
       R"("session":{"id":"","firstActive":"0001-01-01T00:00:00Z","lastActive":"0001-01-01T00:00:00Z",)"
       R"("messageCount":0,"runIds":null}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record->RecordName());
    EXPECT_EQ(EncodePayload(*c.record), c.want);
  }
}

// The values cover a fraction with no short form, a tiny negative, the float32 maximum, the
// smallest normal float32 and zero; exact vector equality requires each to decode to the same
// float.
TEST(Records, VectorsKeepTheirFloat32Values) {
  GlobalAgentProfile p;
  p.ProfileVec = {0.1f, 1.0f / 3.0f, -1e-8f, 3.4028235e38f, 1.17549435e-38f, 0.0f};
  auto frame = MarshalFrame(p);
  ASSERT_TRUE(frame.ok());
  auto back = UnmarshalFrame(*frame);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(As<GlobalAgentProfile>(**back)->ProfileVec, p.ProfileVec);
}

// Each error names the record's wire type and a field path, and the encode fails rather than
// producing a frame.
TEST(Records, UnwritableValuesFailTheEncodeInsteadOfCorruptingTheFrame) {
  RunToolCall bad_input;
  bad_input.Input.text = "{not json";
  GlobalAgentNeed nan_vector;
  nan_vector.NeedVec = {1.0f, std::numeric_limits<float>::quiet_NaN()};
  RunFinish inf_utilization;
  // HUGE_VAL is double positive infinity, reported as +Inf.
  inf_utilization.RateLimits.push_back(RateLimitWindow{.Window = "5h", .Utilization = HUGE_VAL});

  struct Case {
    const Typed* record;
    const char* want;
  } cases[] = {
      {&bad_input, "agentproto: marshal run.tool_call: json: error calling MarshalJSON for type json.RawMessage in "
                   "RunToolCall.input: invalid character \"o\" at offset 2"},
      {&nan_vector, "agentproto: marshal global_agent.need: json: unsupported value: NaN in GlobalAgentNeed.needVec"},
      {&inf_utilization,
       "agentproto: marshal run.finish: json: unsupported value: +Inf in RunFinish.rateLimits.utilization"},
  };
  for (const auto& c : cases) {
    auto frame = MarshalFrame(*c.record);
    ASSERT_FALSE(frame.ok()) << c.record->RecordName();
    EXPECT_EQ(frame.error().Message(), c.want);
  }
}

// The plan name follows the status by exact, case-sensitive match: "Complete" and "" both give
// plan_unknown.
TEST(Records, PlanStatusNamesFollowTheExactStatus) {
  struct Case {
    const char* status;
    const char* type;
  } cases[] = {
      {"running", "orchestrator.plan_running"},   {"blocked", "orchestrator.plan_blocked"},
      {"complete", "orchestrator.plan_complete"}, {"failed", "orchestrator.plan_failed"},
      {"cancelled", "orchestrator.plan_cancelled"}, {"needs_approval", "orchestrator.plan_needs_approval"},
      {"Complete", "orchestrator.plan_unknown"},  {"", "orchestrator.plan_unknown"},
  };
  for (const auto& c : cases) {
    PlanStatusUpdate p;
    p.Status = c.status;
    EXPECT_EQ(p.Type(), c.type) << c.status;
  }
  // The unknown name encodes, but nothing decodes it.
  PlanStatusUpdate odd;
  odd.Status = "Complete";
  auto frame = MarshalFrame(odd);
  ASSERT_TRUE(frame.ok());
  auto back = UnmarshalFrame(*frame);
  ASSERT_FALSE(back.ok());
  EXPECT_TRUE(base::Is(back.error(), ErrUnknownType()));
  EXPECT_EQ(back.error().Message(), R"(agentproto: unknown type: "orchestrator.plan_unknown")");

  TaskStatusUpdate task;
  task.Status = "completed";
  EXPECT_EQ(task.Type(), "orchestrator.task_started");
}

// Success needs an empty Err and a status in a fixed, case-sensitive set that includes the empty
// string; "OK" fails, and "ok" fails once Err is set.
TEST(Records, FinishSuccessFollowsStatusAndError) {
  struct Case {
    const char* status;
    const char* err;
    bool ok;
  } cases[] = {
      {"", "", true},          {"ok", "", true},         {"stop", "", true},      {"success", "", true},
      {"end_turn", "", true},  {"finished", "", true},   {"completed", "", true}, {"max_tokens", "", false},
      {"error", "", false},    {"ok", "rate limited", false}, {"OK", "", false},
  };
  for (const auto& c : cases) {
    RunFinish f;
    f.Status = c.status;
    f.Err = c.err;
    EXPECT_EQ(FinishSucceeded(f), c.ok) << c.status << "/" << c.err;
  }
}

// Only AuthorKind "agent" gives a peer: AuthorAgentID when set, otherwise AuthorID; any other kind
// gives an empty string.
TEST(Records, WakePeerAgent) {
  struct Case {
    const char* kind;
    const char* author;
    const char* author_agent;
    const char* peer;
  } cases[] = {
      {"agent", "u1", "", "u1"},
      {"agent", "u1", "a9", "a9"},
      {"human", "u1", "a9", ""},
      {"", "u1", "", ""},
  };
  for (const auto& c : cases) {
    AgentWake w;
    w.AuthorKind = c.kind;
    w.AuthorID = c.author;
    w.AuthorAgentID = c.author_agent;
    EXPECT_EQ(w.PeerAgentID(), c.peer);
  }
}

}  // namespace
}  // namespace agentproto
