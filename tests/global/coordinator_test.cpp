// The coordinator's prompt and the reading of its model's reply, with a
// scripted model: what it chooses, the why and the notes it keeps, the one
// second question, and the relay of a ready-made router prompt.
#include <gtest/gtest.h>

#include <deque>

#include "agentproto/coordinator.h"
#include "global/coordinator.h"
#include "global/coordinator_reply.h"

namespace global {
namespace {

using namespace std::chrono_literals;
using agentproto::CoordinatorCandidate;
using agentproto::CoordinatorSelectRequest;
using Notes = std::map<std::string, std::string>;

// Three candidates given as agent id, slug, name and description. The writer's name differs from
// its slug only by case, the reviewer has a name but no description, and the tester has a
// description but no name, so later tests can tell which field a handle or prompt line came from.
std::vector<CoordinatorCandidate> Team() {
  return {{"a-writer", "writer", "Writer", "Drafts posts"},
          {"a-rev", "reviewer", "Rita Review", ""},
          {"a-test", "tester", "", "Runs the suite"}};
}

// The text is padded with spaces on purpose: the prompt test expects it trimmed. The default of 0
// answers is the case where the prompt says "at most 3".
CoordinatorSelectRequest Request(int max_answers = 0) {
  CoordinatorSelectRequest r;
  r.RequestID = "req-1";
  r.CoordinatorAgentID = "a-coord";
  r.Text = "  Please draft the release note  ";
  r.Candidates = Team();
  r.MaxAnswers = max_answers;
  return r;
}

// A model that answers from a script and remembers what it was asked.
struct ScriptedModel {
  // Replies are taken front first, one for each model call. A test must script at least as many
  // replies as the calls it expects.
  std::deque<base::Result<std::string>> replies;
  // Each call appends its prompt and system text here, in call order, so prompts.size() is the
  // number of times the model was asked.
  std::vector<std::string> prompts;
  std::vector<std::string> systems;
  // The returned Completer captures this, so the ScriptedModel must outlive every call made
  // through it.
  Completer completer() {
    return [this](const base::Context&, const std::string& system, const std::string& prompt) {
      systems.push_back(system);
      prompts.push_back(prompt);
      auto r = replies.front();
      replies.pop_front();
      return r;
    };
  }
};

// Pins the whole prompt text for three candidate quirks and four recent-message authors.
TEST(CoordinatorPrompt, ListsAgentsConversationMessageAndInstruction) {
  CoordinatorSelectRequest r = Request(2);
  // A name equal to the slug apart from case is left out of the line, so "@writer" is followed
  // only by its description, collapsed to one line.
  r.Candidates = {{"a-writer", "writer", "WRITER", "Drafts\n  posts\tand notes "},  // name equals slug but for case
                  {"a-rev", "reviewer", " Rita \n Review ", ""},
                  {"a-sigma", "σίγμα", "ΣΊΓΜΑ", ""}};  // equal under Unicode case folding
  // The author labels expected below are: a named author in brackets as given ("@helper" gets no
  // second "@"); an unnamed agent as "@agent"; an unnamed human as "human".
  r.Recent = {{"Ann", "human", "hello\n there"},
              {"@helper", "agent", "on it"},
              {"", "agent", "unnamed"},
              {"", "human", "no name"}};
  // The reviewer has no description, so its name stands in, with inner white space collapsed. The
  // Greek name folds to the slug and is dropped, leaving a bare "@σίγμα".
  EXPECT_EQ(BuildCoordinatorPrompt(r),
            "The agents in this channel — their roles, the connectors they can use and their skills:\n"
            "@writer — Drafts posts and notes\n"
            "@reviewer — Rita Review\n"
            "@σίγμα\n"
            "\n"
            "Recent conversation, oldest first:\n"
            "[Ann]: hello there\n"
            "[@helper]: on it\n"
            "[@agent]: unnamed\n"
            "[human]: no name\n"
            "\n"
            "The new message to answer:\n"
            "Please draft the release note\n"
            "\n"
            "Choose the agent(s) best suited to answer. Prefer ONE; choose more only when the request clearly asks "
            "several roles; at most 2. When the request needs a connector (email, calendar, files, an app), choose "
            "an agent that has it. For each chosen agent write a one-line handoff note telling it what to do (e.g. "
            "\"Use your Gmail connector to summarise today's inbox\"). Reply with JSON only: "
            "{\"agents\":[\"slug\",...],\"notes\":{\"slug\":\"one-line handoff note\"},\"why\":\"one short "
            "sentence\"}\n");
  // Without recent messages there is no conversation block; 0 answers means 3.
  std::string bare = BuildCoordinatorPrompt(Request(0));
  EXPECT_EQ(bare.find("Recent conversation"), std::string::npos);
  EXPECT_NE(bare.find("; at most 3. "), std::string::npos);
}

// jsonObjects returns balanced brace slices in order of appearance. It tracks string and escape
// state, so braces inside JSON strings never count.
TEST(CoordinatorReply, JsonObjects) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"prose around two objects", "a {\"x\":1} b {\"y\":{\"z\":2}} c", {"{\"x\":1}", "{\"y\":{\"z\":2}}"}},
      {"braces inside strings", R"({"a":"}{"} )", {R"({"a":"}{"})"}},
      {"escaped quote in a string", R"({"a":"\"}"})", {R"({"a":"\"}"})"}},
      {"two backslashes cancel", R"({"a":"\\"} tail})", {R"({"a":"\\"})"}},
      {"an unclosed brace lets an inner object start", "{ oops {\"k\":1}", {"{\"k\":1}"}},
      {"nothing closes", "{{{", {}},
      {"no braces", "just words", {}},
      {"a stray closing brace", "} {}", {"{}"}},
  };
  // The case name is streamed into the failure message so a mismatch says which case broke.
  for (const Case& c : cases) EXPECT_EQ(jsonObjects(c.text), c.want) << c.name;
}

