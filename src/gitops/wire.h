// The records of the dashboard's git requests: the request, the answer, and
// the result form by which an operation sets the answer's meta, branches and
// data separately.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "gitops/runner.h"

namespace gitops {

struct Request {
  std::string ReqID;
  std::string Op;
  std::string Path;
  std::vector<std::string> Paths;
  bool All = false;
  std::string Branch;
  std::string Name;
  std::string NewName;
  std::string Ref;
  std::string Hash;
  std::string Remote;
  std::string URL;
  std::string Message;
  std::string Mode;
  std::string Side;
  std::optional<std::string> Content;  // null and absent: no content; "" is content
  bool Staged = false;
  bool Untracked = false;
  bool KeepIndex = false;
  bool Index = false;
  bool Force = false;
  bool Amend = false;
  bool Signoff = false;
  bool AllowEmpty = false;
  bool NoVerify = false;
  bool Detach = false;
  bool Track = false;
  bool Checkout = false;
  bool SetUpstream = false;
  bool Autostash = false;
  bool Tags = false;
  std::optional<bool> Prune;  // null and absent: prune
  bool Diffs = false;
  int64_t Limit = 0;
  int64_t Skip = 0;
  std::string Query;
  std::string Author;
  std::string Search;
  std::string StashAction;
  std::string StashRef;
  std::string BranchAction;
  std::string MergeAction;

  static constexpr std::string_view kJsonName = "Request";
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::tuple{F("reqId", &Request::ReqID),
                      F("op", &Request::Op),
                      F("path", &Request::Path),
                      F("paths", &Request::Paths),
                      F("all", &Request::All),
                      F("branch", &Request::Branch),
                      F("name", &Request::Name),
                      F("newName", &Request::NewName),
                      F("ref", &Request::Ref),
                      F("hash", &Request::Hash),
                      F("remote", &Request::Remote),
                      F("url", &Request::URL),
                      F("message", &Request::Message),
                      F("mode", &Request::Mode),
                      F("side", &Request::Side),
                      F("content", &Request::Content),
                      F("staged", &Request::Staged),
                      F("untracked", &Request::Untracked),
                      F("keepIndex", &Request::KeepIndex),
                      F("index", &Request::Index),
                      F("force", &Request::Force),
                      F("amend", &Request::Amend),
                      F("signoff", &Request::Signoff),
                      F("allowEmpty", &Request::AllowEmpty),
                      F("noVerify", &Request::NoVerify),
                      F("detach", &Request::Detach),
                      F("track", &Request::Track),
                      F("checkout", &Request::Checkout),
                      F("setUpstream", &Request::SetUpstream),
                      F("autostash", &Request::Autostash),
                      F("tags", &Request::Tags),
                      F("prune", &Request::Prune),
                      F("diffs", &Request::Diffs),
                      F("limit", &Request::Limit),
                      F("skip", &Request::Skip),
                      F("query", &Request::Query),
                      F("author", &Request::Author),
                      F("search", &Request::Search),
                      F("stashAction", &Request::StashAction),
                      F("stashRef", &Request::StashRef),
                      F("branchAction", &Request::BranchAction),
                      F("mergeAction", &Request::MergeAction)};
  }
};

struct Response {
  std::string ReqID;
  bool OK = true;
  std::string Error;
  std::string Code;
  base::json::RawJSON Meta;                              // null when empty
  std::optional<std::vector<std::string>> Branches;      // null when absent
  base::json::RawJSON Data;                              // null when empty
  std::vector<LogEntry> Log;

  static constexpr std::string_view kJsonName = "Response";
  static constexpr auto JsonFields() {
    using base::json::F;
    using base::json::kEmptyAsArray;
    using base::json::kOmitEmpty;
    return std::tuple{F("reqId", &Response::ReqID),   F("ok", &Response::OK),
                      F("error", &Response::Error),   F("code", &Response::Code, kOmitEmpty),
                      F("meta", &Response::Meta),     F("branches", &Response::Branches, kEmptyAsArray),
                      F("data", &Response::Data),     F("log", &Response::Log, kOmitEmpty)};
  }
};

struct ResponseEvent {
  std::string Event = "device:git:response";
  Response Data;

  static constexpr std::string_view kJsonName = "gitResponseEvent";
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::tuple{F("event", &ResponseEvent::Event), F("data", &ResponseEvent::Data)};
  }
};

// A JSON value already encoded; empty text is none.
using Encoded = base::json::RawJSON;

template <class T>
Encoded encode(const T& v) {
  return Encoded{base::json::Marshal(v)};
}

// An operation's result when it sets the answer's parts separately. A
// meta of none is written null; a data of none leaves data null.
struct LegacyResult {
  Encoded Meta;
  std::optional<std::vector<std::string>> Branches;
  Encoded Data;
};

// What an operation gives back: nothing, a value (the answer's data) or a
// LegacyResult, and an error; a value may come with an error.
struct OpResult {
  std::variant<std::monostate, Encoded, LegacyResult> Value;
  base::Error Err;

  OpResult() = default;
  OpResult(base::Error err) : Err(std::move(err)) {}  // NOLINT: a failure is a result
  OpResult(Encoded v) : Value(std::move(v)) {}        // NOLINT
  OpResult(LegacyResult v) : Value(std::move(v)) {}   // NOLINT
};

}  // namespace gitops
