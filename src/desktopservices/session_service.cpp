/*
 * Implements the SessionService operations that move the shown State between phases: launch,
 * browser sign-in, connect links, sign-out, pause, resume, reconnect and start at login. Every
 * change goes through update, or through updateRun for a connection run's generation. Both edit
 * state_ under mu_, recompute the status line and then emit, which passes a fresh copy to
 * on_change under emit_mu_. Sign-in runs as a task in tasks_, with its cancel function kept in
 * signing_in_. On success, afterSignIn applies the start-at-login preference and connects to the
 * wanted workspace. Operations that stop the run hold ops_ around stopRun.
 */
#include "desktopservices/session_service.h"

#include <chrono>
#include <utility>

#include "auth/hydra_provider.h"
#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "clientconfig/config_store.h"
#include "desktopservices/link.h"
#include "desktopservices/prefs.h"
#include "desktopservices/user_text.h"
#include "httpclient/httpclient.h"

namespace desktopservices {

namespace {

// Limits for the /api/me request that reads the signed-in account.
constexpr auto kAccountLimit = std::chrono::seconds(5);
constexpr size_t kMaxAccountBytes = size_t{1} << 20;

constexpr const char* kBrowserDidNotOpen = "Your browser didn't open. Choose Open the page again.";

bool IsOneOf(const std::string& p, std::initializer_list<std::string_view> phases) {
  for (auto x : phases)
    if (p == x) return true;
  return false;
}

std::string ConnectedNotice(const std::string& workspace) {
  return "Connected to " + (workspace.empty() ? std::string("your workspace") : workspace);
}

}  // namespace

SessionService::SessionService(std::shared_ptr<Platform> platform, OnChange on_change, std::string host,
                               std::string home, std::shared_ptr<AuthProvider> auth, SessionHooks hooks)
    : platform_(std::move(platform)),
      on_change_(std::move(on_change)),
      host_(std::move(host)),
      home_(std::move(home)),
      prefs_path_(PrefsPath(home_)),
      auth_(std::move(auth)),
      hooks_(std::move(hooks)) {
  state_.Phase = phase::kStarting;
  state_.Status = StatusLine(state_.Phase, "");
  state_.Host = host_;
  state_.Home = home_;
}

// The sign-in is cancelled first so its task can end, then the run is stopped, and tasks_ is
// waited on before any member it uses is destroyed.
SessionService::~SessionService() {
  CancelSignIn();
  Stop().IgnoreError();  // the service is going away; a run that hangs cannot be waited for longer
  tasks_.Cancel();
  tasks_.Wait();
}

State SessionService::CurrentState() const {
  std::lock_guard<std::mutex> lock(mu_);
  return state_;
}

void SessionService::update(const std::function<void(State&)>& change) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    change(state_);
    // Recomputed after every change, so the status line always follows the phase and workspace.
    state_.Status = StatusLine(state_.Phase, state_.Workspace);
  }
  emit();
}

bool SessionService::updateRun(uint64_t generation, const std::function<void(State&)>& change) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A run whose generation no longer equals gen_ is ignored, and nothing is emitted.
    if (generation != gen_) return false;
    change(state_);
    state_.Status = StatusLine(state_.Phase, state_.Workspace);
  }
  emit();
  return true;
}

void SessionService::emit() {
  if (!on_change_) return;
  // Serialised, and each call reads the newest state, so the last emit
  // after a burst of changes carries the final state.
  std::lock_guard<std::mutex> emitting(emit_mu_);
  // The copy is read after emit_mu_ is taken, so a slower emit can never hand on_change an older
  // state after a newer one.
  State copy = CurrentState();
  on_change_(copy);
}

std::optional<std::string> SessionService::signedInAccount() {
  auto header = auth_->GetAuthHeader(base::Context::Background());
  // Only a failure to get an auth header means signed out (nullopt). Every later failure returns
  // an empty account, which still means signed in.
  if (!header.ok()) return std::nullopt;
  std::string url = host_;
  while (!url.empty() && url.back() == '/') url.pop_back();
  httpclient::Request req;
  req.url = url + "/api/me";
  req.headers = {{"Authorization", *header}};
  req.timeout = kAccountLimit;
  req.max_response_bytes = kMaxAccountBytes;
  auto resp = httpclient::Do(base::Context::Background(), req);
  // Any failure leaves the user signed in with no account to show.
  if (!resp.ok() || resp->status != 200) return std::string();
  auto doc = base::json::Parse(resp->body);
  if (!doc.ok() || !doc->is_object()) return std::string();
  auto principal = doc->find("principal");
  if (principal == doc->end() || !principal->is_object()) return std::string();
  return base::json::StringMember(*principal, "email");
}