TEST(CoordinatorReply, HandlesAndCandidates) {
  struct Case {
    const char* raw;
    std::vector<std::string> want;
  };
  // decodeHandles accepts a JSON list of strings or a single string. An empty string, null, a list
  // of numbers, an object or a bare number each yield no handles.
  const Case handles[] = {{R"(["a","b"])", {"a", "b"}}, {R"("writer")", {"writer"}}, {R"("")", {}},
                          {"null", {}},                 {"[1,2]", {}},              {R"({"a":1})", {}},
                          {"7", {}}};
  for (const Case& c : handles) EXPECT_EQ(decodeHandles(c.raw), c.want) << c.raw;

  const auto team = Team();
  struct Match {
    const char* handle;
    const char* want;
  };
  // matchCandidate trims spaces, including no-break and ideographic spaces, drops one leading "@",
  // and compares case-insensitively against slug or agent id. "@@writer" keeps an "@" and fails,
  // and an empty result means no match.
  const Match matches[] = {{" @Writer ", "a-writer"}, {"A-REV", "a-rev"}, {"@@writer", ""}, {"@", ""},
                           {"", ""},                 {"nobody", ""},     {"\u00a0tester\u3000", "a-test"}};
  for (const Match& m : matches) EXPECT_EQ(matchCandidate(m.handle, team), m.want) << m.handle;
  // The match uses Unicode case folding, not ASCII lowering: the capital Greek slug with an accent
  // matches its lower-case form.
  std::vector<CoordinatorCandidate> greek = {{"a-greek", "ΣΟΦΊΑ", "", ""}};
  EXPECT_EQ(matchCandidate("σοφία", greek), "a-greek");

  // oneLine turns every run of white space, including the em space U+2003, into one space and
  // trims the ends. An all-blank input becomes "".
  EXPECT_EQ(oneLine("  a \n\t b\u2003c  "), "a b c");
  EXPECT_EQ(oneLine(" \n "), "");
}

