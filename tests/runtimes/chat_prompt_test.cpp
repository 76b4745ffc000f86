/*
 * Checks the text that chat runtimes hand to an agent. ComposeSystemPrompt builds a fixed system
 * prompt from an agent's id, slug, display name and optional extra instructions, then adds a
 * connected-apps section. That section comes from a passed source or, when none is passed, from
 * the connectors recorded for that agent in the connectors registry. BuildMessageContext and
 * BuildMessageContextFor turn an agentproto::ChatContext into one JSON object wrapped in
 * chat_context tags, and AgentFileBody gives a scaffold's prompt text. The connector test writes
 * to the shared registry and must forget its record afterwards.
 */
#include "runtimes/chat_prompt.h"

#include <gtest/gtest.h>

#include "agentproto/global_agent.h"
#include "connectors/registry.h"

namespace runtimes {
namespace {

// Counts occurrences of part in s, overlapping ones included, because each search restarts one
// character after the previous hit; for example Count("aaa", "aa") is 2. An empty part matches at
// every position and gives s.size() + 1.
size_t Count(const std::string& s, const std::string& part) {
  size_t n = 0;
  for (size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + 1)) ++n;
  return n;
}

// Walks the expected headings and identity lines with a moving cursor, so each part must start
// after the end of the previous one; a missing or reordered part fails at that part.
TEST(ComposeSystemPrompt, FixedTextsInOrder) {
  std::string p = ComposeSystemPrompt("ag-1", "builder", "Builder Bot", "");
  EXPECT_EQ(p.rfind("You are a Kelvane chat agent.", 0), 0u);
  const std::vector<std::string> in_order = {
      "## Available MCP tools (via the kelvane-chat-bridge MCP server)\n",
      "## Task flow\n",
      "## Routines (repeating work)\n",
      "## Showing files\n",
      "## How you talk in the chat\n",
      "## Channel routing\n",
      "## Identity & artifacts\n",
      "- Your agent id: ag-1\n",
      "- Your agent slug: builder (this is the @-mention handle the user types)\n",
      "- Your display name: Builder Bot\n",
      "## When in doubt\n",
      "\n\n## Your connected apps\n- None.",
  };
  // Cursor into p; advanced past each found part so the next search cannot match earlier text.
  size_t at = 0;
  for (const auto& part : in_order) {
    size_t found = p.find(part, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << part;
    at = found + part.size();
  }
  // Nine headings in all: the eight fixed ones in the list plus the connected-apps heading, so any
  // added or dropped section changes this count.
  EXPECT_EQ(Count(p, "\n## "), 9u);
  // Each tool signature is matched as literal text, so renaming a parameter or changing its
  // optional marker breaks this check.
  for (std::string tool :
       {"kv_post_message(channel, text, reply_to_message_id?)", "kv_dm_user(user, text)",
        "kv_mention(channel, user, text)", "kv_react(channel, message_id, emoji)", "kv_question(channel, block)",
        "kv_create_task(channel, title, body?, priority?, assigneeAgentId?)", "kv_list_tasks(channel)",
        "kv_delete_task(channel, taskId)", "kv_append_task_subtask(planId, title, description?, promptHint?)",
        "kv_create_routine(channel, title, body, schedule, timezone?, deliver?, agentId?)",
        "kv_list_routines(channel?)",
        "kv_update_routine(routineId, paused?, schedule?, timezone?, title?, body?, deliver?)",
        "kv_delete_routine(routineId)", "kv_create_tunnel(port, label?, local_url?, ttl_seconds?)",
        "`kv_list_tunnels`, `kv_get_tunnel`, `kv_revoke_tunnel`, `kv_rotate_tunnel`",
        "kv_create_thread(channel, name, parent_message_id?, first_message_content?, is_private?, "
        "auto_archive_minutes?)",
        "`kv_list_threads`, `kv_get_thread`, `kv_edit_thread`, `kv_delete_thread`", "kv_open_in_files(path?)"})
    EXPECT_NE(p.find(tool), std::string::npos) << tool;
  // Routine schedule examples must appear as exact JSON text, key order and spacing included.
  for (std::string schedule : {R"({"every":"day","at":"06:00"})", R"({"every":"weekday","at":"09:00"})",
                               R"({"every":"week","on":["mon","fri"],"at":"09:30"})",
                               R"({"every":"month","day":1,"at":"09:00"})", R"({"every":"hour","interval":2})",
                               R"({"every":"minutes","interval":30})"})
    EXPECT_NE(p.find(schedule), std::string::npos) << schedule;
  EXPECT_NE(p.find("<zt_details>"), std::string::npos);
  EXPECT_NE(p.find("</zt_details>"), std::string::npos);
  // The prompt ends in a line break even when no extra instructions follow the connected-apps
  // section.
  EXPECT_EQ(p.back(), '\n');
}

// Whitespace-only instructions add nothing; other instructions are appended after a blank line and
// end with exactly one line break, whether or not the input already had one.
TEST(ComposeSystemPrompt, ExtraInstructions) {
  std::string base = ComposeSystemPrompt("a", "s", "n", "");
  EXPECT_EQ(ComposeSystemPrompt("a", "s", "n", "  \n\t\n"), base);
  EXPECT_EQ(ComposeSystemPrompt("a", "s", "n", "Be terse."), base + "\nBe terse.\n");
  EXPECT_EQ(ComposeSystemPrompt("a", "s", "n", "Be terse.\n"), base + "\nBe terse.\n");
}

// Percent sequences in the values come out unchanged, so they are not treated as format
// directives.
TEST(ComposeSystemPrompt, ValuesAreWrittenAsTheyAre) {
  std::string p = ComposeSystemPrompt("id%d", "slug", "100% %s bot", "");
  EXPECT_NE(p.find("- Your display name: 100% %s bot\n"), std::string::npos);
  EXPECT_NE(p.find("- Your agent id: id%d\n"), std::string::npos);
}

// The apps callback receives the agent id and slug, and its text follows a line break, then a
// blank line and the extra instructions. Without a callback and without recorded connectors, the
// NoConnectedAppsSection text appears instead.
TEST(ComposeSystemPrompt, ConnectedAppsComeFromTheGivenSource) {
  std::string asked;
  ConnectedAppsFunc apps = [&](const std::string& id, const std::string& slug) {
    asked = id + "/" + slug;
    return std::string("## Your connected apps\n- Gmail\n");
  };
  std::string p = ComposeSystemPrompt("ag", "mail", "Mailer", "x", apps);
  EXPECT_EQ(asked, "ag/mail");
  EXPECT_NE(p.find("\n## Your connected apps\n- Gmail\n\nx\n"), std::string::npos);
  EXPECT_NE(ComposeSystemPrompt("ag", "mail", "Mailer", "").find(NoConnectedAppsSection()), std::string::npos);
}

// Records a local MCP connector for the agent in the shared registry, composes the prompt, then
// forgets the record before any expectation runs, so a failing check cannot leave it behind for
// other tests.
TEST(ComposeSystemPrompt, WithoutASourceTheRecordedConnectorsAreListed) {
  agentproto::ScaffoldConnector fetch;
  fetch.ID = "c1";
  fetch.Key = "fetch";
  fetch.Name = "Fetch";
  fetch.Kind = "local_mcp";
  fetch.Command = "uvx";
  connectors::RecordAgentConnectors("ag-prompt", "reader", "opencode", {fetch});
  const std::string p = ComposeSystemPrompt("ag-prompt", "reader", "Reader", "Be brief.");
  connectors::ForgetAgentConnectors("ag-prompt");
  EXPECT_NE(p.find("\n## Your connected apps\nYou are connected to these apps through MCP."), std::string::npos);
  // The connector is listed by name with a description and a tool-name pattern built from the
  // agent slug and the connector key.
  EXPECT_NE(p.find("- Fetch — download a web page or URL and read it as markdown. Tools: `kvc_reader_fetch_*`."),
            std::string::npos);
  EXPECT_NE(p.find("attach to you.\n\nBe brief.\n"), std::string::npos);
  // Once connectors are listed, the none marker is absent.
  EXPECT_EQ(p.find("- None."), std::string::npos);
}

// A context with every optional part set, holding characters that the JSON output escapes (<, >
// and &) and a first-active time with a fraction of a second.
agentproto::ChatContext FullContext() {
  agentproto::ChatContext c;
  c.Server = {"srv1", "Acme <dev>"};
  c.Channel = {"ch1", "general", "text", "wake"};
  c.Thread = agentproto::ThreadRef{"th1", "Bugs & fixes"};
  c.Message = {"m1", {"u1", "Ann", "human", "", "", ""}, "text", "fix a<b"};
  c.RepliesTo = agentproto::MessageRef{"m0", {"a2", "Bot", "agent", "ag2", "bot", "run9"}, "text", ""};
  c.Mentions = {{"ag1", "Builder", "agent", "ag1", "builder", ""}};
  c.Attachments = {{"/tmp/x.png", "image"}};
  c.Session.ID = "s1";
  // 1700000000 seconds plus 250000000 nanoseconds, written below with a .25 fraction and the
  // trailing zeros dropped; LastActive is 100 seconds later and has no fraction part.
  c.Session.FirstActive = base::Time::FromUnix(1700000000, 250000000);
  c.Session.LastActive = base::Time::FromUnix(1700000100);
  c.Session.MessageCount = 4;
  c.Session.RunIDs = {"r1", "r2"};
  c.ChannelRecentActivity = {{"m-1", {"u1", "Ann", "human", "", "", ""}, "text", "earlier"}};
  c.RouterHint = "ask @ops";
  return c;
}

TEST(BuildMessageContext, FullRecord) {
  EXPECT_EQ(
      BuildMessageContextFor("You were mentioned.", FullContext()),
      "<chat_context>\n"
      R"({"server":{"server_id":"srv1","server_name":"Acme \u003cdev\u003e"},)"
      R"("channel":{"channel_id":"ch1","channel_name":"general","channel_kind":"text"},)"
      R"("thread":{"thread_id":"th1","thread_name":"Bugs \u0026 fixes"},)"
      R"("message":{"message_id":"m1","author":{"id":"u1","name":"Ann","kind":"human"},"message_kind":"text","excerpt":"fix a\u003cb"},)"
      R"("replies_to":{"message_id":"m0","author":{"id":"a2","name":"Bot","kind":"agent","agent_id":"ag2","agent_slug":"bot","agent_run_id":"run9"},"message_kind":"text"},)"
      R"("mentions":[{"id":"ag1","name":"Builder","kind":"agent","agent_id":"ag1","agent_slug":"builder"}],)"
      R"("attachments":[{"path":"/tmp/x.png","kind":"image"}],)"
      R"("session":{"session_id":"s1","first_active":"2023-11-14T22:13:20.25Z","last_active":"2023-11-14T22:15:00Z","message_count":4,"run_ids":["r1","r2"]},)"
      R"("channel_recent_activity":[{"message_id":"m-1","author":{"id":"u1","name":"Ann","kind":"human"},"message_kind":"text","excerpt":"earlier"}],)"
      R"("why_you":"You were mentioned.","router_hint":"ask @ops"})"
      "\n</chat_context>");
}

// With only the server set, the channel and message objects are still written with empty strings
// and lists become []. Missing thread and replies_to are left out, zero times become year-one
// timestamps, and the empty run id list is written as null; no why_you or router_hint key appears.
TEST(BuildMessageContext, EmptyParts) {
  agentproto::ChatContext c;
  c.Server = {"s", "S"};
  EXPECT_EQ(BuildMessageContext(c),
            "<chat_context>\n"
            R"({"server":{"server_id":"s","server_name":"S"},"channel":{"channel_id":"","channel_name":"","channel_kind":""},)"
            R"("message":{"message_id":"","author":{"id":"","name":"","kind":""},"message_kind":""},)"
            R"("mentions":[],"attachments":[],)"
            R"("session":{"session_id":"","first_active":"0001-01-01T00:00:00Z","last_active":"0001-01-01T00:00:00Z","message_count":0,"run_ids":null}})"
            "\n</chat_context>");
  // A thread with an empty name keeps its id but drops the name key.
  c.Thread = agentproto::ThreadRef{"t", ""};
  EXPECT_NE(BuildMessageContext(c).find(R"("thread":{"thread_id":"t"},)"), std::string::npos);
}

// An empty prompt stays empty; otherwise exactly one line break ends the body.
TEST(AgentFileBody, EndsInALineBreakWhenNotEmpty) {
  agentproto::GlobalAgentScaffold s;
  EXPECT_EQ(AgentFileBody(s), "");
  s.SystemPrompt = "Do things.";
  EXPECT_EQ(AgentFileBody(s), "Do things.\n");
  s.SystemPrompt = "Do things.\n";
  EXPECT_EQ(AgentFileBody(s), "Do things.\n");
}

}  // namespace
}  // namespace runtimes
