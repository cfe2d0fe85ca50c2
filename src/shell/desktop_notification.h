// Desktop notifications through the freedesktop notification service
// (org.freedesktop.Notifications on the session bus). Needs no tray: any notification daemon of
// the desktop shows them.
#pragma once

#include <string>

#include "base/result.h"

namespace tessarin::shell {

struct DesktopNotification {
  std::string app_name;       // who sends it, as the daemon lists it
  std::string desktop_entry;  // the application id; sent as the "desktop-entry" hint when set
  std::string title;
  std::string body;
};

// Asks the notification service to show `notification` and waits a few seconds at most for its
// answer. Errors: no session bus, no notification service on it, or the service's refusal, each
// with the bus's own message. Safe from any thread.
Status show_desktop_notification(const DesktopNotification& notification);

}  // namespace tessarin::shell
