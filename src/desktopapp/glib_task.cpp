/*
 * Runs a GLib main context on a thread of its own. Start creates the context and loop, runs enter
 * on the new thread with that context as its thread default, and blocks until enter has answered.
 * Stop queues a quit onto the context, joins the thread and frees both objects.
 */
#include "desktopapp/glib_task.h"

#include <glib.h>

#include <condition_variable>
#include <mutex>

namespace desktopapp {

base::Error GLibTask::Start(std::function<base::Error()> enter, std::function<void()> leave) {
  ctx_ = g_main_context_new();
  loop_ = g_main_loop_new(ctx_, FALSE);
  leave_ = std::move(leave);
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  base::Error result;
  // The thread captures Start's locals by reference but touches them only before the loop runs,
  // and Start does not return until done is set, so they outlive every use.
  thread_ = std::thread([&, enter = std::move(enter)] {
    g_main_context_push_thread_default(ctx_);
    // An empty enter counts as success.
    base::Error err = enter ? enter() : base::Error();
    {
      // Notified under the lock: the waiter's variables end with its frame.
      std::lock_guard<std::mutex> lock(m);
      result = err;
      done = true;
      cv.notify_all();
    }
    g_main_loop_run(loop_);
    if (leave_) leave_();
    // Let what leave started (an unregistration's callbacks) go before the
    // context does.
    while (g_main_context_iteration(ctx_, FALSE)) {
    }
    g_main_context_pop_thread_default(ctx_);
  });
  std::unique_lock<std::mutex> lock(m);
  cv.wait(lock, [&] { return done; });
  return result;
}

void GLibTask::Stop() {
  if (!loop_) return;
  // The quit is queued onto the task's context so the loop ends from its own thread, even while a
  // callback is running there.
  g_main_context_invoke(
      ctx_,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      loop_);
  if (thread_.joinable()) thread_.join();
  g_main_loop_unref(loop_);
  g_main_context_unref(ctx_);
  // Nulling both makes a second Stop, such as the destructor's after an explicit Stop, return at
  // once.
  loop_ = nullptr;
  ctx_ = nullptr;
}

}  // namespace desktopapp
