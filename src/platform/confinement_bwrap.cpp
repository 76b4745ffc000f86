#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "platform/confinement.h"
#include "platform/landlock_scopes.h"
#include "platform/lookpath.h"
#include "platform/process.h"
#include "platform/real_path.h"

namespace platform {

namespace {

constexpr auto kProbeLimit = std::chrono::seconds(10);

bool StrictlyWithin(const std::string& path, const std::string& folder) {
  return path != folder && base::PathWithin(path, folder);
}

size_t Depth(const std::string& path) { return static_cast<size_t>(std::count(path.begin(), path.end(), '/')); }

// Every folder that holds path, outermost first, "/" left out.
std::vector<std::string> Parents(const std::string& path) {
  std::vector<std::string> out;
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
    out.push_back(path.substr(0, at));
  }
  return out;
}

// The real path of an existing entry; empty for one that is missing, or
// that is "/".
std::string Existing(const std::string& path) {
  if (path.empty() || path.front() != '/') return "";
  std::string real = RealPath(path);
  struct stat st;
  if (real.empty() || real == "/" || ::stat(real.c_str(), &st) != 0) return "";
  return real;
}

bool IsFolder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

class BwrapConfinement : public Confinement {
 public:
  BwrapConfinement(std::string bwrap, std::vector<std::string> hidden, std::vector<std::string> hidden_files,
                   std::vector<std::string> kept, bool scoped)
      : bwrap_(std::move(bwrap)),
        hidden_(std::move(hidden)),
        hidden_files_(std::move(hidden_files)),
        kept_(std::move(kept)),
        scoped_(scoped) {}

  std::vector<std::string> Wrap(const std::string& program, const std::vector<std::string>& argv) const override {
    // The host's own tree, devices included; a process namespace of its own
    // (with its /proc) so that /proc/<pid>/root of an outside process leads
    // nowhere; no capabilities (root keeps none either, so no mount can be
    // undone); and the end of the wrapper ends everything inside.
    std::vector<std::string> out = {bwrap_,    "--dev-bind",         "/",          "/",          "--unshare-pid",
                                    "--proc",  "/proc",              "--cap-drop", "ALL",        "--die-with-parent"};
    AddMounts(out);
    out.push_back("--");
    out.push_back(program);
    if (argv.size() > 1) out.insert(out.end(), argv.begin() + 1, argv.end());
    return out;
  }

  const std::vector<std::string>& Hidden() const override { return hidden_; }
  const std::vector<std::string>& HiddenFiles() const override { return hidden_files_; }
  bool Scoped() const override { return scoped_; }

