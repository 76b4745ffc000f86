// The platform the program runs on, named as the host names platforms
// ("linux", "amd64"), computed once. Wherever the daemon or the desktop reports or
// hashes its platform (attestation, fingerprints, download choices), they
// take it from here so the two programs always agree.
#pragma once

#include <string>

namespace platform {

// "linux", "darwin", "freebsd", ... (the kernel's name in lower case).
const std::string& OSName();
// "amd64", "arm64", "386", "arm", ... (the machine).
const std::string& ArchName();
// OSName() + " " + ArchName(), e.g. "linux amd64".
const std::string& OSAndArch();

}  // namespace platform
