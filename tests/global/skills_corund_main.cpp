// corund whose agent skills come from the registry named by
// CORUND_TEST_SKILLS_URL (the test host) instead of the public one; every
// thing else is the shipped program.
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "corund/dispatch.h"
#include "daemon/daemon.h"
#include "observability/level.h"
#include "observability/log.h"
#include "runtimes/scaffold/skill_files.h"
#include "skillsparser/skillsparser.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  observability::Setup(observability::LevelFromEnv());
  std::vector<std::string> args(argv + 1, argv + argc);
  corund::DispatchEnv env;
  env.start.new_daemon = [](const corund::daemon::StartFlags& flags) {
    corund::daemon::NewOptions options = corund::daemon::DefaultNewOptions();
    if (const char* url = std::getenv("CORUND_TEST_SKILLS_URL"); url && *url) {
      runtimes::SkillRegistry registry{url, "skills.test", url};
      options.Skills = std::make_shared<runtimes::SkillFetcher>(
          registry, [](std::string_view page) { return skillsparser::ParseDetailHTML(page).BodyMarkdown; });
    }
    return corund::daemon::New(flags, std::string(corund::daemon::kVersion), options);
  };
  return corund::Dispatch(args, env);
}
