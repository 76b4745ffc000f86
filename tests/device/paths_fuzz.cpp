// libFuzzer harness for the file service's path rules: a path the service
// accepts is looked up once more by the kernel itself, from the root, as
// the service cleaned it and as it resolved it, each up to its first NUL
// byte (where a system call would stop reading it). That
// lookup must stay below the root and never pass through a guarded place,
// compared by identity (device and inode): .ssh, .netrc, .git/hooks and
// .git/config for every use, and .git itself for a change. The first input
// byte picks the use (read or change, the last link followed or not, the
// root allowed or not); the rest is the path.
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "device/paths.h"
#include "device/rooted.h"

namespace {

void Require(bool ok) {
  if (!ok) __builtin_trap();
}

using Identity = std::pair<dev_t, ino_t>;

// A project with a repository, credentials and links of every kind, made
// once per process beside a folder outside it; removed at exit.
struct Tree {
  std::string base, root, real_root;
  std::vector<Identity> denied;   // for every use
  std::vector<Identity> git;      // also for a change

  Tree() {
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/paths-fuzz-XXXXXX";
    Require(::mkdtemp(tmpl.data()) != nullptr);
    base = tmpl;
    root = base + "/project";
    namespace fs = std::filesystem;
    for (const char* d : {"project/.git/hooks", "project/.git/refs/heads", "project/.ssh", "project/sub/deep",
                          "project/.config/gh", "outside"})
      fs::create_directories(base + "/" + d);
    for (const char* f : {"project/.git/HEAD", "project/.git/config", "project/.git/hooks/pre-commit.sample",
                          "project/.ssh/id_rsa", "project/.netrc", "project/sub/inner.txt", "project/a.txt",
                          "project/.config/gh/hosts.yml", "outside/secret"})
      std::ofstream(base + "/" + f) << "x";
    const std::pair<const char*, std::string> links[] = {
        {"g", ".git"},          {"x", ".ssh"},           {"in", "sub"},          {"up", ".."},
        {"out", "../outside"},  {"etc", "/etc"},         {"loop", "loop"},       {"dots", "sub/../.git"},
        {"abs", root + "/sub"}, {"absgit", root + "/.git"}, {"absout", base + "/outside"},
        {"sub/back", "../.ssh"}, {"sub/hooks", "../.git/hooks"}, {"n", ".netrc"}, {"gone", "missing/x"},
    };
    for (const auto& [at, target] : links) fs::create_symlink(target, root + "/" + at);
    // A second name of a denied file.
    Require(::link((root + "/.git/config").c_str(), (root + "/cfg").c_str()) == 0);
    char real[PATH_MAX];
    Require(::realpath(root.c_str(), real) != nullptr);
    real_root = real;
    for (const char* d : {".ssh", ".netrc", ".git/hooks", ".git/config", ".config/gh"}) denied.push_back(Id(d));
    git.push_back(Id(".git"));
  }
  ~Tree() {
    std::error_code ec;
    std::filesystem::remove_all(base, ec);
  }

  Identity Id(const std::string& rel) const {
    struct stat st {};
    Require(::lstat((root + "/" + rel).c_str(), &st) == 0);
    return {st.st_dev, st.st_ino};
  }
};

const Tree& TheTree() {
  static const Tree tree;
  return tree;
}

// Where the kernel takes path (below root, up to its first NUL): the
// folders it passes, from the first below the root to the last that
// exists. Empty when the lookup leaves the root. follow_last: whether a
// link at the end is followed.
bool KernelWalk(const Tree& t, std::string_view path, bool follow_last, std::vector<std::string>& passed) {
  std::string p(path.substr(0, path.find('\0')));
  for (char& c : p)
    if (c == '\\') c = '/';
  while (!p.empty() && p.back() == '/') p.pop_back();
  std::string head = t.root + "/" + p, tail;
  // The last name is left as it is when it is not followed (the root
  // itself, "." or "..", has no name of its own to leave).
  const std::string last = p.substr(p.rfind('/') == std::string::npos ? 0 : p.rfind('/') + 1);
  if (!follow_last && !last.empty() && last != "." && last != "..") {
    tail = last;
    head.resize(head.size() - last.size() - 1);
  }
  // The longest part that exists, resolved; the rest is kept as written.
  char real[PATH_MAX];
  while (::realpath(head.c_str(), real) == nullptr) {
    const size_t slash = head.rfind('/');
    if (slash == std::string::npos || head.size() <= t.root.size()) return true;  // nothing there to reach
    tail = head.substr(slash + 1) + (tail.empty() ? "" : "/" + tail);
    head = head.substr(0, slash);
  }
  std::string resolved = real;
  const std::string prefix = t.real_root + "/";
  if (resolved != t.real_root && resolved.compare(0, prefix.size(), prefix) != 0) return false;
  // Every existing folder from the root to the end, as the kernel names it.
  std::string rel = resolved.size() > t.real_root.size() ? resolved.substr(prefix.size()) : "";
  if (!tail.empty() && tail != "." && tail.find("/..") == std::string::npos && tail.rfind("..", 0) != 0)
    rel += (rel.empty() ? "" : "/") + tail;
  std::string at;
  size_t start = 0;
  while (start < rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string::npos) end = rel.size();
    at += (at.empty() ? "" : "/") + rel.substr(start, end - start);
    passed.push_back(at);
    start = end + 1;
  }
  return true;
}

bool Reaches(const Tree& t, const std::vector<std::string>& passed, const std::vector<Identity>& places) {
  for (const std::string& rel : passed) {
    struct stat st {};
    if (::lstat((t.root + "/" + rel).c_str(), &st) != 0) continue;
    for (const Identity& id : places)
      if (id.first == st.st_dev && id.second == st.st_ino) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Tree& t = TheTree();
  const uint8_t use = data[0];
  const std::string_view path(reinterpret_cast<const char*>(data) + 1, size - 1);
  const bool change = use & 1;
  const bool follow_last = !(use & 2);
  const bool not_root = use & 4;

  // The lexical rules alone: what they accept holds no NUL and no denied
  // name, and is never the root when that is not allowed.
  auto clean = device::cleanRel(path, not_root);
  if (clean.ok()) {
    Require(clean->find('\0') == std::string::npos);
    Require(!device::deniedPath(*clean));
    Require(!(not_root && *clean == "."));
  }

  const auto& opener = device::SystemOpener();
  auto r = device::openRooted(device::Project{t.root, opener}, path,
                              not_root, change ? device::Access::kChange : device::Access::kRead,
                              follow_last ? platform::FollowLast::kYes : platform::FollowLast::kNo);
  if (!r.ok()) return 0;
  Require(clean.ok());
  Require(r->resolved.find('\0') == std::string::npos);
  // The cleaned path the service resolves and the path its calls use, each
  // looked up by the kernel.
  for (std::string_view named : {std::string_view(r->clean), std::string_view(r->resolved)}) {
    std::vector<std::string> passed;
    Require(KernelWalk(t, named, follow_last, passed));
    Require(!Reaches(t, passed, t.denied));
    if (change) Require(!Reaches(t, passed, t.git));
  }
  auto found = device::ResolveInRoot(t.root, std::string(path));
  if (found.ok()) Require(found->Path.find('\0') == std::string::npos);
  return 0;
}
