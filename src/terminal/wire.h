// The terminal events on the wire: their names, the one record every
// incoming event carries, and the three outgoing events' data.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "base/json.h"

namespace terminal {

// In, handled one after another on the connection's reader.
inline constexpr std::string_view kCreate = "device:terminal:create";
inline constexpr std::string_view kResume = "device:terminal:resume";
inline constexpr std::string_view kInput = "device:terminal:input";
inline constexpr std::string_view kResize = "device:terminal:resize";
inline constexpr std::string_view kKill = "device:terminal:kill";
// Out.
inline constexpr std::string_view kReady = "device:terminal:ready";
inline constexpr std::string_view kData = "device:terminal:data";
inline constexpr std::string_view kExit = "device:terminal:exit";

// The exit code that answers a resume of an id that is not live.
inline constexpr int kExitNotLive = 254;
// The exit code after a shell failed to start.
inline constexpr int kExitStartFailed = 1;

// The data of every incoming terminal event; which fields count depends on
// the event.
struct Frame {
  std::string Term;  // the dashboard's terminal id; never empty
  std::string Data;  // input: the text typed
  int64_t Cols = 0;
  int64_t Rows = 0;
  static constexpr std::string_view kJsonName = "frame";
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::tuple{F("term", &Frame::Term), F("data", &Frame::Data), F("cols", &Frame::Cols),
                      F("rows", &Frame::Rows)};
  }
};

// A size as asked for, made usable: 0 or less gives the default (80
// columns, 24 rows), more than 1,000 gives 1,000.
uint16_t ClampCols(int64_t cols);
uint16_t ClampRows(int64_t rows);

// The outgoing events' data as JSON text: keys in alphabetical order, and
// bytes that are not UTF-8 as U+FFFD.
std::string ReadyData(const std::string& term);
std::string OutputData(const std::string& term, std::string_view bytes);
std::string ExitData(const std::string& term, int code);

// What a terminal shows when its shell could not start: the error in red
// on a line of its own.
std::string StartFailureText(const std::string& err);

}  // namespace terminal
