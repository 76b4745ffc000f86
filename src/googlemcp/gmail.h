// The Gmail tools' pieces that tests reach directly: the records read from
// the Gmail API, the MIME walk that makes one plain-text body, and the
// composing of a plain-text message.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "googlemcp/caller.h"

namespace googlemcp {

struct GmailHeader {
  std::string Name;
  std::string Text;
  static constexpr std::string_view kJsonName = "gmailHeader";
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::tuple{F("name", &GmailHeader::Name), F("value", &GmailHeader::Text)};
  }
};

struct GmailBody {
  std::string Data;  // base64url
  static constexpr std::string_view kJsonName = "gmailBody";
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::tuple{F("data", &GmailBody::Data)};
  }
};

struct GmailPart {
  std::string MimeType;
  std::string Filename;
  std::vector<GmailHeader> Headers;
  GmailBody Body;
  std::vector<GmailPart> Parts;
  static constexpr std::string_view kJsonName = "gmailPart";
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::tuple{F("mimeType", &GmailPart::MimeType), F("filename", &GmailPart::Filename),
                      F("headers", &GmailPart::Headers), F("body", &GmailPart::Body),
                      F("parts", &GmailPart::Parts)};
  }
};

struct GmailMessage {
  std::string ID;
  std::string ThreadID;
  std::vector<std::string> LabelIDs;
  std::string Snippet;
  GmailPart Payload;
  static constexpr std::string_view kJsonName = "gmailMessage";
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::tuple{F("id", &GmailMessage::ID), F("threadId", &GmailMessage::ThreadID),
                      F("labelIds", &GmailMessage::LabelIDs), F("snippet", &GmailMessage::Snippet),
                      F("payload", &GmailMessage::Payload)};
  }
};

// The first top-level header of that name (any letter case); "" when none.
std::string Header(const GmailPart& part, std::string_view name);
struct MessageText {
  std::string Body;
  std::vector<std::string> Attachments;
};
// One plain-text body: the plain parts, else the HTML parts as text; a part
// with a file name is an attachment.
MessageText MessageTextOf(const GmailPart& payload);
// URL-safe base64, padded or not; "" when it is neither.
std::string DecodeB64URL(std::string_view data);
// The message as the read tools return it, its body cut at `limit` bytes.
Value ToReadMessage(const GmailMessage& m, size_t limit);

struct Composed {
  std::string Raw;       // the message, URL-safe base64 with padding
  std::string ThreadID;  // the replied-to thread, "" for a new one
};
// The message the writing tools send or save, from their arguments; a reply
// fetches the replied-to message first.
base::Result<Composed> Compose(const base::Context& ctx, const class Server& server, const Caller& caller,
                               const Value& args);

}  // namespace googlemcp