void SessionService::afterSignIn(const std::string& account) {
  // Any leftover sign-in URL and error are cleared as the phase becomes connecting.
  update([&](State& s) {
    s.Phase = phase::kConnecting;
    s.Account = account;
    s.SignInURL.clear();
    s.Error.clear();
  });
  bool off;
  {
    std::lock_guard<std::mutex> lock(prefs_mu_);
    off = LoadPrefs(prefs_path_);
  }
  // Unless the user turned it off, every sign-in turns start at login on.
  if (!off) platform_->SetAutostart(true).IgnoreError();  // the setting read back below shows what took
  // Read back from the platform, so the shown setting is what actually took effect.
  bool enabled = platform_->AutostartEnabled();
  update([&](State& s) { s.StartAtLogin = enabled; });
  std::string want;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // want_ is copied under mu_ because HandleLink may set it from another task.
    want = want_;
  }
  connect(want);
}

bool SessionService::Launch(const std::string& link) {
  // The link is handled before the sign-in check, so whatever HandleLink records in want_ is in
  // place when afterSignIn reads it.
  bool handled = !link.empty() && HandleLink(link);
  bool enabled = platform_->AutostartEnabled();
  update([&](State& s) { s.StartAtLogin = enabled; });
  if (auto account = signedInAccount()) {
    afterSignIn(*account);
  } else {
    update([](State& s) { s.Phase = phase::kSignedOut; });
  }
  return handled;
}

base::Error SessionService::SignIn() {
  base::Context ctx;
  base::CancelFunc release;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Only a signed-out service starts a sign-in. A repeated call during sign-in starts nothing
    // and returns no error.
    if (state_.Phase != phase::kSignedOut) return {};
    // Derived from the task group's context with the sign_in_limit timeout (15 minutes by
    // default), so destroying the service also cancels the flow.
    auto [c, cancel] = base::WithTimeout(tasks_.Context(), hooks_.sign_in_limit);
    ctx = c;
    release = cancel;
    signing_in_ = cancel;
    state_.Phase = phase::kSigningIn;
    state_.Error.clear();
    state_.Status = StatusLine(state_.Phase, state_.Workspace);
  }
  emit();
  // Spawn fails only when the group is ending. release is called first, so the inline run starts
  // with a cancelled context.
  if (!tasks_.Spawn("sign-in", [this, ctx, release] { runSignIn(ctx, release); })) {
    release();
    runSignIn(ctx, release);  // the service is shutting down: the flow ends at once as cancelled
  }
  return {};
}

void SessionService::runSignIn(base::Context ctx, base::CancelFunc release) {
  auto open = [this](const std::string& url) -> base::Error {
    update([&](State& s) { s.SignInURL = url; });
    // A failed OpenURL only shows a message; the callback still returns no error.
    if (platform_->OpenURL(url)) update([](State& s) { s.Error = kBrowserDidNotOpen; });
    // The flow keeps waiting for the browser: the user can open the page again.
    return {};
  };
  base::Error err = auth_->LoginInBrowser(ctx, open);
  bool cancelled = ctx.Err() && ctx.Err().Is(base::ErrCanceled());
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Cleared before the state changes, so a later CancelSignIn does not cancel a flow that has
    // already ended.
    signing_in_ = nullptr;
  }
  if (err) {
    update([&](State& s) {
      s.Phase = phase::kSignedOut;
      s.SignInURL.clear();
      // A cancelled sign-in returns to signed out without a message; any other failure shows its
      // error.
      if (!cancelled) s.Error = UserText("Sign-in failed: ", err);
    });
  } else {
    // When the account lookup fails after a good login, the account is shown empty but the service
    // still connects.
    afterSignIn(signedInAccount().value_or(""));
  }
  release();
}

base::Error SessionService::OpenSignInPage() {
  std::string url = CurrentState().SignInURL;
  if (url.empty()) return base::Error::New("no sign-in in progress");
  return platform_->OpenURL(url);
}

void SessionService::CancelSignIn() {
  base::CancelFunc cancel;
  {
    std::lock_guard<std::mutex> lock(mu_);
    cancel = signing_in_;
  }
  // The cancel function is called only after mu_ is released.
  if (cancel) cancel();
}

bool SessionService::HandleLink(const std::string& text) {
  Link link;
  if (!ParseLink(text, &link)) return false;
  if (!SameHost(link.host, host_)) {
    std::string notice = base::Sprintf("This link is for %s; the app is signed in to %s", HostLabel(link.host),
                                       HostLabel(host_));
    update([&](State& s) { s.Notice = notice; });
    // True even here: the text was a connect link, even though it was not acted on.
    return true;
  }
  bool reconnect = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A confirmed connection to this workspace later shows a notice. The running branch clears
    // this because it shows its notice at once.
    announce_ = link.workspace;
    const std::string& p = state_.Phase;
    bool same = link.workspace == state_.WorkspaceID;
    // Signed out: remember the workspace. Same workspace and running or reconnecting: show the
    // notice now. Same workspace and still connecting: wait for confirmation. Anything else, such
    // as another workspace or a paused or failed run: reconnect.
    if (!SignedIn(p)) {
      want_ = link.workspace;  // the connection starts after the sign-in
      state_.Notice.clear();
    } else if (same && IsOneOf(p, {phase::kRunning, phase::kReconnecting})) {
      announce_.clear();
      state_.Notice = ConnectedNotice(state_.Workspace);
    } else if (same && IsOneOf(p, {phase::kConnecting, phase::kWaitingCLI})) {
      state_.Notice.clear();  // the notice follows when the connection is confirmed
    } else {
      state_.Notice.clear();
      reconnect = true;
    }
    state_.Status = StatusLine(state_.Phase, state_.Workspace);
  }
  emit();
  if (reconnect) {
    std::string id = link.workspace;
    // Run in a task so HandleLink returns at once while connect takes ops_ and runs the
    // connection.
    tasks_.Spawn("link connect", [this, id] { connect(id); });
  }
  return true;
}

