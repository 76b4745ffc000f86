// The registry of runtimes by id: one process-wide table whose row for a
// runtime id holds the function that builds that runtime and the facts the
// run code needs to know of it (its traits). The process-wide table knows
// the traits of the runtimes this program carries from the start;
// RegisterBuiltins adds their constructors once at process start, before
// anything builds a runtime. The order carries no meaning and a second
// registration of an id replaces the first.
//
// The ids: "claude_code"; the ACP catalogue's "codex_cli", "gemini_cli",
// "cursor_cli", "copilot_cli", "kimi_code", "kimi_cli" and "pi"; "opencode"
// (traits only: its runs go to the shared serve process); and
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

class Registry {
 public:
  Registry() = default;
  // Starts with rows that hold traits and no constructor.
  explicit Registry(const std::map<std::string, RuntimeTraits, std::less<>>& traits);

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

 private:
  struct Row {
    Constructor ctor;
    RuntimeTraits traits;
  };
  mutable std::shared_mutex mu_;
  std::map<std::string, Row, std::less<>> rows_;
};

// The process-wide registry and its operations.
Registry& DefaultRegistry();
void Register(const std::string& id, Constructor ctor);
base::Result<std::shared_ptr<Runtime>> New(const std::string& id, Config cfg);
std::vector<std::string> RegisteredNames();
RuntimeTraits TraitsOf(std::string_view id);

// The traits of every runtime this program carries, by id; the process-wide
// registry starts with them.
const std::map<std::string, RuntimeTraits, std::less<>>& BuiltinTraits();

// Registers every runtime this program carries into the process-wide
// registry. Called once by main before anything builds a runtime; calling
// it again replaces the entries with the same constructors.
void RegisterBuiltins();

}  // namespace runtimes
