/*
 * Copies an agentproto::ChatContext field by field into a context_record::MessageContext and
 * marshals that record to JSON. ToAuthor and ToMessage give the triggering message, the replied-to
 * message, mentions and recent channel activity one shared shape. Thread and RepliesTo stay unset
 * when the context has none.
 */
#include "runtimes/message_context.h"

namespace runtimes {

namespace {

using namespace context_record;

Author ToAuthor(const agentproto::MessageAuthor& a) {
  // The braces fill Author in its field order, so reordering Author's fields would silently swap
  // these strings.
  return {a.ID, a.Name, a.Kind, a.AgentID, a.AgentSlug, a.AgentRunID};
}

Message ToMessage(const agentproto::MessageRef& m) { return {m.ID, ToAuthor(m.Author), m.Kind, m.Excerpt}; }

}  // namespace

MessageContext ToMessageContext(const std::string& why_you, const agentproto::ChatContext& ctx) {
  MessageContext out;
  out.Server = {ctx.Server.ID, ctx.Server.Name};
  out.Channel = {ctx.Channel.ID, ctx.Channel.Name, ctx.Channel.Kind};
  if (ctx.Thread) out.Thread = Thread{ctx.Thread->ID, ctx.Thread->Name};
  out.Message = ToMessage(ctx.Message);
  if (ctx.RepliesTo) out.RepliesTo = ToMessage(*ctx.RepliesTo);
  for (const auto& m : ctx.Mentions) out.Mentions.push_back(ToAuthor(m));
  for (const auto& a : ctx.Attachments) out.Attachments.push_back({a.Path, a.Kind});
  out.Session = {ctx.Session.ID, ctx.Session.FirstActive, ctx.Session.LastActive, ctx.Session.MessageCount,
                 ctx.Session.RunIDs};
  for (const auto& m : ctx.ChannelRecentActivity) out.ChannelRecentActivity.push_back(ToMessage(m));
  // why_you comes from the caller, not from ctx.
  out.WhyYou = why_you;
  out.RouterHint = ctx.RouterHint;
  return out;
}

std::string MessageContextJSON(const std::string& why_you, const agentproto::ChatContext& ctx) {
  return base::json::Marshal(ToMessageContext(why_you, ctx), /*escape_html=*/true);
}

}  // namespace runtimes