// One scripted reply (or two, when the first chose no one) per case, through
// the whole selection.
TEST(SelectRespondersWithNotes, ScriptedReplies) {
  // 250 characters, longer than the 200 code-point note limit, so the notes case shows the cut.
  const std::string long_note(250, 'n');
  struct Case {
    const char* name;
    std::vector<std::string> replies;
    int max_answers;
    std::vector<std::string> chosen;
    std::string why;
    std::optional<Notes> notes;
    std::string error;
    // The number of model calls expected: 1 when the first reply chooses, 2 when a retry was
    // needed.
    size_t calls;
  };
  // The error cases show the retry message "after a retry: " followed by the reason the last reply
  // failed: empty reply, no JSON object with "agents", or no known agent.
  const Case cases[] = {
      {"think block hides an object; padded why; @ and case",
       {"<thinking>{\"agents\":[\"tester\"]}</thinking>Sure: {\"agents\":[\"@Writer\"],\"why\":\"  drafting is "
        "the writer's job \"}"},
       0,
       {"a-writer"},
       "drafting is the writer's job",
       std::nullopt,
       "",
       1},
      {"a think block across lines",
       {"<think>\n{\"agents\":[\"tester\"]}\n</think>\n{\"agents\":[\"reviewer\"],\"reason\":\"review\"}"},
       0,
       {"a-rev"},
       "review",
       std::nullopt,
       "",
       1},
      {"one string in place of a list", {R"({"agents":"reviewer","why":"w"})"}, 0, {"a-rev"}, "w", std::nullopt, "", 1},
      {"the same agent by slug and by id, then a third over the limit",
       {R"({"agents":["writer","a-writer","reviewer","tester"]})"},
       2,
       {"a-writer", "a-rev"},
       "",
       std::nullopt,
       "",
       1},
      {"notes: cut to 200, other agents' dropped, blank dropped",
       {R"({"agents":["writer","reviewer"],"notes":{"writer":")" + long_note +
        R"(","tester":"not chosen","reviewer":"  "},"why":"x"})"},
       0,
       {"a-writer", "a-rev"},
       "x",
       Notes{{"a-writer", std::string(200, 'n')}},
       "",
       1},
      {"a note written over several lines is one line",
       {"{\"agents\":[\"tester\"],\"notes\":{\"@TESTER\":\"run\\n  the suite\"}}"},
       0,
       {"a-test"},
       "",
       Notes{{"a-test", "run the suite"}},
       "",
       1},
      {"the first object names no one, a later one does",
       {R"({"agents":["ghost"]} then {"agents":["tester"]})"},
       0,
       {"a-test"},
       "",
       std::nullopt,
       "",
       1},
      {"a why that is not text skips its object for the choice; notes come from the first object only",
       {R"({"agents":["tester"],"why":7} {"agents":["writer"],"notes":{"writer":"go"}})"},
       0,
       {"a-writer"},
       "",
       std::nullopt,
       "",
       1},
      {"unknown handles twice",
       {R"({"agents":["ghost"]})", R"({"agents":["phantom"]})"},
       0,
       {},
       "",
       std::nullopt,
       "the coordinator did not choose a valid agent after a retry: the reply named no known agent",
       2},
      {"no JSON, then a good answer",
       {"I think the writer should do it.", R"({"agents":["writer"]})"},
       0,
       {"a-writer"},
       "",
       std::nullopt,
       "",
       2},
      {"no JSON twice",
       {"prose", "still prose {not json} {\"why\":\"no agents key\"}"},
       0,
       {},
       "",
       std::nullopt,
       "the coordinator did not choose a valid agent after a retry: no JSON object with an \"agents\" field in "
       "the reply",
       2},
      {"a blank reply, then only thinking",
       {"  \n", "<think>hmm</think>  "},
       0,
       {},
       "",
       std::nullopt,
       "the coordinator did not choose a valid agent after a retry: empty reply",
       2},
      {"agents null names no one", {R"({"agents":null})", R"({"agents":[]})"}, 0, {}, "", std::nullopt,
       "the coordinator did not choose a valid agent after a retry: the reply named no known agent", 2},
  };
  // Each case gets a fresh model and request, so scripts and recorded prompts never leak between
  // cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedModel model;
    for (const auto& r : c.replies) model.replies.push_back(r);
    CoordinatorSelectRequest req = Request(c.max_answers);
    auto got = SelectRespondersWithNotes(base::Context::Background(), &req, model.completer());
    EXPECT_EQ(model.prompts.size(), c.calls);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->chosen, c.chosen);
    EXPECT_EQ(got->why, c.why);
    // notes is nullopt when no chosen agent kept a non-blank note, not an empty map.
    EXPECT_EQ(got->notes, c.notes);
    // Both the first question and the retry use the coordinator's fixed system text.
    for (const auto& s : model.systems) EXPECT_EQ(s, kCoordinatorSystem);
  }
}

