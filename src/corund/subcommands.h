// Subcommands other than `start`, each taking the arguments after its name
// and returning the exit code.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace corund {

struct SubcommandIO {
  std::ostream& out;
  std::ostream& err;
};

int RunAdminCommand(const std::vector<std::string>& args, const SubcommandIO& io);
int RunProvidersCommand(const std::vector<std::string>& args, const SubcommandIO& io);
int RunModelsCommand(const std::vector<std::string>& args, const SubcommandIO& io);

}  // namespace corund
