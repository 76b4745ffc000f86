/*
 * Builds the per-connector guidance that goes into an agent's instructions and skill files. It has
 * a fixed table of guides (what the app can do, a quick-start line, read and write tool names,
 * recipes) and a lookup from a scaffold connector to its guide. On top of those are text builders
 * for the connected-apps section, one line per connector, skill names and skill bodies. guideFor
 * is the hub: display names, lines, tool lists and skill bodies all go through it, and a connector
 * without a guide gets generic text. Google connectors take their tool names from a function
 * installed through SetGoogleToolNames, not from the table.
 */
#include "connectors/guides.h"

#include <algorithm>
#include <mutex>

#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace connectors {

namespace {

using Tools = std::vector<std::string>;

// Entries are aggregate-initialised in the struct's field order, which the uses below read as ID,
// Label, Can, QuickStart, ReadTools, WriteTools, Recipes. The four Google guides leave both tool
// lists empty because their names come from the installed Google tool-name function.
std::vector<connectorGuide> BuildGuides() {
  std::vector<connectorGuide> g;
  // The ID must equal what googleServiceGuideKey returns for the service "gmail", or Gmail
  // connectors fall through to the catalog lookup. Can and QuickStart both end up in
  // connectedAppLine, so their length counts toward its 560-character cap.
  g.push_back({"gmail", "Gmail",
               "search, read and summarise this mailbox's email; draft and send replies (sending asks the user first)",
               "today's email = search_threads `newer_than:1d in:inbox` → read_thread on the top ones → summarise",
               {}, {},
               {{"Summarise today's email",
                 {"search_threads with the query \"newer_than:1d in:inbox\" and maxResults 15; add \"is:unread\" when "
                  "only unread mail is wanted.",
                  "read_thread on the five to eight threads that look important (people, not newsletters or "
                  "notifications).",
                  "Answer grouped by sender or topic, one line each, then a short bold **Action items** list (replies "
                  "owed, deadlines, meetings), and say how many threads you skipped."}},
                {"Find an email",
                 {"search_threads with Gmail search syntax, such as from:anna@example.com, subject:invoice, "
                  "newer_than:30d, has:attachment or label:work.",
                  "read_thread on the match and quote the part the user asked about."}},
                {"Reply or write an email",
                 {"create_draft (with replyToMessageId to reply in the thread) and tell the user the draft is in "
                  "Gmail.",
                  "send_email only when the user asked you to send; the user is asked to approve it first."}}}});
  // The ID is the one googleServiceGuideKey gives for the service "drive"; it is not the service
  // name itself.
  g.push_back({"google-drive", "Google Drive",
               "search, list and read this account's Drive files (Docs, Sheets as CSV, Slides, text)",
               "find a doc = search_files with words from its name or content → read_file on the best match → "
               "summarise",
               {}, {},
               {{"Find and summarise a doc",
                 {"search_files with a few words from the title or content (mimeType "
                  "\"application/vnd.google-apps.document\" for Docs only).",
                  "read_file on the best match; when several fit, the most recently modified first.",
                  "Summarise it in a few bullets and give the file's link."}},
                {"What's in a folder",
                 {"list_folder (My Drive's top level by default; folderId for another folder), newest first."}}}});
  // This guide is reached from the service "calendar" through googleServiceGuideKey.
  g.push_back({"google-calendar", "Google Calendar",
               "list calendars and events; create or change events (the user is asked first)",
               "what's on today = list_events with timeMin = today 00:00 and timeMax = tomorrow 00:00 (user's time "
               "zone)",
               {}, {},
               {{"What's on today / this week",
                 {"list_events on \"primary\" with timeMin the start of today and timeMax the start of tomorrow (RFC "
                  "3339, in the user's time zone; for a week, plus 7 days).",
                  "Answer as a time-ordered list of time, title and who with; point out clashes and free gaps."}},
                {"Book or move a meeting",
                 {"list_events for that day first to check that it is free.",
                  "create_event (or update_event with the eventId); the user approves it before it is saved."}}}});
  // This is the only Google guide whose ID equals its service name.
  g.push_back({"youtube", "YouTube",
               "read the account's channel, videos, playlists, comments and stats; search YouTube",
               "my channel stats = list_my_channel → list_channel_videos → get_video on the recent ids for views and "
               "likes",
               {}, {},
               {{"My channel stats",
                 {"list_my_channel for subscribers, total views and video count.",
                  "list_channel_videos (newest first), then get_video on up to 50 of those ids for views, likes and "
                  "comments.",
                  "Answer with the totals, the best and worst recent videos and the trend."}},
                {"What people say about a video",
                 {"list_comments on the video id; summarise the main themes and quote one or two comments."}}}});
  // Non-Google guides list bare tool names. connectorToolPrefix adds the runtime's prefix when
  // they are printed, so these names must not carry one.
  g.push_back({"github", "GitHub",
               "read repositories, files, issues, pull requests and commits; open or comment on issues and PRs",
               "my open PRs / issues = search_issues `is:open author:@me` (or list_issues on a repo) → summarise",
               Tools{"get_me", "search_repositories", "search_code", "search_issues", "search_pull_requests",
                     "get_file_contents", "list_issues", "issue_read", "list_pull_requests", "pull_request_read",
                     "list_commits", "get_commit", "list_branches", "list_releases"},
               Tools{"issue_write", "add_issue_comment", "create_pull_request", "update_pull_request",
                     "merge_pull_request", "create_or_update_file", "push_files", "create_branch"},
               {{"What needs my attention",
                 {"get_me for the user's login.",
                  "search_issues \"is:open involves:<login>\" and search_pull_requests \"is:open "
                  "review-requested:<login>\"; list them by repository with title, age and a one-line status."}},
                {"Summarise a PR or issue",
                 {"pull_request_read (or issue_read) with owner, repo and number, reading the diff or the comments "
                  "it returns.",
                  "Answer what it changes, the open questions and whether it looks ready."}},
                {"Read code", {"search_code \"repo:owner/name <words>\", then get_file_contents on the path."}}}});
  // Read and write lists are kept apart because the skill body prints write tools under the "the
  // user is asked first" heading.
  g.push_back({"notion", "Notion",
               "search and read the pages and databases shared with the integration; add or edit pages",
               "find a page = API-post-search with its title → API-get-block-children on the page id → summarise",
               Tools{"API-post-search", "API-retrieve-a-page", "API-get-block-children", "API-retrieve-a-database",
                     "API-post-database-query", "API-query-data-source", "API-retrieve-a-data-source",
                     "API-get-users", "API-get-self"},
               Tools{"API-post-page", "API-patch-page", "API-patch-block-children", "API-update-a-block",
                     "API-delete-a-block"},
               {{"Find and summarise a page",
                 {"API-post-search with words from the title.",
                  "API-get-block-children on the page id for its content, again for the child blocks you need.",
                  "Summarise it and give the page's URL; when nothing matches, say so: only pages shared with the "
                  "integration are visible."}},
                {"Query a database",
                 {"API-post-search with the filter \"object: database\" (or data source) to find it, then "
                  "API-post-database-query / API-query-data-source with a filter."}}}});
  g.push_back({"slack", "Slack",
               "list channels, read channel history and threads, look up people; post replies and reactions",
               "catch up on a channel = slack_list_channels → slack_get_channel_history → summarise by topic",
               Tools{"slack_list_channels", "slack_get_channel_history", "slack_get_thread_replies", "slack_get_users",
                     "slack_get_user_profile"},
               Tools{"slack_post_message", "slack_reply_to_thread", "slack_add_reaction"},
               {{"Catch up on a channel",
                 {"slack_list_channels to find the channel id.",
                  "slack_get_channel_history (limit 50), and slack_get_thread_replies on busy threads.",
                  "Summarise by topic with the decisions and open questions; slack_get_users to name people."}},
                {"Post in Slack",
                 {"slack_post_message (or slack_reply_to_thread) only when the user asked you to post; the user "
                  "approves it first."}}}});
  g.push_back({"linear", "Linear", "read issues, projects, cycles and teams; create and update issues and comments",
               "my issues = list_issues with assignee `me` (state not done) → group by status",
               Tools{"list_issues", "get_issue", "list_my_issues", "list_teams", "get_team", "list_projects",
                     "get_project", "list_cycles", "list_comments", "list_issue_statuses", "list_issue_labels",
                     "list_users", "get_user", "search_documentation"},
               Tools{"create_issue", "update_issue", "create_comment", "create_project", "update_project"},
               {{"What's on my plate",
                 {"list_issues with assignee \"me\" and the open states (or list_my_issues).",
                  "Group them by status and priority and flag anything overdue."}},
                {"File an issue",
                 {"list_teams for the team id, then create_issue with title, description and priority; give the "
                  "issue's link."}}}});
  // An empty write list means the skill body leaves the send/change line out completely.
  g.push_back({"fetch", "Fetch", "download a web page or URL and read it as markdown",
               "read a link = fetch with the url (raise max_length, or start_index for the next chunk, on long pages)",
               Tools{"fetch"}, {},
               {{"Read and summarise a link",
                 {"fetch with the url; when the page is cut off, fetch again with start_index at the end of the last "
                  "chunk.",
                  "Summarise it and cite the URL."}}}});
  // Three read tools are listed because the recipe names both the older and the newer
  // documentation call.
  g.push_back({"context7", "Context7", "look up current documentation and code examples for a library or framework",
               "library docs = resolve-library-id with the library name → get-library-docs (query-docs on newer "
               "servers) with a topic",
               Tools{"resolve-library-id", "get-library-docs", "query-docs"}, {},
               {{"How do I use library X",
                 {"resolve-library-id with the library name to get its Context7 id (of the form /owner/library).",
                  "get-library-docs (query-docs on newer servers) with that id and a topic; answer from the docs, not "
                  "from memory."}}}});
  g.push_back({"playwright", "Playwright",
               "drive a real browser on this computer: open pages, read them, click, type and take screenshots",
               "check a page = browser_navigate → browser_snapshot (the page as text) → browser_click / browser_type "
               "by ref",
               Tools{"browser_snapshot", "browser_take_screenshot", "browser_console_messages",
                     "browser_network_requests", "browser_tabs"},
               Tools{"browser_navigate", "browser_click", "browser_type", "browser_fill_form", "browser_select_option",
                     "browser_press_key", "browser_evaluate", "browser_file_upload"},
               {{"Check a web page",
                 {"browser_navigate to the URL.",
                  "browser_snapshot to read the page (its elements come with refs).",
                  "browser_click / browser_type with those refs, browser_take_screenshot when the user wants to see "
                  "it, and browser_close when done."}}}});
  // The tool lists are returned in this order by connectorToolNames; only Google names are sorted.
  g.push_back({"git", "Git", "read a local repository's status, history and diffs; stage and commit",
               "what changed = git_status → git_diff_unstaged / git_log (repo_path = the folder) → summarise",
               Tools{"git_status", "git_log", "git_diff", "git_diff_unstaged", "git_diff_staged", "git_show",
                     "git_branch"},
               Tools{"git_add", "git_commit", "git_reset", "git_create_branch", "git_checkout"},
               {{"What changed recently",
                 {"git_log (max_count 10) with repo_path, and git_show on a commit for its diff.",
                  "git_status and git_diff_unstaged for the work not committed yet."}}}});
  g.push_back({"filesystem", "Filesystem",
               "list, search and read files in the folder it was given; write and move files there",
               "find a file = list_allowed_directories → search_files with a pattern → read_text_file",
               Tools{"list_allowed_directories", "list_directory", "list_directory_with_sizes", "directory_tree",
                     "search_files", "read_text_file", "read_file", "read_multiple_files", "read_media_file",
                     "get_file_info"},
               Tools{"write_file", "edit_file", "create_directory", "move_file"},
               {{"Find and read a file",
                 {"list_allowed_directories for the folder it may use.",
                  "search_files with a name pattern, then read_text_file (read_multiple_files for several)."}}}});
  // Recipes print as numbered steps under "## Recipes" in the skill body, one "###" heading per
  // recipe title.
  g.push_back({"memory", "Memory", "a knowledge graph that remembers people, projects and facts between conversations",
               "recall = search_nodes with a name or topic; remember = create_entities / add_observations",
               Tools{"read_graph", "search_nodes", "open_nodes"},
               Tools{"create_entities", "create_relations", "add_observations", "delete_entities",
                     "delete_observations", "delete_relations"},
               {{"Remember something",
                 {"search_nodes first, so that facts go to an existing entity, then add_observations (or "
                  "create_entities and create_relations)."}},
                {"Recall",
                 {"search_nodes with the name or topic, open_nodes for the full entries; read_graph only for a small "
                  "graph."}}}});
  // Each ID here is unique, so GuideByKey's first match is the only match.
  return g;
}

// A linear scan of the static table by ID. An empty key matches nothing, since every ID is
// non-empty. The returned pointer points into the never-changing vector and lives as long as the
// program.
const connectorGuide* GuideByKey(std::string_view key) {
  for (const auto& g : connectorGuides())
    if (g.ID == key) return &g;
  return nullptr;
}

// The mutex and slot are function-local statics, so they exist on first use whatever the order of
// static initialisation.
std::mutex& GoogleToolNamesMu() {
  static std::mutex mu;
  return mu;
}
GoogleToolNamesFunc& GoogleToolNamesSlot() {
  static GoogleToolNamesFunc f;
  return f;
}

}  // namespace

