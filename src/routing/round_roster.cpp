/*
 * Narrows a round's roster the way wake routing scores candidates. It takes an encode slot without
 * waiting, encodes the message under a time limit, scores every profile, lets turn windows adjust
 * the list, evaluates one loop gate per candidate and keeps the candidates selectRoster accepts.
 * Missing routing state, a single profile, a busy slot, a failed encode or an empty candidate list
 * each return a decision that is not narrowed. With a round id, the first roster recorded for the
 * round replaces the computed one, and the slugs are looked up again.
 */
#include "routing/round_roster.h"

#include "classifier/encoder.h"
#include "routing/multi_agent.h"
#include "routing/wake_handler.h"

namespace routing {

using corund::daemon::Daemon;
using manager::RosterDecision;

RosterDecision narrowRoundRoster(Daemon* d, const agentproto::AgentWake& wake) {
  RosterDecision out;
  // With one profile or none there is nothing to narrow, so the decision stays un-narrowed with no
  // participants.
  if (!d || !d->Routing().Classifier || !d->Routing().Gates || !d->Routing().Profiles || d->Routing().Profiles->Len() <= 1) return out;
  // One slot, taken without waiting, held with the 100 ms limit until the
  // narrowing is done (turn windows included).
  if (!d->Routing().EncodeSem.try_acquire()) return out;
  // The guard gives the semaphore back on every return below, including the early return after a
  // failed encode.
  struct Slot {
    Daemon* d;
    ~Slot() { d->Routing().EncodeSem.release(); }
  } slot{d};
  auto [limit, cancel] = base::WithTimeout(base::Context(), kEncodeLimit);
  // Cancels the limit's context when the function returns, after the turn windows have also used
  // it.
  struct Release {
    base::CancelFunc& fn;
    ~Release() { fn(); }
  } release{cancel};

  auto vec = d->Routing().Classifier->Encode(limit, wake.Text);
  if (!vec.ok()) return out;
  std::vector<classifier::ScoredProfile> candidates = d->Routing().Profiles->Score(*vec);

  WakeHandler h = handlerFor(*d);
  // The turn-window step may change the list, so the gates and verdict indices below refer to this
  // updated list.
  candidates = applyTurnWindows(h, limit, wake, candidates).candidates;
  if (candidates.empty()) return out;

  std::vector<classifier::Decision> gates;
  // Gates are built in candidate order so that gates[i] pairs with candidates[i] inside
  // selectRoster.
  for (const auto& c : candidates) gates.push_back(d->Routing().Gates->EvaluateFor(c.AgentID, c.Slug, wake));
  auto verdicts = selectRoster(candidates, gates, d->Routing().CosineThreshold);

  // Narrowed is set even when no verdict is accepted, which leaves Participants empty.
  out.Narrowed = true;
  for (const auto& v : verdicts) {
    if (!v.Accepted || v.Index >= candidates.size()) continue;
    out.Participants.push_back(candidates[v.Index].AgentID);
    out.Slugs.push_back(candidates[v.Index].Slug);
  }
  // Ambiguous only when nothing was accepted and the first two cosines differ by less than
  // kAmbiguityMargin. For example, 0.62 and 0.60 count as ambiguous when the margin exceeds 0.02.
  out.Ambiguous = out.Participants.empty() && candidates.size() >= 2 &&
                  candidates[0].Cosine - candidates[1].Cosine < kAmbiguityMargin;

  if (wake.RoundID > 0) {
    // The first roster recorded for the round is the one that counts.
    d->Runs().RoundRosters.Record(wake.RoundID, out.Participants);
    // A later call for the same round gets back the earlier participants; no recorded roster
    // yields an empty list.
    out.Participants = d->Runs().RoundRosters.Get(wake.RoundID).value_or(std::vector<std::string>{});
    out.Slugs.clear();
    // A participant absent from this call's candidates gets no slug, so Slugs can end up shorter
    // than Participants.
    for (const auto& id : out.Participants) {
      for (const auto& c : candidates) {
        if (c.AgentID == id) {
          out.Slugs.push_back(c.Slug);
          break;
        }
      }
    }
  }
  return out;
}

}  // namespace routing
