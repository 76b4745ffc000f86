// The Drive tools through the connector server against the fake Drive on
// the test host: the listing queries both list tools send, what the fake
// answers for them, each way a file is read or refused, and the cut of a
// long file.
#include <gtest/gtest.h>

#include "googlemcp/drive.h"
#include "googlemcp/connector_fixture.h"
#include "googlemcp/server.h"
#include "testhost/google_apis.h"
#include "testhost/google_drive.h"
#include "testhost/testhost.h"

namespace googlemcp {
namespace {

using namespace std::chrono_literals;
using testhost::GoogleAPIs;
using testhost::GoogleDrive;
using testhost::Json;
using Listing = std::map<std::string, std::string>;

// The fields parameter both listing tools send, as the base of every expected listing query.
constexpr const char* kListFields =
    "nextPageToken,files(id,name,mimeType,modifiedTime,size,webViewLink,parents,owners(emailAddress))";
// MIME types of the Google Workspace files the fake can store.
constexpr const char* kDoc = "application/vnd.google-apps.document";
constexpr const char* kSheet = "application/vnd.google-apps.spreadsheet";
constexpr const char* kSlides = "application/vnd.google-apps.presentation";
constexpr const char* kFolder = "application/vnd.google-apps.folder";

// The Drive fixture uses HostOptions unchanged, with no clock or zone of its own.
class DriveTools : public ConnectorFixture {
 protected:
  void SetUp() override {
    StartHost();
    // Same guard as the Calendar fixture: stop before the fake is built on a host that failed to
    // start.
    if (HasFatalFailure()) return;
    drive = std::make_unique<GoogleDrive>(*host, *google);
    StartServer("drive", HostOptions());
  }

  // The newest listing query the Drive fake received. It is empty when there was none, so a
  // missing request fails as a map mismatch rather than crashing.
  Listing LastListing() {
    auto all = drive->Listings();
    return all.empty() ? Listing{} : all.back();
  }

