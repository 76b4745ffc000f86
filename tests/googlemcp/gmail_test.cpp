// The Gmail tools through the connector server against the fake Gmail on
// the test host: bodies out of MIME trees, cut limits, search rows, and the
// raw messages the writing tools compose.
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "googlemcp/connector_fixture.h"
#include "googlemcp/gmail.h"
#include "googlemcp/server.h"
#include "testhost/google_apis.h"
#include "testhost/testhost.h"

namespace googlemcp {
namespace {

using namespace std::chrono_literals;
using testhost::GoogleAPIs;
using testhost::Json;

// Builds one MIME leaf as the fake Gmail serves it: the data is the base64url of the text, the
// size is the unencoded byte count, and a non-empty filename is what makes the named-part case
// below list a part as an attachment.
Json Part(const std::string& mime, const std::string& body, const std::string& filename = "") {
  return {{"mimeType", mime},
          {"filename", filename},
          {"headers", Json::array()},
          {"body", {{"size", body.size()}, {"data", GoogleAPIs::B64URL(body)}}}};
}

// Any headers already in the payload are replaced with From, a lowercase "subject" and Date, so
// every read checks that header lookup ignores case; the only label is INBOX.
Json Message(const std::string& id, const std::string& thread, Json payload, const std::string& snippet = "") {
  payload["headers"] = Json::array({{{"name", "From"}, {"value", "Ann <ann@example.com>"}},
                                    {{"name", "subject"}, {"value", "Hello"}},
                                    {{"name", "Date"}, {"value", "Mon, 14 Dec 2026 10:00:00 +0000"}}});
  return {{"id", id}, {"threadId", thread}, {"labelIds", Json::array({"INBOX"})}, {"snippet", snippet},
          {"payload", payload}};
}

// Each test gets a fresh fake host and a connector server for "gmail"; google is the fake Gmail,
// whose Calls() records each request in the order received.
class GmailTools : public ConnectorFixture {
 protected:
  void SetUp() override {
    StartHost();
    // A fatal failure while starting the host ends setup here, so no server is started without a
    // host.
    if (HasFatalFailure()) return;
    ServerOptions options = HostOptions();
    // The expected targets below begin with a single "/gmail", which shows that the extra slash
    // does not double up.
    options.endpoints = EndpointsAt(host->URL() + "/");  // the trailing "/" is dropped
    StartServer("gmail", std::move(options));
  }

