/*
 * Tests env::Or and env::IntOr on set, empty, unset and malformed variables, and the device
 * fingerprint hash built from host name, system name and machine id.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <openssl/sha.h>
#include <unistd.h>

#include "base/encoding.h"
#include "platform/device.h"
#include "platform/env.h"

namespace platform {
namespace {

TEST(Env, OrAndIntOr) {
  setenv("CORUND_TEST_VAR", "value", 1);
  EXPECT_EQ(env::Or("CORUND_TEST_VAR", "def"), "value");
  setenv("CORUND_TEST_VAR", "", 1);
  EXPECT_EQ(env::Or("CORUND_TEST_VAR", "def"), "def");
  unsetenv("CORUND_TEST_VAR");
  EXPECT_EQ(env::Or("CORUND_TEST_VAR", "def"), "def");
  EXPECT_EQ(env::IntOr("CORUND_TEST_VAR", 7), 7);

  struct Case {
    const char* text;
    int64_t want;
  };
  // Only a whole, signed or unsigned base-10 number within the int64 range parses. Hex,
  // surrounding spaces, trailing units, a lone sign and one past INT64_MAX all give the fallback
  // 7.
  for (const Case& c : {Case{"42", 42}, Case{"-1", -1}, Case{"+5", 5}, Case{"0x10", 7}, Case{" 42", 7},
                        Case{"42 ", 7}, Case{"10s", 7}, Case{"", 7}, Case{"-", 7}, Case{"9223372036854775807", INT64_MAX},
                        Case{"-9223372036854775808", INT64_MIN}, Case{"9223372036854775808", 7}}) {
    setenv("CORUND_TEST_VAR", c.text, 1);
    EXPECT_EQ(env::IntOr("CORUND_TEST_VAR", 7), c.want) << '"' << c.text << '"';
  }
  unsetenv("CORUND_TEST_VAR");
}

// Hashes with OpenSSL and hex-encodes the 32 bytes, the form FingerprintOf is compared against.
std::string Sha256Hex(const std::string& s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
}

TEST(Device, FingerprintFallsBackToTheHostName) {
  // An empty machine id is replaced by the host name, and an empty host becomes unknown-host in
  // both places.
  EXPECT_EQ(device::FingerprintOf("BOX", "linux", ""), Sha256Hex("BOX|linux|BOX"));
  EXPECT_EQ(device::FingerprintOf("BOX", "linux", "abc"), Sha256Hex("BOX|linux|abc"));
  EXPECT_EQ(device::FingerprintOf("", "linux", ""), Sha256Hex("unknown-host|linux|unknown-host"));
  // This machine's: host name, the system's name alone and the machine id.
  char host[256] = {};
  // Passing one byte less keeps a zero at the end, since a truncated name may come back
  // unterminated.
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  auto id = device::ReadMachineID();
  // A failed machine-id read counts as empty, so the fingerprint then falls back to the host name.
  EXPECT_EQ(device::ComputeFP(), device::FingerprintOf(host, "linux", id.ok() ? *id : ""));
}

}  // namespace
}  // namespace platform