  std::unique_ptr<GoogleDrive> drive;
};

TEST_F(DriveTools, TheTableAsListed) {
  Json tools = RPC("tools/list", Json::object())["result"]["tools"];
  ASSERT_EQ(tools.size(), 3u);
  const std::string d = "me@example.com's Google Drive";
  const Json string_prop = {{"type", "string"}};
  // required is set only when given, so search_files and list_folder must have no required member
  // at all.
  auto schema = [](Json props, Json required = nullptr) {
    Json s = {{"type", "object"}, {"properties", props}, {"additionalProperties", false}};
    if (!required.is_null()) s["required"] = required;
    return s;
  };
  struct Want {
    const char* name;
    std::string description;
    Json schema;
  } want[] = {
      {"search_files",
       "Search " + d +
           " by words in the file name or content. Returns id, name, type, modified time and link. Use read_file "
           "with an id to read it.",
       schema({{"query", {{"type", "string"}, {"description", "Words to look for in the name or content."}}},
               {"mimeType",
                {{"type", "string"},
                 {"description", "Only this type, e.g. application/vnd.google-apps.document, application/pdf."}}},
               {"pageSize", {{"type", "integer"}, {"description", "How many, 1-50 (default 20)."}}},
               {"pageToken", {{"type", "string"}, {"description", "nextPageToken from an earlier call."}}}})},
      {"list_folder",
       "List the files and folders in one folder of " + d + " (default: My Drive's top level), newest first.",
       schema({{"folderId", {{"type", "string"}, {"description", "The folder id; \"root\" (default) is My Drive."}}},
               {"pageSize", {{"type", "integer"}, {"description", "How many, 1-100 (default 50)."}}},
               {"pageToken", {{"type", "string"}, {"description", "nextPageToken from an earlier call."}}}})},
      {"read_file",
       "Read one file of " + d +
           " as text: Google Docs and Slides as plain text, Sheets as CSV (first sheet), and text files (txt, md, "
           "csv, json, code) as they are. Binary files (PDF, images) are not read.",
       schema({{"fileId", {{"type", "string"}, {"description", "The file id."}}}}, Json::array({"fileId"}))},
  };
  // The whole inputSchema is compared, so a property or description that is missing, extra or
  // changed fails. Every Drive tool only reads.
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(tools[i]["name"], want[i].name);
    EXPECT_EQ(tools[i]["description"], want[i].description) << want[i].name;
    EXPECT_EQ(tools[i]["inputSchema"], want[i].schema) << want[i].name;
    EXPECT_EQ(tools[i]["annotations"], (Json{{"readOnlyHint", true}, {"openWorldHint", true}})) << want[i].name;
  }
  // Names come back sorted, not in tools/list order, and no Drive tool is a writing tool.
  EXPECT_EQ(ToolNames("drive", true), (std::vector<std::string>{"list_folder", "read_file", "search_files"}));
  EXPECT_TRUE(ToolNames("drive", false).empty());
}

TEST_F(DriveTools, ListingQueries) {
  // Members every listing carries: the fields list and the two all-drives flags.
  const Listing base = {{"fields", kListFields}, {"supportsAllDrives", "true"}, {"includeItemsFromAllDrives", "true"}};
  // Copies base and then overwrites or adds each extra member.
  auto with = [&base](Listing extra) {
    Listing l = base;
    for (auto& [k, v] : extra) l[k] = v;
    return l;
  };
  struct Case {
    const char* name;
    const char* tool;
    Json args;
    Listing want;
  } cases[] = {
      {"search with nothing: newest first", "search_files", Json::object(),
       with({{"q", "trashed = false"}, {"pageSize", "20"}, {"orderBy", "modifiedTime desc"}})},
      {"quotes and backslashes escaped; no order with words", "search_files", {{"query", " Bob's C:\\plans "}},
       with({{"q", R"(trashed = false and (name contains 'Bob\'s C:\\plans' or fullText contains 'Bob\'s C:\\plans'))"},
             {"pageSize", "20"}})},
      {"only a type keeps the order", "search_files", {{"mimeType", "application/pdf"}},
       with({{"q", "trashed = false and mimeType = 'application/pdf'"}, {"pageSize", "20"},
             {"orderBy", "modifiedTime desc"}})},
      {"words then type", "search_files", {{"query", "budget"}, {"mimeType", kSheet}, {"pageSize", 7.9}},
       with({{"q", std::string("trashed = false and (name contains 'budget' or fullText contains 'budget') and "
                               "mimeType = '") + kSheet + "'"},
             {"pageSize", "7"}})},
      {"search size capped", "search_files", {{"pageSize", 500}, {"pageToken", " ~p3 "}},
       with({{"q", "trashed = false"}, {"pageSize", "50"}, {"orderBy", "modifiedTime desc"}, {"pageToken", "~p3"}})},
      {"a negative size asks for one", "search_files", {{"pageSize", -3}},
       with({{"q", "trashed = false"}, {"pageSize", "1"}, {"orderBy", "modifiedTime desc"}})},
      {"a size as text is the default", "search_files", {{"pageSize", "5"}},
       with({{"q", "trashed = false"}, {"pageSize", "20"}, {"orderBy", "modifiedTime desc"}})},
      {"folder defaults to My Drive", "list_folder", {{"folderId", "  "}},
       with({{"q", "'root' in parents and trashed = false"}, {"pageSize", "50"},
             {"orderBy", "folder,modifiedTime desc"}})},
      {"folder size capped at 100", "list_folder", {{"folderId", "f'1"}, {"pageSize", 500}},
       with({{"q", R"('f\'1' in parents and trashed = false)"}, {"pageSize", "100"},
             {"orderBy", "folder,modifiedTime desc"}})},
  };
  // Errors are not fatal here, so a failing case still lets the others run.
  for (const auto& c : cases) {
    auto [text, is_error] = Run(c.tool, c.args);
    EXPECT_FALSE(is_error) << c.name << ": " << text;
    EXPECT_EQ(LastListing(), c.want) << c.name;
  }
}

// The trashed file is the newest and the shared-drive file is next. Search must leave the first
// out and keep the second.
TEST_F(DriveTools, SearchAnswers) {
  drive->AddFile({.id = "old", .name = "Old notes.txt", .mimeType = "text/plain",
                  .modifiedTime = "2026-01-05T10:00:00.000Z", .content = "about the budget"});
  drive->AddFile({.id = "bin", .name = "Budget draft", .mimeType = kDoc, .modifiedTime = "2026-12-10T10:00:00.000Z",
                  .trashed = true});
  drive->AddFile({.id = "team", .name = "Team sheet", .mimeType = kSheet, .modifiedTime = "2026-12-09T10:00:00.000Z",
                  .driveId = "0Ateam"});
  drive->AddFile({.id = "bob", .name = "Bob's C:\\plans", .mimeType = kDoc,
                  .modifiedTime = "2026-06-01T10:00:00.000Z"});

  auto ids = [](const Json& got) {
    std::vector<std::string> out;
    for (const auto& f : got["files"]) out.push_back(f["id"]);
    return out;
  };
  // Not in the trash, shared drives included, newest first.
  Json all = RunJSON("search_files", Json::object());
  // Order by modifiedTime, newest first. The trashed file is absent even though it is the newest.
  EXPECT_EQ(ids(all), (std::vector<std::string>{"team", "bob", "old"}));
  // The token member is present as "" when there is no further page.
  EXPECT_EQ(all["nextPageToken"], "");
  // A name holding a quote and a backslash survives the escaping and is matched by the fake.
  EXPECT_EQ(RunJSON("search_files", {{"query", "Bob's C:\\plans"}})["files"][0]["id"], "bob");
  // The word matches the text file's content and the trashed Doc's name, but only the untrashed
  // file is returned.
  EXPECT_EQ(ids(RunJSON("search_files", {{"query", "budget"}})), (std::vector<std::string>{"old"}));

  // Entries as Drive answers them, members in key order, after the page token member.
  auto [text, is_error] = Run("search_files", {{"pageSize", 1}});
  ASSERT_FALSE(is_error) << text;
  // The exact text pins what Drive returned for this native Sheet: no size or owners member, and a
  // parents list that holds the fake's root id.
  EXPECT_EQ(text,
            "{\n  \"files\": [\n    {\n      \"id\": \"team\",\n      \"mimeType\": \"" + std::string(kSheet) +
                "\",\n      \"modifiedTime\": \"2026-12-09T10:00:00.000Z\",\n      \"name\": \"Team sheet\",\n"
                "      \"parents\": [\n        \"" + GoogleDrive::kRootID + "\"\n      ],\n"
                "      \"webViewLink\": \"https://docs.google.com/spreadsheets/d/team/edit?usp=drivesdk\"\n    }\n"
                "  ],\n  \"nextPageToken\": \"~p1\"\n}");
  // The token from the first page continues after it, and a size of 5 still returns only the two
  // files left.
  Json rest = RunJSON("search_files", {{"pageSize", 5}, {"pageToken", "~p1"}});
  EXPECT_EQ(ids(rest), (std::vector<std::string>{"bob", "old"}));
  // "about the budget" is 16 bytes. Drive gives size as a string.
  EXPECT_EQ(rest["files"][1]["size"], "16");
  EXPECT_EQ(rest["files"][1]["owners"], Json::array({{{"emailAddress", "me@example.com"}}}));
}

// The folder is the oldest entry yet comes first, followed by the two text files newest first. The
// file inside the subfolder and the trashed file are not listed.
TEST_F(DriveTools, FolderListingPutsFoldersFirst) {
  drive->AddFile({.id = "a", .name = "a.txt", .mimeType = "text/plain", .modifiedTime = "2026-12-01T00:00:00.000Z"});
  drive->AddFile({.id = "sub", .name = "Sub", .mimeType = kFolder, .modifiedTime = "2026-01-01T00:00:00.000Z"});
  drive->AddFile({.id = "b", .name = "b.txt", .mimeType = "text/plain", .modifiedTime = "2026-12-05T00:00:00.000Z"});
  drive->AddFile({.id = "in", .name = "inner.txt", .mimeType = "text/plain", .parents = {"sub"}});
  drive->AddFile({.id = "gone", .name = "gone.txt", .mimeType = "text/plain", .trashed = true});
  Json top = RunJSON("list_folder", Json::object());
  std::vector<std::string> got;
  for (const auto& f : top["files"]) got.push_back(f["id"]);
  EXPECT_EQ(got, (std::vector<std::string>{"sub", "b", "a"}));
  // The inner file shows the fake's default modifiedTime, and size "0" for empty content.
  EXPECT_EQ(RunJSON("list_folder", {{"folderId", "sub"}})["files"], Json::parse(R"([{
    "id": "in", "mimeType": "text/plain", "modifiedTime": "2026-12-01T09:00:00.000Z", "name": "inner.txt",
    "owners": [{"emailAddress": "me@example.com"}], "parents": ["sub"], "size": "0",
    "webViewLink": "https://drive.google.com/file/d/in/view?usp=drivesdk"}])"));
  // An unknown folder lists nothing and is not an error.
  EXPECT_EQ(RunJSON("list_folder", {{"folderId", "nothing"}}), (Json{{"files", Json::array()}, {"nextPageToken", ""}}));
}

