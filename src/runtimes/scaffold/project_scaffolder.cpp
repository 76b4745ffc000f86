/*
 * Turns an agent scaffold frame into files below one project root. Scaffold looks up the runtime's
 * renderer and renders the agent file, each listed skill and the connector skills. It writes each
 * one through writeFile, prunes connector skill folders not rendered this time, and for opencode
 * also merges opencode.jsonc. Every file this code writes goes through writeFile and so through
 * CleanRelPath. The provider callback and chat bridge URL sit behind mu_, and a process-wide mutex
 * serializes each read-merge-write of opencode.jsonc, both in Scaffold and in
 * RemoveAgentConnectors.
 */
#include "runtimes/scaffold/project_scaffolder.h"

#include <optional>

#include "agentproto/global_agent.h"
#include "base/files.h"
#include "base/format.h"
#include "base/json_encode.h"
#include "connectors/registry.h"
#include "observability/log.h"
#include "runtimes/acp/acp_catalogue.h"
#include "runtimes/opencode/jsonc.h"
#include "runtimes/scaffold/opencode_config.h"

namespace runtimes {

namespace {

// Every read-merge-write of an opencode.jsonc in this process: scaffolds of
// different agents and deletions would otherwise lose each other's entries.
std::mutex& OpencodeConfigMutex() {
  // A function-local static is built once on first use and shared by every ProjectScaffolder in
  // the process, so scaffolders of different roots also wait on each other.
  static std::mutex mu;
  return mu;
}

// Also true for an empty string, since find_first_not_of then returns npos: both "" and " \t"
// count as blank.
bool Blank(const std::string& s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string::npos; }

base::Error PathEscapes(const std::string& rel) { return base::Errorf("path escapes project root: %s", rel); }

}  // namespace

// Backslashes become slashes, empty and "." segments are dropped, and ".." pops the previous
// segment. For example "a/./b/../c" gives "a/c", while "a/../.." fails.
base::Result<std::string> CleanRelPath(const std::string& rel) {
  if (rel.empty() || rel.front() == '/') return PathEscapes(rel);
  std::string norm = rel;
  for (char& c : norm)
    if (c == '\\') c = '/';
  std::vector<std::string> parts;
  size_t start = 0;
  // The loop uses <= so that a final segment with no trailing '/' is still read. With "a/b", start
  // goes 0, 2, 4 and the loop stops once start passes the size of 3.
  while (start <= norm.size()) {
    size_t end = norm.find('/', start);
    if (end == std::string::npos) end = norm.size();
    std::string seg = norm.substr(start, end - start);
    start = end + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." that would climb above the root fails the whole path rather than being clamped at
      // the root.
      if (parts.empty() || parts.back() == "..") return PathEscapes(rel);
      parts.pop_back();
      continue;
    }
    parts.push_back(std::move(seg));
  }
  // A path that cleans to nothing, such as "." or "a/..", names the root itself and is refused.
  if (parts.empty()) return PathEscapes(rel);
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

ProjectScaffolder::ProjectScaffolder(std::shared_ptr<const RuntimeRendererRegistry> renderers, std::string root,
                                     std::shared_ptr<observability::Logger> log)
    : renderers_(std::move(renderers)), root_(std::move(root)), log_(log ? std::move(log) : observability::Default()) {}

// Checks run before construction, so a scaffolder from here has a registry and a non-blank root.
// The root is kept as given, not cleaned or made absolute, and the public constructor checks
// neither.
base::Result<std::shared_ptr<ProjectScaffolder>> NewScaffolder(std::shared_ptr<const RuntimeRendererRegistry> renderers,
                                                                 const std::string& root,
                                                                 std::shared_ptr<observability::Logger> log) {
  if (!renderers) return base::Errorf("runtimes.NewScaffolder: nil renderers");
  if (Blank(root)) return base::Errorf("runtimes.NewScaffolder: empty projectRoot");
  return std::make_shared<ProjectScaffolder>(std::move(renderers), root, std::move(log));
}

std::shared_ptr<const AgentRuntimeRenderer> ProjectScaffolder::GetRenderer(std::string_view runtime) const {
  return renderers_->Get(runtime);
}

std::vector<std::string> ProjectScaffolder::SupportedRuntimes() const { return renderers_->SupportedRuntimes(); }

void ProjectScaffolder::SetProviders(ProviderListFunc f) {
  std::lock_guard lock(mu_);
  providers_ = std::move(f);
}

// shared_from_this needs the scaffolder to be owned by a shared_ptr already, such as one from
// NewScaffolder; otherwise it throws std::bad_weak_ptr.
std::shared_ptr<ProjectScaffolder> ProjectScaffolder::WithProviders(ProviderListFunc f) {
  SetProviders(std::move(f));
  return shared_from_this();
}

void ProjectScaffolder::SetChatBridgeURL(const std::string& url) {
  std::lock_guard lock(mu_);
  chat_bridge_url_ = url;
}

std::vector<providers::Provider> ProjectScaffolder::Providers() const {
  ProviderListFunc f;
  {
    std::lock_guard lock(mu_);
    // The callback is copied under the lock and called after the lock is released, so a slow
    // provider list does not block SetProviders. With no callback the result is an empty list.
    f = providers_;
  }
  return f ? f() : std::vector<providers::Provider>{};
}

base::Error ProjectScaffolder::writeFile(const std::string& rel, std::string_view content) const {
  auto clean = CleanRelPath(rel);
  if (!clean.ok()) return clean.error();
  const std::string path = base::JoinPath(root_, *clean);
  if (auto err = base::MkdirAll(base::DirName(path), base::kPrivateDir)) return err;
  // Agent programs read these files while they run: they see the old text
  // or the new one, never half of it.
  return base::WriteFileAtomic(path, content, base::kPrivateFile);
}

// Problems are collected in result rather than returned: one failing skill or write does not stop
// the others. A runtime with no renderer yields an empty result with no error.
ScaffoldResult ProjectScaffolder::Scaffold(const agentproto::GlobalAgentScaffold& f, const ScaffoldHeader& header) {
  ScaffoldResult result;
  result.Runtime = f.Runtime;
  auto renderer = renderers_->Get(f.Runtime);
  if (!renderer) {
    log_->Info(IsACPRuntime(f.Runtime) ? "corund scaffold: runtime has no agent files"
                                       : "corund scaffold: runtime not supported, skipping",
               {{"runtime", f.Runtime}});
    return result;
  }
  // An empty slug passes here; the Claude Code and OpenCode renderers then fail with "agent slug
  // is required", and RenderSkill refuses each skill.
  if (!f.Slug.empty() && !ValidAgentSlug(f.Slug)) {
    result.Errors.push_back({"", "agent slug is not a single path segment"});
    return result;
  }

  // Connectors are recorded before anything is rendered or written, so they stay recorded even
  // when every write below fails.
  connectors::RecordAgentConnectors(f.GlobalAgentID, f.Slug, f.Runtime, f.Connectors);

  RenderContext ctx;
  ctx.SavedProviders = Providers();
  const bool opencode = f.Runtime == "opencode";
  if (opencode) {
    std::lock_guard lock(OpencodeConfigMutex());
    // The key is read under the file mutex, but the lock is released before rendering.
    // WriteOpencodeConfig later compares it against the key the merged config actually uses.
    ctx.OpencodeProviderKey = opencodeProviderKeyIn(readOpencodeConfigBody(root_), ctx.SavedProviders, f);
  }

  std::vector<RenderOp> ops;
  if (auto op = renderer->RenderAgent(f, ctx); !op.ok())
    result.Errors.push_back({"", op.error().Message()});
  else if (!op->RelPath.empty())
    ops.push_back(std::move(*op));
  for (const std::string& id : f.Skills) {
    auto op = renderer->RenderSkill(f.Slug, id);
    if (!op.ok())
      result.Errors.push_back({"", op.error().Message()});
    else if (!op->RelPath.empty())
      ops.push_back(std::move(*op));
  }

  // Rendered connector skill paths that pruneConnectorSkills must keep. A path stays in this set
  // even if its write below fails.
  std::set<std::string> connector_skills;
  for (RenderOp& op : renderConnectorSkills(*renderer, f)) {
    connector_skills.insert(op.RelPath);
    ops.push_back(std::move(op));
  }

  // A failed write is logged and recorded against its path, and the remaining files are still
  // written.
  for (const RenderOp& op : ops) {
    if (auto err = writeFile(op.RelPath, op.Content)) {
      log_->Warn("corund scaffold: write failed", {{"path", op.RelPath}, {"err", err}});
      result.Errors.push_back({op.RelPath, err.Message()});
      continue;
    }
    result.Written.push_back(op.RelPath);
  }
  if (auto removed = pruneConnectorSkills(renderer.get(), f.GlobalAgentID, connector_skills); !removed.empty())
    log_->Info("corund scaffold: removed detached connector skills", {{"slug", f.Slug}, {"removed", removed.size()}});

  // ctx is moved because Scaffold does not use it again, and WriteOpencodeConfig may overwrite its
  // provider key.
  if (opencode) WriteOpencodeConfig(f, header, renderer, std::move(ctx), result);

  log_->Info("corund scaffold complete", {{"runtime", f.Runtime},
                                          {"slug", f.Slug},
                                          {"filesWritten", result.Written.size()},
                                          {"errors", result.Errors.size()}});
  return result;
}

void ProjectScaffolder::WriteOpencodeConfig(const agentproto::GlobalAgentScaffold& f, const ScaffoldHeader& header,
                                            const std::shared_ptr<const AgentRuntimeRenderer>& renderer,
                                            RenderContext ctx, ScaffoldResult& result) {
  const std::string file(kOpencodeConfigFile);
  const auto saved = Providers();
  // Held for the whole merge, write and possible agent re-render, so no other scaffold or deletion
  // can slip between the read and the write.
  std::lock_guard lock(OpencodeConfigMutex());
  auto rendered = renderOpencodeConfig(readOpencodeConfigBody(root_), saved, f, header, log_.get());
  if (!rendered.ok()) {
    // The user's file is left as it is rather than rewritten from nothing.
    log_->Warn("corund scaffold: renderOpencodeConfig failed", {{"slug", f.Slug}, {"err", rendered.error()}});
    result.Errors.push_back({file, rendered.error().Message()});
    return;
  }
  if (auto err = writeFile(file, rendered->Text)) {
    log_->Warn("corund scaffold: opencode config write failed", {{"path", file}, {"err", err}});
    result.Errors.push_back({file, err.Message()});
    return;
  }
  result.Written.push_back(file);
  // Another scaffold filed a provider under the agent's name since the agent
  // file was rendered: its model line must name the key the provider has.
  if (!f.Slug.empty() && rendered->ProviderKey != ctx.OpencodeProviderKey) {
    ctx.OpencodeProviderKey = rendered->ProviderKey;
    // Only a failed write is recorded here; a render error leaves the agent file with the earlier
    // key. On success the path is not added to Written a second time.
    if (auto op = renderer->RenderAgent(f, ctx); op.ok() && !op->RelPath.empty()) {
      if (auto err = writeFile(op->RelPath, op->Content)) {
        log_->Warn("corund scaffold: write failed", {{"path", op->RelPath}, {"err", err}});
        result.Errors.push_back({op->RelPath, err.Message()});
      }
    }
  }
}

// Connectors are forgotten and connector skill folders removed before opencode.jsonc is touched,
// so these steps run even when the slug is invalid or the config fails to parse.
base::Error ProjectScaffolder::RemoveAgentConnectors(const std::string& agent_id, const std::string& slug) {
  connectors::ForgetAgentConnectors(agent_id);
  RemoveAgentConnectorSkills(agent_id);
  // An empty or invalid slug skips the config and reports success.
  if (slug.empty() || !ValidAgentSlug(slug)) return {};
  std::lock_guard lock(OpencodeConfigMutex());
  auto body = readOpencodeConfigBody(root_);
  // No config body, or an empty one, means there is nothing to remove.
  if (!body || body->empty()) return {};
  // Comments are stripped before parsing and the file is rewritten as plain indented JSON. The
  // user's comments and layout are therefore lost whenever an entry is removed.
  auto parsed = base::json::Parse(StripJSONC(*body));
  if (!parsed.ok()) return base::Errorf("parse opencode.jsonc: %w", parsed.error());
  if (!parsed->is_object()) return base::Errorf("parse opencode.jsonc: not a JSON object");
  auto mcp = parsed->find("mcp");
  if (mcp == parsed->end() || !mcp->is_object()) return {};
  // Only this agent's own entries: those of an agent whose slug starts
  // with this slug and "_" stay.
  std::vector<std::string> doomed;
  // Keys are gathered first and erased afterwards, because erasing during the loop would
  // invalidate the iterator.
  for (auto it = mcp->begin(); it != mcp->end(); ++it)
    if (connectors::isAgentConnectorEntry(it.key(), slug)) doomed.push_back(it.key());
  if (doomed.empty()) return {};  // the file stays byte for byte
  for (const auto& k : doomed) mcp->erase(k);
  auto json = base::json::EncodeIndent(*parsed);
  if (!json.ok()) return json.error();
  // The header is built with empty and zero fields, then a newline, the JSON and a trailing
  // newline.
  const std::string text = buildAutoGenHeader(base::Time::Now(), "", "", "", 0, 0) + "\n" + *json + "\n";
  if (auto err = writeFile(std::string(kOpencodeConfigFile), text)) return err;
  log_->Info("corund delete: removed agent connectors from opencode.jsonc", {{"slug", slug}});
  return {};
}

}  // namespace runtimes
