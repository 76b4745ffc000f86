// The host's requests about stored connector secrets and the answers.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "agentproto/typed.h"

namespace agentproto {

// Asks the daemon to store or remove a connector's secrets. ConnectorID and RequestID are always
// written; every other field is omitted when it is empty or false.
struct ConnectorSecretSet : Record<ConnectorSecretSet> {
  std::string ConnectorID;
  // Values maps secret names to the values to store.
  std::map<std::string, std::string> Values;
  // Remove lists secret names to delete, and RemoveAll and RevokeGoogle are written only when
  // true.
  std::vector<std::string> Remove;
  bool RemoveAll = false;
  bool RevokeGoogle = false;
  std::string RequestID;
  static constexpr std::string_view kType = "connector.secret_set";
  static constexpr std::string_view kJsonName = "ConnectorSecretSet";
  static constexpr auto JsonFields() {
    using base::json::F;
    using base::json::kOmitEmpty;
    using R = ConnectorSecretSet;
    return std::tuple{F("connectorId", &R::ConnectorID),       F("values", &R::Values, kOmitEmpty),
                      F("remove", &R::Remove, kOmitEmpty),     F("removeAll", &R::RemoveAll, kOmitEmpty),
                      F("revokeGoogle", &R::RevokeGoogle, kOmitEmpty), F("requestId", &R::RequestID)};
  }
};

struct ConnectorSecretSetResp : Record<ConnectorSecretSetResp> {
  bool OK = false;
  // Stored and Error are omitted when empty, while OK is always written, false included.
  std::vector<std::string> Stored;
  std::string Error;
  std::string RequestID;
  static constexpr std::string_view kType = "connector.secret_set_resp";
  static constexpr std::string_view kJsonName = "ConnectorSecretSetResp";
  static constexpr auto JsonFields() {
    using base::json::F;
    using base::json::kOmitEmpty;
    using R = ConnectorSecretSetResp;
    return std::tuple{F("ok", &R::OK), F("stored", &R::Stored, kOmitEmpty), F("error", &R::Error, kOmitEmpty),
                      F("requestId", &R::RequestID)};
  }
};

struct ConnectorSecretStatus : Record<ConnectorSecretStatus> {
  // An empty ConnectorIDs list is left out of the JSON, leaving only requestId.
  std::vector<std::string> ConnectorIDs;
  std::string RequestID;
  static constexpr std::string_view kType = "connector.secret_status";
  static constexpr std::string_view kJsonName = "ConnectorSecretStatus";
  static constexpr auto JsonFields() {
    using base::json::F;
    using R = ConnectorSecretStatus;
    return std::tuple{F("connectorIds", &R::ConnectorIDs, base::json::kOmitEmpty), F("requestId", &R::RequestID)};
  }
};

// Stored is always written: an empty object, never null, also with an
// error; a connector without secrets is listed with [].
struct ConnectorSecretStatusResp : Record<ConnectorSecretStatusResp> {
  // Stored maps each connector id to the names of its stored secrets.
  std::map<std::string, std::vector<std::string>> Stored;
  std::string Error;
  std::string RequestID;
  static constexpr std::string_view kType = "connector.secret_status_resp";
  static constexpr std::string_view kJsonName = "ConnectorSecretStatusResp";
  static constexpr auto JsonFields() {
    using base::json::F;
    using R = ConnectorSecretStatusResp;
    // The two flags make an empty map and an empty per-connector list serialize as empty JSON
    // containers rather than null.
    return std::tuple{F("stored", &R::Stored, base::json::kEmptyAsArray | base::json::kEmptyValuesAsArray),
                      F("error", &R::Error, base::json::kOmitEmpty),
                      F("requestId", &R::RequestID)};
  }
};

// These are declared extern so that files including this header do not instantiate these Record
// specializations themselves.
extern template class Record<ConnectorSecretSet>;
extern template class Record<ConnectorSecretSetResp>;
extern template class Record<ConnectorSecretStatus>;
extern template class Record<ConnectorSecretStatusResp>;

}  // namespace agentproto
