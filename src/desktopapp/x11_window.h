// Finding the program's window among an X11 window manager's windows and
// bringing it to the front (the freedesktop window-manager hints: the
// client list, and an activation request as a pager sends it). Chromium
// runs on X11 (or XWayland) by default, so this also serves a Wayland
// desktop that runs it there.
#pragma once

#include <sys/types.h>

#include <string>

namespace desktopapp {

enum class Raise {
  kRaised,     // the window was asked to the front
  kNotFound,   // no window of that class and process (not mapped yet, or gone)
  kNoDisplay,  // no X display to look in
};

// Raises the top-level window whose WM_CLASS class is wm_class and whose
// _NET_WM_PID is pid (a window that names no process counts too).
Raise RaiseWindow(pid_t pid, const std::string& wm_class);

}  // namespace desktopapp
