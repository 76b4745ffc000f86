#include "corund/subcommands.h"

#include "admin/admin.h"
#include "corund/help.h"
#include "corund/start_flags.h"

namespace corund {

int RunAdminCommand(const std::vector<std::string>& args, const SubcommandIO& io) {
  admin::Env env;
  env.out = &io.out;
  env.err = &io.err;
  return admin::Run(args, env);
}

namespace {

// The provider and model commands print their pages; their verbs are not
// part of this build yet and answer with a usage error.
int NotAvailable(const std::vector<std::string>& args, const SubcommandIO& io, std::string_view name,
                 const std::string& page) {
  if (WantsHelp(args)) {
    io.err << page;
    return 0;
  }
  io.err << "corund: " << name << ": not available in this build\n\n" << page;
  return 2;
}

}  // namespace

int RunProvidersCommand(const std::vector<std::string>& args, const SubcommandIO& io) {
  if (!args.empty() && args[0] == "list" && WantsHelp(args)) {
    io.err << UsageProvidersList();
    return 0;
  }
  if (!args.empty() && args[0] == "add" && WantsHelp(args)) {
    io.err << UsageProvidersAdd();
    return 0;
  }
  return NotAvailable(args, io, "providers", UsageProviders());
}

int RunModelsCommand(const std::vector<std::string>& args, const SubcommandIO& io) {
  return NotAvailable(args, io, "models", UsageModels());
}

}  // namespace corund
