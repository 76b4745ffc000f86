/*
 * Implements the five Gmail tools that GmailTools hands to the server: searching threads, reading
 * a thread or one message, and saving a draft or sending mail. Each handler reads its arguments
 * from a JSON Value and calls the Gmail API through Caller, using URLs built by Server::GmailURL.
 * It decodes the reply into the small records declared here or in gmail.h, and returns a JSON
 * Value shaped for the tool's user. Reading goes through ToReadMessage, which walks the MIME tree
 * to produce one plain-text body. Writing goes through Compose, which builds a raw MIME message
 * and, on a reply, first fetches the replied-to message.
 */
#include "googlemcp/gmail.h"

#include <algorithm>

#include "base/encoding.h"
#include "base/format.h"
#include "base/strings.h"
#include "googlemcp/mail.h"
#include "googlemcp/server.h"

namespace googlemcp {

namespace {

// Byte cut for one message body, used when a thread has at most three messages or when a single
// message is read.
constexpr size_t kMessageBodyLimit = 60000;
// Total body bytes that ReadThread spreads across a thread of more than three messages.
constexpr size_t kThreadBodyBudget = 200000;

// Gmail API records filled by GetJSON; JsonFields pairs each JSON key with the member it fills.
struct ThreadRef {
  std::string ID;
  std::string Snippet;
  static constexpr std::string_view kJsonName = "threadRef";
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::tuple{F("id", &ThreadRef::ID), F("snippet", &ThreadRef::Snippet)};
  }
};

// One page of a thread list; NextPageToken is handed back unchanged so the caller can pass it as
// pageToken for the next page.
struct ThreadList {
  std::vector<ThreadRef> Threads;
  std::string NextPageToken;
  int64_t ResultSizeEstimate = 0;
  static constexpr std::string_view kJsonName = "threadList";
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::tuple{F("threads", &ThreadList::Threads), F("nextPageToken", &ThreadList::NextPageToken),
                      F("resultSizeEstimate", &ThreadList::ResultSizeEstimate)};
  }
};

struct Thread {
  std::string ID;
  std::vector<GmailMessage> Messages;
  static constexpr std::string_view kJsonName = "thread";
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::tuple{F("id", &Thread::ID), F("messages", &Thread::Messages)};
  }
};

struct MessageRef {
  std::string ID;
  std::string ThreadID;
  static constexpr std::string_view kJsonName = "messageRef";
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::tuple{F("id", &MessageRef::ID), F("threadId", &MessageRef::ThreadID)};
  }
};

// The reply to a draft creation: the draft's id and the stored message's id and thread.
struct DraftAnswer {
  std::string ID;
  MessageRef Message;
  static constexpr std::string_view kJsonName = "draft";
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::tuple{F("id", &DraftAnswer::ID), F("message", &DraftAnswer::Message)};
  }
};

// The request body for both sending and drafting: the raw message, plus threadId only on a reply,
// which files it in that thread; a new message omits the key.
Value ComposedJSON(const Composed& c) {
  Value out = Value::object();
  out["raw"] = c.Raw;
  if (!c.ThreadID.empty()) out["threadId"] = c.ThreadID;
  return out;
}

// The account label used in every tool description, e.g. "work's Gmail" for the account "work".
std::string Account(std::string_view account) { return std::string(account) + "'s Gmail"; }

// Depth-first over the MIME tree, collecting decoded text/plain bodies, and HTML bodies turned
// into text, in document order. A part with a file name counts as an attachment even when its type
// is text, and its children are not visited. Parts of any other type are dropped.
void Walk(const GmailPart& part, std::vector<std::string>& plain, std::vector<std::string>& html,
          std::vector<std::string>& attachments) {
  if (!part.Filename.empty()) {
    attachments.push_back(part.Filename);
    return;
  }
  if (base::HasPrefix(part.MimeType, "multipart/")) {
    for (const auto& child : part.Parts) Walk(child, plain, html, attachments);
  } else if (part.MimeType == "text/plain") {
    plain.push_back(DecodeB64URL(part.Body.Data));
  } else if (part.MimeType == "text/html") {
    html.push_back(HTMLToText(DecodeB64URL(part.Body.Data)));
  }
}