// The table is built once on first call by a thread-safe static initialisation and never changed
// afterwards.
const std::vector<connectorGuide>& connectorGuides() {
  static const std::vector<connectorGuide> guides = BuildGuides();
  return guides;
}

// Maps a Google service name to a guide ID. Any other service, including an empty one, gives
// nullopt, and guideFor then goes on to the catalog ID.
std::optional<std::string> googleServiceGuideKey(std::string_view service) {
  if (service == "gmail") return "gmail";
  if (service == "drive") return "google-drive";
  if (service == "calendar") return "google-calendar";
  if (service == "youtube") return "youtube";
  return std::nullopt;
}

// Order: the Google service, then an exact catalog-ID match, then the connector key. A non-empty
// catalog ID without a guide gives null and never falls back to the key. For example, CatalogID
// "jira" with Key "github" gets no guide, while an empty CatalogID with a key that ConnectorKey
// turns into "slack" gets the Slack guide.
const connectorGuide* guideFor(const ScaffoldConnector& c) {
  if (c.Google)
    if (auto key = googleServiceGuideKey(c.Google->Service)) return GuideByKey(*key);
  if (const auto* g = GuideByKey(c.CatalogID); g && !c.CatalogID.empty()) return g;
  if (!c.CatalogID.empty()) return nullptr;
  return GuideByKey(ConnectorKey(c.Key));
}

