/*
 * Reads the agent's answer to opening a conversation into ACPSessionResult, then picks the model
 * control from it. A non-boolean configuration option of category or id "model" comes first, and
 * the "models" block is used only when there is none. ApplyACPModel matches the configured model
 * against that control's choices and sends session/set_config_option or session/set_model only
 * when the match differs from the current value; ACPSessionModels lists the same choices.
 * ProbeACPModelsOnce starts the agent, sends initialize and session/new, reads the models and
 * stops it. ACPModelProbe keeps that list per runtime id under mu_ for ttl.
 */
#include "runtimes/acp/acp_models.h"

#include <map>
#include <mutex>

#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "runtimes/acp/acp_runtime.h"
#include "runtimes/log.h"
#include "runtimes/state_dir.h"

namespace runtimes {

namespace {

using Value = base::json::Value;

// Example: a number at session.sessionId gives "json: cannot read <kind> session.sessionId as
// string", with the kind taken from KindName.
base::Error WrongType(std::string_view field, const Value& v, std::string_view want) {
  return base::Errorf("json: cannot read %s %s as %s", std::string(base::json::KindName(v)), std::string(field),
                      std::string(want));
}

// Reads a string member; absent and null leave out unchanged.
base::Error ReadString(const Value& obj, const char* key, std::string& out, std::string_view where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return WrongType(std::string(where) + "." + key, *it, "string");
  out = it->get<std::string>();
  return {};
}


// The text after the last "/", or all of s when it has none: "a/b/c" gives "c", and "c" gives "c".
std::string LastSegment(std::string_view s) {
  size_t slash = s.rfind('/');
  return std::string(slash == std::string_view::npos ? s : s.substr(slash + 1));
}

// Drops non-objects, entries whose value or name has the wrong type, and entries with an empty
// value; a missing name stays empty.
void AddChoice(const Value& entry, std::vector<ACPChoice>& out) {
  if (!entry.is_object()) return;
  ACPChoice c;
  // ReadString's error tests true on a wrong type, which drops the entry instead of failing the
  // list.
  if (ReadString(entry, "value", c.Value, "option") || ReadString(entry, "name", c.Name, "option")) return;
  if (!c.Value.empty()) out.push_back(std::move(c));
}

// The message keeps the model name as configured, lists the offered values through ACPChoiceValues
// and appends the agent's error; the ACPModelError value carries the same text so the error can be
// found by type.
base::Error ModelError(const ACPLaunchSpec& spec, const std::string& want, const std::vector<ACPChoice>& choices,
                       const base::Error& cause) {
  std::string msg = base::Sprintf("model %q isn't available in %s on this computer (available: %s)", want,
                                  spec.Display, ACPChoiceValues(choices));
  std::string text = msg + ": " + cause.Message();
  return base::Error::WithValue(text, ACPModelError{text}, {cause});
}

}  // namespace

std::string ACPConfigOpt::current() const { return CurrentValue.is_string() ? CurrentValue.get<std::string>() : ""; }

// An entry with an "options" member is a group, and only its members go through AddChoice; a group
// whose members are not an array is skipped whole.
std::vector<ACPChoice> ACPConfigOpt::choices() const {
  std::vector<ACPChoice> out;
  if (!Options.is_array()) return out;
  for (const auto& entry : Options) {
    if (entry.is_object() && entry.contains("options")) {
      const Value& members = entry["options"];
      if (!members.is_array()) continue;
      for (const auto& m : members) AddChoice(m, out);
      continue;
    }
    AddChoice(entry, out);
  }
  return out;
}

base::Result<ACPSessionResult> ReadACPSessionResult(const Value& v) {
  ACPSessionResult r;
  // A null result reads as an empty one with no session id.
  if (v.is_null()) return r;
  if (!v.is_object()) return WrongType("session result", v, "object");
  if (auto err = ReadString(v, "sessionId", r.SessionID, "session")) return err;
  if (auto it = v.find("configOptions"); it != v.end() && !it->is_null()) {
    if (!it->is_array()) return WrongType("session.configOptions", *it, "list");
    for (const auto& o : *it) {
      ACPConfigOpt opt;
      // A null item keeps its place as an empty option.
      if (o.is_null()) {
        r.ConfigOptions.push_back(opt);
        continue;
      }
      if (!o.is_object()) return WrongType("session.configOptions item", o, "object");
      // Any of id, name, category or type with the wrong type fails the whole result.
      for (auto [key, field] : {std::pair{"id", &opt.ID}, std::pair{"name", &opt.Name},
                                std::pair{"category", &opt.Category}, std::pair{"type", &opt.Type}}) {
        if (auto err = ReadString(o, key, *field, "configOption")) return err;
      }
      // currentValue and options are kept raw, of any kind; current() and choices() interpret them
      // later.
      if (auto c = o.find("currentValue"); c != o.end()) opt.CurrentValue = *c;
      if (auto c = o.find("options"); c != o.end()) opt.Options = *c;
      r.ConfigOptions.push_back(std::move(opt));
    }
  }
  if (auto it = v.find("models"); it != v.end() && !it->is_null()) {
    if (!it->is_object()) return WrongType("session.models", *it, "object");
    ACPModelState m;
    if (auto err = ReadString(*it, "currentModelId", m.CurrentModelID, "models")) return err;
    if (auto a = it->find("availableModels"); a != it->end() && !a->is_null()) {
      if (!a->is_array()) return WrongType("models.availableModels", *a, "list");
      for (const auto& e : *a) {
        ACPChoice c;
        // A null model item is kept as an empty choice; any other item that is not an object fails
        // the result.
        if (e.is_object()) {
          if (auto err = ReadString(e, "modelId", c.Value, "model")) return err;
          if (auto err = ReadString(e, "name", c.Name, "model")) return err;
        } else if (!e.is_null()) {
          return WrongType("models.availableModels item", e, "object");
        }
        m.AvailableModels.push_back(std::move(c));
      }
    }
    r.Models = std::move(m);
  }
  return r;
}

// Two passes: category wins over id, so a later option of category "model" beats an earlier one
// with id "model". Category compares exactly, and id ignores case.
const ACPConfigOpt* ACPModelOption(const std::vector<ACPConfigOpt>& options) {
  for (const auto& o : options)
    if (o.Category == "model" && o.Type != "boolean") return &o;
  for (const auto& o : options)
    if (base::Lower(o.ID) == "model" && o.Type != "boolean") return &o;
  return nullptr;
}

// Three passes, each over all choices and returning the first hit: exact value, then value or name
// ignoring case, then the last segment ignoring case. Example: want "vendor/Fast" against the
// values ["x/fast"] misses the first two passes and matches "fast". The result is always a
// choice's value.
std::optional<std::string> MatchACPChoice(const std::string& want, const std::vector<ACPChoice>& choices) {
  for (const auto& c : choices)
    if (c.Value == want) return c.Value;
  std::string lwant = base::Lower(want);
  for (const auto& c : choices)
    if (base::Lower(c.Value) == lwant || base::Lower(c.Name) == lwant) return c.Value;
  std::string tail = base::Lower(LastSegment(want));
  for (const auto& c : choices)
    if (base::Lower(LastSegment(c.Value)) == tail) return c.Value;
  return std::nullopt;
}

// Example: 14 values give the first 12 and then ", …"; exactly 12 values give all 12 with no mark.
std::string ACPChoiceValues(const std::vector<ACPChoice>& choices) {
  std::string out;
  for (size_t i = 0; i < choices.size(); ++i) {
    if (i == 12) return out + ", …";
    out += (i ? ", " : "") + choices[i].Value;
  }
  return out;
}

base::Error ApplyACPModel(const base::Context& ctx, ACPConn& conn, const ACPLaunchSpec& spec, const Config& cfg,
                          const std::string& session_id, const ACPSessionResult& session) {
  // A blank model, or "default" in any case, means the agent's own default, so nothing is sent.
  std::string want(base::TrimSpace(cfg.Model));
  if (want.empty() || base::Lower(want) == "default") return {};
  // A launch spec that already passed the model at launch needs no switch.
  if (spec.modelAtLaunch && spec.modelAtLaunch(cfg)) return {};
  if (const ACPConfigOpt* opt = ACPModelOption(session.ConfigOptions)) {
    auto choices = opt->choices();
    // An unmatched name is sent as written, so the agent's refusal becomes the reported failure.
    std::string target = MatchACPChoice(want, choices).value_or(want);
    // A non-string current value reads as empty, so it never equals a non-empty target.
    if (target == opt->current()) return {};
    auto res = conn.Call(ctx, "session/set_config_option",
                         {{"sessionId", session_id}, {"configId", opt->ID}, {"value", target}});
    return res.ok() ? base::Error() : ModelError(spec, want, choices, res.error());
  }
  // Used only when there is no model option, the same precedence as in ACPSessionModels.
  if (session.Models) {
    const auto& choices = session.Models->AvailableModels;
    std::string target = MatchACPChoice(want, choices).value_or(want);
    if (target == session.Models->CurrentModelID) return {};
    auto res = conn.Call(ctx, "session/set_model", {{"sessionId", session_id}, {"modelId", target}});
    return res.ok() ? base::Error() : ModelError(spec, want, choices, res.error());
  }
  // Not an error: the run goes on with the agent's default, and only a log line records it.
  LogLine(base::Sprintf("%s: the agent offers no model choice; running its own default instead of %q", spec.Runtime,
                        want));
  return {};
}

std::pair<std::vector<std::string>, std::string> ACPSessionModels(const ACPSessionResult& session) {
  std::vector<std::string> ids;
  std::string current;
  // Keeps each id at its first appearance and drops empties and repeats, so the current id leads
  // even when the choices list it too.
  auto add = [&ids](const std::string& id) {
    if (id.empty()) return;
    for (const auto& have : ids)
      if (have == id) return;
    ids.push_back(id);
  };
  if (const ACPConfigOpt* opt = ACPModelOption(session.ConfigOptions)) {
    current = opt->current();
    add(current);
    for (const auto& c : opt->choices()) add(c.Value);
  } else if (session.Models) {
    current = session.Models->CurrentModelID;
    add(current);
    for (const auto& c : session.Models->AvailableModels) add(c.Value);
  }
  return {ids, current};
}

base::Result<std::vector<std::string>> ProbeACPModelsOnce(const base::Context& ctx, const ACPLaunchSpec& spec,
                                                          const std::string& program, subprocenv::EnvList env,
                                                          ProgramHelp& help, AgentStart start) {
  // The directory is read before start is moved into Start.
  const std::string dir = start.dir();
  // An empty Config, so the probe's launch arguments carry no configured model.
  std::vector<std::string> args = spec.args(program, Config{}, help);
  auto started = ACPSpawn::Start(program, args, std::move(env), dir, std::move(start));
  if (!started.ok()) return base::Errorf("%s could not start: %w", spec.Display, started.error());
  std::unique_ptr<ACPSpawn> proc = std::move(*started);
  // No notify handler; the agent's requests are answered by ACPAnswerRequest.
  proc->conn().SetHandlers(nullptr, ACPAnswerRequest);
  // Each failure stops the process, waiting up to two seconds, before the message is built from
  // spec, the error and the process.
  auto fail = [&](const base::Error& err) -> base::Error {
    proc->Stop(std::chrono::seconds(2));
    return base::Error::New(DescribeACPFailure(spec, err, proc.get()));
  };
  auto init = proc->conn().Call(ctx, "initialize", ACPInitializeParams());
  if (!init.ok()) return fail(init.error());
  auto opened = proc->conn().Call(ctx, "session/new", {{"cwd", dir}, {"mcpServers", Value::array()}});
  if (!opened.ok()) return fail(opened.error());
  auto session = ReadACPSessionResult(*opened);
  if (!session.ok()) return fail(base::Errorf("acp: decode session/new result: %w", session.error()));
  // Stopped on success too; only the ids are returned, not the current one.
  proc->Stop(std::chrono::seconds(2));
  return ACPSessionModels(*session).first;
}

// A null help gets a fresh ProgramHelp, so help_ is never null.
ACPModelProbe::ACPModelProbe(std::shared_ptr<ProgramHelp> help, std::chrono::milliseconds ttl)
    : help_(help ? std::move(help) : std::make_shared<ProgramHelp>()), ttl_(ttl) {}

base::Result<std::vector<std::string>> ACPModelProbe::Models(const base::Context& ctx, const std::string& runtime_id,
                                                             const std::string& state_dir,
                                                             const AgentLauncher* launcher) {
  // Unknown ids fail before the cache is consulted, so nothing is cached for them.
  const ACPLaunchSpec* spec = ACPSpecFor(runtime_id);
  if (!spec) return base::Errorf("%q is not an ACP runtime", runtime_id);
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = cache_.find(runtime_id);
    // mu_ is released before probing, so a slow start does not block lookups, and callers that
    // miss at the same time for one runtime each run their own probe.
    if (it != cache_.end() && std::chrono::steady_clock::now() - it->second.at < ttl_) return it->second.models;
  }
  auto found = spec->resolve();
  // An empty path means the program was not found; found.missing names what was looked for.
  if (found.path.empty())
    return base::Errorf("%s isn't installed on this computer (%q not found; install: %s)", spec->Display,
                        found.missing, spec->Install);
  auto start = BeginStart(launcher, StartKind::kModelProbe, state_dir);
  if (!start.ok()) return start.error();
  // env is copied out of start because start itself is moved into the probe.
  subprocenv::EnvList env = start->env;
  auto models = ProbeACPModelsOnce(ctx, *spec, found.path, std::move(env), *help_, std::move(*start));
  if (!models.ok()) return models.error();
  std::lock_guard<std::mutex> lock(mu_);
  // Only successes are cached; a failed probe runs again on the next call.
  cache_[runtime_id] = Entry{std::chrono::steady_clock::now(), *models};
  return models;
}

}  // namespace runtimes