  std::shared_ptr<const Confinement> ShowingOnly(const std::string& folder,
                                                 const std::vector<std::string>& files) const override {
    auto narrowed = std::make_shared<BwrapConfinement>(*this);
    View view{Existing(folder), {}};
    // A folder that cannot be named, or one the program must see whole,
    // is left as it is.
    if (view.folder.empty()) return narrowed;
    for (const auto& file : files) {
      std::string real = Existing(file);
      if (!real.empty() && StrictlyWithin(real, view.folder)) view.files.push_back(std::move(real));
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

  enum class Kind { kHideFile, kEmpty, kShow };

  // The mounts that hide and show, in an order where none undoes another:
  // first each folder holding something hidden is bound onto itself, outer
  // before inner (so that it cannot be renamed, taking what it holds along);
  // then the hiding and showing mounts, outer before inner (a bind of an
  // outer folder would bring the real inner one back); last the emptied
  // folders become read-only, once everything inside them has been made.
  void AddMounts(std::vector<std::string>& out) const {
    std::map<std::string, Kind> mounts;
    auto put = [&](const std::string& path, Kind kind) {
      auto [it, fresh] = mounts.emplace(path, kind);
      if (!fresh && kind > it->second) it->second = kind;  // a shown path stays shown
    };
    for (const auto& dir : hidden_) put(dir, Kind::kEmpty);
    for (const auto& view : views_) {
      put(view.folder, Kind::kEmpty);
      for (const auto& file : view.files) put(file, Kind::kShow);
    }
    for (const auto& file : hidden_files_) put(file, Kind::kHideFile);
    for (const auto& keep : kept_) put(keep, Kind::kShow);

    // Whether the nearest mount around path empties it.
    auto dark = [&](const std::string& path) {
      const std::string* nearest = nullptr;
      Kind kind = Kind::kShow;
      for (const auto& [at, k] : mounts) {
        if (StrictlyWithin(path, at) && (!nearest || at.size() > nearest->size())) {
          nearest = &at;
          kind = k;
        }
      }
      return nearest && kind == Kind::kEmpty;
    };
    std::vector<std::pair<std::string, Kind>> wanted;
    for (const auto& [path, kind] : mounts) {
      // Something hidden in an emptied folder is gone already; something
      // shown outside one is there already.
      if ((kind == Kind::kShow) != dark(path)) continue;
      wanted.emplace_back(path, kind);
    }
    std::stable_sort(wanted.begin(), wanted.end(),
                     [](const auto& a, const auto& b) { return Depth(a.first) < Depth(b.first); });

    std::set<std::string> held;
    for (const auto& [path, kind] : wanted) {
      if (kind == Kind::kShow) continue;
      for (auto& parent : Parents(path)) {
        if (!dark(parent) && !mounts.count(parent)) held.insert(std::move(parent));
      }
    }
    std::vector<std::string> parents(held.begin(), held.end());
    std::stable_sort(parents.begin(), parents.end(),
                     [](const std::string& a, const std::string& b) { return Depth(a) < Depth(b); });
    for (const auto& parent : parents) out.insert(out.end(), {"--bind", parent, parent});

    std::vector<std::string> emptied;
    for (const auto& [path, kind] : wanted) {
      switch (kind) {
        case Kind::kEmpty:
          out.insert(out.end(), {"--tmpfs", path});
          emptied.push_back(path);
          break;
        case Kind::kHideFile:
          out.insert(out.end(), {"--ro-bind", "/dev/null", path});
          break;
        case Kind::kShow:
          out.insert(out.end(), {"--ro-bind", path, path});
          break;
      }
    }
    for (auto it = emptied.rbegin(); it != emptied.rend(); ++it) out.insert(out.end(), {"--remount-ro", *it});
  }

  std::string bwrap_;
  std::vector<std::string> hidden_;
  std::vector<std::string> hidden_files_;
  std::vector<std::string> kept_;
  bool scoped_ = false;
  std::vector<View> views_;
};

// The outermost of paths: one that lies within another goes.
std::vector<std::string> Outermost(std::vector<std::string> paths) {
  std::sort(paths.begin(), paths.end());
  std::vector<std::string> out;
  for (auto& dir : paths) {
    if (!out.empty() && base::PathWithin(dir, out.back())) continue;
    out.push_back(std::move(dir));
  }
  return out;
}

// The real paths of the folders to hide, created when missing.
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
  return Outermost(std::move(real));
}

struct Layout {
  std::vector<std::string> hidden, files, kept;
  // Links on the way to a hidden path, in folders this user may change.
  std::vector<std::string> links;
};

// The links on the way to path that sit in a folder this user may write:
// the sandbox hides where a link leads, but a link is no mount point, so
// a program inside could replace it with a folder of its own, which the
// daemon and the desktop, going by the link's name, would then use.
void AddLinksOnTheWay(const std::string& path, std::vector<std::string>& links) {
  if (path.empty() || path.front() != '/') return;
  std::string at;
  for (size_t start = 1; start <= path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) {
      const std::string parent = at.empty() ? "/" : at;
      at += "/" + path.substr(start, end - start);
      struct stat st;
      if (::lstat(at.c_str(), &st) != 0) return;
      if (S_ISLNK(st.st_mode) && ::access(parent.c_str(), W_OK) == 0 &&
          std::find(links.begin(), links.end(), at) == links.end()) {
        links.push_back(at);
      }
    }
    start = end + 1;
  }
}

Layout LayoutOf(const ConfinementSpec& spec) {
  Layout out;
  std::vector<std::string> folders = spec.hidden;
  std::set<std::string> files;
  for (const auto& file : spec.hidden_files) {
    std::string real = Existing(file);
    if (real.empty()) continue;
    if (IsFolder(real)) folders.push_back(real);
    else files.insert(real);
  }
  for (const auto& path : spec.hidden) AddLinksOnTheWay(path, out.links);
  for (const auto& path : spec.hidden_files) AddLinksOnTheWay(path, out.links);
  out.hidden = HiddenFolders(folders);
  auto in_hidden = [&](const std::string& path) {
    return std::any_of(out.hidden.begin(), out.hidden.end(),
                       [&](const std::string& dir) { return StrictlyWithin(path, dir); });
  };
  std::set<std::string> kept;
  for (const auto& keep : spec.kept) {
    // Only what a hidden folder would take away needs keeping.
    std::string real = Existing(keep);
    if (!real.empty() && in_hidden(real)) kept.insert(real);
  }
  for (const auto& file : files) {
    if (!in_hidden(file) && !kept.count(file)) out.files.push_back(file);
  }
  out.kept.assign(kept.begin(), kept.end());
  return out;
}

// Runs `true` under the wrapper; the wrapper's own words on failure.
std::string Probe(const Confinement& c) {
  auto truth = LookPath("true");
  if (!truth.ok()) return truth.error().Message();
  ProcessOptions opts;
  opts.argv = {*truth};
  opts.confinement = std::shared_ptr<const Confinement>(&c, [](const Confinement*) {});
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

// What the links on the way to hidden paths leave open, in a user's words.
std::string LinksLeaveOpen(const std::vector<std::string>& links) {
  if (links.empty()) return "";
  return "A program an agent runs could replace " + base::Join(links, ", ") +
         " (a link on the way to a folder the sandbox hides) with a folder of its own, which the daemon and the "
         "desktop would then use; make each a real folder, or name the folder it leads to, to close this.";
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

void ConfinementSpec::Merge(const ConfinementSpec& other) {
  hidden.insert(hidden.end(), other.hidden.begin(), other.hidden.end());
  hidden_files.insert(hidden_files.end(), other.hidden_files.begin(), other.hidden_files.end());
  kept.insert(kept.end(), other.kept.begin(), other.kept.end());
}

ConfinementStart StartConfinement(const ConfinementSpec& spec) {
  ConfinementStart out;
  auto bwrap = LookPath("bwrap");
  if (!bwrap.ok()) {
    out.unavailable = Unavailable("bubblewrap (bwrap) is not installed");
    return out;
  }
  Layout layout = LayoutOf(spec);
  const int abi = LandlockAbi();
  auto make = [&](bool scoped) {
    return std::make_shared<BwrapConfinement>(*bwrap, layout.hidden, layout.files, layout.kept, scoped);
  };
  auto c = make(LandlockOffersScopes(abi));
  std::string why = Probe(*c);
  if (!why.empty() && c->Scoped()) {
    // The scopes are worth less than the sandbox: without them it still
    // hides every folder, file and path socket.
    auto bare = make(false);
    if (Probe(*bare).empty()) {
      out.partial = ScopesRefused(why);
      if (!layout.links.empty()) out.partial += " " + LinksLeaveOpen(layout.links);
      out.confinement = std::move(bare);
      return out;
    }
  }
  if (!why.empty()) {
    out.unavailable = Unavailable(why);
    return out;
  }
  out.partial = ScopesLeaveOpen(abi);
  if (!layout.links.empty()) out.partial += (out.partial.empty() ? "" : " ") + LinksLeaveOpen(layout.links);
  out.confinement = std::move(c);
  return out;
}

ConfinementStart StartConfinement(const std::vector<std::string>& hidden) {
  ConfinementSpec spec;
  spec.hidden = hidden;
  return StartConfinement(spec);
}

}  // namespace platform