// An empty function makes every Google connector report no tools.
void SetGoogleToolNames(GoogleToolNamesFunc f) {
  std::lock_guard lock(GoogleToolNamesMu());
  GoogleToolNamesSlot() = std::move(f);
}

// The installed function applies only to a Google connector with both an ID and Google details;
// any other connector is looked up through its guide.
std::vector<std::string> connectorToolNames(bool read, const ScaffoldConnector& c) {
  if (c.Kind == "google" && c.Google && !c.ID.empty()) {
    GoogleToolNamesFunc f;
    {
      std::lock_guard lock(GoogleToolNamesMu());
      // The function is copied under the lock and called outside it, so a slow call does not hold
      // the mutex and a concurrent SetGoogleToolNames cannot change it mid-call.
      f = GoogleToolNamesSlot();
    }
    if (!f) return {};
    auto names = f(c.Google->Service, read);
    // The sort gives a stable order whatever order the installed function returns, so skill text
    // does not change between runs.
    std::sort(names.begin(), names.end());
    return names;
  }
  // The guide's list is returned as a copy, in table order. A Google connector that missed the
  // branch above lands here and gets its guide's empty lists.
  if (const auto* g = guideFor(c)) return read ? g->ReadTools : g->WriteTools;
  return {};
}

// The slug is used only for opencode; any other runtime gets "mcp__" + ConnectorKey(key) + "__".
std::string connectorToolPrefix(std::string_view runtime, std::string_view slug, const ScaffoldConnector& c) {
  if (runtime == "opencode") return OpencodeServerName(slug, c.Key) + "_";
  return "mcp__" + ConnectorKey(c.Key) + "__";
}

