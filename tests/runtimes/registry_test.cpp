/*
 * Checks the runtime registry and RunStream. The registry maps IDs to constructors and traits. New
 * hands each constructor its own copy of the config and turns a returned error or thrown exception
 * into an error result. Unknown IDs are reported with the registered names sorted. RunStream is
 * the handle a fake runtime returns: it queues events in a bounded buffer, accepts at most one
 * terminal event, and reports through Wait either the run's own error or cancellation by the
 * handle.
 */
#include "runtimes/registry.h"

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "agentproto/run.h"
#include "runtimes/run_stream.h"

namespace runtimes {
namespace {

// A runtime whose runs emit what they are told, built from its Config.
class FakeRuntime : public Runtime {
 public:
  // The runtime keeps its Config so tests can see exactly what the registry passed in.
  explicit FakeRuntime(Config cfg) : cfg_(std::move(cfg)) {}
  std::string Name() const override { return "fake"; }
  base::Result<std::shared_ptr<RunHandle>> Start(const base::Context& ctx, const std::string& run_id,
                                                 const RunInput&) override {
    // The queue capacity comes from the config through EventCapacity.
    auto stream = std::make_shared<RunStream>(ctx, EventCapacity(cfg_));
    last_ = stream;
    return std::shared_ptr<RunHandle>(stream);
  }
  const Config& cfg() const { return cfg_; }
  // last_ holds the most recent stream started, replaced on every Start.
  std::shared_ptr<RunStream> last_;

 private:
  Config cfg_;
};

Constructor FakeCtor() {
  return [](Config cfg) -> base::Result<std::shared_ptr<Runtime>> {
    return std::shared_ptr<Runtime>(std::make_shared<FakeRuntime>(std::move(cfg)));
  };
}

// The ten IDs are listed unsorted. The message test below shows them sorted, with kimi_cli before
// kimi_code and pi last.
const std::vector<std::string> kAllIds = {"claude_code", "codex_cli",   "gemini_cli", "cursor_cli",
                                          "copilot_cli", "kimi_code",   "kimi_cli",   "pi",
                                          "opencode",    "orchestrator_planner"};

// With nothing registered the list prints as empty brackets.
TEST(Registry, UnknownIdNamesItAndEveryRegisteredIdSorted) {
  Registry reg;
  auto none = reg.New("claude_code", {});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), R"(runtimes: unknown runtime "claude_code" (registered: []))");

  for (const auto& id : kAllIds) reg.Register(id, FakeCtor());
  // The unknown ID appears in the message quoted, with its own quote escaped.
  auto r = reg.New("nope\"x", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            R"(runtimes: unknown runtime "nope\"x" (registered: [claude_code codex_cli copilot_cli cursor_cli )"
            R"(gemini_cli kimi_cli kimi_code opencode orchestrator_planner pi]))");
  EXPECT_EQ(reg.RegisteredNames().size(), 10u);
}

TEST(Registry, ConstructorGetsItsOwnCopyAndItsFailureComesBackUnchanged) {
  Registry reg;
  reg.Register("fake", FakeCtor());
  Config cfg;
  cfg.Model = "m1";
  cfg.ExtraArgs = {"--a"};
  auto rt = reg.New("fake", cfg);
  ASSERT_TRUE(rt.ok());
  // Changing cfg after New must not reach the runtime, because the constructor received a copy.
  cfg.Model = "changed";
  cfg.ExtraArgs.push_back("--b");
  auto* fake = dynamic_cast<FakeRuntime*>(rt->get());
  ASSERT_TRUE(fake);
  EXPECT_EQ(fake->cfg().Model, "m1");
  EXPECT_EQ(fake->cfg().ExtraArgs, std::vector<std::string>{"--a"});

  base::Error missing = base::Error::New("claude not installed");
  // The constructor's error comes back as the same error, not wrapped.
  reg.Register("broken", [missing](Config) -> base::Result<std::shared_ptr<Runtime>> { return missing; });
  auto b = reg.New("broken", {});
  ASSERT_FALSE(b.ok());
  EXPECT_TRUE(b.error().SameAs(missing));

  // A thrown exception does not escape New; its text appears in the returned error.
  reg.Register("throws", [](Config) -> base::Result<std::shared_ptr<Runtime>> { throw std::runtime_error("boom"); });
  auto t = reg.New("throws", {});
  ASSERT_FALSE(t.ok());
  EXPECT_NE(t.error().Message().find("boom"), std::string::npos);

  // A second registration replaces the first.
  reg.Register("broken", FakeCtor());
  EXPECT_TRUE(reg.New("broken", {}).ok());
}

TEST(Registry, ConcurrentNew) {
  Registry reg;
  reg.Register("test_fake_rt", FakeCtor());
  std::vector<std::thread> threads;
  std::atomic<int> built{0};
  // 8 threads × 50 calls gives 400 builds. Any New that fails under concurrent use lowers the
  // count.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      for (int k = 0; k < 50; ++k)
        if (reg.New("test_fake_rt", {}).ok()) ++built;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(built.load(), 400);
  auto names = reg.RegisteredNames();
  EXPECT_NE(std::find(names.begin(), names.end(), "test_fake_rt"), names.end());
}

// The traits are columns of the row: a row may hold traits without a
// constructor (it builds nothing and is not listed as registered), and a
// constructor registered alone keeps the row's traits, as a test's stand-in
// for a built-in runtime does.
TEST(Registry, TraitsAreColumnsOfTheRow) {
  RuntimeTraits planner;
  planner.PostsRunErrors = false;
  RuntimeTraits serve;
  serve.UsesOpencodeServe = true;
  Registry reg({{"planner", planner}, {std::string(kDefaultRuntime), serve}});

  // An ID with no row gets default traits: OPENAI_API_KEY as the key variable, run errors posted,
  // every flag off and no own session store.
  const RuntimeTraits unknown = reg.Traits("nope");
  EXPECT_EQ(unknown.DefaultAPIKeyEnv, "OPENAI_API_KEY");
  EXPECT_TRUE(unknown.PostsRunErrors);
  EXPECT_FALSE(unknown.UsesOpencodeServe || unknown.ReplyActions || unknown.OneShotProgram);
  EXPECT_EQ(unknown.OwnSessions, SessionStore::kNone);
  EXPECT_TRUE(reg.Traits("").UsesOpencodeServe) << "the empty id is the default runtime";

  EXPECT_TRUE(reg.RegisteredNames().empty());
  auto none = reg.New("planner", {});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), R"(runtimes: unknown runtime "planner" (registered: []))");

  // Registering without traits keeps the row's PostsRunErrors=false.
  reg.Register("planner", FakeCtor());
  EXPECT_FALSE(reg.Traits("planner").PostsRunErrors);
  EXPECT_TRUE(reg.New("planner", {}).ok());
  // Passing RuntimeTraits{} replaces the row's traits, restoring the default true.
  reg.Register("planner", FakeCtor(), RuntimeTraits{});
  EXPECT_TRUE(reg.Traits("planner").PostsRunErrors);
  EXPECT_EQ(reg.RegisteredNames(), std::vector<std::string>{"planner"});
}

