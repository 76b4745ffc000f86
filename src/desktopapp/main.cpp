// desktop: the tray program that signs the user in and supervises the daemon.
#include <string>
#include <vector>

#include "desktopapp/app.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return desktopapp::Main(args);
}
