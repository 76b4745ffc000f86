/*
 * Each function points the admin or providers command's own environment at the given output and
 * error streams, runs it, and returns its exit code.
 */
#include "corund/subcommands.h"

#include "admin/admin.h"
#include "corund/help.h"
#include "corund/providers_cmd.h"
#include "corund/start_flags.h"

namespace corund {

int RunAdminCommand(const std::vector<std::string>& args, const SubcommandIO& io) {
  admin::Env env;
  env.out = &io.out;
  env.err = &io.err;
  return admin::Run(args, env);
}

int RunProvidersCommand(const std::vector<std::string>& args, const SubcommandIO& io) {
  ProvidersEnv env;
  env.out = &io.out;
  env.err = &io.err;
  return RunProviders(args, env);
}

// Models shares ProvidersEnv with the providers command.
int RunModelsCommand(const std::vector<std::string>& args, const SubcommandIO& io) {
  ProvidersEnv env;
  env.out = &io.out;
  env.err = &io.err;
  return RunModels(args, env);
}

}  // namespace corund
