/*
 * Derives a machine fingerprint by hashing the host name, a platform string and the machine id
 * read from /etc/machine-id with SHA-256, then hex-encoding the digest. ComputeFP gathers the
 * three parts and FingerprintOf fills in fallbacks before hashing, so missing parts still give a
 * result.
 */
#include "platform/device.h"

#include <climits>
#include <unistd.h>

#include <openssl/sha.h>

#include "base/encoding.h"
#include "base/files.h"
#include "base/strings.h"
#include "platform/os_name.h"

namespace platform::device {
namespace {

std::string HostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  // One byte less than the buffer keeps the zeroed last byte as a terminator even for a truncated
  // name; a failure returns "", later replaced by "unknown-host".
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace

base::Result<std::string> ReadMachineID() {
  auto text = base::ReadFile("/etc/machine-id");
  if (!text.ok()) return text.error();
  return std::string(base::TrimSpace(*text));
}

std::string FingerprintOf(std::string host, const std::string& platform, std::string machine_id) {
  if (host.empty()) host = "unknown-host";
  // This runs after the host fallback, so with both empty the hashed text is
  // "unknown-host|<platform>|unknown-host".
  if (machine_id.empty()) machine_id = host;
  std::string text = host + "|" + platform + "|" + machine_id;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // The 32-byte digest becomes 64 hex digits.
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string ComputeFP() {
  auto id = ReadMachineID();
  // The operating system's name alone ("linux"), as the attestation's os
  // names it without the processor.
  return FingerprintOf(HostName(), OSName(), id.ok() ? *id : "");
}

}  // namespace platform::device