  // Gives the path and query of the i-th request the fake Gmail received; at() throws when fewer
  // calls were made, so a missing request fails the test.
  std::string Target(size_t i) { return google->Calls().at(i).target; }
};

// The cases show the rules: plain text wins over HTML in an alternative, lone HTML is turned into
// text, the entity-decoded snippet stands in when there is no text part, named parts go to
// attachments and not into the body, and text from nested parts is joined with a blank line;
// bodies are trimmed, so " plain words \n" gives "plain words".
TEST_F(GmailTools, MessageBodiesFromMIMETrees) {
  struct Case {
    const char* name;
    Json payload;
    std::string snippet;
    std::string body;
    Json attachments;
  } cases[] = {
      {"alternative keeps the plain text",
       {{"mimeType", "multipart/alternative"},
        {"parts", Json::array({Part("text/plain", " plain words \n"), Part("text/html", "<p>html words</p>")})}},
       "", "plain words", nullptr},
      {"HTML only is converted",
       {{"mimeType", "multipart/alternative"}, {"parts", Json::array({Part("text/html", "<b>Tom &amp; Jerry</b>")})}},
       "", "Tom & Jerry", nullptr},
      {"no text part gives the snippet",
       {{"mimeType", "multipart/mixed"}, {"parts", Json::array({Part("image/png", "PNG")})}}, "Fish &amp; chips",
       "Fish & chips", nullptr},
      {"a named text part is an attachment",
       {{"mimeType", "multipart/mixed"},
        {"parts", Json::array({Part("text/plain", "see attached"), Part("text/plain", "secret", "notes.txt"),
                               Part("application/pdf", "%PDF", "a.pdf")})}},
       "", "see attached", Json::array({"notes.txt", "a.pdf"})},
      {"nested parts join with a blank line",
       {{"mimeType", "multipart/mixed"},
        {"parts", Json::array({{{"mimeType", "multipart/alternative"},
                                {"parts", Json::array({Part("text/plain", "one")})}},
                               Part("text/plain", "two")})}},
       "", "one\n\ntwo", nullptr},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Ids run m1, m2, … with threads tm1, tm2, …, so the first case's message is the m1 in thread
    // tm1 that is checked after the loop.
    const std::string id = "m" + std::to_string(++n);
    google->AddMessage(Message(id, "t" + id, c.payload, c.snippet));
    Json got = RunJSON("read_message", {{"messageId", id}});
    EXPECT_EQ(got["body"], c.body) << c.name;
    // With no attachments the member is absent, and value() then yields null, which equals the
    // nullptr in those cases.
    EXPECT_EQ(got.value("attachments", Json()), c.attachments) << c.name;
    EXPECT_EQ(got["subject"], "Hello") << c.name;  // header names in any case
  }
  // The read message's members, in their order.
  auto [text, is_error] = Run("read_message", {{"messageId", "m1"}});
  EXPECT_EQ(text.substr(0, text.find("\"date\"")),
            "{\n  \"messageId\": \"m1\",\n  \"threadId\": \"tm1\",\n  \"from\": \"Ann <ann@example.com>\",\n  ");
  EXPECT_NE(text.find("\"labels\": [\n    \"INBOX\"\n  ],\n  \"body\""), std::string::npos);
  // Request 0 is the first case's fetch, so messages are read in full format.
  EXPECT_EQ(Target(0), "/gmail/v1/users/me/messages/m1?format=full");
}

// Every message body is 70000 bytes, and the note gives the remainder: five messages keep 40000
// bytes each with "30000 more bytes", three keep 60000 each with "10000 more bytes".
TEST_F(GmailTools, ThreadBodiesShareABudget) {
  struct Case {
    int messages;
    size_t kept;
  } cases[] = {{5, 40000}, {3, 60000}};
  for (const auto& c : cases) {
    // Thread ids t5 and t3 keep the two cases' messages apart in the fake store.
    const std::string thread = "t" + std::to_string(c.messages);
    for (int i = 0; i < c.messages; ++i)
      google->AddMessage(GoogleAPIs::PlainMessage(thread + "m" + std::to_string(i), thread, "a@example.com", "S",
                                                  std::string(70000, 'x')));
    Json got = RunJSON("read_thread", {{"threadId", thread}});
    ASSERT_EQ(got["messages"].size(), static_cast<size_t>(c.messages));
    EXPECT_EQ(got["threadId"], thread);
    for (const auto& m : got["messages"])
      EXPECT_EQ(m["body"], std::string(c.kept, 'x') + "\n…[cut: " + std::to_string(70000 - c.kept) + " more bytes]");
  }
  // A threadId of only spaces counts as missing, and the refusal comes back as a tool error with
  // its text.
  EXPECT_EQ(Run("read_thread", {{"threadId", "  "}}), (std::pair<std::string, bool>{"threadId is required", true}));
  EXPECT_EQ(Run("read_message", {}), (std::pair<std::string, bool>{"messageId is required", true}));
}

TEST_F(GmailTools, SearchRowsComeFromEachThread) {
  Json first = GoogleAPIs::PlainMessage("a1", "ta", "Ann <ann@example.com>", "Plans", "first", "Mon, 1 Dec 2026");
  // Both messages are in thread "ta"; the later one is unread and has an entity in its body, to
  // show which message feeds each field of the row.
  Json last = GoogleAPIs::PlainMessage("a2", "ta", "Bob <bob@example.com>", "Re: Plans", "last &amp; newest",
                                       "Wed, 3 Dec 2026");
  last["labelIds"] = Json::array({"INBOX", "UNREAD"});
  google->AddMessage(first);
  google->AddMessage(last);
  google->AddMessage(GoogleAPIs::PlainMessage("b1", "tb", "Cy <cy@example.com>", "Other", "b", "Tue, 2 Dec 2026"));

  // The second thread's metadata request fails: its row stays thin.
  google->FailNext(GoogleAPIs::Failure::k500NonJSON, "", 1);
  // The query is trimmed and form-encoded, and a maxResults of 100 is sent as 25, as Target(0)
  // shows.
  Json got = RunJSON("search_threads", {{"query", " from:ann "}, {"maxResults", 100}});
  EXPECT_EQ(got["estimate"], 2);
  EXPECT_EQ(got["nextPageToken"], "");
  ASSERT_EQ(got["threads"].size(), 2u);
  Json row = got["threads"][1];  // thread "ta": its last message is older than tb's
  Json thin = got["threads"][0];
  // After the failed metadata fetch, the row keeps the id and the snippet from the list, its texts
  // are empty, its message count is 0, and it has no unread member.
  EXPECT_EQ(thin, Json({{"threadId", "tb"}, {"subject", ""}, {"from", ""}, {"date", ""}, {"messages", 0},
                        {"snippet", "b"}}));
  // Subject and from come from the thread's first message, while date and snippet come from its
  // last, with the entity decoded; unread is true because the last message carries UNREAD.
  EXPECT_EQ(row, Json({{"threadId", "ta"},
                       {"subject", "Plans"},
                       {"from", "Ann <ann@example.com>"},
                       {"date", "Wed, 3 Dec 2026"},
                       {"messages", 2},
                       {"unread", true},
                       {"snippet", "last & newest"}}));
  EXPECT_EQ(Target(0), "/gmail/v1/users/me/threads?maxResults=25&q=from%3Aann");
  EXPECT_EQ(Target(1),
            "/gmail/v1/users/me/threads/tb?format=metadata&metadataHeaders=Subject&metadataHeaders=From&"
            "metadataHeaders=Date");

  // A maxResults given as the text "5" reads as absent and gives the default of 10, and the page
  // token is passed through; request 2 was the metadata fetch for "ta", so this list call is
  // request 3.
  RunJSON("search_threads", {{"maxResults", "5"}, {"pageToken", "1"}});
  EXPECT_EQ(Target(3), "/gmail/v1/users/me/threads?maxResults=10&pageToken=1");
  // The rendered result is a table: its keys in byte order.
  auto [text, is_error] = Run("search_threads", {});
  // Offset 4 is just past "{\n  ", so "estimate" is the first key.
  EXPECT_EQ(text.find("\"estimate\""), 4u);
  EXPECT_LT(text.find("\"nextPageToken\""), text.find("\"threads\""));
}

// The JSON-RPC message has no id, so it is a notification: the server answers 202 with an empty
// body, yet the single recorded Gmail call shows the tool still ran.
TEST_F(GmailTools, NotificationsStillRunTheTool) {
  HTTPAnswer got = server->ServeConnector(
      {}, "POST", R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"search_threads"}})", false, "c1");
  EXPECT_EQ(got.Status, 202);
  EXPECT_EQ(got.Body, "");
  EXPECT_EQ(google->Calls().size(), 1u);
}