std::string connectorDisplayName(const ScaffoldConnector& c) {
  const std::string name(base::TrimSpace(c.Name));
  const std::string account = c.Google ? c.Google->Account : std::string();
  // The account is appended only when the name does not already contain it. For example, name
  // "Mail", account "acct1" and the Gmail guide give "Gmail · acct1". A name that already says
  // "acct1" is returned trimmed as it is.
  if (!account.empty() && name.find(account) == std::string::npos) {
    const auto* g = guideFor(c);
    return (g ? g->Label : name) + " · " + account;
  }
  // A blank or whitespace-only name falls back to the connector key.
  return name.empty() ? ConnectorKey(c.Key) : name;
}

// Also used for runtimes other than claude_code and opencode, so those agents are never told about
// MCP tools.
std::string NoConnectedAppsSection() {
  return "## Your connected apps\n"
         "- None. When a request needs an app (email, calendar, Drive, GitHub, Notion, Slack…), say in one line "
         "which connector the user should add in \"Settings › Connectors\" and attach to you; do not create a task "
         "for it.\n";
}

std::string connectedAppsFor(const std::string& agent_id, const std::string& slug) {
  auto rec = agentRecord(agent_id);
  if (!rec) return NoConnectedAppsSection();
  // The slug stored in the record wins; the argument is used only when the record's is empty.
  return ConnectedAppsSection(rec->runtime, rec->slug.empty() ? slug : rec->slug, *rec->connectors);
}