// The retry prompt is the first prompt unchanged, plus an echo of the bad reply, the reply sample
// and the candidates' slugs in list order.
TEST(SelectRespondersWithNotes, TheSecondQuestionEchoesTheReplyAndTheHandles) {
  ScriptedModel model;
  // 2 + 700 + 2 = 704 bytes. The echo below is trimmed to 700 'r's and then cut to its first 600.
  const std::string rambling = "  " + std::string(700, 'r') + "  ";
  model.replies = {rambling, std::string(R"({"agents":["tester"]})")};
  CoordinatorSelectRequest req = Request();
  auto got = SelectRespondersWithNotes(base::Context::Background(), &req, model.completer());
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ASSERT_EQ(model.prompts.size(), 2u);
  EXPECT_EQ(model.prompts[1], model.prompts[0] + "\nYour previous reply was:\n" + std::string(600, 'r') +
                                  "\n\nYou did not choose a valid agent. Reply with ONLY the JSON " +
                                  std::string(kCoordinatorReplySample) +
                                  ", using handles from this list: writer, reviewer, tester.\n");
}

// The replies deque is empty for the first three calls, so these requests must fail without asking
// the model.
TEST(SelectRespondersWithNotes, FailuresBeforeAndBetweenCalls) {
  CoordinatorSelectRequest empty = Request();
  empty.Candidates.clear();
  ScriptedModel model;
  EXPECT_EQ(SelectRespondersWithNotes(base::Context(), &empty, model.completer()).error().Message(),
            "no candidates to choose from");
  // A null request is reported the same way as one with no candidates.
  EXPECT_EQ(SelectRespondersWithNotes(base::Context(), nullptr, model.completer()).error().Message(),
            "no candidates to choose from");
  CoordinatorSelectRequest req = Request();
  // A default-constructed, empty Completer is refused before any call is tried.
  EXPECT_EQ(SelectRespondersWithNotes(base::Context(), &req, Completer()).error().Message(), "no model to ask");

  // The model's own error comes back unchanged, on either call.
  model.replies = {base::Error::New("llm call status 500: down")};
  EXPECT_EQ(SelectRespondersWithNotes(base::Context(), &req, model.completer()).error().Message(),
            "llm call status 500: down");
  // "none" holds no JSON, so a second call is made, and that call's own error is returned as is
  // rather than the retry message.
  model.replies = {std::string("none"), base::Error::New("http call: refused")};
  EXPECT_EQ(SelectRespondersWithNotes(base::Context(), &req, model.completer()).error().Message(),
            "http call: refused");

  // Less than 3 s left: no second question.
  model.prompts.clear();
  // The same model is reused, so its prompts were cleared above to count only this selection's
  // calls.
  model.replies = {std::string(R"({"agents":["ghost"]})")};
  // 2900 ms is below the 3 s needed for a second question. After the bad first reply the selection
  // fails with the "no time to ask again" wording.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 2900ms);
  auto got = SelectRespondersWithNotes(ctx, &req, model.completer());
  cancel();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(),
            "the coordinator did not choose a valid agent and there is no time to ask again: the reply named no "
            "known agent");
  EXPECT_EQ(model.prompts.size(), 1u);
  // With more than 3 s left it asks again.
  model.prompts.clear();
  model.replies = {std::string(R"({"agents":["ghost"]})"), std::string(R"({"agents":["writer"]})")};
  // 8 s leaves room, so the bad first reply is followed by a retry that picks the writer.
  auto [roomy, cancel2] = base::WithTimeout(base::Context(), 8s);
  EXPECT_TRUE(SelectRespondersWithNotes(roomy, &req, model.completer()).ok());
  cancel2();
  EXPECT_EQ(model.prompts.size(), 2u);
}

