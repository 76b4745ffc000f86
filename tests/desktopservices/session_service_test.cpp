// The session service and its connection run in process, with stand-ins
// for the platform, the sign-in provider, the launcher and the host's
// session list (session_harness.h).
#include <gtest/gtest.h>
#include <signal.h>

#include "base/files.h"
#include "desktopservices/prefs.h"
#include "desktopservices/session_harness.h"

namespace desktopservices {
namespace {

using namespace std::chrono_literals;
using sessiontest::Harness;
using sessiontest::Next;

// Shown while connecting when the daemon runs but the host's session list does not yet show this
// device online.
const char* kNotAccepted = "Kelvane is running, but the host has not accepted this computer yet. Still trying\u2026";

bool Contains(const std::vector<std::string>& v, const std::string& x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

// Building the service emits nothing. The state starts in the starting phase with the given host
// and home.
TEST(Session, FirstStateIsStartingAndNothingIsEmitted) {
  Harness h;
  auto& s = h.Make();
  State st = s.CurrentState();
  EXPECT_EQ(st.Phase, "starting");
  EXPECT_EQ(st.Status, "Starting\u2026");
  EXPECT_EQ(st.Host, h.host);
  EXPECT_EQ(st.Home, h.tmp.path());
  EXPECT_TRUE(h.Emitted().empty());
}

TEST(Session, LaunchSignedOutAndWhatDoesNothingThere) {
  Harness h;
  h.platform->autostart = true;
  auto& s = h.Make();
  // With no stored header, the service settles in signed-out and takes StartAtLogin from the
  // platform.
  EXPECT_FALSE(s.Launch(""));
  State st = s.CurrentState();
  EXPECT_EQ(st.Phase, "signed-out");
  EXPECT_TRUE(st.StartAtLogin);
  // Pause, Resume and Reconnect leave a signed-out service alone.
  EXPECT_FALSE(s.Pause());
  s.Resume();
  s.Reconnect();
  EXPECT_EQ(s.CurrentState().Phase, "signed-out");
  EXPECT_TRUE(h.Starts().empty());
  // With no sign-in running there is no page to reopen, and with no workspace chosen the data
  // folder is empty.
  EXPECT_EQ(s.OpenSignInPage().Message(), "no sign-in in progress");
  EXPECT_EQ(s.CorundDataDir(), "");
}

TEST(Session, LaunchWithATokenAndAnUnreachableHostConnectsWithoutAnAccount) {
  Harness h;
  h.auth->SetHeader("Bearer tok-1");
  h.projects = {{"ws-1", "Team"}};
  auto& s = h.Make();
  s.Launch("");
  State st = h.WaitPhase("running");
  // Account stays empty because the host cannot be reached. The workspace comes from the only
  // listed project, and the computer name from host_name.
  EXPECT_EQ(st.Account, "");
  EXPECT_EQ(st.Status, "Connected \u00b7 Team");
  EXPECT_EQ(st.WorkspaceID, "ws-1");
  EXPECT_EQ(st.Computer, "box");
  // No preferences file: start at login was turned on.
  EXPECT_TRUE(st.StartAtLogin);
  auto phases = h.Phases();
  ASSERT_GE(phases.size(), 2u);
  EXPECT_EQ(phases[0], "starting");  // the start-at-login reading
  EXPECT_EQ(phases[1], "connecting");
  EXPECT_EQ(s.CorundDataDir(), h.tmp.path() + "/state/ws-1");

  // The launcher got what the run fills in.
  auto starts = h.Starts();
  ASSERT_EQ(starts.size(), 1u);
  const auto& o = starts[0];
  EXPECT_EQ(o.Host, h.host);
  EXPECT_EQ(o.Bearer, "tok-1");
  EXPECT_EQ(o.DeviceFP, "fp-me");
  EXPECT_EQ(o.ProjectRoot, h.tmp.path());
  EXPECT_EQ(o.ServerID, "ws-1");
  EXPECT_EQ(o.Label, "box");
  EXPECT_EQ(o.WorkspaceAlias, "box");
  EXPECT_FALSE(o.AutoCreate);
  // The start options carry a fixed MCP port of 27384, a 30s ready limit and NonInteractive set.
  EXPECT_EQ(o.MCPPort, 27384);
  EXPECT_EQ(o.ReadyTimeout, 30s);
  EXPECT_TRUE(o.NonInteractive);
  EXPECT_EQ(o.ProjectID, "");

  // SignIn and Resume while running do nothing; Reconnect restarts the run
  // for the same workspace, the old daemon stopped first.
  EXPECT_FALSE(s.SignIn());
  s.Resume();
  EXPECT_EQ(s.CurrentState().Phase, "running");
  EXPECT_EQ(h.Starts().size(), 1u);
  auto first = h.Daemons().at(0);
  s.Reconnect();
  EXPECT_TRUE(first->Done()->WaitFor(5s));
  // Checking the start count keeps the wait from ending on the running state left from before
  // Reconnect.
  h.WaitState([&](const State& x) { return x.Phase == "running" && h.Starts().size() == 2; });
  EXPECT_EQ(h.Starts()[1].ServerID, "ws-1");
}

TEST(Session, SignInThroughTheBrowserCreatesMyWorkspace) {
  Harness h;
  auto& s = h.Make();
  s.Launch("");
  ASSERT_FALSE(s.SignIn());
  State st = h.WaitState([](const State& x) { return !x.SignInURL.empty(); });
  EXPECT_EQ(st.Phase, "signing-in");
  EXPECT_EQ(st.Status, "Signing in\u2026");
  EXPECT_EQ(st.SignInURL, "http://issuer.test/oauth2/auth?state=s");
  // The platform has been asked twice now: once through the provider's open call and once by
  // OpenSignInPage.
  ASSERT_FALSE(s.OpenSignInPage());
  {
    std::lock_guard<std::mutex> lock(h.platform->mu);
    EXPECT_EQ(h.platform->opened.size(), 2u);
  }
  EXPECT_FALSE(s.SignIn());  // a second sign-in while one runs does nothing
  h.auth->Approve();
  st = h.WaitPhase("running");
  EXPECT_EQ(st.SignInURL, "");
  EXPECT_EQ(st.Workspace, "My workspace");
  EXPECT_EQ(st.WorkspaceID, "ws-new");  // set by the confirmed connection
  EXPECT_EQ(st.Status, "Connected \u00b7 My workspace");
  auto starts = h.Starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_TRUE(starts[0].AutoCreate);
  EXPECT_EQ(starts[0].ServerID, "");
  // A first sign-in with no projects asks the launcher to create a workspace under the alias 'My
  // workspace'. Its id comes only from the start result.
  EXPECT_EQ(starts[0].WorkspaceAlias, "My workspace");
  // The first emit is the start-at-login reading. The state then stays signed-out until SignIn.
  EXPECT_EQ(h.Phases(), (std::vector<std::string>{"starting", "signed-out", "signing-in", "connecting", "running"}));
}

TEST(Session, SignInEndings) {
  // Cancelled: signed out with no failure text.
  {
    Harness h;
    auto& s = h.Make();
    s.Launch("");
    ASSERT_FALSE(s.SignIn());
    h.WaitState([](const State& x) { return !x.SignInURL.empty(); });
    // Cancelling ends the provider's context, which wakes its wait. A cancel is not reported as an
    // error.
    s.CancelSignIn();
    State st = h.WaitPhase("signed-out");
    EXPECT_EQ(st.SignInURL, "");
    EXPECT_EQ(st.Error, "");
  }
  // Past its limit: a failure with the provider's text.
  {
    Harness h;
    h.hooks.sign_in_limit = 200ms;
    auto& s = h.Make();
    s.Launch("");
    ASSERT_FALSE(s.SignIn());
    State st = h.WaitState([](const State& x) { return x.Phase == "signed-out" && !x.Error.empty(); });
    // The deadline shows up as the context's text, wrapped by the provider's prefix and then the
    // service's prefix.
    EXPECT_EQ(st.Error, "Sign-in failed: wait for the browser: context deadline exceeded");
  }
  // The browser does not open: the flow keeps waiting, with a hint.
  {
    Harness h;
    h.platform->open_fails = true;
    auto& s = h.Make();
    s.Launch("");
    ASSERT_FALSE(s.SignIn());
    State st = h.WaitState([](const State& x) { return !x.Error.empty(); });
    EXPECT_EQ(st.Phase, "signing-in");
    // The service's open function reports the failure as a hint in Error without ending the
    // sign-in. OpenSignInPage returns the platform's own error.
    EXPECT_EQ(st.Error, "Your browser didn't open. Choose Open the page again.");
    EXPECT_EQ(s.OpenSignInPage().Message(), "no browser");
    h.auth->Approve();
    st = h.WaitPhase("running");
    // Reaching running clears the hint.
    EXPECT_EQ(st.Error, "");
  }
}

TEST(Session, Links) {
  Harness h;
  h.auth->SetHeader("Bearer tok-1");
  h.projects = {{"ws-1", "Team"}, {"ws-2", "Side"}};
  auto& s = h.Make();
  // A text that is not a link is refused, even before Launch.
  EXPECT_FALSE(s.HandleLink("https://example.com"));
  s.Launch("");
  h.WaitPhase("running");

  // Another host: only the notice changes.
  EXPECT_TRUE(s.HandleLink("kelvane://connect?workspace=ws-2&host=https%3A%2F%2Fother.example%3A8443"));
  State st = s.CurrentState();
  EXPECT_EQ(st.Notice, "This link is for other.example:8443; the app is signed in to " + h.host.substr(7));
  EXPECT_EQ(st.Phase, "running");
  EXPECT_EQ(h.Starts().size(), 1u);

  // The running workspace: announced at once, no reconnection.
  EXPECT_TRUE(s.HandleLink("kelvane://connect?workspace=ws-1&host=" + h.host));
  EXPECT_EQ(s.CurrentState().Notice, "Connected to Team");
  EXPECT_EQ(h.Starts().size(), 1u);

  // Another workspace: connecting to it, then announced when online.
  size_t before = h.Emitted().size();
  // A different workspace restarts the run, so a second start with ServerID ws-2 is expected.
  EXPECT_TRUE(s.HandleLink("kelvane://connect?workspace=ws-2"));
  st = h.WaitState([](const State& x) { return x.Phase == "running" && x.WorkspaceID == "ws-2"; });
  EXPECT_EQ(st.Notice, "Connected to Side");
  EXPECT_EQ(h.Starts().back().ServerID, "ws-2");
  // On the way: the notice cleared, then connecting to the new id with no
  // name yet.
  auto emitted = h.Emitted();
  auto connecting = std::find_if(emitted.begin() + static_cast<std::ptrdiff_t>(before), emitted.end(),
                                 [](const State& x) { return x.Phase == "connecting"; });
  ASSERT_NE(connecting, emitted.end());
  EXPECT_EQ(connecting->WorkspaceID, "ws-2");
  EXPECT_EQ(connecting->Workspace, "");
  EXPECT_EQ(connecting->Notice, "");
}

TEST(Session, ALinkWhileSignedOutConnectsThereAfterTheSignIn) {
  Harness h;
  h.projects = {{"ws-1", "Team"}, {"ws-2", "Side"}};
  auto& s = h.Make();
  // A link given at Launch while signed out is accepted and kept. After sign-in, the run connects
  // to that workspace instead of creating one.
  EXPECT_TRUE(s.Launch("kelvane://connect?workspace=ws-2"));
  EXPECT_EQ(s.CurrentState().Phase, "signed-out");
  ASSERT_FALSE(s.SignIn());
  h.WaitState([](const State& x) { return !x.SignInURL.empty(); });
  h.auth->Approve();
  State st = h.WaitPhase("running");
  EXPECT_EQ(st.WorkspaceID, "ws-2");
  EXPECT_EQ(st.Notice, "Connected to Side");
}

TEST(Session, ALinkToTheWorkspaceBeingConnectedWaitsForTheConfirmation) {
  Harness h;
  h.auth->SetHeader("Bearer tok-1");
  h.projects = {{"ws-1", "Team"}};
  // Going offline keeps the run in connecting, so the link arrives while ws-1 is still being
  // confirmed.
  h.online = false;
  auto& s = h.Make();
  // A notice set before Launch lets the test check that the link clears it.
  s.SetNotice("old");
  s.Launch("");
  h.WaitState([](const State& x) { return x.Phase == "connecting" && x.WorkspaceID == "ws-1"; });
  h.WaitState([&](const State&) { return h.Starts().size() == 1; });
  EXPECT_TRUE(s.HandleLink("kelvane://connect?workspace=ws-1"));
  // The link clears the old notice without announcing anything. 'Connected to Team' appears only
  // once the host lists the session online, and there is no second start.
  EXPECT_EQ(s.CurrentState().Notice, "");
  h.SetOnline(true);
  State st = h.WaitPhase("running");
  EXPECT_EQ(st.Notice, "Connected to Team");
  EXPECT_EQ(h.Starts().size(), 1u);
}

TEST(Session, StartAtLoginFollowsThePreference) {
  Harness h;
  auto& s = h.Make();
  s.Launch("");
  ASSERT_FALSE(s.SetStartAtLogin(false));
  // Turning start at login off saves autostartOff as true.
  EXPECT_TRUE(LoadPrefs(PrefsPath(h.tmp.path())));
  EXPECT_FALSE(s.CurrentState().StartAtLogin);
  ASSERT_FALSE(s.SignIn());
  h.WaitState([](const State& x) { return !x.SignInURL.empty(); });
  h.auth->Approve();
  h.WaitPhase("running");
  EXPECT_FALSE(s.CurrentState().StartAtLogin);  // stays off after a new sign-in

  ASSERT_FALSE(s.SetStartAtLogin(true));
  // Turning it back on writes the empty object, the same file as having no preference.
  EXPECT_EQ(*base::ReadFile(PrefsPath(h.tmp.path())), "{}\n");
  EXPECT_TRUE(s.CurrentState().StartAtLogin);

  // Sign-out keeps the host, the home folder and start at login, and
  // clears the rest; the daemon is stopped.
  s.SetNotice("hello");
  ASSERT_FALSE(s.SignOut());
  State st = s.CurrentState();
  // Comparing against a default State shows that every other field, including notice, workspace
  // and account, was cleared.
  State want;
  want.Phase = "signed-out";
  want.Status = "Signed out";
  want.Host = h.host;
  want.Home = h.tmp.path();
  want.StartAtLogin = true;
  EXPECT_EQ(st, want);
  EXPECT_EQ(h.auth->logouts.load(), 1);
  for (const auto& d : h.Daemons()) EXPECT_TRUE(d->Done()->WaitFor(5s));
}

TEST(Session, PauseAndResume) {
  Harness h;
  h.auth->SetHeader("Bearer tok-1");
  h.projects = {{"ws-1", "Team"}};
  h.online = false;
  auto& s = h.Make();
  s.Launch("");
  // Waiting for one daemon means the pause stops a daemon that is already running.
  h.WaitState([&](const State& x) { return x.Phase == "connecting" && h.Daemons().size() == 1; });
  // Pause while connecting: the run's later updates are dropped.
  ASSERT_FALSE(s.Pause());
  State st = s.CurrentState();
  EXPECT_EQ(st.Phase, "paused");
  EXPECT_EQ(st.Status, "Paused \u00b7 Team");
  EXPECT_TRUE(h.Daemons()[0]->Done()->WaitFor(5s));
  size_t emitted = h.Emitted().size();
  h.SetOnline(true);
  // 200ms of real time lets the stopped run see online, and none of its updates may reach the
  // state.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(h.Emitted().size(), emitted);
  EXPECT_EQ(s.CurrentState().Phase, "paused");

  s.Resume();
  st = h.WaitPhase("running");
  EXPECT_EQ(st.WorkspaceID, "ws-1");
  // Resume starts a fresh run for the same workspace, the second start.
  EXPECT_EQ(h.Starts().size(), 2u);

  // A link to the paused workspace connects it again and announces it.
  ASSERT_FALSE(s.Pause());
  EXPECT_TRUE(s.HandleLink("kelvane://connect?workspace=ws-1"));
  st = h.WaitState([](const State& x) { return x.Phase == "running" && !x.Notice.empty(); });
  EXPECT_EQ(st.Notice, "Connected to Team");
  EXPECT_EQ(h.Starts().size(), 3u);
}

TEST(Session, RunFailures) {
  struct Case {
    const char* name;
    std::function<void(Harness&)> arrange;
    std::string phase;
    std::string error;
  };
  // Each case ends in the error phase with the text shown. The last case scripts one good start
  // and then failing ones, so the kill below makes Supervise's respawn fail.
  const Case cases[] = {
      {"the workspaces cannot be read", [](Harness& h) { h.projects_fail = true; }, "error",
       "Could not read your workspaces: list projects: HTTP 500"},
      {"the launcher fails", [](Harness& h) { h.Script({Next::kFails}); }, "error",
       "Could not connect: credentials endpoint returned HTTP 401: expired"},
      {"the launcher starts nothing", [](Harness& h) { h.Script({Next::kNothing}); }, "error",
       "Could not connect: Kelvane's agent service did not start"},
      {"a live daemon and no workspace", [](Harness& h) { h.Script({Next::kPortOnly}); }, "error",
       "Could not connect: the host named no workspace"},
      {"the restart fails",
       [](Harness& h) { h.Script({Next::kLives, Next::kFails, Next::kFails}); }, "reconnect-then-error",
       "The connection stopped: respawn Kelvane's agent service: credentials endpoint returned HTTP 401: expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.auth->SetHeader("Bearer tok-1");
    c.arrange(h);
    auto& s = h.Make();
    s.Launch("");
    if (c.phase == "reconnect-then-error") {
      h.WaitPhase("running");
      ::kill(h.Daemons().at(0)->PID, SIGKILL);
    }
    State st = h.WaitPhase("error");
    EXPECT_EQ(st.Error, c.error);
    EXPECT_EQ(st.Status, "Not connected");
  }
}

TEST(Session, NoTokenAtTheStartOfARunSignsOut) {
  Harness h;
  h.auth->SetHeader("Bearer tok-1");
  h.Script({Next::kFails});
  auto& s = h.Make();
  s.Launch("");
  h.WaitPhase("error");
  // Clearing the header after the first failure means the next run finds no token.
  h.auth->SetHeader("");
  s.Resume();
  State st = h.WaitPhase("signed-out");
  EXPECT_EQ(st.Error, "Sign in again: not signed in: no token stored");
  EXPECT_EQ(st.Account, "");
}

TEST(Session, ConnectWithAnEmptyWorkspaceKeepsTheWorkspaceID) {
  Harness h;
  h.auth->SetHeader("Bearer tok-1");
  h.projects = {{"ws-1", "Team"}};
  h.Script({Next::kFails});
  auto& s = h.Make();
  s.Launch("");  // nothing wanted: the run chose ws-1, then failed
  State st = h.WaitPhase("error");
  // The chosen id stays in the state after the failure, so Resume reconnects to ws-1 by id and
  // already knows its name.
  EXPECT_EQ(st.WorkspaceID, "ws-1");
  size_t before = h.Emitted().size();
  s.Resume();
  h.WaitPhase("running");
  auto emitted = h.Emitted();
  auto connecting = std::find_if(emitted.begin() + before, emitted.end(),
                                 [](const State& x) { return x.Phase == "connecting"; });
  ASSERT_NE(connecting, emitted.end());
  EXPECT_EQ(connecting->WorkspaceID, "ws-1");
  EXPECT_EQ(connecting->Workspace, "Team");
}

TEST(Session, WaitsWhileADaemonStartedElsewhereServesTheWorkspace) {
  Harness h;
  h.auth->SetHeader("Bearer tok-1");
  h.projects = {{"ws-1", "Team"}};
  // A live port makes the run wait and poll instead of starting its own daemon.
  h.live_port = 27384;
  auto& s = h.Make();
  s.Launch("");
  State st = h.WaitPhase("waiting-cli");
  EXPECT_EQ(st.Status, "Running from the terminal \u00b7 Team");
  int asks = h.live_port_asks.load();
  // Three more polls with no start show that the wait keeps polling. Clearing live_port then lets
  // the run start its own daemon.
  h.WaitState([&](const State&) { return h.live_port_asks.load() >= asks + 3; });
  EXPECT_EQ(s.CurrentState().Phase, "waiting-cli");
  EXPECT_TRUE(h.Starts().empty());
  h.live_port = 0;
  h.WaitPhase("running");
  EXPECT_EQ(h.Starts().size(), 1u);
}

TEST(Session, TheLauncherReusingALiveDaemonGoesBackToWaiting) {
  Harness h;
  h.auth->SetHeader("Bearer tok-1");
  h.projects = {{"ws-1", "Team"}};
  h.Script({Next::kPortOnly});
  auto& s = h.Make();
  s.Launch("");
  // The port-only answer sends the run back to the wait, which then finds
  // nothing live and starts its own daemon.
  h.WaitPhase("running");
  // There are two starts: the port-only answer, then the real daemon after the wait. At least two
  // live-port asks show that the wait ran again.
  EXPECT_EQ(h.Starts().size(), 2u);
  EXPECT_GE(h.live_port_asks.load(), 2);
}

TEST(Session, NotAcceptedYetThenRunning) {
  Harness h;
  h.auth->SetHeader("Bearer tok-1");
  h.projects = {{"ws-1", "Team"}};
  h.online = false;
  auto& s = h.Make();
  s.Launch("");
  State st = h.WaitState([](const State& x) { return !x.Error.empty(); });
  EXPECT_EQ(st.Error, kNotAccepted);
  EXPECT_EQ(st.Phase, "connecting");
  h.SetOnline(true);
  st = h.WaitPhase("running");
  EXPECT_EQ(st.Error, "");
}

TEST(Session, TheDaemonExitsAndComesBack) {
  Harness h;
  h.auth->SetHeader("Bearer tok-1");
  h.projects = {{"ws-1", "Team"}};
  auto& s = h.Make();
  s.Launch("");
  h.WaitPhase("running");
  ::kill(h.Daemons().at(0)->PID, SIGKILL);
  h.WaitState([&](const State& x) { return x.Phase == "running" && h.Daemons().size() == 2; });
  auto phases = h.Phases();
  ASSERT_GE(phases.size(), 2u);
  EXPECT_EQ(phases[phases.size() - 2], "reconnecting");
  EXPECT_EQ(phases.back(), "running");
  EXPECT_TRUE(Contains(phases, "reconnecting"));
}

TEST(Session, StopGivesUpOnARunThatIgnoresCancel) {
  Harness h;
  h.auth->SetHeader("Bearer tok-1");
  h.projects = {{"ws-1", "Team"}};
  h.hang_supervise = true;
  auto& s = h.Make();
  s.Launch("");
  h.WaitState([&](const State&) { return h.Starts().size() == 1; });
  // The short sleep lets the run reach the hanging supervise before Stop.
  std::this_thread::sleep_for(50ms);
  base::Error err = s.Stop();
  // Stop gives up after 15s and says so. The hung run stays blocked until hang_release is raised.
  EXPECT_EQ(err.Message(), "Kelvane's agent service did not stop within 15s");
  EXPECT_FALSE(s.Stop());  // a second stop finds no run
  h.hang_release.Raise();
}

TEST(Session, TheLastEmitAfterABurstCarriesTheFinalState) {
  Harness h;
  auto& s = h.Make();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&s, t] {
      for (int i = 0; i < 50; ++i) s.SetNotice("n" + std::to_string(t) + "-" + std::to_string(i));
    });
  for (auto& t : threads) t.join();
  auto emitted = h.Emitted();
  ASSERT_FALSE(emitted.empty());
  // However the four threads' notices interleave, the last emitted state must equal CurrentState.
  EXPECT_EQ(emitted.back(), s.CurrentState());
}

TEST(Session, OperationsFromSeveralTasksAtOnce) {
  Harness h;
  h.auth->SetHeader("Bearer tok-1");
  h.projects = {{"ws-1", "Team"}, {"ws-2", "Side"}};
  auto& s = h.Make();
  s.Launch("");
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < 3; ++i) s.Reconnect();
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 3; ++i) {
      // Pause can fail while another task is restarting the run. Only the end state is checked.
      s.Pause().IgnoreError();
      s.Resume();
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 3; ++i) s.HandleLink(i % 2 ? "kelvane://connect?workspace=ws-2" : "kelvane://connect?workspace=ws-1");
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i) {
      s.SetNotice("x");
      (void)s.CorundDataDir();
      (void)s.CurrentState();
      s.SetStartAtLogin(i % 2 == 0).IgnoreError();
    }
  });
  for (auto& t : threads) t.join();
  // After the concurrent calls, a final Reconnect must still reach running, and Stop must succeed.
  s.Reconnect();
  h.WaitPhase("running");
  ASSERT_FALSE(s.Stop());
  // Every daemon started on the way has been stopped.
  for (const auto& d : h.Daemons()) EXPECT_TRUE(d->Done()->WaitFor(5s));
}

}  // namespace
}  // namespace desktopservices
