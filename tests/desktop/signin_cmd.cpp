#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "auth/hydra_provider.h"
#include "base/context.h"
#include "base/format.h"
#include "clientconfig/config_store.h"
#include "desktop/commands.h"
#include "platform/process.h"

namespace desktopdev {
namespace {

// The deadline the desktop's session service gives a sign-in.
constexpr auto kLoginDeadline = std::chrono::minutes(15);
// How long an open command may go on once the sign-in has its outcome (it
// may still be writing what it saw).
constexpr auto kOpenerLinger = std::chrono::seconds(30);
constexpr int kMaxCallers = 64;

// The provider as the desktop builds it, over the configuration of this
// process's environment; null (the error printed) when that is broken.
std::shared_ptr<auth::HydraOAuthAuthProvider> Provider() {
  auto [store, err] = clientconfig::NewConfigStoreImpl(clientconfig::NewEnv());
  if (err) {
    std::fprintf(stderr, "config: %s\n", err.Message().c_str());
    return nullptr;
  }
  return auth::NewHydraOAuthAuthProvider(store);
}

// Starts the open command with the URL as its last argument. It is not
// waited for here: a browser may stay. If it fails (a non-zero exit) before
// the sign-in has its outcome, the sign-in ends with that failure rather
// than waiting for a callback that cannot come.
class Opener {
 public:
  Opener(std::vector<std::string> command, std::function<void(base::Error)> fail)
      : command_(std::move(command)), fail_(std::move(fail)) {}
  ~Opener() { Finish(); }

  base::Error Open(const std::string& url) {
    platform::ProcessOptions opts;
    opts.argv = command_;
    opts.argv.push_back(url);
    opts.stdout_mode = platform::Stdio::kInherit;
    opts.stderr_mode = platform::Stdio::kInherit;
    auto proc = platform::Process::Start(opts);
    if (!proc.ok()) return proc.error();
    proc_ = std::move(*proc);
    watcher_ = std::thread([this] {
      platform::ExitStatus st = proc_->Wait();
      if (!st.Success()) fail_(base::Errorf("the open command ended: %s", st.String()));
    });
    return {};
  }

  // Gives the command its linger time, then ends it and its children.
  void Finish() {
    if (!proc_) return;
    if (!proc_->WaitFor(kOpenerLinger)) proc_->Kill().IgnoreError();  // it had its time
    if (watcher_.joinable()) watcher_.join();
    proc_->Close();
    proc_.reset();
  }

 private:
  const std::vector<std::string> command_;
  const std::function<void(base::Error)> fail_;
  std::unique_ptr<platform::Process> proc_;
  std::thread watcher_;
};

}  // namespace

int LoginCommand(const Args& args) {
  if (args.empty()) {
    std::fputs("usage: desktop-dev login COMMAND [ARG]... (the authorization URL is added as the last argument)\n",
               stderr);
    return 2;
  }
  auto provider = Provider();
  if (!provider) return 1;
  auto [deadline_ctx, cancel_deadline] = base::WithTimeout(base::Context::Background(), kLoginDeadline);
  auto [ctx, cancel] = base::WithCancelCause(deadline_ctx);
  base::Error err;
  {
    Opener opener(args, cancel);
    err = provider->LoginInBrowser(ctx, [&](const std::string& url) { return opener.Open(url); });
  }
  cancel_deadline();
  if (err) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    return 1;
  }
  std::puts("signed in");
  return 0;
}

int BearerCommand(const Args& args) {
  int callers = 1;
  if (args.size() > 1 || (args.size() == 1 && (std::sscanf(args[0].c_str(), "%d", &callers) != 1 || callers < 1 ||
                                               callers > kMaxCallers))) {
    std::fprintf(stderr, "usage: desktop-dev bearer [CALLERS] (1 to %d concurrent callers)\n", kMaxCallers);
    return 2;
  }
  auto provider = Provider();
  if (!provider) return 1;
  // All callers start together, as the desktop's tasks would when a token
  // expires under them.
  std::vector<base::Result<std::string>> results(static_cast<size_t>(callers), base::Error::New("not run"));
  std::vector<std::thread> threads;
  for (int i = 0; i < callers; ++i)
    threads.emplace_back([&, i] { results[static_cast<size_t>(i)] = provider->GetAuthHeader(base::Context()); });
  for (auto& t : threads) t.join();
  int code = 0;
  for (const auto& r : results) {
    if (r.ok()) {
      std::printf("%s\n", r->c_str());
    } else {
      std::fprintf(stderr, "%s\n", r.error().Message().c_str());
      code = 1;
    }
  }
  return code;
}

int LogoutCommand(const Args& args) {
  if (!args.empty()) {
    std::fputs("usage: desktop-dev logout\n", stderr);
    return 2;
  }
  auto provider = Provider();
  if (!provider) return 1;
  provider->Logout(base::Context());
  return 0;
}

}  // namespace desktopdev
