// The host's request to expose a local port again through a public tunnel,
// and the answer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "agentproto/typed.h"

namespace agentproto {

struct TunnelRevive : Record<TunnelRevive> {
  std::string TunnelID;
  int64_t Port = 0;
  std::string Label;
  std::string RequestID;
  static constexpr std::string_view kType = "tunnel.revive";
  static constexpr std::string_view kJsonName = "TunnelRevive";
  static constexpr auto JsonFields() {
    using base::json::F;
    using R = TunnelRevive;
    return std::tuple{F("tunnelId", &R::TunnelID), F("port", &R::Port), F("label", &R::Label, base::json::kOmitEmpty),
                      F("requestId", &R::RequestID)};
  }
};

// token and expiresAt are always written (empty from this daemon).
struct TunnelReviveDone : Record<TunnelReviveDone> {
  std::string TunnelID;
  std::string URL;
  std::string Token;
  std::string ExpiresAt;
  std::string Status;  // "active" or "error"
  std::string Error;
  std::string RequestID;
  static constexpr std::string_view kType = "tunnel.revive_done";
  static constexpr std::string_view kJsonName = "TunnelReviveDone";
  static constexpr auto JsonFields() {
    using base::json::F;
    using R = TunnelReviveDone;
    return std::tuple{F("tunnelId", &R::TunnelID), F("url", &R::URL),         F("token", &R::Token),
                      F("expiresAt", &R::ExpiresAt), F("status", &R::Status), F("error", &R::Error, base::json::kOmitEmpty),
                      F("requestId", &R::RequestID)};
  }
};

extern template class Record<TunnelRevive>;
extern template class Record<TunnelReviveDone>;

}  // namespace agentproto
