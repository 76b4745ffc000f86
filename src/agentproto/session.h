// Frames that set up and keep the host connection: challenge, attestation,
// registration and heartbeat.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>

#include "agentproto/typed.h"

namespace agentproto {

// The host's challenge: bytes written as hex, signed with the device key.
struct SessionChallenge : Record<SessionChallenge> {
  std::string Challenge;
  static constexpr std::string_view kType = "session.challenge";
  static constexpr std::string_view kJsonName = "SessionChallenge";
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::tuple{F("challenge", &SessionChallenge::Challenge)};
  }
};

struct SessionAttest : Record<SessionAttest> {
  // 64 hex characters encode 32 bytes, and the signature's 128 hex characters encode 64 bytes.
  std::string PublicKey;  // lowercase hex, 64 characters
  std::string Signature;  // lowercase hex, 128 characters
  std::string OS;
  std::string CorundVersion;
  int64_t StartedAt = 0;  // Unix seconds
  // std::map iterates in sorted key order, so capabilities are visited in the same order every
  // time. The key is omitted when the map is empty.
  std::map<std::string, bool> Capabilities;
  static constexpr std::string_view kType = "session.attest";
  static constexpr std::string_view kJsonName = "SessionAttest";
  static constexpr auto JsonFields() {
    using base::json::F;
    using R = SessionAttest;
    // Every key except capabilities is written even when empty or zero.
    return std::tuple{F("publicKey", &R::PublicKey),         F("signature", &R::Signature),
                      F("os", &R::OS),                       F("corundVersion", &R::CorundVersion),
                      F("startedAt", &R::StartedAt),         F("capabilities", &R::Capabilities, base::json::kOmitEmpty)};
  }
};

struct SessionRegistered : Record<SessionRegistered> {
  std::string SessionID;
  // Neither key has kOmitEmpty, so sessionId and bearer both appear even when empty.
  std::string Bearer;
  static constexpr std::string_view kType = "session.registered";
  static constexpr std::string_view kJsonName = "SessionRegistered";
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::tuple{F("sessionId", &SessionRegistered::SessionID), F("bearer", &SessionRegistered::Bearer)};
  }
};

// Decoded but neither sent nor handled. server_id is the one snake-case key.
struct SessionRegister : Record<SessionRegister> {
  std::string DeviceFP;
  std::string ProjectRoot;
  std::string ServerID;
  std::string Label;
  std::string CorundVersion;
  std::string OS;
  int64_t StartedAt = 0;
  std::map<std::string, bool> Capabilities;
  static constexpr std::string_view kType = "session.register";
  static constexpr std::string_view kJsonName = "SessionRegister";
  static constexpr auto JsonFields() {
    using base::json::F;
    using R = SessionRegister;
    // ServerID is spelled server_id on the wire, while Heartbeat spells its field serverId;
    // changing either key changes what the other side must send.
    return std::tuple{F("deviceFp", &R::DeviceFP),   F("projectRoot", &R::ProjectRoot),
                      F("server_id", &R::ServerID),  F("label", &R::Label),
                      F("corundVersion", &R::CorundVersion), F("os", &R::OS),
                      F("startedAt", &R::StartedAt), F("capabilities", &R::Capabilities, base::json::kOmitEmpty)};
  }
};

struct Heartbeat : Record<Heartbeat> {
  std::string DeviceFP;
  std::string ServerID;
  int64_t SentAt = 0;  // Unix seconds
  static constexpr std::string_view kType = "session.heartbeat";
  static constexpr std::string_view kJsonName = "Heartbeat";
  static constexpr auto JsonFields() {
    using base::json::F;
    // All three keys are always written, so a zero SentAt goes out as 0.
    return std::tuple{F("deviceFp", &Heartbeat::DeviceFP), F("serverId", &Heartbeat::ServerID),
                      F("sentAt", &Heartbeat::SentAt)};
  }
};

// These declarations suppress implicit instantiation in every including file, so each record needs
// exactly one matching explicit instantiation definition.
extern template class Record<SessionChallenge>;
extern template class Record<SessionAttest>;
extern template class Record<SessionRegistered>;
extern template class Record<SessionRegister>;
extern template class Record<Heartbeat>;

}  // namespace agentproto
