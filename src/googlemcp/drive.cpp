/*
 * Defines the Drive tools offered for one account: searching, listing a folder and reading a file
 * as text. Search and folder listing turn their arguments into a Drive query, quoting each user
 * value with DriveQuote, and both go through DriveList. DriveList sends a GET on /files and
 * reshapes the answer into files plus nextPageToken. Reading fetches the file's metadata first,
 * then by MIME type either exports a Google document, downloads the raw content of a text-like
 * type, or refuses with a pointer to the file's link. DriveTools writes the account into each
 * tool's description.
 */
#include "googlemcp/drive.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "googlemcp/server.h"

namespace googlemcp {

namespace {

// Byte limit handed to Truncate for read_file's text.
constexpr size_t kDriveTextLimit = 200000;
constexpr std::string_view kDriveFolderType = "application/vnd.google-apps.folder";
constexpr std::string_view kDriveGoogleTypePrefix = "application/vnd.google-apps.";
// The fields parameter restricts each answer to these members; for owners only the email address
// is kept.
constexpr std::string_view kDriveListFields =
    "nextPageToken,files(id,name,mimeType,modifiedTime,size,webViewLink,parents,owners(emailAddress))";

// Exact MIME type → export format, looked up by DriveExportType. Read_file's description promises
// Sheets as CSV of the first sheet.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kDriveExports = {{
    {"application/vnd.google-apps.document", "text/plain"},
    {"application/vnd.google-apps.presentation", "text/plain"},
    {"application/vnd.google-apps.spreadsheet", "text/csv"},
    {"application/vnd.google-apps.script", "application/vnd.google-apps.script+json"},
}};

// Maps the four metadata members read_file requests in its fields parameter.
struct DriveFileMeta {
  std::string ID;
  std::string Name;
  std::string MimeType;
  std::string WebViewLink;
  static constexpr std::string_view kJsonName = "driveFile";
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::tuple{F("id", &DriveFileMeta::ID), F("name", &DriveFileMeta::Name),
                      F("mimeType", &DriveFileMeta::MimeType), F("webViewLink", &DriveFileMeta::WebViewLink)};
  }
};

std::string DriveOf(std::string_view account) { return std::string(account) + "'s Google Drive"; }

// The one listing request both list tools make.
base::Result<Value> DriveList(const base::Context& ctx, const Server& server, const Caller& caller,
                              const std::string& q, const std::string& order, int64_t size,
                              const std::string& token) {
  // supportsAllDrives and includeItemsFromAllDrives let the listing include files on shared
  // drives, not only My Drive.
  Query query = {{"q", q},
                 {"pageSize", std::to_string(size)},
                 {"fields", std::string(kDriveListFields)},
                 {"supportsAllDrives", "true"},
                 {"includeItemsFromAllDrives", "true"}};
  if (!order.empty()) query.emplace_back("orderBy", order);
  if (!token.empty()) query.emplace_back("pageToken", token);
  Value answer;
  if (base::Error err = caller.GetJSON(ctx, server.DriveURL("/files", query), answer)) return err;
  // A missing or null "files" yields an empty list, and a missing or null nextPageToken yields "",
  // which is how the agent sees there is no further page.
  if (!answer.is_object()) return UnexpectedAnswer("not an object");
  Value files = Value::array();
  if (auto it = answer.find("files"); it != answer.end() && !it->is_null()) {
    if (!it->is_array()) return UnexpectedAnswer("files is not a list");
    for (const auto& f : *it) files.push_back(base::json::SortedKeys(f));
  }
  std::string next;
  if (auto it = answer.find("nextPageToken"); it != answer.end() && !it->is_null()) {
    if (!it->is_string()) return UnexpectedAnswer("nextPageToken is not a string");
    next = it->get<std::string>();
  }
  Value out = Value::object();
  out["files"] = std::move(files);
  out["nextPageToken"] = next;
  return out;
}

base::Result<Value> DriveSearch(const base::Context& ctx, const Server& server, const Caller& caller,
                                const Value& args) {
  // Example: query "report" with mimeType "application/pdf" gives "trashed = false and (name
  // contains 'report' or fullText contains 'report') and mimeType = 'application/pdf'".
  std::vector<std::string> clauses = {"trashed = false"};
  const std::string text = Str(args, "query");
  if (!text.empty())
    clauses.push_back("(name contains " + DriveQuote(text) + " or fullText contains " + DriveQuote(text) + ")");
  if (std::string type = Str(args, "mimeType"); !type.empty()) clauses.push_back("mimeType = " + DriveQuote(type));
  // Drive refuses an order together with fullText; results then come by relevance.
  const std::string order = text.empty() ? "modifiedTime desc" : "";
  // pageSize is clamped to 1–50 with 20 when absent or zero; list_folder uses 1–100 with 50.
  return DriveList(ctx, server, caller, base::Join(clauses, " and "), order,
                   ClampInt(Num(args, "pageSize"), 1, 50, 20), Str(args, "pageToken"));
}