// Standard base64 with '+' and '/' swapped for '-' and '_'; the '=' padding is kept.
std::string Base64URL(std::string_view bytes) {
  std::string s = base::Base64Encode(bytes);
  for (char& c : s) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return s;
}

// One list call, then one metadata call per listed thread, so a page of 25 threads costs 26
// requests.
base::Result<Value> SearchThreads(const base::Context& ctx, const Server& server, const Caller& caller,
                                  const Value& args) {
  Query query;
  if (std::string q = Str(args, "query"); !q.empty()) query.emplace_back("q", q);
  // Passes the bounds 1 and 25 and the fallback 10 to ClampInt, matching the tool's description.
  query.emplace_back("maxResults", std::to_string(ClampInt(Num(args, "maxResults"), 1, 25, 10)));
  if (std::string page = Str(args, "pageToken"); !page.empty()) query.emplace_back("pageToken", page);
  ThreadList list;
  if (base::Error err = caller.GetJSON(ctx, server.GmailURL("/threads", query), list)) return err;

  Value rows = Value::array();
  // Every listed thread gets a row with these defaults, so the row count equals the list's length
  // even when a per-thread fetch fails.
  for (const auto& ref : list.Threads) {
    Value row = Value::object();
    row["threadId"] = ref.ID;
    row["subject"] = "";
    row["from"] = "";
    row["date"] = "";
    row["messages"] = 0;
    Thread thread;
    // Only three headers are asked for, which keeps each per-thread reply small; the repeated
    // metadataHeaders key is how the query names several.
    const Query meta = {{"format", "metadata"},
                        {"metadataHeaders", "Subject"},
                        {"metadataHeaders", "From"},
                        {"metadataHeaders", "Date"}};
    // A thread that cannot be read keeps a thin row.
    if (!caller.GetJSON(ctx, server.GmailURL("/threads/" + Segment(ref.ID), meta), thread) &&
        !thread.Messages.empty()) {
      // GetJSON yields an empty Error on success, hence the negation above. Subject and sender
      // come from the first message and the date from the last, so the row shows who started the
      // thread and when it last changed.
      const GmailMessage& first = thread.Messages.front();
      row["subject"] = Header(first.Payload, "Subject");
      row["from"] = Header(first.Payload, "From");
      row["date"] = Header(thread.Messages.back().Payload, "Date");
      row["messages"] = thread.Messages.size();
      // The thread counts as unread if any one of its messages still has the UNREAD label;
      // otherwise the key is left out rather than set to false.
      bool unread = false;
      for (const auto& m : thread.Messages)
        unread = unread || std::find(m.LabelIDs.begin(), m.LabelIDs.end(), "UNREAD") != m.LabelIDs.end();
      if (unread) row["unread"] = true;
    }
    // The snippet comes from the list reply, so even thin rows have one; DecodeEntities turns HTML
    // entities in it back into characters.
    row["snippet"] = DecodeEntities(ref.Snippet);
    rows.push_back(std::move(row));
  }
  Value out = Value::object();
  out["estimate"] = list.ResultSizeEstimate;
  out["nextPageToken"] = list.NextPageToken;
  out["threads"] = std::move(rows);
  return out;
}

base::Result<Value> ReadThread(const base::Context& ctx, const Server& server, const Caller& caller,
                               const Value& args) {
  const std::string id = Str(args, "threadId");
  if (id.empty()) return base::Error::New("threadId is required");
  Thread thread;
  // The whole thread, with every message's full payload, arrives in one call.
  if (base::Error err = caller.GetJSON(ctx, server.GmailURL("/threads/" + Segment(id), {{"format", "full"}}), thread))
    return err;
  const size_t n = thread.Messages.size();
  // The per-message cut shrinks as the thread grows, so the whole thread stays near
  // kThreadBodyBudget. Three messages get 60000 bytes each, four get 200000/4 = 50000 and ten get
  // 20000. An empty thread takes the first branch, so the division never sees zero.
  const size_t limit = n <= 3 ? kMessageBodyLimit : kThreadBodyBudget / n;
  Value messages = Value::array();
  for (const auto& m : thread.Messages) messages.push_back(ToReadMessage(m, limit));
  Value out = Value::object();
  out["messages"] = std::move(messages);
  out["threadId"] = thread.ID;
  return out;
}

