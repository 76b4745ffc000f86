// Google Drive's REST API on the test host, behind the Gmail fake's call
// record and scripted failures.
//
//   testhost::GoogleDrive drive(*host, google);
//   drive.AddFile({.id = "d1", .name = "Plan", .mimeType = "application/vnd.google-apps.document",
//                  .exports = {{"text/plain", "The plan"}}});
//   drive.AddFile({.id = "n1", .name = "notes.md", .mimeType = "text/markdown", .content = "# Notes"});
//
// GET /drive/v3/files lists the files that match `q` (the query language's
// and/or/not, parentheses, string literals with backslash escapes, and the
// fields name, fullText, mimeType, trashed, modifiedTime and "in parents"),
// sorted by `orderBy` (folder, modifiedTime, name, each optionally "desc";
// without it, in the order added), `pageSize` at a time (default 100) with
// an opaque `nextPageToken`. Shared-drive files are listed only with both
// supportsAllDrives and includeItemsFromAllDrives "true", and found by id
// only with supportsAllDrives. `fields` selects members as Drive does and
// refuses unknown ones. GET /drive/v3/files/{id} answers the metadata, or
// with alt=media the content; /export converts a Google document to one of
// the types Drive offers for it. Refusals carry Drive's own status and
// error body: a bad query, sorting a fullText search, downloading a Google
// document, exporting a file that is not one, an unsupported conversion, a
// missing file.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testhost/google_apis.h"
#include "testhost/testhost.h"

namespace testhost {

class GoogleDrive {
 public:
  // The id "root" stands for in queries and parents.
  static constexpr const char* kRootID = "0AGm4qRootFolderUk9PVA";

  struct File {
    std::string id;
    std::string name;
    std::string mimeType;
    std::string modifiedTime;          // RFC 3339 with milliseconds; "" gives a fixed time
    std::vector<std::string> parents;  // empty: My Drive's top level
    std::string driveId;               // a shared drive's id; "" for My Drive
    bool trashed = false;
    std::string content;                         // what alt=media downloads
    std::map<std::string, std::string> exports;  // a Google document's renderings by export type
    std::string webViewLink;                     // "" gives Drive's own form of the link
    std::string owner = "me@example.com";
  };

  GoogleDrive(TestHost& host, GoogleAPIs& google);

  void AddFile(File f);
  // The decoded query of every listing request, in order.
  std::vector<std::map<std::string, std::string>> Listings() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace testhost