// Every read first asks for the file's metadata. Native Docs and Slides are then exported as
// text/plain and Sheets as text/csv, and text types are downloaded with alt=media. Folders, forms
// and PDFs are refused after the metadata alone.
TEST_F(DriveTools, ReadingEachKindOfFile) {
  drive->AddFile({.id = "doc", .name = "Plan", .mimeType = kDoc, .exports = {{"text/plain", "The plan."}}});
  drive->AddFile({.id = "deck", .name = "Deck", .mimeType = kSlides, .exports = {{"text/plain", "Slide one"}}});
  drive->AddFile({.id = "sheet", .name = "Budget", .mimeType = kSheet, .exports = {{"text/csv", "a,b\n1,2\n"}}});
  drive->AddFile({.id = "json", .name = "conf.json", .mimeType = "application/json", .content = "{\"a\": 1}"});
  drive->AddFile({.id = "md", .name = "notes.md", .mimeType = "text/markdown", .driveId = "0Ateam",
                  .content = "# Notes\n"});
  drive->AddFile({.id = "dir", .name = "Folder", .mimeType = kFolder});
  drive->AddFile({.id = "form", .name = "Survey", .mimeType = "application/vnd.google-apps.form"});
  drive->AddFile({.id = "pdf", .name = "Q3 \"final\"\tü.pdf", .mimeType = "application/pdf", .content = "%PDF-1.7"});
  struct Case {
    const char* id;
    std::string text;
    bool is_error;
    std::string download;  // the second request, "" when only the metadata was asked for
  } cases[] = {
      {"doc", "The plan.", false, "/drive/v3/files/doc/export?mimeType=text%2Fplain"},
      {"deck", "Slide one", false, "/drive/v3/files/deck/export?mimeType=text%2Fplain"},
      {"sheet", "a,b\n1,2\n", false, "/drive/v3/files/sheet/export?mimeType=text%2Fcsv"},
      {"json", "{\"a\": 1}", false, "/drive/v3/files/json?alt=media&supportsAllDrives=true"},
      {"md", "# Notes\n", false, "/drive/v3/files/md?alt=media&supportsAllDrives=true"},
      {"dir", "that is a folder — use list_folder", true, ""},
      {"form",
       "application/vnd.google-apps.form files can't be read as text — open "
       "https://docs.google.com/forms/d/form/edit?usp=drivesdk",
       true, ""},
      {"pdf",
       "\"Q3 \\\"final\\\"\\tü.pdf\" is a application/pdf file, which can't be read as text — open "
       "https://drive.google.com/file/d/pdf/view?usp=drivesdk",
       true, ""},
  };
  for (const auto& c : cases) {
    // Counts earlier requests so each case checks only the requests it made itself.
    const size_t before = google->Calls().size();
    auto [text, is_error] = Run("read_file", {{"fileId", c.id}});
    auto calls = google->Calls();
    ASSERT_GT(calls.size(), before) << c.id;
    // The first request is always the metadata, with the commas of the fields list encoded as %2C.
    EXPECT_EQ(calls[before].target, std::string("/drive/v3/files/") + c.id +
                                        "?fields=id%2Cname%2CmimeType%2CwebViewLink&supportsAllDrives=true")
        << c.id;
    EXPECT_EQ(is_error, c.is_error) << c.id;
    if (c.is_error) {
      EXPECT_EQ(text, c.text) << c.id;
      // A refusal makes exactly one request, the metadata, and no download.
      EXPECT_EQ(calls.size(), before + 1) << c.id;
      continue;
    }
    // A readable file makes exactly two requests: the metadata, then the export or the download.
    ASSERT_EQ(calls.size(), before + 2) << c.id;
    EXPECT_EQ(calls[before + 1].target, c.download) << c.id;
    Json got = Json::parse(text);
    EXPECT_EQ(got["text"], c.text) << c.id;
    EXPECT_EQ(got["fileId"], c.id);
  }
  // The file's own type, not the export's, with the members in key order.
  auto [text, is_error] = Run("read_file", {{"fileId", "sheet"}});
  EXPECT_EQ(text, "{\n  \"fileId\": \"sheet\",\n  \"link\": \"https://docs.google.com/spreadsheets/d/sheet/edit?usp=drivesdk\",\n"
                  "  \"mimeType\": \"" + std::string(kSheet) + "\",\n  \"name\": \"Budget\",\n  \"text\": \"a,b\\n1,2\\n\"\n}");
}

