// One running instance per user: the first start listens on a Unix socket;
// a later start hands its arguments and working folder to it and ends. A
// socket nobody answers (left by a crash) is removed and taken over. A lock
// file beside the socket keeps two starts at once from both taking it.
//
//   bool handed = false;
//   auto inst = SingleInstance::Acquire(SingleInstancePath("com.kelvane.desktop"), {args, cwd}, &handed);
//   if (handed) return 0;
//   (*inst)->Serve([](const Launch& l) { ... });   // on the instance's own task
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"

namespace platform {

struct Launch {
  std::vector<std::string> args;
  std::string cwd;
};

// $XDG_RUNTIME_DIR/<id>.sock, else <id>.sock in a 0700 folder of the
// temporary folder named with the user id (refused when another user owns
// it or others may enter it).
base::Result<std::string> SingleInstancePath(const std::string& id);

class SingleInstance {
 public:
  using Handler = std::function<void(const Launch&)>;

  // The first instance's listener; nullptr with *handed_over true when a
  // running instance took this launch.
  static base::Result<std::unique_ptr<SingleInstance>> Acquire(const std::string& socket_path, const Launch& launch,
                                                               bool* handed_over);
  // Stops listening, joins its task and removes the socket.
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Calls handler with each later launch, one at a time, on a task of its own.
  void Serve(Handler handler);

 private:
  SingleInstance(int listen_fd, int wake_fd, std::string path);
  void AcceptLoop();

  const int listen_fd_;
  const int wake_fd_;
  const std::string path_;
  Handler handler_;
  std::thread accept_thread_;
};

}  // namespace platform
