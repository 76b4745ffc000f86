// The fixed template of the chat system prompt; its three "%s" are the
// agent id, slug and display name, in that order.
#pragma once

#include <string_view>

namespace runtimes {
extern const std::string_view kChatPromptTemplate;
}