std::string ConnectedAppsSection(std::string_view runtime, std::string_view slug, const ConnectorList& connectors) {
  // Only these two runtimes get the list, since connectorToolPrefix only knows their naming.
  if (connectors.empty() || (runtime != "claude_code" && runtime != "opencode")) return NoConnectedAppsSection();
  constexpr size_t kLines = 12;
  std::string out = "## Your connected apps\n";
  out += "You are connected to these apps through MCP. Each tool name starts with the prefix shown.\n";
  // Only the first 12 connectors get full lines. With 15 connectors the section has 12 lines, then
  // "Also connected:" naming the last 3 by display name.
  for (size_t i = 0; i < connectors.size() && i < kLines; ++i) out += connectedAppLine(runtime, slug, connectors[i]) + "\n";
  if (connectors.size() > kLines) {
    std::vector<std::string> rest;
    for (size_t i = kLines; i < connectors.size(); ++i) rest.push_back(connectorDisplayName(connectors[i]));
    out += base::Sprintf("- Also connected: %s.\n", base::Join(rest, ", "));
  }
  out +=
      "- When a request needs one of these apps (read, search, summarise, look up, draft), call its tools in this "
      "turn and answer with the result: that is your job, not a task. Do not create a task for it, and do not say it "
      "is outside your role.\n";
  out +=
      "- Tools that only read run straight away; tools that send or change something ask the user first. Call them "
      "anyway when the user asked for that.\n";
  out +=
      "- When the app a request needs is not in this list, say in one line which connector to add in \"Settings › "
      "Connectors\" and attach to you.\n";
  return out;
}

std::string connectedAppLine(std::string_view runtime, std::string_view slug, const ScaffoldConnector& c) {
  const auto* g = guideFor(c);
  std::string line = "- " + connectorDisplayName(c);
  // A connector without a guide gets a generic description and no quick-start or skill mention.
  line += g ? " — " + g->Can + "." : " — a custom MCP server; its tools describe what they do.";
  line += " Tools: `" + connectorToolPrefix(runtime, slug, c) + "*`.";
  if (g && !g->QuickStart.empty()) line += base::Sprintf(" Quick start: %s.", g->QuickStart);
  // The skill is mentioned only with a guide, matching connectorSkillsFor, which writes skills
  // only for guided connectors.
  if (g) line += base::Sprintf(" Skill: %s.", ConnectorSkillName(slug, c));
  constexpr size_t kMax = 560;
  // Length is counted in UTF-8 characters, not bytes. A longer line is cut to 559 characters,
  // trailing space is trimmed, and "…" is added, so the result is at most 560 characters.
  if (base::Utf8Length(line) > kMax) line = std::string(base::TrimSpace(base::Utf8Prefix(line, kMax - 1))) + "…";
  return line;
}

std::string ConnectorSkillName(std::string_view slug, const ScaffoldConnector& c) {
  const std::string agent = ConnectorKey(slug), server = ConnectorKey(c.Key);
  // For example, slug "ops" with a key ConnectorKey leaves as "github" gives "kv-ops-github" with
  // no digest.
  std::string name = "kv-" + agent + "-" + server;
  // "kv-<agent>-<server>" names one agent's one server only while the
  // agent part is one word as given: agent "a" with connector "b-x" and
  // agent "a-b" with "x", or agents "A" and "a", are told apart by a digest.
  if (agent != slug || agent.find('-') != std::string::npos)
    name += "-" + sha256Hex(std::string(slug) + '\0' + server).substr(0, 8);
  constexpr size_t kMax = 64;
  if (name.size() <= kMax) return name;
  // Names over 64 characters keep their first 55. Trailing dashes are dropped, then "-" and 8 hex
  // of the full name's digest are added, for at most 55 + 1 + 8 = 64. The digest of the full name
  // keeps two long names with the same head apart.
  std::string head = name.substr(0, 55);
  while (!head.empty() && head.back() == '-') head.pop_back();
  return head + "-" + sha256Hex(name).substr(0, 8);
}

