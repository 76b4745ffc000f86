// Adds always rules to a policy file, as a second program writing the same
// file would: permissions_policy_writer <path> <action> <prefix> <count>.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "permissions/policy.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: permissions_policy_writer <path> <action> <prefix> <count>\n");
    return 2;
  }
  int count = std::atoi(argv[4]);
  for (int i = 0; i < count; ++i) {
    std::string match = std::string(argv[3]) + "-" + std::to_string(i);
    if (base::Error err = permissions::AddAlways(argv[1], argv[2], match)) {
      std::fprintf(stderr, "permissions_policy_writer: %s\n", err.Message().c_str());
      return 1;
    }
  }
  return 0;
}
