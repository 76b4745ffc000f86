// Notifications on this platform: org.freedesktop.Notifications on the
// session bus through GDBus. Each notification carries a "default" action;
// its ActionInvoked signal (any click on one of ours) calls on_response.
// The bus's signals are read on a task the notifier owns and joins.
#pragma once

#include <functional>
#include <memory>

#include "base/result.h"
#include "platform/desktop_notifier.h"

namespace desktopapp {

// The notifier on the session bus; an error when there is no session bus.
base::Result<std::unique_ptr<platform::DesktopNotifier>> ConnectNotifier(std::string app_name,
                                                                          std::function<void()> on_response);

}  // namespace desktopapp