base::Result<Value> ReadMessage(const base::Context& ctx, const Server& server, const Caller& caller,
                                const Value& args) {
  const std::string id = Str(args, "messageId");
  if (id.empty()) return base::Error::New("messageId is required");
  GmailMessage m;
  if (base::Error err = caller.GetJSON(ctx, server.GmailURL("/messages/" + Segment(id), {{"format", "full"}}), m))
    return err;
  // Returns the same shape as one entry of read_thread, but always with the full single-message
  // cut.
  return ToReadMessage(m, kMessageBodyLimit);
}

base::Result<Value> CreateDraft(const base::Context& ctx, const Server& server, const Caller& caller,
                                const Value& args) {
  // Compose checks the arguments and builds the message first, so a bad argument fails before any
  // draft is written.
  auto composed = Compose(ctx, server, caller, args);
  if (!composed.ok()) return composed.error();
  Value body = Value::object();
  // The drafts endpoint takes the message wrapped under "message", unlike the send endpoint.
  body["message"] = ComposedJSON(*composed);
  DraftAnswer answer;
  if (base::Error err = caller.SendJSON(ctx, "POST", server.GmailURL("/drafts"), body, &answer)) return err;
  Value out = Value::object();
  out["draftId"] = answer.ID;
  out["messageId"] = answer.Message.ID;
  // The status text tells the tool's user that nothing was delivered.
  out["status"] = "draft saved, not sent";
  out["threadId"] = answer.Message.ThreadID;
  return out;
}

base::Result<Value> Send(const base::Context& ctx, const Server& server, const Caller& caller, const Value& args) {
  // Posts the composed message directly; the reply carries only the new message's id and thread
  // id.
  auto composed = Compose(ctx, server, caller, args);
  if (!composed.ok()) return composed.error();
  MessageRef answer;
  if (base::Error err =
          caller.SendJSON(ctx, "POST", server.GmailURL("/messages/send"), ComposedJSON(*composed), &answer))
    return err;
  Value out = Value::object();
  out["messageId"] = answer.ID;
  out["status"] = "sent";
  out["threadId"] = answer.ThreadID;
  return out;
}

// Argument schema shared by create_draft and send_email; only body is required, because Compose
// can take the recipients and subject from the replied-to message.
Value ComposeSchema() {
  return Schema({
      {"to", "string",
       "Recipients, comma-separated (\"Anna Berg <anna.berg@example.com>, team@example.org\").", false, {}},
      {"cc", "string", "Cc recipients, comma-separated.", false, {}},
      {"bcc", "string", "Bcc recipients, comma-separated.", false, {}},
      {"subject", "string", "Subject. Left empty on a reply, it is \"Re: <original subject>\".", false, {}},
      {"body", "string", "The message, plain text.", true, {}},
      {"replyToMessageId", "string", "The id of the message this replies to.", false, {}},
  });
}

}  // namespace

std::string Header(const GmailPart& part, std::string_view name) {
  for (const auto& h : part.Headers)
    if (base::EqualFold(h.Name, name)) return h.Text;
  return "";
}

// Accepts only the URL-safe alphabet: data holding '+' or '/' yields "" rather than being decoded
// as standard base64.
std::string DecodeB64URL(std::string_view data) {
  if (data.empty()) return "";
  if (data.find_first_of("+/") != std::string_view::npos) return "";
  std::string s(data);
  for (char& c : s) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
  }
  // Padded input decodes on the first try; unpadded input fails here and falls through.
  if (auto padded = base::Base64Decode(s); padded.ok()) return std::move(*padded);
  // Padding can't be added when '=' is already present, and a length of 1 mod 4 leaves a lone
  // character that no base64 input can end with.
  if (s.find('=') != std::string::npos || s.size() % 4 == 1) return "";
  // Adds the missing '=': a 6-character string gets (4 - 2) % 4 = 2 of them, and an 8-character
  // one gets (4 - 0) % 4 = 0.
  s.append((4 - s.size() % 4) % 4, '=');
  auto raw = base::Base64Decode(s);
  return raw.ok() ? std::move(*raw) : "";
}

