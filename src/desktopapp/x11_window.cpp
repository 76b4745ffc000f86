#include "desktopapp/x11_window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstring>
#include <mutex>
#include <vector>

namespace desktopapp {
namespace {

// Xlib's default error handler ends the program; a window that closes
// while it is looked at must not.
int IgnoreErrors(Display*, XErrorEvent*) { return 0; }

// A window property of 32-bit items (Xlib hands them out as longs).
std::vector<unsigned long> Longs(Display* d, Window w, const char* name, Atom type) {
  Atom atom = XInternAtom(d, name, True);
  std::vector<unsigned long> out;
  if (atom == None) return out;
  Atom got_type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, atom, 0, 4096, False, type, &got_type, &format, &count, &after, &data) == Success &&
      data && format == 32) {
    auto* items = reinterpret_cast<unsigned long*>(data);
    out.assign(items, items + count);
  }
  if (data) XFree(data);
  return out;
}

bool ClassIs(Display* d, Window w, const std::string& wm_class) {
  XClassHint hint{};
  if (!XGetClassHint(d, w, &hint)) return false;
  bool same = hint.res_class && wm_class == hint.res_class;
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return same;
}

// The window manager's managed windows; without a manager, the root's
// children.
std::vector<Window> TopLevel(Display* d, Window root) {
  std::vector<unsigned long> list = Longs(d, root, "_NET_CLIENT_LIST", XA_WINDOW);
  if (!list.empty()) return {list.begin(), list.end()};
  Window parent = 0, unused = 0;
  Window* children = nullptr;
  unsigned int n = 0;
  std::vector<Window> out;
  if (XQueryTree(d, root, &unused, &parent, &children, &n) && children) out.assign(children, children + n);
  if (children) XFree(children);
  return out;
}

}  // namespace

Raise RaiseWindow(pid_t pid, const std::string& wm_class) {
  static std::once_flag once;
  std::call_once(once, [] { XSetErrorHandler(IgnoreErrors); });
  Display* d = XOpenDisplay(nullptr);
  if (!d) return Raise::kNoDisplay;
  Window root = DefaultRootWindow(d);
  Window found = 0;
  for (Window w : TopLevel(d, root)) {
    if (!ClassIs(d, w, wm_class)) continue;
    std::vector<unsigned long> owner = Longs(d, w, "_NET_WM_PID", XA_CARDINAL);
    if (!owner.empty() && static_cast<pid_t>(owner[0]) != pid) continue;
    found = w;
    break;
  }
  if (found) {
    // Source 2, a pager: window managers honour it without the focus
    // stealing checks an application's own request meets. A minimised
    // window is restored by the same request.
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = found;
    e.xclient.message_type = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = 2;
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XMapRaised(d, found);
    XSync(d, False);
  }
  XCloseDisplay(d);
  return found ? Raise::kRaised : Raise::kNotFound;
}

}  // namespace desktopapp