TEST_F(GmailTools, GoogleRefusalsAreToolErrors) {
  google->FailNext(GoogleAPIs::Failure::k403, "Insufficient Permission");
  // For a 403 the hint names the account the fixture's connector uses.
  EXPECT_EQ(Run("search_threads", {}),
            (std::pair<std::string, bool>{"Google answered 403: Insufficient Permission — the Google account "
                                          "me@example.com may not have granted this; reconnect it on the Connectors "
                                          "page.",
                                          true}));
}

// Splits the standard base64 of the body into lines of 76 characters, each ending in CRLF; 57
// bytes encode to exactly 76 characters (57 / 3 × 4), which the 57-byte case relies on.
std::string B64Lines(const std::string& body) {
  std::string enc = base::Base64Encode(body), out;
  for (size_t i = 0; i < enc.size(); i += 76) out += enc.substr(i, 76) + "\r\n";
  return out;
}

// The headers that follow the address, subject and threading headers in every composed message,
// then the blank line that opens the body.
constexpr const char* kMime =
    "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: base64\r\n\r\n";

TEST_F(GmailTools, ComposedMessages) {
  Json original = GoogleAPIs::PlainMessage("o1", "th1", "Ann <ann@example.com>", "Plans", "hi");
  // The original already carries a References header, so replies to o1 must append to it rather
  // than replace it.
  original["payload"]["headers"].push_back({{"name", "References"}, {"value", "<r0@x>"}});
  google->AddMessage(original);
  Json shouted = GoogleAPIs::PlainMessage("o2", "th2", "Bob <bob@example.com>", "RE: Plans", "hi");
  // Message o2 has an upper-case "RE:" subject and a Reply-To, which the reply cases use to show
  // that no second prefix is added and that Reply-To wins over From.
  shouted["payload"]["headers"].push_back({{"name", "Reply-To"}, {"value", "list@example.org"}});
  google->AddMessage(shouted);

  struct Case {
    const char* name;
    Json args;
    // The cases show the rules: a bare address is put in angle brackets, a display name is kept,
    // and a quoted name with a comma stays one address. The body is trimmed, and a message with
    // only Bcc still gets an empty Subject line and no To. Non-ASCII names and subjects become
    // UTF-8 Q-encoded words. A reply's own subject and To replace the derived ones, but its
    // In-Reply-To and References are kept.
    std::string raw;  // "" when it fails
    std::string thread;
  } cases[] = {
      {"new message",
       {{"to", "Anna Berg <anna@example.com>, ben@example.org"}, {"subject", "Hello"}, {"body", " Hi there \n"}},
       std::string("To: Anna Berg <anna@example.com>, <ben@example.org>\r\nSubject: Hello\r\n") + kMime +
           B64Lines("Hi there"),
       ""},
      {"reply without subject or recipients goes to From",
       {{"replyToMessageId", "o1"}, {"body", "Sure"}, {"cc", "\"Lee, Cy\" <cy@example.com>"}},
       std::string("To: Ann <ann@example.com>\r\nCc: \"Lee, Cy\" <cy@example.com>\r\nSubject: Re: Plans\r\n") +
           "In-Reply-To: <o1@mail.example.com>\r\nReferences: <r0@x> <o1@mail.example.com>\r\n" + kMime +
           B64Lines("Sure"),
       "th1"},
      {"reply keeps RE: and prefers Reply-To",
       {{"replyToMessageId", "o2"}, {"body", "Ok"}},
       std::string("To: <list@example.org>\r\nSubject: RE: Plans\r\n") +
           "In-Reply-To: <o2@mail.example.com>\r\nReferences: <o2@mail.example.com>\r\n" + kMime + B64Lines("Ok"),
       "th2"},
      {"reply with its own subject and recipient",
       {{"replyToMessageId", "o1"}, {"body", "Ok"}, {"subject", "New"}, {"to", "z@example.com"}},
       std::string("To: <z@example.com>\r\nSubject: New\r\n") +
           "In-Reply-To: <o1@mail.example.com>\r\nReferences: <r0@x> <o1@mail.example.com>\r\n" + kMime +
           B64Lines("Ok"),
       "th1"},
      {"57 bytes make one full line",
       {{"bcc", "x@example.com"}, {"body", std::string(57, 'q')}},
       std::string("Bcc: <x@example.com>\r\nSubject: \r\n") + kMime + base::Base64Encode(std::string(57, 'q')) + "\r\n",
       ""},
      {"non-ASCII subject and name",
       {{"to", "José <j@example.com>"}, {"subject", "Grüße"}, {"body", "x"}},
       std::string("To: =?utf-8?q?Jos=C3=A9?= <j@example.com>\r\nSubject: =?utf-8?q?Gr=C3=BC=C3=9Fe?=\r\n") + kMime +
           B64Lines("x"),
       ""},
  };
  for (const auto& c : cases) {
    // The count taken before each run checks that each draft stores exactly one new message.
    const size_t before = google->StoredMessages().size();
    Json got = RunJSON("create_draft", c.args);
    EXPECT_EQ(got["status"], "draft saved, not sent") << c.name;
    auto stored = google->StoredMessages();
    ASSERT_EQ(stored.size(), before + 1) << c.name;
    EXPECT_EQ(stored.back().raw, c.raw) << c.name;
    EXPECT_EQ(stored.back().threadId, c.thread) << c.name;
    EXPECT_EQ(stored.back().kind, "draft");
  }
  // The request carries the URL-safe padded raw, and threadId only on a reply.
  auto calls = google->Calls();
  // The last case is not a reply, so its request holds the message with raw as its only member.
  Json sent_body = Json::parse(calls.back().body);
  EXPECT_EQ(sent_body["message"].size(), 1u);
  const std::string raw = sent_body["message"]["raw"];
  EXPECT_EQ(raw.find_first_of("+/"), std::string::npos);
  // The length is a multiple of 4 only if the padding was kept.
  EXPECT_EQ(raw.size() % 4, 0u);

  Json sent = RunJSON("send_email", {{"to", "a@example.com"}, {"body", "b"}});
  EXPECT_EQ(sent["status"], "sent");
  EXPECT_FALSE(sent["messageId"].get<std::string>().empty());
  // Sent mail goes to the same store as drafts, marked with the kind "send".
  EXPECT_EQ(google->StoredMessages().back().kind, "send");
}

