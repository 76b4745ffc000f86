#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "platform/confinement.h"
#include "platform/lookpath.h"
#include "platform/process.h"
#include "platform/real_path.h"

namespace platform {

namespace {

constexpr auto kProbeLimit = std::chrono::seconds(10);

// Whether path lies within folder (or is it).
bool Within(const std::string& path, const std::string& folder) {
  return path == folder || (base::HasPrefix(path, folder) && path[folder.size()] == '/');
}

class BwrapConfinement : public Confinement {
 public:
  BwrapConfinement(std::string bwrap, std::vector<std::string> hidden)
      : bwrap_(std::move(bwrap)), hidden_(std::move(hidden)) {}

  std::vector<std::string> Wrap(const std::string& program, const std::vector<std::string>& argv) const override {
    // The host's own tree, devices included; a process namespace of its own
    // (with its /proc) so that /proc/<pid>/root of an outside process leads
    // nowhere; no capabilities (root keeps none either, so no mount can be
    // undone); and the end of the wrapper ends everything inside.
    std::vector<std::string> out = {bwrap_,    "--dev-bind",         "/",          "/",          "--unshare-pid",
                                    "--proc",  "/proc",              "--cap-drop", "ALL",        "--die-with-parent"};
    for (const auto& dir : hidden_) {
      out.insert(out.end(), {"--tmpfs", dir, "--remount-ro", dir});
    }
    for (const auto& view : views_) {
      out.insert(out.end(), {"--tmpfs", view.folder});
      for (const auto& file : view.files) out.insert(out.end(), {"--ro-bind", file, file});
      out.insert(out.end(), {"--remount-ro", view.folder});
    }
    out.push_back("--");
    out.push_back(program);
    if (argv.size() > 1) out.insert(out.end(), argv.begin() + 1, argv.end());
    return out;
  }

  const std::vector<std::string>& Hidden() const override { return hidden_; }

  std::shared_ptr<const Confinement> ShowingOnly(const std::string& folder,
                                                 const std::vector<std::string>& files) const override {
    auto narrowed = std::make_shared<BwrapConfinement>(*this);
    View view{RealPath(folder), {}};
    // A folder that cannot be named, or one the program must see whole,
    // is left as it is.
    if (view.folder.empty() || view.folder == "/") return narrowed;
    for (const auto& file : files) {
      std::string real = file.empty() ? std::string() : RealPath(file);
      if (!real.empty() && Within(real, view.folder) && real != view.folder) view.files.push_back(std::move(real));
    }
    narrowed->views_.push_back(std::move(view));
    return narrowed;
  }

 private:
  // A folder shown empty but for some of its files.
  struct View {
    std::string folder;
    std::vector<std::string> files;
  };
  std::string bwrap_;
  std::vector<std::string> hidden_;
  std::vector<View> views_;
};

// The real paths of the folders to hide, created when missing; one that
// lies within another goes, since the outer one hides it already.
std::vector<std::string> HiddenFolders(const std::vector<std::string>& folders) {
  std::vector<std::string> real;
  for (const auto& dir : folders) {
    if (dir.empty() || dir.front() != '/') continue;
    // One that cannot be made fails the trial run below, which says why.
    base::MkdirAll(dir, base::kPrivateDir).IgnoreError();
    std::string r = RealPath(dir);
    if (r.empty() || r == "/") continue;
    real.push_back(std::move(r));
  }
  std::sort(real.begin(), real.end());
  std::vector<std::string> out;
  for (auto& dir : real) {
    if (!out.empty() && Within(dir, out.back())) continue;
    out.push_back(std::move(dir));
  }
  return out;
}

// Runs `true` under the wrapper; the wrapper's own words on failure.
std::string Probe(const Confinement& c) {
  auto truth = LookPath("true");
  if (!truth.ok()) return truth.error().Message();
  ProcessOptions opts;
  opts.argv = c.Wrap(*truth, {*truth});
  opts.stdout_mode = Stdio::kPipe;
  opts.stderr_to_stdout = true;
  auto started = Process::Start(opts);
  if (!started.ok()) return started.error().Message();
  std::unique_ptr<Process> proc = std::move(*started);
  auto status = proc->WaitFor(kProbeLimit);
  if (!status) {
    proc->Close();
    return "bwrap did not finish a trial run within 10s";
  }
  Fd out = proc->TakeStdout();
  std::string said;
  char buf[1024];
  while (said.size() < 4096) {
    auto n = out.Read(buf, sizeof buf);
    if (!n.ok() || *n == 0) break;
    said.append(buf, *n);
  }
  proc->Close();
  if (status->Success()) return "";
  std::string why(base::TrimSpace(said));
  if (why.empty()) why = status->String();
  return "bwrap cannot start a sandbox here (" + why + ")";
}

std::string Unavailable(const std::string& why) {
  return "agents run unconfined: " + why +
         ". Agent programs, and the commands and scripts they run, can read and change the permission policy, "
         "answer their own permission questions and read the keys in ~/.kelvane and the desktop's configuration "
         "folder; only the permission guard's reading of each command stands in their way. To protect these "
         "files, install bubblewrap (Debian and Ubuntu: sudo apt install bubblewrap) and allow unprivileged user "
         "namespaces (sysctl kernel.unprivileged_userns_clone=1; on Ubuntu 24.04 and later an AppArmor profile "
         "that lets bwrap use them), then restart corund.";
}

}  // namespace

ConfinementStart StartConfinement(const std::vector<std::string>& hidden) {
  ConfinementStart out;
  auto bwrap = LookPath("bwrap");
  if (!bwrap.ok()) {
    out.unavailable = Unavailable("bubblewrap (bwrap) is not installed");
    return out;
  }
  auto c = std::make_shared<BwrapConfinement>(*bwrap, HiddenFolders(hidden));
  if (std::string why = Probe(*c); !why.empty()) {
    out.unavailable = Unavailable(why);
    return out;
  }
  out.confinement = std::move(c);
  return out;
}

}  // namespace platform
