/*
 * Carries a request from policy decision to verdict: Check answers allow and block at once,
 * refuses when there is no chat to ask in, and otherwise runs a Question. A Question posts to the
 * host, may write an open-question file, then waits on the host's long poll, the local answer
 * file, the time limit and the Live callback; whichever ends first decides, and Wait settles the
 * question on the host for the file, time-limit, cancelled and Live outcomes. An «always» answer
 * is written to the policy file through Remember.
 */
#include "permguard/guard.h"

#include <memory>
#include <system_error>
#include <thread>

#include "base/encoding.h"
#include "base/files.h"
#include "base/format.h"
#include "base/sync.h"
#include "observability/log.h"
#include "permguard/host_questions.h"
#include "permissions/open_question.h"

namespace permguard {
namespace {

using namespace std::chrono_literals;
using permissions::Decision;

constexpr auto kDefaultAskTimeout = std::chrono::nanoseconds(10min);
constexpr auto kDefaultTick = std::chrono::nanoseconds(500ms);

// Six random bytes give twelve hex characters, so a good id is «perm-» plus 12, 17 characters in
// all.
std::string RandomHex() { return base::HexEncode(base::RandomBytes(6)); }

std::string AgentNameOf(const Who& who) { return who.AgentName.empty() ? "An agent" : who.AgentName; }

// One open question: from the successful ask post until an answer, the
// time limit, or the end of the run.
class Question {
 public:
  Question(const Guard& g, const Who& who, const Decision& d)
      : guard_(g), who_(who), d_(d), host_(g, who) {}

  std::string Run(const base::Context& ctx) {
    const std::string id = "perm-" + RandomHex();
    if (id.size() != 17) return detail::kUnasked;  // no randomness, no question
    if (base::Error err = host_.Ask(ctx, id, d_, AgentNameOf(who_))) {
      observability::Logf("permissions: run=%s ask: %v", who_.RunID, err);
      return detail::kUnasked;
    }
    // An AskTimeout of zero takes the ten-minute default; the same wait sets the file's expiry and
    // the waiting context.
    const auto wait = guard_.AskTimeout.count() > 0 ? guard_.AskTimeout : kDefaultAskTimeout;
    const bool with_file = WriteFile(id, wait);

    auto [waiting, stop_waiting] = base::WithTimeout(ctx, wait);
    // Capacity one holds Await's single value even after Wait has returned; the queue lives until
    // the thread is joined.
    base::BoundedQueue<std::string> answers(1);
    // The long poll for the host's answer belongs to this question: it is
    // joined before the question returns.
    std::thread await;
    try {
      // The thread captures id and answers by reference; both outlive it because it is joined
      // before Run returns. If it cannot start, Wait still watches the file, the time limit and
      // Live.
      await = std::thread([this, waiting = waiting, &id, &answers] { host_.Await(waiting, id, answers); });
    } catch (const std::system_error& e) {
      observability::Logf("permissions: run=%s await: %s", who_.RunID, e.what());
    }

    std::string answer = Wait(ctx, waiting, id, with_file, answers);
    // Ends the long poll at once; it sends nothing once its context is over.
    stop_waiting();
    if (await.joinable()) await.join();
    if (with_file) {
      // A question file left behind still shows the question as open to
      // whoever reads the folder, so it is worth a record.
      if (auto err = permissions::CloseOpen(guard_.ApprovalsDir(), id))
        observability::Logf("permissions: run=%s close question %s: %v", who_.RunID, id, err);
    }
    return answer;
  }

 private:
  // Without a DataDir no file is written, and Wait then skips the answer file.
  bool WriteFile(const std::string& id, std::chrono::nanoseconds wait) {
    if (guard_.DataDir.empty()) return false;
    const base::Time now = guard_.Now ? guard_.Now() : base::Time::Now();
    permissions::OpenQuestion q;
    q.ID = id;
    q.Agent = AgentNameOf(who_);
    q.What = d_.What;
    q.Why = d_.Why;
    q.Action = d_.Action;
    q.Key = d_.Key;
    q.ChannelID = who_.ChannelID;
    q.AskedAt = now.Local();
    // Asked and expiry times come from the same now, so the file shows the full wait.
    q.ExpiresAt = now.Add(wait).Local();
    q.Always = permissions::AlwaysLabel(d_);
    if (base::Error err = permissions::WriteOpen(guard_.ApprovalsDir(), q)) {
      observability::Logf("permissions: open question file: %v", err);
      return false;
    }
    return true;
  }

