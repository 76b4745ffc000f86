/*
 * Sets an agent up on this computer, either from a scaffold frame or, before an invoke, from the
 * invoke's own fields when the agent's definition file is missing. The frame handler checks the
 * device fingerprint, marks the agent served and records its provider and key variable. It then
 * writes files through the daemon's scaffolder, fills the agent directory's slug, name and runtime
 * caches, and ends in SetServingAgent, which updates the serving agent and sends the profile, need
 * and offer vectors on conn. The invoke path builds a scaffold frame of its own and stops after
 * the files and the slug. Both paths stamp files through HeaderFor, so a test's seams.Now sets
 * their time.
 */
#include "global/scaffold.h"

#include "global/descriptor_lifecycle.h"

#include <sys/stat.h>

#include "agentproto/global_agent.h"
#include "base/files.h"
#include "classifier/caches.h"
#include "daemon/agent_directory.h"
#include "global/descriptor_lifecycle.h"
#include "global/serve_supervision.h"
#include "daemon/write_path.h"
#include "observability/logger.h"
#include "providers/store.h"
#include "global/profile_publish.h"
#include "runtimes/acp/acp_catalogue.h"
#include "runtimes/scaffolder.h"
#include "runtimes/registry.h"

namespace global {

using corund::daemon::Daemon;
using corund::daemon::HostConnPtr;

namespace {

// The descriptor service's served-agent steps: the agent joins (or leaves)
// the service's served set; a scaffold also reconciles the channel's
// served-agent records before the handler goes on.
void ServeAgentWithDescriptor(Daemon& d, const std::string& agent_id, const std::string& channel_id) {
  global::DescriptorServeAgent(d, agent_id, channel_id);
}

void UnserveAgentWithDescriptor(Daemon& d, const std::string& agent_id) {
  global::DescriptorForgetAgent(d, agent_id);
}

// The Now seam when set, else the wall clock, always as UTC, and the daemon's Server value as
// ServerID.
runtimes::ScaffoldHeader HeaderFor(const Daemon& d, const AgentSetupSeams& seams) {
  runtimes::ScaffoldHeader header;
  header.GeneratedAt = (seams.Now ? seams.Now() : base::Time::Now()).UTC();
  header.ServerID = d.Server;
  return header;
}

// A no-op without an agent directory; a slug already filed under the same id is overwritten.
void StoreSlug(Daemon& d, const std::string& agent_id, const std::string& slug) {
  if (!d.Agents) return;
  d.Agents->WithSlugs([&](std::map<std::string, std::string>& slugs) { slugs[agent_id] = slug; });
}

// The end of every scaffold: this agent becomes the serving agent, and the
// host learns its three vectors.
void SetServingAgent(Daemon& d, const HostConnPtr& conn, const agentproto::GlobalAgentScaffold& frame) {
  const auto log = d.Log();
  // Held through the profile update and both vector sends, so another caller holding
  // ServingAgentSteps cannot update the shared need or offer cache between this scaffold's update
  // and its send.
  std::lock_guard<std::mutex> serving(d.Routing().ServingAgentSteps);
  // An empty agent id skips only the profile steps; the need and offer caches below are still
  // updated and sent.
  if (!frame.GlobalAgentID.empty()) {
    if (d.Agents) {
      if (base::Error err = d.Agents->SetServingAgent(frame.GlobalAgentID, frame.Slug, frame.Description))
        log->Warn("scaffold.profile_update_failed", {{"run_id", frame.RunID}, {"agent", frame.Slug}, {"err", err}});
    }
    // Runs even when SetServingAgent returned an error, which is only logged.
    publishProfileVec(&d, conn, &frame);
  }

  // The daemon keeps one need and one offer cache: they hold the vectors of
  // the last agent scaffolded. Without the sentence model there are none to
  // send: the fallback's zero vectors would only tell the host that this
  // agent needs and offers nothing it could match.
  struct Side {
    std::shared_ptr<classifier::NeedCache> cache;
    const std::string& text;
    const char* update_failed;
    const char* publish_failed;
    base::Error (*send)(const HostConnPtr&, const agentproto::GlobalAgentScaffold&, const classifier::NeedCache&);
  };
  // A frame without offer text offers its description instead.
  const std::string& offer_text = frame.OfferText.empty() ? frame.Description : frame.OfferText;
  const Side sides[] = {
      {d.Routing().Need, frame.NeedText, "scaffold.need_update_failed", "scaffold.need_publish_failed",
       [](const HostConnPtr& c, const agentproto::GlobalAgentScaffold& f, const classifier::NeedCache& cache) {
         agentproto::GlobalAgentNeed need;
         need.RunID = f.RunID;
         need.GlobalAgentID = f.GlobalAgentID;
         // A cache with no vector leaves the frame's vector at its default value.
         if (auto vec = cache.Vec()) need.NeedVec = *vec;
         return corund::daemon::writeNeedFrame(c, need);
       }},
      {d.Routing().Offer, offer_text, "scaffold.offer_update_failed", "scaffold.offer_publish_failed",
       [](const HostConnPtr& c, const agentproto::GlobalAgentScaffold& f, const classifier::NeedCache& cache) {
         agentproto::GlobalAgentOffer offer;
         offer.RunID = f.RunID;
         offer.GlobalAgentID = f.GlobalAgentID;
         if (auto vec = cache.Vec()) offer.OfferVec = *vec;
         return corund::daemon::writeOfferFrame(c, offer);
       }},
  };
  for (const Side& side : sides) {
    if (!side.cache || !d.Routing().Classifier || !d.Routing().SemanticRouting) continue;
    if (base::Error err = side.cache->Update(side.text))
      log->Warn(side.update_failed, {{"run_id", frame.RunID}, {"agent", frame.Slug}, {"err", err}});
    // Without a connection the caches still take this agent's vectors; only the send is skipped.
    if (!conn) continue;
    if (base::Error err = side.send(conn, frame, *side.cache))
      log->Warn(side.publish_failed, {{"run_id", frame.RunID}, {"agent", frame.Slug}, {"err", err}});
  }
}

}  // namespace

AgentSetupSeams DefaultAgentSetupSeams() {
  AgentSetupSeams seams;
  seams.ServeAgent = ServeAgentWithDescriptor;
  seams.UnserveAgent = UnserveAgentWithDescriptor;
  seams.OpenProviderStore = [] { return providers::OpenStore(); };
  seams.Now = [] { return base::Time::Now(); };
  return seams;
}

void HandleGlobalAgentScaffold(Daemon& d, const HostConnPtr& conn, const agentproto::GlobalAgentScaffold& frame,
                               const AgentSetupSeams& seams) {
  const auto log = d.Log();
  // A frame meant for another computer must leave this one untouched: it
  // must not even become served here, or the descriptor service would spend
  // model calls on it and tell the host this daemon serves it.
  if (!frame.DeviceFingerprint.empty() && !d.DeviceFP.empty() && frame.DeviceFingerprint != d.DeviceFP) {
    log->Info("scaffold skipped (deviceFingerprint mismatch)", {{"run_id", frame.RunID},
                                                                {"agent", frame.Slug},
                                                                {"frame_fp", frame.DeviceFingerprint},
                                                                {"this_fp", d.DeviceFP}});
    return;
  }
  // Serving and the provider record happen before the scaffolder check, so they hold even when no
  // files can be written.
  if (seams.ServeAgent) seams.ServeAgent(d, frame.GlobalAgentID, frame.Context.Channel.ID);
  global::RecordAgentProvider(d, frame.GlobalAgentID, frame.ProviderID, frame.ProviderAPIKeyEnv);

  const std::shared_ptr<runtimes::Scaffolder> scaffolder = d.Scaffolder;
  // Returning here also leaves the agent caches and the serving agent untouched.
  if (!scaffolder) {
    log->Info("scaffold skipped (no scaffolder wired)", {{"run_id", frame.RunID}, {"runtime", frame.Runtime}});
    return;
  }
  // Errors in the result are only counted in the log; the caches and the serving agent are set
  // anyway.
  const runtimes::ScaffoldResult result = scaffolder->Scaffold(frame, HeaderFor(d, seams));
  log->Info("global_agent.scaffold done", {{"run_id", frame.RunID},
                                           {"runtime", result.Runtime},
                                           {"files_written", result.Written.size()},
                                           {"errors", result.Errors.size()}});

  // A slug filed under no agent id would answer every look-up of an empty id.
  if (!frame.Slug.empty() && !frame.GlobalAgentID.empty()) StoreSlug(d, frame.GlobalAgentID, frame.Slug);
  if (d.Agents) {
    d.Agents->CacheAgentName(frame.GlobalAgentID, frame.Name);
    // The runtime settings are taken from the frame as they are, empty fields included.
    d.Agents->CacheAgentRuntime(frame.GlobalAgentID,
                                {frame.Runtime, frame.ModelID, frame.ProviderID, frame.ProviderBaseURL,
                                 frame.ProviderAPIKeyEnv, frame.Effort, frame.SystemPrompt});
  }
  SetServingAgent(d, conn, frame);
}

// Skips without a scaffolder or project root, without a resolved slug, and for ACP runtimes;
// otherwise it looks for the renderer's agent file under the project root and scaffolds only when
// that file is absent.
void EnsureScaffoldForInvoke(Daemon& d, const agentproto::GlobalAgentInvoke& invoke, const AgentSetupSeams& seams) {
  const std::shared_ptr<runtimes::Scaffolder> scaffolder = d.Scaffolder;
  if (!scaffolder || d.ProjectRoot.empty()) return;
  const auto log = d.Log();
  std::string slug;
  if (!invoke.GlobalAgentID.empty() && d.Agents) slug = d.Agents->ResolveAgentSlug(invoke.GlobalAgentID);
  if (slug.empty()) {
    log->Info("self-scaffold skipped (no slug resolved)", {{"run_id", invoke.RunID}, {"agent", invoke.GlobalAgentID}});
    return;
  }
  if (runtimes::IsACPRuntime(invoke.Runtime)) return;

  auto renderer = scaffolder->GetRenderer(invoke.Runtime);
  // A runtime without a renderer of its own is checked against the default runtime's file path.
  if (!renderer) renderer = scaffolder->GetRenderer(std::string(runtimes::kDefaultRuntime));
  // Without any renderer, or for a slug that ValidAgentSlug rejects, no file is checked and the
  // scaffold below runs.
  if (renderer && runtimes::ValidAgentSlug(slug)) {
    const std::string rel = renderer->AgentRelPath(slug);
    struct stat st {};
    // A successful stat means the file exists; an empty relative path also falls through to the
    // scaffold.
    if (!rel.empty() && ::stat(base::JoinPath(d.ProjectRoot, rel).c_str(), &st) == 0) return;
  }

  // Only the invoke's fields are carried over, so the description, need and offer texts stay
  // empty; unlike the frame handler, this path sets no caches, serving agent or served state.
  agentproto::GlobalAgentScaffold frame;
  frame.RunID = invoke.RunID;
  frame.GlobalAgentID = invoke.GlobalAgentID;
  frame.Slug = slug;
  if (d.Agents) frame.Name = d.Agents->ResolveAgentName(invoke.GlobalAgentID);
  frame.Runtime = invoke.Runtime;
  frame.ModelID = invoke.ModelID;
  frame.ProviderID = invoke.ProviderID;
  frame.ProviderBaseURL = invoke.BaseURL;
  frame.ProviderAPIKeyEnv = invoke.APIKeyEnv;
  frame.SystemPrompt = invoke.SystemPrompt;
  frame.Skills = invoke.Tools;
  const runtimes::ScaffoldResult result = scaffolder->Scaffold(frame, HeaderFor(d, seams));
  log->Info("self-scaffold (missing agent file)", {{"run_id", invoke.RunID},
                                                   {"slug", slug},
                                                   {"runtime", result.Runtime},
                                                   {"files_written", result.Written.size()},
                                                   {"errors", result.Errors.size()}});
  // Stored after the scaffold whatever its result, although ResolveAgentSlug already returned this
  // slug.
  StoreSlug(d, invoke.GlobalAgentID, slug);
}

}  // namespace global