// 300000 bytes are cut to the first 200000, and the note counts the other 100000.
TEST_F(DriveTools, ReadingALongFileOrAnOddId) {
  drive->AddFile({.id = "big", .name = "big.txt", .mimeType = "text/plain", .content = std::string(300000, 'x')});
  drive->AddFile({.id = "a/b c", .name = "log.csv", .mimeType = "text/csv", .content = "t,v\n"});
  EXPECT_EQ(RunJSON("read_file", {{"fileId", "big"}})["text"],
            std::string(200000, 'x') + "\n…[cut: 100000 more bytes]");
  // A download is read up to 8 MiB; the note counts what was read.
  drive->AddFile({.id = "huge", .name = "huge.txt", .mimeType = "text/plain", .content = std::string(9 << 20, 'y')});
  // The file is 9 MiB but only 8388608 bytes are read, so the note says 8388608 − 200000 =
  // 8188608.
  EXPECT_EQ(RunJSON("read_file", {{"fileId", "huge"}})["text"],
            std::string(200000, 'y') + "\n…[cut: " + std::to_string((8 << 20) - 200000) + " more bytes]");
  // An id is one path segment.
  EXPECT_EQ(RunJSON("read_file", {{"fileId", " a/b c "}})["text"], "t,v\n");
  // The trimmed id arrives as a%2Fb%20c, and a csv file is downloaded rather than exported.
  EXPECT_EQ(google->Calls().back().target, "/drive/v3/files/a%2Fb%20c?alt=media&supportsAllDrives=true");
}

