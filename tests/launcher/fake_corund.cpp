// A stand-in for the daemon, for what the real one will not do on demand.
// It takes the daemon's command line and reads, from its environment:
//   FAKE_RECORD=PATH      writes its arguments, then a blank line, then its
//                         environment, one a line
//   FAKE_BIND_MS=N|never  binds 127.0.0.1:--mcp-port after N ms (default 0),
//                         or never
//   FAKE_IGNORE_INT=1     ignores SIGINT (its child in the group too)
//   FAKE_CHILD=1          starts a child in its process group that sleeps
//   FAKE_EXIT=CODE        exits with CODE at once (after recording)
//   FAKE_EXIT_AFTER_MS=N  exits with code 3 N ms after binding
// It writes one line to standard error and runs until a signal ends it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

namespace {
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}
}  // namespace

int main(int argc, char** argv) {
  std::fprintf(stderr, "fake corund started\n");
  if (std::string path = Env("FAKE_RECORD"); !path.empty()) {
    std::string tmp = path + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "w");
    for (int i = 1; i < argc; ++i) std::fprintf(f, "%s\n", argv[i]);
    std::fprintf(f, "\n");
    for (char** e = environ; *e; ++e) std::fprintf(f, "%s\n", *e);
    std::fclose(f);
    std::rename(tmp.c_str(), path.c_str());
  }
  if (std::string code = Env("FAKE_EXIT"); !code.empty()) return std::atoi(code.c_str());
  if (Env("FAKE_IGNORE_INT") == "1") std::signal(SIGINT, SIG_IGN);
  if (Env("FAKE_CHILD") == "1" && fork() == 0) {
    for (;;) pause();
  }
  int port = 0;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--mcp-port") == 0) port = std::atoi(argv[i + 1]);
  std::string bind_ms = Env("FAKE_BIND_MS");
  if (bind_ms != "never") {
    usleep(static_cast<useconds_t>(std::atoi(bind_ms.c_str())) * 1000);
    int s = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(s, 16) != 0) {
      std::perror("bind");
      return 4;
    }
    if (std::string after = Env("FAKE_EXIT_AFTER_MS"); !after.empty()) {
      usleep(static_cast<useconds_t>(std::atoi(after.c_str())) * 1000);
      return 3;
    }
  }
  for (;;) pause();
}