MessageText MessageTextOf(const GmailPart& payload) {
  std::vector<std::string> plain, html, attachments;
  Walk(payload, plain, html, attachments);
  // Plain parts win; HTML parts are used only when the message has no text/plain part at all.
  // Several parts of the chosen kind are joined by a blank line.
  const auto& chosen = plain.empty() ? html : plain;
  return MessageText{std::string(base::TrimSpace(base::Join(chosen, "\n\n"))), std::move(attachments)};
}

Value ToReadMessage(const GmailMessage& m, size_t limit) {
  MessageText text = MessageTextOf(m.Payload);
  // A message with no readable text, such as one with only attachments, falls back to its decoded
  // snippet.
  std::string body = text.Body.empty() ? DecodeEntities(m.Snippet) : std::move(text.Body);
  Value out = Value::object();
  out["messageId"] = m.ID;
  out["threadId"] = m.ThreadID;
  out["from"] = Header(m.Payload, "From");
  // To, Cc, labels and attachments are left out when empty; from, date and subject are always
  // present, possibly as "".
  if (std::string to = Header(m.Payload, "To"); !to.empty()) out["to"] = to;
  if (std::string cc = Header(m.Payload, "Cc"); !cc.empty()) out["cc"] = cc;
  out["date"] = Header(m.Payload, "Date");
  out["subject"] = Header(m.Payload, "Subject");
  if (!m.LabelIDs.empty()) out["labels"] = m.LabelIDs;
  out["body"] = Truncate(body, limit);
  if (!text.Attachments.empty()) out["attachments"] = text.Attachments;
  return out;
}

