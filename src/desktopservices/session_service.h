// SessionService: the desktop's model of whether this computer is connected
// to the host, and as whom. It holds the State the window and the tray
// show, moves it through its phases, and offers the operations they call:
// sign in through the browser, sign out, pause, resume, reconnect, start at
// login, connect links and notices. The connection itself (workspace
// choice, daemon start and supervision, the online confirmation) is the
// service's connection run (connection_run.cpp).
//
// Every operation is safe from any task. Locks, always taken in this
// order: ops_ (a whole connect, pause, sign-out or stop), emit_mu_ (calls
// of on_change), mu_ (the fields below it); prefs_mu_ only around the
// preferences file. No lock but ops_/emit_mu_ is held while calling
// on_change, the platform, the sign-in provider or the network, and
// on_change must not call an operation that takes ops_ (connect emits
// while holding it).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/sync.h"
#include "base/task_group.h"
#include "desktopservices/auth_provider.h"
#include "desktopservices/platform.h"
#include "desktopservices/session_hooks.h"
#include "desktopservices/state.h"
#include "desktopservices/workspace.h"

namespace desktopservices {

class SessionService {
 public:
  using OnChange = std::function<void(const State&)>;

  // on_change may be empty (nothing is emitted). The first state is
  // "starting" with the host and the home folder; nothing is emitted yet.
  SessionService(std::shared_ptr<Platform> platform, OnChange on_change, std::string host, std::string home,
                 std::shared_ptr<AuthProvider> auth, SessionHooks hooks);
  // Stops the run and ends every task of the service.
  ~SessionService();
  SessionService(const SessionService&) = delete;
  SessionService& operator=(const SessionService&) = delete;

  State CurrentState() const;

  // Starts the browser sign-in when signed out; otherwise does nothing.
  base::Error SignIn();
  // Opens the sign-in page again; "no sign-in in progress" without one.
  base::Error OpenSignInPage();
  void CancelSignIn();
  // Stops the run, signs out and resets the state; returns the sign-out's error.
  base::Error SignOut();
  // Stops the run; "paused" once signed in. Returns the stop's error.
  base::Error Pause();
  void Resume();
  void Reconnect();
  base::Error SetStartAtLogin(bool on);

  // The first start; true when link (may be empty) was a connect link it handled.
  bool Launch(const std::string& link);
  // Acts on a connect link; false when the text is not one.
  bool HandleLink(const std::string& link);
  void SetNotice(const std::string& text);
  // The daemon's data folder of the current workspace; empty without one.
  std::string CorundDataDir() const;
  // Stops the run; its error when the run did not end in time.
  base::Error Stop();
  base::Error ServiceShutdown() { return Stop(); }

 private:
  struct Connection {
    base::CancelFunc cancel;
    base::Signal done;
  };
  class OnlineCheck;

  // Applies change under mu_ and recomputes the status line, then emits.
  void update(const std::function<void(State&)>& change);
  // The same, only while generation is current; false (nothing emitted) otherwise.
  bool updateRun(uint64_t generation, const std::function<void(State&)>& change);
  void emit();

  // The signed-in account's e-mail (may be empty); nullopt when nobody is
  // signed in.
  std::optional<std::string> signedInAccount();
  void afterSignIn(const std::string& account);
  void runSignIn(base::Context ctx, base::CancelFunc release);

  // The connection run (connection_run.cpp).
  void connect(const std::string& workspace_id);
  base::Error stopRun();  // caller holds ops_
  base::Result<std::string> token(const base::Context& ctx);
  struct Resolved {
    std::string fingerprint;
    WorkspaceChoice choice;
  };
  base::Result<Resolved> resolve(const base::Context& ctx, const std::string& token, const std::string& want);
  void run(const base::Context& ctx, uint64_t generation, const std::string& want);
  bool waitForForeignDaemon(const base::Context& ctx, uint64_t generation, const std::string& server_id);
  std::unique_ptr<OnlineCheck> startOnlineCheck(const base::Context& ctx, uint64_t generation,
                                                const std::string& fingerprint, const std::string& server_id);
  bool hostListsOnline(const base::Context& ctx, const std::string& fingerprint, const std::string& server_id);
  void confirmed(uint64_t generation, const std::string& server_id);

  const std::shared_ptr<Platform> platform_;
  const OnChange on_change_;
  const std::string host_;
  const std::string home_;
  const std::string prefs_path_;
  const std::shared_ptr<AuthProvider> auth_;
  const SessionHooks hooks_;

  std::mutex ops_;
  std::mutex prefs_mu_;
  std::mutex emit_mu_;
  mutable std::mutex mu_;
  State state_;
  base::CancelFunc signing_in_;  // the sign-in in progress, or empty
  std::shared_ptr<Connection> run_;
  uint64_t gen_ = 0;
  std::string want_;      // the workspace the user wants
  std::string announce_;  // the workspace whose confirmed connection gets a notice

  // Last: its tasks use everything above, so it ends them first.
  base::TaskGroup tasks_;
};

// The service as the desktop builds it: the configuration from the process
// environment ("config: %w"), the token store and sign-in provider, the
// home folder ("home folder: %w"), the real launcher and lookups.
base::Result<std::unique_ptr<SessionService>> NewSessionService(std::shared_ptr<Platform> platform,
                                                                SessionService::OnChange on_change);

}  // namespace desktopservices