TEST(RunStream, CapacityFromTheConfig) {
  for (int size : {0, -5}) {
    Config cfg;
    cfg.EventBufferSize = size;
    // Zero and negative sizes fall back to 64.
    EXPECT_EQ(EventCapacity(cfg), 64u) << size;
  }
  Config cfg;
  cfg.EventBufferSize = 3;
  RunStream stream(base::Context(), EventCapacity(cfg));
  // A positive size is used as given.
  EXPECT_EQ(stream.Events().Capacity(), 3u);
}

TEST(Registry, BuiltinsAreRegisteredByOneCallThatMayBeRepeated) {
  Registry reg;
  RegisterBuiltins(reg);
  RegisterBuiltins(reg);  // replaces, never duplicates
  auto names = reg.RegisteredNames();
  EXPECT_EQ(std::count(names.begin(), names.end(), "claude_code"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "opencode"), 1);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}

RunEvent Finish() { return std::make_unique<agentproto::RunFinish>(); }
RunEvent Error() { return std::make_unique<agentproto::RunError>(); }
RunEvent Token() { return std::make_unique<agentproto::RunToken>(); }

TEST(RunStream, AtMostOneTerminalEventThenClosed) {
  auto stream = std::make_shared<RunStream>(base::Context(), 8);
  // Emit returns whether the event was queued.
  EXPECT_TRUE(stream->Emit(Token()));
  EXPECT_TRUE(stream->Emit(Finish()));
  // After Finish, every further Emit is refused, whether another terminal event or a plain token.
  EXPECT_FALSE(stream->Emit(Error()));
  EXPECT_FALSE(stream->Emit(Finish()));
  EXPECT_FALSE(stream->Emit(Token()));  // nothing at all after the terminal event
  // End closes the queue, so Receive yields the two queued events and then stops.
  stream->End({});
  std::vector<std::string> types;
  while (auto ev = stream->Events().Receive()) types.push_back((*ev)->Type());
  EXPECT_EQ(types, (std::vector<std::string>{"run.token", "run.finish"}));
  // The stream ended with no error and no Cancel, so Wait is clean.
  EXPECT_FALSE(stream->Wait());
  EXPECT_FALSE(stream->Wait());  // returns at once after the end
}

TEST(RunStream, CancelActsOnceAndWaitReportsIt) {
  auto stream = std::make_shared<RunStream>(base::Context(), 1);
  ASSERT_TRUE(stream->Emit(Token()));
  // A full queue: the run task waits for room or for cancellation.
  std::thread task([stream] {
    // The queue has capacity 1 and already holds a token, so this Emit waits until Cancel. It then
    // returns false with the context done.
    bool queued = stream->Emit(Token());
    EXPECT_FALSE(queued);
    EXPECT_TRUE(stream->context().IsDone());
    stream->End({});
  });
  // Cancel called twice succeeds both times and is only acted on once.
  EXPECT_FALSE(stream->Cancel());
  EXPECT_FALSE(stream->Cancel());
  task.join();
  // End was given no error and the handle was cancelled, so Wait reports ErrCanceled.
  EXPECT_TRUE(stream->Wait().Is(base::ErrCanceled()));

  // The run's own error wins over the cancellation.
  auto failed = std::make_shared<RunStream>(base::Context(), 4);
  failed->Cancel().IgnoreError();  // never fails
  base::Error own = base::Error::New("agent crashed");
  // End with an error after Cancel makes Wait return that same error.
  failed->End(own);
  EXPECT_TRUE(failed->Wait().SameAs(own));
}

TEST(RunStream, ParentContextEndsTheRun) {
  auto [parent, cancel] = base::WithCancel(base::Context());
  RunStream stream(parent, 4);
  EXPECT_FALSE(stream.context().IsDone());
  // Cancelling the parent reaches the stream's context. WaitFor gives that up to 10s instead of
  // checking IsDone at once.
  cancel();
  EXPECT_TRUE(stream.context().WaitFor(std::chrono::seconds(10)));
  stream.End({});
  EXPECT_FALSE(stream.Wait()) << "only Cancel of the handle reports cancellation";
}

}  // namespace
}  // namespace runtimes
