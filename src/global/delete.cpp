#include "global/delete.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "agentproto/global_agent.h"
#include "base/files.h"
#include "daemon/agent_directory.h"
#include "observability/logger.h"
#include "platform/confined_remove.h"
#include "platform/fd.h"
#include "platform/sys_error.h"
#include "providers/store.h"
#include "runtimes/acp/acp_catalogue.h"
#include "runtimes/scaffolder.h"
#include "runtimes/registry.h"

namespace global {

using corund::daemon::Daemon;
using corund::daemon::HostConnPtr;
using RendererPtr = std::shared_ptr<const runtimes::AgentRuntimeRenderer>;

namespace {

// The composed system prompt, which agent files carry, names the agent too.
constexpr std::string_view kPromptAgentIDMarker = "Your agent id: ";

// Agent files are a few kilobytes; the markers sit in the front matter and
// the opening lines of the prompt.
constexpr size_t kOwnershipReadLimit = 1 << 20;

// The first bytes of a regular file. The file is in a tree an agent can
// change: a link, a device or a pipe put where the agent file belongs must
// neither hang nor flood the daemon, so none of them is read.
std::optional<std::string> ReadAgentFileHead(const std::string& path) {
  platform::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string text(std::min<size_t>(static_cast<size_t>(st.st_size), kOwnershipReadLimit), '\0');
  size_t got = 0;
  while (got < text.size()) {
    auto n = fd.Read(text.data() + got, text.size() - got);
    if (!n.ok()) return std::nullopt;
    if (*n == 0) break;
    got += *n;
  }
  text.resize(got);
  return text;
}

// Whether text holds marker + id as a whole token: the id must end there
// (line end, blank or end of file), so agent "ag-1" never claims the file of
// agent "ag-10".
bool HoldsMarkedID(std::string_view text, std::string_view marker, std::string_view id) {
  const std::string needle = std::string(marker) + std::string(id);
  for (size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) {
    const size_t end = at + needle.size();
    if (end == text.size()) return true;
    const char next = text[end];
    if (next == '\n' || next == '\r' || next == ' ' || next == '\t') return true;
  }
  return false;
}

// The root as it is opened for the removals: a folder the daemon can read.
base::Error CheckProjectRoot(const std::string& root) {
  if (root.empty()) return base::Error::New("project root is not set");
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return platform::SysError("open " + root, errno);
  ::close(fd);
  return {};
}

void RemoveFiles(Daemon& d, const agentproto::GlobalAgentDelete& frame, const std::vector<RendererPtr>& targets) {
  const auto log = d.Log();
  // Removes one project file; a file that is not there is no failure.
  auto remove = [&](const std::string& rel, const char* failed) {
    if (rel.empty()) return;
    base::Error err = platform::RemoveBeneath(d.ProjectRoot, rel);
    if (err && !err.Is(base::ErrNotExist()))
      log->Error(failed, {{"run_id", frame.RunID}, {"path", rel}, {"err", err}});
  };
  for (const RendererPtr& renderer : targets) {
    remove(renderer->AgentRelPath(frame.Slug), "global_agent.delete remove agent file failed");
    for (const std::string& skill : frame.Skills) {
      if (!runtimes::ValidSkillID(skill)) {
        log->Warn("global_agent.delete skipped a skill id that is not a single path segment",
                  {{"run_id", frame.RunID}});
        continue;
      }
      remove(renderer->SkillRelPath(skill), "global_agent.delete remove skill file failed");
    }
  }
}

void RemoveTemplateProviders(Daemon& d, const agentproto::GlobalAgentDelete& frame, const AgentSetupSeams& seams) {
  if (!seams.OpenProviderStore) return;
  const auto log = d.Log();
  auto store = seams.OpenProviderStore();
  if (!store.ok()) {
    log->Error("global_agent.delete open providers store failed", {{"run_id", frame.RunID}, {"err", store.error()}});
    return;
  }
  auto rows = (*store)->ListByTemplate(frame.Slug);
  if (!rows.ok()) {
    log->Error("global_agent.delete list template providers failed",
               {{"run_id", frame.RunID}, {"slug", frame.Slug}, {"err", rows.error()}});
    return;
  }
  for (const auto& row : *rows) {
    base::Error err = (*store)->DeleteForTemplate(frame.Slug, row.ID);
    if (err && !err.Is(providers::ErrProviderNotFound()))
      log->Error("global_agent.delete remove template provider failed",
                 {{"run_id", frame.RunID}, {"slug", frame.Slug}, {"provider_id", row.ID}, {"err", err}});
  }
}

}  // namespace

bool agentFileOwnedBy(const std::string& path, const std::string& agent_id) {
  if (agent_id.empty()) return false;
  const std::optional<std::string> text = ReadAgentFileHead(path);
  if (!text) return false;
  return HoldsMarkedID(*text, runtimes::kAgentIDMarker, agent_id) ||
         HoldsMarkedID(*text, kPromptAgentIDMarker, agent_id);
}

std::vector<RendererPtr> deleteTargets(Daemon& d, const agentproto::GlobalAgentDelete& frame) {
  const std::shared_ptr<runtimes::Scaffolder> scaffolder = d.Scaffolder;
  if (!scaffolder) return {};
  std::optional<corund::daemon::AgentRuntimeInfo> info;
  if (d.Agents) info = d.Agents->CachedAgentRuntime(frame.GlobalAgentID);
  if (info && !info->Runtime.empty()) {
    if (RendererPtr own = scaffolder->GetRenderer(info->Runtime)) return {own};
    if (runtimes::IsACPRuntime(info->Runtime)) return {};
  }
  // The runtime is unknown: OpenCode files are taken as the agent's, while
  // another runtime's file with the same slug is removed only when it names
  // this agent, since it may belong to another agent.
  std::vector<RendererPtr> targets;
  for (const std::string& runtime : scaffolder->SupportedRuntimes()) {
    RendererPtr renderer = scaffolder->GetRenderer(runtime);
    if (!renderer) continue;
    if (runtime == runtimes::kDefaultRuntime ||
        agentFileOwnedBy(base::JoinPath(d.ProjectRoot, renderer->AgentRelPath(frame.Slug)), frame.GlobalAgentID))
      targets.push_back(std::move(renderer));
  }
  return targets;
}

void HandleGlobalAgentDelete(Daemon& d, const HostConnPtr&, const agentproto::GlobalAgentDelete& frame,
                             const AgentSetupSeams& seams) {
  const auto log = d.Log();
  if (seams.UnserveAgent) seams.UnserveAgent(d, frame.GlobalAgentID);
  if (frame.Slug.empty()) {
    log->Info("global_agent.delete skipped (empty slug)", {{"run_id", frame.RunID}, {"agent", frame.GlobalAgentID}});
    return;
  }
  if (!runtimes::ValidAgentSlug(frame.Slug)) {
    log->Warn("global_agent.delete refused (slug is not a single path segment)",
              {{"run_id", frame.RunID}, {"agent", frame.GlobalAgentID}});
    return;
  }
  const std::shared_ptr<runtimes::Scaffolder> scaffolder = d.Scaffolder;
  if (!scaffolder) {
    log->Info("global_agent.delete skipped (no scaffolder wired)", {{"run_id", frame.RunID}, {"slug", frame.Slug}});
    return;
  }

  if (base::Error err = CheckProjectRoot(d.ProjectRoot)) {
    log->Error("global_agent.delete open project root failed", {{"run_id", frame.RunID}, {"err", err}});
  } else {
    RemoveFiles(d, frame, deleteTargets(d, frame));
  }
  if (base::Error err = scaffolder->RemoveAgentConnectors(frame.GlobalAgentID, frame.Slug))
    log->Warn("global_agent.delete remove connectors failed", {{"run_id", frame.RunID}, {"err", err}});
  RemoveTemplateProviders(d, frame, seams);
  if (d.Agents) d.Agents->ForgetAgent(frame.GlobalAgentID);
  log->Info("global_agent.delete done", {{"run_id", frame.RunID}, {"slug", frame.Slug}});
}

}  // namespace global
