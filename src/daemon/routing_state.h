// What wake routing keeps between frames: the encoder (the real model or the
// zero-scoring fallback), the routing caches that scaffolds fill and every
// wake path reads, the threshold, the encode slots and the encoder's failures
// per channel, the responder decisions
// shared by the frames of one message, the last routing report and the record
// of recent wakes behind the silence warnings.
//
// The caches are shared handles that lock themselves; this object owns the
// handles, the slots and the two small tables it guards itself.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/synchronized.h"
#include "base/time.h"

namespace classifier {
class Encoder;
class ProfileCache;
class NeedCache;
class ProfileSet;
class Inbox;
class TurnBuffer;
class LoopGates;
class EvalLog;
class ResponderStore;
}  // namespace classifier
namespace metrics {
class Counter;
}
namespace observability {
class Logger;
}

namespace corund::daemon {

// Encodings of wake messages that may run at once.
inline constexpr std::ptrdiff_t kEncodeSlots = 8;

using EncodeSlots = std::counting_semaphore<kEncodeSlots>;

// Encoder failures in a row within this long of the first one make a
// channel's routing degraded.
inline constexpr int kDegradedAfterErrors = 5;
inline constexpr std::chrono::seconds kEncodeErrorWindow{60};

// Counts encoder failures per channel.
class ChannelErrorTracker {
 public:
  // Whether "classifier.degraded" is due now: once per window, at the fifth
  // failure within 60 s of the window's first failure.
  bool RecordError(const std::string& channel, base::Time now);
  // A success in the channel forgets its window.
  void RecordSuccess(const std::string& channel);

 private:
  std::mutex mu_;
  std::map<std::string, int> consecutive_;
  std::map<std::string, base::Time> firstErrAt_;
  std::map<std::string, bool> degradedEmitted_;
};

class RoutingState {
 public:
  RoutingState() = default;
  RoutingState(const RoutingState&) = delete;
  RoutingState& operator=(const RoutingState&) = delete;

  // Builds the caches over `encoder`: the inbox and turn buffer at their
  // sizes, the loop gates with their message cap, the threshold and, with a
  // data folder, the evaluation log (logged either way).
  void Build(std::shared_ptr<classifier::Encoder> encoder, bool semantic, float threshold,
             const std::string& data_dir, const std::shared_ptr<observability::Logger>& log);

  std::shared_ptr<classifier::Encoder> Classifier;  // real encoder or the zero-scoring fallback
  bool SemanticRouting = false;                     // the real encoder is in use
  float CosineThreshold = 0.65f;
  std::shared_ptr<classifier::ProfileCache> Profile;
  std::shared_ptr<classifier::ProfileSet> Profiles;
  std::shared_ptr<classifier::NeedCache> Need;
  std::shared_ptr<classifier::NeedCache> Offer;
  std::shared_ptr<classifier::Inbox> Inbox;       // last 20 messages a channel
  std::shared_ptr<classifier::TurnBuffer> Turns;  // last 50 turns a channel
  std::shared_ptr<classifier::LoopGates> Gates;
  std::shared_ptr<classifier::EvalLog> EvalLog;  // none without a data folder
  std::shared_ptr<classifier::ResponderStore> Responders;

  // The encode slots of every wake path: taken without waiting, so a busy
  // encoder turns into an immediate no_wake instead of a queue of frames.
  EncodeSlots EncodeSem{kEncodeSlots};
  // The encoder's failures per channel, behind "classifier.degraded".
  ChannelErrorTracker EncodeErrors;

  // Held while a scaffold sets the serving agent's profile, need and offer,
  // so that scaffolds of two agents arriving together leave all three from
  // the same agent.
  std::mutex ServingAgentSteps;

  // Remembers the last wake of a channel for the silence warnings.
  void RecordWake(const std::string& channel_id, base::Time t);
  // One silence pass: warns once about every channel whose last wake is 30
  // minutes old or more; returns the channels it warned about.
  std::vector<std::string> SweepSilence(base::Time now, const std::shared_ptr<observability::Logger>& log,
                                        metrics::Counter* warnings);
  // Whether the routing report of this message id is still to be sent (the
  // message arrives in one wake frame per candidate; only the last id is
  // remembered).
  bool ShouldReportRouting(const std::string& message_id);

 private:
  struct WakeTimes {
    std::map<std::string, base::Time> lastWake;         // channel -> last wake
    std::map<std::string, base::Time> silenceAlertFor;  // channel -> last wake already warned about
  };
  base::Synchronized<WakeTimes> wakeTimes_;
  base::Synchronized<std::string> lastReportedMessage_;
};

}  // namespace corund::daemon