  std::string Wait(const base::Context& caller, const base::Context& waiting, const std::string& id, bool with_file,
                   base::BoundedQueue<std::string>& answers) {
    const auto tick = guard_.Tick.count() > 0 ? guard_.Tick : kDefaultTick;
    while (true) {
      // Each tick bounds the queue wait, so the file and Live are checked at least once per tick
      // while the host is silent; deriving the tick from waiting makes it end with waiting too.
      auto [one_tick, end_tick] = base::WithTimeout(waiting, tick);
      std::optional<std::string> from_host = answers.Receive(one_tick);
      end_tick();
      if (from_host) return *from_host;  // the host already knows
      // waiting ends by its time limit or with the caller; checking the caller tells them apart:
      // the caller's end is a denial settled as run_ended, the limit a timeout.
      if (waiting.IsDone()) {
        if (caller.IsDone()) {
          host_.Settle(id, "cancelled", "", "run_ended");
          return "deny";
        }
        host_.Settle(id, "cancelled", "", "timeout");
        return detail::kTimeout;
      }
      if (with_file) {
        // A local answer is reported to the host as answered with the same choice.
        if (auto local = permissions::ReadAnswer(guard_.ApprovalsDir(), id)) {
          host_.Settle(id, "answered", *local, "");
          return *local;
        }
      }
      // Live is called only when set; a run it reports as gone is denied and settled as run_ended.
      if (guard_.Live && !guard_.Live(who_.RunID)) {
        host_.Settle(id, "cancelled", "", "run_ended");
        return "deny";
      }
    }
  }

  // References: the Guard, Who and Decision must outlive the Question, as they do in Check, which
  // builds it as a temporary.
  const Guard& guard_;
  const Who& who_;
  const Decision& d_;
  detail::HostQuestions host_;
};

std::string RuleText(const permissions::AlwaysRule& r) { return "{Action:" + r.Action + " Match:" + r.Match + "}"; }

void Remember(const Guard& g, const Decision& d) {
  const std::string match = permissions::AlwaysMatch(d);
  // A decision with no always-match is not written, yet Check still allows the request this time.
  if (match.empty()) return;
  if (base::Error err = permissions::AddAlways(g.PolicyPath(), d.Action, match))
    observability::Logf("permissions: remember %s: %v", RuleText({d.Action, match}), err);
}

}  // namespace

std::string BlockedReason(const Decision& d) {
  return base::Sprintf(
      "Not allowed on this computer: %s — it %s. The user sets this in the Kelvane app (Settings → Permissions). "
      "Don't try another way around it; tell the user what you needed and why.",
      d.What, d.Why);
}

std::string TimeoutReason(const Decision& d) {
  return base::Sprintf(
      "No one answered the request to %s within 10 minutes, so it was not done. Don't try another way around it; "
      "tell the user what you needed.",
      d.What);
}

std::string DeniedReason(const Decision& d) {
  return base::Sprintf(
      "The user said no to: %s. Don't try another way around it; carry on without it or tell the user what you "
      "needed.",
      d.What);
}

std::string NoChatReason(const Decision& d) {
  return base::Sprintf(
      "This needs the user's OK (%s), but there is no chat to ask in, so it was not done. Tell the user what you "
      "needed.",
      d.What);
}

std::string UnaskedReason(const Decision& d) {
  return base::Sprintf(
      "This needs the user's OK (%s), but the question could not be put to the user (the chat could not be "
      "reached), so it was not done. Don't try another way around it; tell the user what you needed.",
      d.What);
}

std::string Guard::HomeFolder() const { return Home.empty() ? base::HomeDir() : Home; }

std::string Guard::PolicyPath() const { return base::JoinPath(base::JoinPath(HomeFolder(), ".kelvane"), "permissions.json"); }

std::string Guard::ApprovalsDir() const { return base::JoinPath(DataDir, "approvals"); }

// The policy file is read on each call, so every Check sees its latest rules, including those
// Remember just added.
permissions::Policy Guard::Policy() const {
  auto p = permissions::Load(PolicyPath());
  if (!p.ok()) {
    observability::Logf("permissions: %v (using the defaults)", p.error());
    return {};
  }
  return *p;
}

Verdict Guard::Check(const base::Context& ctx, const Who& who, permissions::Request request) const {
  // The run's agent name is used only when the request names no agent.
  if (request.Agent.empty()) request.Agent = who.AgentName;
  Verdict v;
  v.decision = Policy().Decide(request, HomeFolder());
  const Decision& d = v.decision;

  if (d.Level == permissions::kAllow) {
    v.allowed = true;
    return v;
  }
  if (d.Level == permissions::kBlock) {
    observability::Logf("permissions: run=%s blocked %q: %s", who.RunID, d.What, d.Why);
    v.reason = BlockedReason(d);
    return v;
  }
  // Asking needs a channel id that stays one path segment, a run id and a host address; without
  // any of them the text comes from Unaskable or NoChatReason.
  if (!detail::UsableChannelID(who.ChannelID) || who.RunID.empty() || who.HostBaseURL.empty()) {
    // The agent's answer names the request only; the reason is kept here.
    observability::Logf("permissions: run=%s not asked %q (no chat to ask in): %s", who.RunID, d.What, d.Why);
    v.reason = Unaskable ? Unaskable(d) : NoChatReason(d);
    return v;
  }

  const std::string answer = Question(*this, who, d).Run(ctx);
  observability::Logf("permissions: run=%s asked %q (%s): %s", who.RunID, d.What, d.Action, answer);
  // Any answer other than the four named here, «deny» included, refuses as denied.
  if (answer == "once") {
    v.allowed = true;
  } else if (answer == "always") {
    Remember(*this, d);
    v.allowed = true;
  } else if (answer == detail::kTimeout) {
    v.reason = TimeoutReason(d);
  } else if (answer == detail::kUnasked) {
    v.reason = UnaskedReason(d);
  } else {
    v.reason = DeniedReason(d);
  }
  return v;
}

}  // namespace permguard