// Every case fails before anything is stored: a body of only spaces is empty, a Bcc with no To
// still needs a valid address, and a subject with a carriage return is refused.
TEST_F(GmailTools, ComposeRefusalsSendNothing) {
  struct Case {
    Json args;
    const char* text;
  } cases[] = {
      {{{"to", "a@example.com"}, {"body", "   "}}, "body is required"},
      {{{"to", "not an address"}, {"body", "b"}}, "to: not a list of email addresses"},
      {{{"to", "a@example.com"}, {"cc", "a@"}, {"body", "b"}}, "cc: not a list of email addresses"},
      {{{"bcc", "<x"}, {"body", "b"}}, "bcc: not a list of email addresses"},
      {{{"subject", "s"}, {"body", "b"}}, "to: at least one recipient"},
      {{{"to", "a@example.com"}, {"subject", "two\rlines"}, {"body", "b"}}, "subject: one line"},
      {{{"replyToMessageId", "missing"}, {"to", "bad"}, {"body", "b"}},
       "Google answered 404: Requested entity was not found."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Run("send_email", c.args), (std::pair<std::string, bool>{c.text, true})) << c.args.dump();
  }
  // The store is still empty after all the cases.
  EXPECT_TRUE(google->StoredMessages().empty());
}

// Both padded and unpadded input decode; a single character is an incomplete group and decodes to
// nothing, and a "/" makes the whole decode fail instead of a partial result.
TEST(GmailDecoding, Base64URLPaddedOrNot) {
  EXPECT_EQ(DecodeB64URL("aGk_"), "hi?");
  EXPECT_EQ(DecodeB64URL("aGk"), "hi");
  EXPECT_EQ(DecodeB64URL("aGk="), "hi");
  EXPECT_EQ(DecodeB64URL("a"), "");
  EXPECT_EQ(DecodeB64URL("aGk/"), "");  // the standard alphabet is not Gmail's
  EXPECT_EQ(DecodeB64URL(""), "");
}

}  // namespace
}  // namespace googlemcp
