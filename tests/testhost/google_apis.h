// Google's REST APIs and the host's token-minting route on the test host,
// for running the Google connector tools against a fake that speaks Gmail's
// wire format: point CORUND_GOOGLE_API_URL at the host's URL. Calendar, Drive
// and YouTube have fakes of their own, which share this one's call record and
// scripted failures.
//
//   testhost::GoogleAPIs google(*host);
//   google.AddMessage(testhost::GoogleAPIs::PlainMessage("m1", "t1", "Ann <ann@example.com>", "Hi", "Hello"));
//   google.FailNext(testhost::GoogleAPIs::Failure::k403, "Insufficient Permission");
//
// Gmail: threads are the stored messages grouped by threadId, listed newest
// thread first; format "metadata" keeps only the asked-for headers. Sent
// messages and drafts keep their raw text. Every Google request is recorded
// with its bearer. The mint route answers a fresh token per call unless
// scripted, and counts its calls.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testhost/testhost.h"

namespace testhost {

class GoogleAPIs {
 public:
  enum class Failure {
    kNone,
    k401,                  // {"error":{"code":401,"message":"Invalid Credentials"}}
    k403,                  // with the given message
    k403DisabledComments,  // reason commentsDisabled
    k500NonJSON,           // a plain-text body
  };
  struct Call {
    std::string method;
    std::string path;    // decoded, without the query
    std::string target;  // as sent
    std::string bearer;  // what followed "Bearer "
    std::string body;
  };
  struct Stored {
    std::string kind;  // "send" or "draft"
    std::string raw;   // decoded from the URL-safe base64 of the request
    std::string threadId;
  };

  explicit GoogleAPIs(TestHost& host);

  // Gmail messages in the API's resource form ({id, threadId, labelIds,
  // snippet, payload}); a later message of a thread is newer.
  void AddMessage(const Json& message);
  // A one-part text/plain message with From, To, Subject, Date and
  // Message-ID headers.
  static Json PlainMessage(const std::string& id, const std::string& thread_id, const std::string& from,
                           const std::string& subject, const std::string& body, const std::string& date = "");
  static std::string B64URL(const std::string& bytes);

  // What a scripted failure answers (the message is Google's, for k403).
  static Response FailureAnswer(Failure f, const std::string& message = "");
  // Google's error body: {"error":{"code","message","errors":[{"message",
  // "domain","reason"}]}}, the entry also naming the query parameter at
  // fault when `location` is given.
  static Response ErrorAnswer(int status, const std::string& message, const std::string& reason,
                              const std::string& domain = "global", const std::string& location = "");

  // The next Google request (or every one, with always) fails so; with
  // `after`, the request after that many more.
  void FailNext(Failure f, const std::string& message = "", int after = 0);
  void FailAlways(Failure f, const std::string& message = "");
  std::vector<Call> Calls() const;
  // What every Google route runs first: records the call, then answers a
  // scripted failure or a missing bearer's 401, else nothing. The Calendar,
  // Drive and YouTube fakes put it in front of their routes too.
  std::function<std::optional<Response>(const Request&)> Screener() const;
  std::vector<Stored> StoredMessages() const;

  // The revocation endpoint's status (default 200) and the tokens it got.
  void SetRevokeStatus(int status);
  std::vector<std::string> Revoked() const;

  // The mint route: the next answers, in order, each after its delay (the
  // host answers on one thread: keep it short); then a 200 with a fresh
  // token ("fake-access-N") and expiresIn 3600.
  void PushMint(Response r, std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  int MintCalls() const;
  // The refresh tokens and bearers the mint route received, in order.
  std::vector<std::pair<std::string, std::string>> MintRequests() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace testhost
