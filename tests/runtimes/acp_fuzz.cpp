// libFuzzer target: any bytes an ACP agent writes go through the
// connection's line reader and dispatcher and, as "session/update"
// params, through the update translator, without crashing, hanging or
// tripping the sanitizers; a call waiting meanwhile still ends when the
// agent's output ends.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "platform/fd.h"
#include "runtimes/acp_conn.h"
#include "runtimes/acp_translator.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace runtimes;
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  ACPTranslator translator("run-f", "agent-f", "/proj", std::make_shared<EditedFilesTracker>("/proj"));
  (void)translator.Update(in);
  auto conn = std::make_shared<ACPConn>([](std::string_view) { return base::Error(); });
  conn->SetHandlers(
      [&translator](const std::string& method, const base::json::Value& params) {
        if (method == "session/update") (void)translator.Update(params);
      },
      [](const std::string&, const base::json::Value&) { return ACPConn::Answer{}; });

  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  platform::Fd read_end(fds[0]), write_end(fds[1]);
  std::thread reader([&] { conn->ReadLoop(read_end.get()); });
  std::thread caller([&] {
    auto got = conn->Call(base::Context(), "session/prompt", base::json::Value::object());
    (void)got;
  });
  (void)write_end.WriteAll(in);
  write_end.Close();
  reader.join();
  caller.join();
  if (!conn->Closed()) std::abort();
  (void)translator.Finish("end_turn", std::nullopt);
  while (conn->RequestsInFlight() > 0) std::this_thread::yield();
  return 0;
}
