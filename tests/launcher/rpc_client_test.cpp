// The daemon output reader over real pipes, the test holding the daemon's
// ends.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "launcher/rpc_client.h"

namespace {

using namespace std::chrono_literals;

class RPCReader : public ::testing::Test {
 protected:
  void SetUp() override {
    int in[2], out[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    daemon_stdin_ = in[0];
    daemon_stdout_ = out[1];
    client_ = launcher::RPCClient::New(in[1], out[0], [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mu_);
      logs_.push_back(line);
    });
  }
  void TearDown() override {
    client_.reset();
    if (daemon_stdout_ >= 0) ::close(daemon_stdout_);
    ::close(daemon_stdin_);
  }
  void Write(const std::string& text) {
    ASSERT_EQ(::write(daemon_stdout_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void EndOutput() {
    ::close(daemon_stdout_);
    daemon_stdout_ = -1;
  }
  std::vector<std::string> Logs() {
    std::lock_guard<std::mutex> lock(mu_);
    return logs_;
  }
  static std::string Note(int i) {
    return R"({"jsonrpc":"2.0","method":"m)" + std::to_string(i) + R"(","params":{"n":)" + std::to_string(i) + "}}\n";
  }

  int daemon_stdin_ = -1, daemon_stdout_ = -1;
  std::shared_ptr<launcher::RPCClient> client_;
  std::mutex mu_;
  std::vector<std::string> logs_;
};

TEST_F(RPCReader, NoOutputEndsReadingAndClosesTheQueue) {
  EndOutput();
  ASSERT_TRUE(client_->Eof().WaitFor(5s));
  EXPECT_TRUE(client_->NotificationsClosed());
  EXPECT_TRUE(Logs().empty());
}

TEST_F(RPCReader, SeventeenthNotificationIsDroppedWithOneLine) {
  for (int i = 1; i <= 17; ++i) Write(Note(i));
  EndOutput();
  ASSERT_TRUE(client_->Eof().WaitFor(5s));
  // The router may still be on the last lines when reading ends.
  for (int i = 0; i < 100 && Logs().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(Logs(), (std::vector<std::string>{"corund rpc: notification dropped (channel full): method=m17"}));
  auto queued = client_->TakeNotifications();
  ASSERT_EQ(queued.size(), 16u);
  EXPECT_EQ(queued.front().Method, "m1");
  EXPECT_EQ(queued.front().Params, R"({"n":1})");
}

TEST_F(RPCReader, RepliesByIdAndBadLinesSkipped) {
  auto waiting = client_->Expect("7");
  Write(R"({"jsonrpc":"2.0","id":"99","result":1})" "\n");  // nobody waits for it
  Write("not json at all\n[1,2]\n");
  Write(R"({"jsonrpc":"2.0","id":"7","error":{"code":-32600,"message":"invalid request"}})" "\n");
  Write(Note(1));
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  auto reply = waiting.get();
  ASSERT_TRUE(reply.Err.has_value());
  EXPECT_EQ(reply.Err->Code, -32600);
  EXPECT_EQ(reply.Err->Message, "invalid request");
  EndOutput();
  ASSERT_TRUE(client_->Eof().WaitFor(5s));
  for (int i = 0; i < 100 && client_->TakeNotifications().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(Logs().empty());
}

TEST_F(RPCReader, LineOverFourMiBEndsReading) {
  Write(Note(1));
  std::thread writer([this] {
    std::string big(launcher::kRPCMaxLine + 10, 'x');
    // The reader stops taking bytes once the line is too long, so the rest
    // of this write may find the pipe's reader gone.
    (void)!::write(daemon_stdout_, big.data(), big.size());
  });
  ASSERT_TRUE(client_->Eof().WaitFor(10s));
  EXPECT_TRUE(client_->NotificationsClosed());
  client_->Close();  // the writer's blocked write fails once the output end is closed
  writer.join();
}

TEST_F(RPCReader, CloseWhileAReadBlocksAndNotificationsAfterIt) {
  std::this_thread::sleep_for(50ms);  // the reader is in its blocking wait
  auto started = std::chrono::steady_clock::now();
  client_->Close();
  client_->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_FALSE(client_->Eof().Raised());
  EXPECT_TRUE(client_->NotificationsClosed());
  // The output's read end is closed: the daemon's writes fail.
  signal(SIGPIPE, SIG_IGN);
  EXPECT_LT(::write(daemon_stdout_, "x\n", 2), 0);
  char c;
  EXPECT_EQ(::read(daemon_stdin_, &c, 1), 0);  // and its input sees the end
  EXPECT_TRUE(Logs().empty());
}

}  // namespace