base::Result<Value> DriveListFolder(const base::Context& ctx, const Server& server, const Caller& caller,
                                    const Value& args) {
  // "root" is Drive's alias for the top level of My Drive.
  std::string folder = Str(args, "folderId");
  if (folder.empty()) folder = "root";
  // "folder,modifiedTime desc" lists folders before files, each group newest first.
  return DriveList(ctx, server, caller, DriveQuote(folder) + " in parents and trashed = false",
                   "folder,modifiedTime desc", ClampInt(Num(args, "pageSize"), 1, 100, 50), Str(args, "pageToken"));
}

base::Result<Value> DriveReadFile(const base::Context& ctx, const Server& server, const Caller& caller,
                                  const Value& args) {
  const std::string id = Str(args, "fileId");
  if (id.empty()) return base::Error::New("fileId is required");
  const std::string path = "/files/" + Segment(id);
  DriveFileMeta meta;
  // Metadata comes first because the MIME type decides how the content is fetched, and the name
  // and link are needed for the errors and the result.
  if (base::Error err = caller.GetJSON(
          ctx, server.DriveURL(path, {{"fields", "id,name,mimeType,webViewLink"}, {"supportsAllDrives", "true"}}),
          meta))
    return err;

  // Starts as an ok empty string. Each branch that does not assign a request result returns an
  // error first.
  base::Result<std::string> content = std::string();
  // The checks run in order: exportable Google types, then folders, then Google types with no
  // export entry, then non-text types. Only what remains is downloaded.
  if (std::string_view export_type = DriveExportType(meta.MimeType); !export_type.empty()) {
    content = caller.Do(ctx, "GET", server.DriveURL(path + "/export", {{"mimeType", std::string(export_type)}}),
                        std::nullopt);
  } else if (meta.MimeType == kDriveFolderType) {
    return base::Error::New("that is a folder — use list_folder");
  } else if (base::HasPrefix(meta.MimeType, kDriveGoogleTypePrefix)) {
    return base::Errorf("%s files can't be read as text — open %s", meta.MimeType, meta.WebViewLink);
  } else if (!TextLike(meta.MimeType)) {
    return base::Errorf("%q is a %s file, which can't be read as text — open %s", meta.Name, meta.MimeType,
                        meta.WebViewLink);
  } else {
    // alt=media returns the stored bytes rather than the metadata.
    content =
        caller.Do(ctx, "GET", server.DriveURL(path, {{"alt", "media"}, {"supportsAllDrives", "true"}}), std::nullopt);
  }
  if (!content.ok()) return content.error();

  Value out = Value::object();
  out["fileId"] = meta.ID;
  out["link"] = meta.WebViewLink;
  out["mimeType"] = meta.MimeType;
  out["name"] = meta.Name;
  out["text"] = Truncate(*content, kDriveTextLimit);
  return out;
}

}  // namespace

// One pass over the bytes escapes each backslash and quote once. For example, O'B\x becomes
// 'O\'B\\x'.
std::string DriveQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

// Besides "text/" types, a substring match on the listed parts, so both application/json and
// application/vnd.api+json count as text.
bool TextLike(std::string_view mime_type) {
  if (base::HasPrefix(mime_type, "text/")) return true;
  for (std::string_view part :
       {"json", "xml", "yaml", "javascript", "x-sh", "x-python", "sql", "toml", "csv", "markdown"})
    if (mime_type.find(part) != std::string_view::npos) return true;
  return false;
}

// Linear search for an exact match in kDriveExports.
std::string_view DriveExportType(std::string_view mime_type) {
  for (const auto& [google_type, export_type] : kDriveExports)
    if (google_type == mime_type) return export_type;
  return {};
}

std::vector<Tool> DriveTools(std::string_view account) {
  const std::string d = DriveOf(account);
  std::vector<Tool> tools;
  tools.push_back(Tool{
      "search_files",
      "Search " + d +
          " by words in the file name or content. Returns id, name, type, modified time and link. Use read_file "
          "with an id to read it.",
      Schema({{"query", "string", "Words to look for in the name or content.", false, {}},
              {"mimeType", "string", "Only this type, e.g. application/vnd.google-apps.document, application/pdf.",
               false, {}},
              {"pageSize", "integer", "How many, 1-50 (default 20).", false, {}},
              {"pageToken", "string", "nextPageToken from an earlier call.", false, {}}}),
      true, DriveSearch});
  tools.push_back(Tool{
      "list_folder",
      "List the files and folders in one folder of " + d + " (default: My Drive's top level), newest first.",
      Schema({{"folderId", "string", "The folder id; \"root\" (default) is My Drive.", false, {}},
              {"pageSize", "integer", "How many, 1-100 (default 50).", false, {}},
              {"pageToken", "string", "nextPageToken from an earlier call.", false, {}}}),
      true, DriveListFolder});
  tools.push_back(Tool{"read_file",
                       "Read one file of " + d +
                           " as text: Google Docs and Slides as plain text, Sheets as CSV (first sheet), and text "
                           "files (txt, md, csv, json, code) as they are. Binary files (PDF, images) are not read.",
                       Schema({{"fileId", "string", "The file id.", true, {}}}), true, DriveReadFile});
  return tools;
}

}  // namespace googlemcp
