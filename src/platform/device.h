// The machine fingerprint that `corund --print-fingerprint` prints.
#pragma once

#include <string>

#include "base/result.h"

namespace platform::device {

// SHA-256, as 64 lower-case hex digits, of "<host name>|<platform>|<machine
// id>", where the platform is the one the daemon attests with
// (platform::OSAndArch(), "linux amd64"), the host name falls back to
// "unknown-host" and the machine id (/etc/machine-id) to the host name.
// Never fails.
std::string ComputeFP();
// The same from explicit parts (an empty machine id falls back to the host).
std::string FingerprintOf(std::string host, const std::string& platform, std::string machine_id);
// /etc/machine-id without surrounding white space.
base::Result<std::string> ReadMachineID();

}  // namespace platform::device
