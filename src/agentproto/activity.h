// The host's request for an activity's details and the daemon's answer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "agentproto/typed.h"

namespace agentproto {

// Asks for the details of one activity. Both ids are always written, because neither field carries
// an omit-empty flag.
struct ActivityDetailRequest : Record<ActivityDetailRequest> {
  std::string ActivityID;
  std::string RequesterSessionID;
  // kType is the record's type string on the wire, and kJsonName is the name the JSON layer gives
  // the record.
  static constexpr std::string_view kType = "activity.detail_request";
  static constexpr std::string_view kJsonName = "ActivityDetailRequest";
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::tuple{F("activityId", &ActivityDetailRequest::ActivityID),
                      F("requesterSessionId", &ActivityDetailRequest::RequesterSessionID)};
  }
};

// One chunk of an activity's detail; Data is null when there is none.
struct ActivityDetailChunk : Record<ActivityDetailChunk> {
  std::string ActivityID;
  int64_t Offset = 0;
  Bytes Data;
  // Final defaults to false and is always written, like Offset, which defaults to 0.
  bool Final = false;
  static constexpr std::string_view kType = "activity.detail_chunk";
  static constexpr std::string_view kJsonName = "ActivityDetailChunk";
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::tuple{F("activityId", &ActivityDetailChunk::ActivityID), F("offset", &ActivityDetailChunk::Offset),
                      F("data", &ActivityDetailChunk::Data), F("final", &ActivityDetailChunk::Final)};
  }
};

// These are declared extern so that files including this header do not instantiate these Record
// specializations themselves; activity_metrics.cpp instantiates them once.
extern template class Record<ActivityDetailRequest>;
extern template class Record<ActivityDetailChunk>;

}  // namespace agentproto