base::Result<Composed> Compose(const base::Context& ctx, const Server& server, const Caller& caller,
                               const Value& args) {
  const std::string body = Str(args, "body");
  // The body is checked before any API call, so an empty body costs no request even on a reply.
  if (body.empty()) return base::Error::New("body is required");
  std::string subject = Str(args, "subject");
  const std::string reply_id = Str(args, "replyToMessageId");
  std::string to = Str(args, "to");
  std::string thread_id, in_reply_to, references;
  // Only a reply fetches the original, and only the headers used below: the Message-ID for
  // threading, plus the fallbacks for subject and recipients.
  if (!reply_id.empty()) {
    const Query meta = {{"format", "metadata"},       {"metadataHeaders", "Subject"},
                        {"metadataHeaders", "Message-ID"}, {"metadataHeaders", "References"},
                        {"metadataHeaders", "From"},   {"metadataHeaders", "Reply-To"}};
    GmailMessage original;
    if (base::Error err = caller.GetJSON(ctx, server.GmailURL("/messages/" + Segment(reply_id), meta), original))
      return err;
    thread_id = original.ThreadID;
    in_reply_to = Header(original.Payload, "Message-ID");
    // References is the original's References with its Message-ID appended; when the original has
    // no References, the trim leaves just the Message-ID.
    references = std::string(base::TrimSpace(Header(original.Payload, "References") + " " + in_reply_to));
    if (subject.empty()) {
      subject = Header(original.Payload, "Subject");
      // The check ignores case, so "RE: budget" stays as it is while "budget" becomes "Re:
      // budget".
      if (!base::HasPrefix(base::Lower(subject), "re:")) subject = "Re: " + subject;
    }
    // A reply goes to Reply-To when that is set, else to the sender, but only when the caller
    // named no To; Cc and Bcc are never filled in.
    if (to.empty()) {
      to = Header(original.Payload, "Reply-To");
      if (to.empty()) to = Header(original.Payload, "From");
    }
  }

  std::string msg;
  size_t recipients = 0;
  // Each list is trimmed, parsed and rewritten with FormatAddress. An empty list writes no header.
  // A list that fails to parse fails the whole call, naming its header in lower case, e.g. "cc:
  // not a list of email addresses".
  const std::pair<const char*, std::string> lists[] = {
      {"To", to}, {"Cc", Str(args, "cc")}, {"Bcc", Str(args, "bcc")}};
  for (const auto& [header, value] : lists) {
    const std::string_view text = base::TrimSpace(value);
    if (text.empty()) continue;
    auto parsed = ParseAddressList(text);
    if (!parsed.ok()) return base::Errorf("%s: not a list of email addresses", base::Lower(header));
    std::vector<std::string> formatted;
    for (const auto& a : *parsed) formatted.push_back(FormatAddress(a));
    recipients += parsed->size();
    msg += base::Sprintf("%s: %s\r\n", header, base::Join(formatted, ", "));
  }
  // Recipients are counted across To, Cc and Bcc together, so a message with only Bcc recipients
  // passes.
  if (recipients == 0) return base::Error::New("to: at least one recipient");
  // These values go into header lines, where a CR or LF would end the header and begin another, so
  // any line break fails the call.
  for (const std::string* v : {&subject, &in_reply_to, &references})
    if (v->find_first_of("\r\n") != std::string::npos) return base::Error::New("subject: one line");

  // Subjects with non-ASCII or control bytes become encoded words; printable ASCII is written as
  // it stands.
  msg += base::Sprintf("Subject: %s\r\n", NeedsEncoding(subject) ? QEncode(subject) : subject);
  if (!reply_id.empty()) msg += base::Sprintf("In-Reply-To: %s\r\nReferences: %s\r\n", in_reply_to, references);
  // The body is declared as UTF-8 plain text in base64, so the bytes of the body argument pass
  // through unchanged.
  msg += "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: base64\r\n\r\n";
  const std::string encoded = base::Base64Encode(body);
  // Base64 lines of at most 76 characters, each ended by CRLF as MIME requires; e.g. a
  // 200-character encoding gives lines of 76, 76 and 48.
  for (size_t i = 0; i < encoded.size(); i += 76) msg += encoded.substr(i, 76) + "\r\n";
  // The whole message is URL-safe base64 encoded for the API's raw field.
  return Composed{Base64URL(msg), thread_id};
}

// Five tools in a fixed order, each description naming the account. The fourth Tool field is true
// for the three reading tools and false for the two writing ones.
std::vector<Tool> GmailTools(std::string_view account) {
  const std::string a = Account(account);
  std::vector<Tool> tools;
  tools.push_back(Tool{
      "search_threads",
      "Search " + a +
          " with Gmail search syntax (from:, to:, subject:, is:unread, newer_than:7d, label:, has:attachment …). "
          "Returns threads with subject, sender, date and snippet. An empty query lists the newest threads.",
      Schema({{"query", "string", "Gmail search query, e.g. \"from:anna is:unread newer_than:3d\".", false, {}},
              {"maxResults", "integer", "How many threads, 1-25 (default 10).", false, {}},
              {"pageToken", "string", "nextPageToken from an earlier call, for more results.", false, {}}}),
      true, SearchThreads});
  tools.push_back(Tool{"read_thread",
                       "Read every message of one thread in " + a + ": headers and plain-text bodies.",
                       Schema({{"threadId", "string", "The thread id from search_threads.", true, {}}}), true,
                       ReadThread});
  tools.push_back(Tool{"read_message",
                       "Read one message in " + a + ": headers, plain-text body and attachment names.",
                       Schema({{"messageId", "string", "The message id.", true, {}}}), true, ReadMessage});
  tools.push_back(Tool{"create_draft",
                       "Write a draft email in " + a +
                           " (not sent; the user can review it in Gmail). Plain text. To reply, pass "
                           "replyToMessageId and the draft joins that thread.",
                       ComposeSchema(), false, CreateDraft});
  tools.push_back(Tool{"send_email",
                       "Send an email from " + a +
                           ". Plain text. To reply, pass replyToMessageId and it joins that thread. The user is "
                           "asked before it is sent.",
                       ComposeSchema(), false, Send});
  return tools;
}

}  // namespace googlemcp
