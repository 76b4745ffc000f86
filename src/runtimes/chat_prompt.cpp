/*
 * Builds the two texts a chat agent run gets besides its message. ComposeSystemPrompt fills the
 * fixed template with the agent's id, slug and display name, then appends its connected-apps
 * section (from the callback when one is given, else from the connector registry) and its own
 * instructions when they are not blank. BuildMessageContextFor wraps the message context JSON in
 * chat_context tags, and AgentFileBody makes a scaffold's prompt end in a line break.
 */
#include "runtimes/chat_prompt.h"

#include "agentproto/global_agent.h"
#include "base/strings.h"
#include "connectors/guides.h"
#include "runtimes/chat_prompt_template.h"
#include "runtimes/message_context.h"

namespace runtimes {
namespace {

// Fills the template's placeholders in order. The values are put in as
// they are: a display name with "%" in it stays unchanged.
std::string FillTemplate(std::string_view tmpl, std::initializer_list<std::string_view> values) {
  std::string out;
  out.reserve(tmpl.size() + 128);
  auto value = values.begin();
  for (size_t i = 0; i < tmpl.size(); ++i) {
    // A lone '%', or a "%s" left after the values run out, is copied as it is: "a%sb%s" with the
    // single value "X" gives "aXb%s".
    if (tmpl[i] == '%' && i + 1 < tmpl.size() && tmpl[i + 1] == 's' && value != values.end()) {
      out.append(*value++);
      ++i;
      continue;
    }
    out.push_back(tmpl[i]);
  }
  return out;
}

}  // namespace

std::string NoConnectedAppsSection() { return connectors::NoConnectedAppsSection(); }

std::string ComposeSystemPrompt(const std::string& agent_id, const std::string& slug,
                                const std::string& display_name, const std::string& extra,
                                const ConnectedAppsFunc& connected_apps) {
  std::string prompt = FillTemplate(kChatPromptTemplate, {agent_id, slug, display_name});
  prompt += '\n';
  prompt += connected_apps ? connected_apps(agent_id, slug) : connectors::connectedAppsFor(agent_id, slug);
  if (!base::TrimSpace(extra).empty()) {
    prompt += '\n';
    prompt += extra;
    // The prompt ends in a line break even when extra lacks one; extra that is only whitespace is
    // left out entirely.
    if (extra.back() != '\n') prompt += '\n';
  }
  return prompt;
}

std::string BuildMessageContextFor(const std::string& why_you, const agentproto::ChatContext& ctx) {
  return "<chat_context>\n" + MessageContextJSON(why_you, ctx) + "\n</chat_context>";
}

std::string BuildMessageContext(const agentproto::ChatContext& ctx) { return BuildMessageContextFor("", ctx); }

std::string AgentFileBody(const agentproto::GlobalAgentScaffold& scaffold) {
  std::string body = scaffold.SystemPrompt;
  if (!body.empty() && body.back() != '\n') body += '\n';
  return body;
}

}  // namespace runtimes
