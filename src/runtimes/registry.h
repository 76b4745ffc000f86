// The registry of runtimes by id: a table whose row for a runtime id holds
// the function that builds that runtime and the facts the run code needs to
// know of it (its traits), and the help cache every runtime of the daemon
// shares. A registry starts with the traits of the runtimes this program
// carries; start-up builds one, adds the constructors with RegisterBuiltins
// and hands it to the run code (Daemon::Runtimes). The order carries no
// meaning and a second registration of an id replaces the first.
//
// The ids: "claude_code"; the ACP catalogue's "codex_cli", "gemini_cli",
// "cursor_cli", "copilot_cli", "kimi_code", "kimi_cli" and "pi"; "opencode"
// (its runs go to the shared serve process; the registry builds a runtime
// with a serve process of its own only while none is cached); and
// "orchestrator_planner".
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "runtimes/acp/acp_runtime.h"
#include "runtimes/claude/claude_seams.h"
#include "runtimes/planner/planner.h"
#include "runtimes/program_help.h"
#include "runtimes/runtime.h"

namespace runtimes {

// The runtime of an agent that names none.
inline constexpr std::string_view kDefaultRuntime = "opencode";

// Where a runtime keeps the conversation of a session key, if it keeps one.
enum class SessionStore { kNone, kClaude, kACP };

// The columns of a runtime's row beside its constructor. An id without a
// row has these defaults.
struct RuntimeTraits {
  // The variable the provider's key is read from when the agent names none.
  std::string DefaultAPIKeyEnv = "OPENAI_API_KEY";
  // Runs on the shared OpenCode serve process: one runtime object serves
  // every run, its starts are gated, its sessions come from the serve's
  // session store.
  bool UsesOpencodeServe = false;
  // Keeps its own conversation per session key, in this store.
  SessionStore OwnSessions = SessionStore::kNone;
  // A run error is posted into the chat as "[agent error] ...".
  bool PostsRunErrors = true;
  // Its reply text carries an action batch the daemon dispatches.
  bool ReplyActions = false;
  // A one-shot prompt can go through its own program, which names models
  // its own way.
  bool OneShotProgram = false;
};

// The traits of every runtime this program carries, by id (a constant
// table); every registry starts with them.
const std::map<std::string, RuntimeTraits, std::less<>>& BuiltinTraits();

class Registry {
 public:
  // Starts with rows that hold traits and no constructor; help: the agent
  // programs' help texts (none: a cache of the registry's own).
  explicit Registry(const std::map<std::string, RuntimeTraits, std::less<>>& traits = BuiltinTraits(),
                    std::shared_ptr<ProgramHelp> help = nullptr);

  // Sets the constructor of id; the row keeps its traits (the defaults for
  // a new id).
  void Register(const std::string& id, Constructor ctor);
  // Sets the constructor and the traits of id.
  void Register(const std::string& id, Constructor ctor, RuntimeTraits traits);
  // Builds the runtime of id from its own copy of cfg (outside the lock);
  // an id without a constructor is an error naming the registered ids; a
  // constructor's failure is returned unchanged.
  base::Result<std::shared_ptr<Runtime>> New(const std::string& id, Config cfg) const;
  // Every id with a constructor, ascending by bytes.
  std::vector<std::string> RegisteredNames() const;
  // The traits of id: its row's, else the defaults. The empty id is the
  // default runtime.
  RuntimeTraits Traits(std::string_view id) const;

  const std::shared_ptr<ProgramHelp>& Help() const { return help_; }

 private:
  struct Row {
    Constructor ctor;
    RuntimeTraits traits;
  };
  const std::shared_ptr<ProgramHelp> help_;
  mutable std::shared_mutex mu_;
  std::map<std::string, Row, std::less<>> rows_;
};

// The traits of id among the runtimes this program carries (the defaults
// for any other id); the empty id is the default runtime.
RuntimeTraits TraitsOf(std::string_view id);

// What the built-in runtimes are built with; a help cache left empty is
// the registry's.
struct BuiltinOptions {
  ClaudeOptions Claude;
  ACPOptions ACP;
  PlannerOptions Planner;
};

// Registers every runtime this program carries; calling it again replaces
// the entries.
void RegisterBuiltins(Registry& registry, BuiltinOptions opts = {});

}  // namespace runtimes