// The router prompt is sent exactly as received, spaces included. Only an all-blank prompt is
// refused.
TEST(RouterPassthrough, RelaysThePromptAndCutsLongReplies) {
  CoordinatorSelectRequest req = Request();
  req.RouterPrompt = "  route this  ";
  struct Case {
    const char* name;
    std::string system;
    std::string reply;
    std::string want_system;
    std::string want;
  };
  // 20000 single-byte letters; the expected result keeps only the first 4096.
  const std::string cut_source = std::string(20000, 'a');
  // Code points, not bytes: 4096 two-byte letters survive whole.
  std::string accented;
  // 9000 two-byte letters make 18000 bytes. The cases fit this rule: a reply longer than 16384
  // bytes is cut to its first 4096 code points (8192 bytes here), and one of at most 16384 bytes
  // passes whole.
  for (int i = 0; i < 9000; ++i) accented += "é";
  // A reply shorter than the cut passes untrimmed ("  raw answer "). A blank system text falls
  // back to kCoordinatorSystem.
  const Case cases[] = {
      {"own system text", "Route!", "  raw answer ", "Route!", "  raw answer "},
      {"blank system text", " \n ", "x", std::string(kCoordinatorSystem), "x"},
      {"20000 characters", "", cut_source, std::string(kCoordinatorSystem), std::string(4096, 'a')},
      {"10000 characters", "", std::string(10000, 'b'), std::string(kCoordinatorSystem), std::string(10000, 'b')},
      {"exactly 16384 bytes", "", std::string(16384, 'c'), std::string(kCoordinatorSystem), std::string(16384, 'c')},
      {"multi-byte letters", "", accented, std::string(kCoordinatorSystem), accented.substr(0, 4096 * 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedModel model;
    model.replies = {c.reply};
    // req is shared across cases, so RouterSystem is reset each time while RouterPrompt stays "
    // route this  ".
    req.RouterSystem = c.system;
    auto got = RouterPassthrough(base::Context(), &req, model.completer());
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(model.systems[0], c.want_system);
    EXPECT_EQ(model.prompts[0], "  route this  ");  // as received
  }

  ScriptedModel model;
  // Unlike other replies, a blank one is an error: it is checked with white space ignored.
  model.replies = {std::string(" \n")};
  EXPECT_EQ(RouterPassthrough(base::Context(), &req, model.completer()).error().Message(), "empty reply");
  EXPECT_EQ(RouterPassthrough(base::Context(), &req, Completer()).error().Message(), "no model to ask");
  // Blank after trimming, so it is refused before the model is asked.
  req.RouterPrompt = "   ";
  EXPECT_EQ(RouterPassthrough(base::Context(), &req, model.completer()).error().Message(), "no router prompt");
  // A null request is reported as a missing router prompt.
  EXPECT_EQ(RouterPassthrough(base::Context(), nullptr, model.completer()).error().Message(), "no router prompt");
}

}  // namespace
}  // namespace global