// Connector order is kept; a connector without a guide is dropped, so it never gets a skill file.
ConnectorList connectorSkillsFor(const ConnectorList& connectors) {
  ConnectorList out;
  for (const auto& c : connectors)
    if (guideFor(c)) out.push_back(c);
  return out;
}

std::vector<std::string> ConnectorSkillNames(std::string_view slug, const ConnectorList& connectors) {
  std::vector<std::string> names;
  for (const auto& c : connectorSkillsFor(connectors)) names.push_back(ConnectorSkillName(slug, c));
  // Sorted so the set of names compares the same whatever order the connectors were given in.
  std::sort(names.begin(), names.end());
  return names;
}

// Each name is prefixed and backquoted, then the names are joined by ", ". An empty list gives an
// empty string, which callers avoid by checking for emptiness first.
std::string toolList(std::string_view prefix, const std::vector<std::string>& tools) {
  std::vector<std::string> parts;
  for (const auto& t : tools) parts.push_back("`" + std::string(prefix) + t + "`");
  return base::Join(parts, ", ");
}

std::string ConnectorSkillBody(std::string_view agent_id, std::string_view runtime, std::string_view slug,
                               const ScaffoldConnector& c) {
  // A connector without a guide renders with this empty guide: blank Can and Label text and no
  // recipes under the Recipes heading.
  static const connectorGuide kNoGuide;
  const connectorGuide* found = guideFor(c);
  const connectorGuide& g = found ? *found : kNoGuide;
  const std::string display = connectorDisplayName(c);
  const std::string prefix = connectorToolPrefix(runtime, slug, c);
  std::string out = "---\n";
  out += "name: " + ConnectorSkillName(slug, c) + "\n";
  // base::Quote wraps the description, since it contains colons and other text that would break an
  // unquoted front-matter value.
  out += "description: " +
         base::Quote(base::Sprintf("How to use the %s connector: %s. Use it whenever a request needs %s.", display,
                                   g.Can, g.Label)) +
         "\n";
  // This line sits inside the front matter as a YAML comment, carrying kConnectorSkillMarker
  // followed by the agent id.
  out += "# " + std::string(kConnectorSkillMarker) + std::string(agent_id) + "\n";
  out += "---\n\n";
  out += "# " + display + "\n\n";
  out += base::Sprintf("You are connected to %s: you can %s.", display, g.Can);
  if (c.Google && !c.Google->Account.empty())
    out += base::Sprintf(" Every tool reads or changes only %s.", c.Google->Account);
  out += "\n\n";
  out += base::Sprintf(
      "Its tools are named `%s<tool>`. Call them yourself and answer with the result: this is not a task to hand "
      "off, and it is not outside your role.\n\n",
      prefix);
  // Each list is printed only when non-empty. A Google connector with no installed tool-name
  // function therefore shows neither line.
  if (auto read = connectorToolNames(true, c); !read.empty()) out += "- Read: " + toolList(prefix, read) + "\n";
  if (auto write = connectorToolNames(false, c); !write.empty())
    out += "- Send / change (the user is asked first): " + toolList(prefix, write) + "\n";
  out += "\n## Recipes\n";
  for (const auto& r : g.Recipes) {
    out += "\n### " + r.Title + "\n\n";
    // Steps are numbered from 1 in the order the guide lists them.
    for (size_t i = 0; i < r.Steps.size(); ++i) out += base::Sprintf("%d. %s\n", static_cast<int>(i + 1), r.Steps[i]);
  }
  out += "\n## Answering\n\n";
  out +=
      "- Post the answer itself (the summary, the list, the numbers) with `kv_post_message`; ids, queries and raw "
      "tool output go in `<zt_details>`.\n";
  out += "- A tool error that says to sign in or reconnect: tell the user to reconnect it in Settings › Connectors.\n";
  return out;
}

}  // namespace connectors