void SessionService::SetNotice(const std::string& text) {
  update([&](State& s) { s.Notice = text; });
}

base::Error SessionService::SignOut() {
  CancelSignIn();
  std::lock_guard<std::mutex> op(ops_);
  stopRun().IgnoreError();  // signing out goes on even when the old daemon is slow to stop
  base::Error err = auth_->Logout(base::Context::Background());
  {
    std::lock_guard<std::mutex> lock(mu_);
    want_.clear();
    announce_.clear();
    // The new State keeps only the host, the home folder and StartAtLogin. Account, workspace,
    // notice and error are dropped.
    State next;
    next.Phase = phase::kSignedOut;
    next.Status = StatusLine(next.Phase, "");
    next.Host = state_.Host;
    next.Home = state_.Home;
    next.StartAtLogin = state_.StartAtLogin;
    state_ = next;
  }
  emit();
  // The state is reset even when logout fails; that error is still returned.
  return err;
}

base::Error SessionService::Pause() {
  std::lock_guard<std::mutex> op(ops_);
  base::Error err = stopRun();
  {
    std::lock_guard<std::mutex> lock(mu_);
    announce_.clear();
    // Outside the signed-in phases the phase stays as it is, but announce_ is still cleared and
    // the state is emitted.
    if (SignedIn(state_.Phase)) {
      state_.Phase = phase::kPaused;
      state_.Notice.clear();
      state_.Error.clear();
      state_.Status = StatusLine(state_.Phase, state_.Workspace);
    }
  }
  emit();
  return err;
}

void SessionService::Resume() {
  std::string want;
  {
    std::lock_guard<std::mutex> lock(mu_);
    announce_.clear();
    if (!IsOneOf(state_.Phase, {phase::kPaused, phase::kError})) return;
    want = want_;
    state_.Notice.clear();
  }
  emit();
  connect(want);
}

void SessionService::Reconnect() {
  std::string id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    announce_.clear();
    if (!SignedIn(state_.Phase)) return;
    // The wanted workspace wins over the current one. When both are empty, connect is called with
    // an empty id.
    id = want_.empty() ? state_.WorkspaceID : want_;
    state_.Notice.clear();
  }
  emit();
  connect(id);
}

base::Error SessionService::SetStartAtLogin(bool on) {
  base::Error write_err;
  {
    std::lock_guard<std::mutex> lock(prefs_mu_);
    // The file stores the inverse. It is written before the platform call, and its error is
    // returned ahead of the platform's.
    write_err = SavePrefs(prefs_path_, !on);
  }
  base::Error set_err = platform_->SetAutostart(on);
  bool enabled = platform_->AutostartEnabled();
  update([&](State& s) { s.StartAtLogin = enabled; });
  return write_err ? write_err : set_err;
}

std::string SessionService::CorundDataDir() const {
  std::string id = CurrentState().WorkspaceID;
  if (id.empty() || !hooks_.state_dir) return "";
  auto dir = hooks_.state_dir(host_, id);
  return dir.ok() ? *dir : "";
}

base::Error SessionService::Stop() {
  std::lock_guard<std::mutex> op(ops_);
  return stopRun();
}

base::Result<std::unique_ptr<SessionService>> NewSessionService(std::shared_ptr<Platform> platform,
                                                                SessionService::OnChange on_change) {
  // One environment snapshot serves both the config store and the real hooks.
  clientconfig::Env env = clientconfig::NewEnv();
  auto [store, err] = clientconfig::NewConfigStoreImpl(env);
  if (err) return base::Errorf("config: %w", err);
  std::string home = base::HomeDir();
  if (home.empty()) return base::Errorf("home folder: %w", base::Error::New("$HOME is not defined"));
  // The provider keeps its tokens in the credential store with the
  // encrypted file behind it, and asks the host's bootstrap within 4 s.
  auto provider = HydraAuthProvider(auth::NewHydraOAuthAuthProvider(store));
  std::string host = store->HostURL();
  return std::make_unique<SessionService>(std::move(platform), std::move(on_change), host, home, provider,
                                          RealSessionHooks(env));
}

}  // namespace desktopservices
