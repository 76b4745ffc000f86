// A GLib main context run on a task of its own, for the desktop's bus users
// (the tray, the notifications) and the tests' fake bus services: GDBus
// delivers calls and signals to the context that registered for them, so
// each user registers on its own task and never shares GLib's default one.
//
//   GLibTask task;
//   base::Error err = task.Start([&] { return Register(); },   // on the task
//                                [&] { Unregister(); });       // on the task, at Stop
//   ...
//   task.Stop();  // or the destructor: quits the loop and joins the task
#pragma once

#include <functional>
#include <thread>

#include "base/error.h"

typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;

namespace desktopapp {

class GLibTask {
 public:
  GLibTask() = default;
  ~GLibTask() { Stop(); }
  GLibTask(const GLibTask&) = delete;
  GLibTask& operator=(const GLibTask&) = delete;

  // Starts the task with a new context as its thread default, runs enter on
  // it and answers enter's error once it ran; the loop runs on whatever enter
  // answered (its owner decides what a failed enter means). leave runs on the
  // task when the loop has ended, before the context's pending callbacks are
  // let go. Called once.
  base::Error Start(std::function<base::Error()> enter, std::function<void()> leave);

  // Quits the loop and joins the task; nothing when it never started.
  void Stop();

 private:
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::function<void()> leave_;
  std::thread thread_;
};

}  // namespace desktopapp
