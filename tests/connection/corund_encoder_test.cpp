// The real corund against the local test host: the start-up picks the
// sentence encoder it finds (a generated model here) or falls back to the
// zero-scoring encoder with a warning, and runs either way.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/files.h"
#include "connection/corund_host_test.h"
#include "connection/daemon_process.h"
#include "testhost/testhost.h"

namespace {

using conntest::DaemonProcess;
using testhost::Connection;
using testhost::TestHost;

using conntest::kWait;

// The first log record whose message starts with `msg`, or null.
nlohmann::json Record(const std::string& log, const std::string& msg) {
  auto records = conntest::LogRecords(log, msg, /*by_prefix=*/true);
  return records.empty() ? nlohmann::json() : records.front();
}

class CorundEncoder : public conntest::CorundHostTest {};

TEST_F(CorundEncoder, MissingModelFallsBackAndRuns) {
  char tmpl[] = "/tmp/corund-enc-XXXXXX";
  ASSERT_TRUE(::mkdtemp(tmpl));
  std::string root = tmpl;
  DaemonProcess d(host_->URL(), "ticket-1", {"--heartbeat", "10s"},
                  {{"XDG_DATA_HOME", root + "/share"},
                   {"KELVANE_ONNXRUNTIME_LIB", CORUND_TEST_ONNXRUNTIME_LIB},
                   {"KELVANE_ENCODER_MODEL", ""}});
  ASSERT_TRUE(d.started());
  ASSERT_TRUE(d.WaitLog("semantic routing disabled", kWait)) << d.Log();
  ASSERT_TRUE(AnyAttested()) << d.Log();
  auto rec = Record(d.Log(), "semantic routing disabled");
  const std::string model = root + "/share/kelvane/models/all-MiniLM-L6-v2.onnx";
  EXPECT_EQ(rec["level"], "WARN");
  EXPECT_EQ(rec["msg"],
            "semantic routing disabled: real encoder unavailable, every message scores cosine 0; only @-mentioned "
            "or named agents, and an agent alone in a channel, answer");
  EXPECT_EQ(rec["err"], "encoder model not found; tried " + conntest::CorundBinaryDir() +
                            "/engine/models/all-MiniLM-L6-v2.onnx, " + model +
                            " (set KELVANE_ENCODER_MODEL to point at one)");
  EXPECT_EQ(rec["model"], model);
  EXPECT_EQ(rec["lib_override"], "KELVANE_ONNXRUNTIME_LIB");
  EXPECT_EQ(rec["model_override"], "KELVANE_ENCODER_MODEL");
  EXPECT_TRUE(Record(d.Log(), "semantic routing ready").is_null());
  std::filesystem::remove_all(root);
}

// The library and the model found under the data root, as an installer
// lays them out, with no override set.
TEST_F(CorundEncoder, GeneratedModelUnderTheDataRootIsUsed) {
  if (!base::FileExists(CORUND_TEST_ONNXRUNTIME_LIB))
    GTEST_SKIP() << "ONNX Runtime not at " << CORUND_TEST_ONNXRUNTIME_LIB << " (run scripts/setup)";
  const std::string small = std::string(CORUND_TEST_MODELS_DIR) + "/small.onnx";
  if (!base::FileExists(small)) GTEST_SKIP() << "no generated model " << small;
  char tmpl[] = "/tmp/corund-enc-XXXXXX";
  ASSERT_TRUE(::mkdtemp(tmpl));
  std::string root = tmpl;
  const std::string lib = root + "/share/kelvane/runtime/1.31.1/lib/libonnxruntime.so.1";
  const std::string model = root + "/share/kelvane/models/all-MiniLM-L6-v2.onnx";
  std::filesystem::create_directories(std::filesystem::path(lib).parent_path());
  std::filesystem::create_directories(std::filesystem::path(model).parent_path());
  std::filesystem::create_symlink(CORUND_TEST_ONNXRUNTIME_LIB, lib);
  std::filesystem::copy_file(small, model);
  std::filesystem::copy_file(small + ".vocab", model + ".vocab");

  DaemonProcess d(host_->URL(), "ticket-1", {"--heartbeat", "10s"},
                  {{"XDG_DATA_HOME", root + "/share"}, {"KELVANE_ONNXRUNTIME_LIB", ""}, {"KELVANE_ENCODER_MODEL", ""}});
  ASSERT_TRUE(d.started());
  ASSERT_TRUE(d.WaitLog("semantic routing ready", kWait)) << d.Log();
  ASSERT_TRUE(AnyAttested()) << d.Log();
  auto rec = Record(d.Log(), "semantic routing ready");
  EXPECT_EQ(rec["level"], "INFO");
  EXPECT_EQ(rec["lib"], lib);
  EXPECT_EQ(rec["model"], model);
  EXPECT_TRUE(Record(d.Log(), "semantic routing disabled").is_null());
  // The encoder is ready, but ICU waits for the first text to tokenise.
  EXPECT_FALSE(conntest::MapsLibrary(d.pid(), "libicuuc")) << "ICU loaded before any text was encoded";
  std::filesystem::remove_all(root);
}

}  // namespace