// A missing, blank or non-string fileId is refused with the same text and sends nothing.
TEST_F(DriveTools, Failures) {
  drive->AddFile({.id = "doc", .name = "Plan", .mimeType = kDoc, .exports = {{"text/plain", "The plan."}}});
  for (const Json& args : {Json::object(), Json{{"fileId", "  "}}, Json{{"fileId", 7}}})
    EXPECT_EQ(Run("read_file", args), (std::pair<std::string, bool>{"fileId is required", true})) << args;
  EXPECT_TRUE(google->Calls().empty());

  // An unknown id gives the fake's 404 reason word for word.
  EXPECT_EQ(Run("read_file", {{"fileId", "nope"}}),
            (std::pair<std::string, bool>{"Google answered 404: File not found: nope.", true}));
  // The export refused after the metadata came back.
  google->FailNext(GoogleAPIs::Failure::k403, "Insufficient Permission", 1);
  // A 403 gets a hint naming the account and the Connectors page.
  EXPECT_EQ(Run("read_file", {{"fileId", "doc"}}),
            (std::pair<std::string, bool>{"Google answered 403: Insufficient Permission — the Google account "
                                          "me@example.com may not have granted this; reconnect it on the "
                                          "Connectors page.",
                                          true}));
  google->FailNext(GoogleAPIs::Failure::k500NonJSON);
  // A 500 whose body isn't JSON reports only the status.
  EXPECT_EQ(Run("list_folder", Json::object()), (std::pair<std::string, bool>{"Google answered 500", true}));
}

TEST(DriveText, TypesReadAsText) {
  struct Case {
    const char* type;
    bool text;
  } cases[] = {
      {"text/plain", true},          {"text/x-c++src", true},      {"application/json", true},
      {"application/x-yaml", true},  {"application/xml", true},    {"application/javascript", true},
      {"application/x-sh", true},    {"application/x-python", true}, {"application/sql", true},
      {"application/toml", true},    {"text/markdown", true},      {"application/pdf", false},
      {"image/png", false},          {"application/octet-stream", false}, {"", false},
      {"application/vnd.google-apps.form", false},
  };
  for (const auto& c : cases) EXPECT_EQ(TextLike(c.type), c.text) << c.type;
  // DriveQuote wraps the text in single quotes, escaping ' as \' and doubling each backslash.
  EXPECT_EQ(DriveQuote(R"(it's a\b)"), R"('it\'s a\\b')");
  // Apps Script exports to its +json type. A folder has no export type, which gives "".
  EXPECT_EQ(DriveExportType("application/vnd.google-apps.script"), "application/vnd.google-apps.script+json");
  EXPECT_EQ(DriveExportType("application/vnd.google-apps.folder"), "");
}

}  // namespace
}  // namespace googlemcp
