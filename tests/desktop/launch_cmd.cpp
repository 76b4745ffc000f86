// The launcher's commands: the device fingerprint, a daemon start and its
// supervision.
#include <cstdio>

#include "desktop/commands.h"
#include "launcher/device_identity.h"

namespace desktopdev {

int FingerprintCommand(const Args& args) {
  if (!args.empty()) {
    std::fputs("usage: desktop-dev fingerprint\n", stderr);
    return 2;
  }
  auto fp = launcher::DeviceFingerprint();
  if (!fp.ok()) {
    std::fprintf(stderr, "%s\n", fp.error().Message().c_str());
    return 1;
  }
  std::printf("%s\n", fp->c_str());
  return 0;
}

}  // namespace desktopdev
