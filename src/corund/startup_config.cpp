#include "corund/startup_config.h"

#include <yaml-cpp/yaml.h>

#include "base/files.h"
#include "base/format.h"
#include "descriptor/yaml_config.h"

namespace corund {

namespace {

struct Flavour {
  const char* env;
  const char* file;
  const char* section;
  const char* read_error;   // "... %s: %w"
  const char* parse_error;  // "... %s: %w"
};

constexpr Flavour kManager{"CORUND_MANAGER_CONFIG", "manager.yaml", "manager", "read manager yaml %s: %w",
                           "parse manager yaml %s: %w"};

std::string Scalar(const YAML::Node& n, const char* key) {
  if (!n || !n.IsMap()) return "";
  auto v = n[key];
  return v && v.IsScalar() ? v.as<std::string>() : "";
}

base::Result<std::optional<ServiceConfig>> Load(const Flavour& f, const std::string& host_url, const Getenv& getenv) {
  std::string path = getenv(f.env);
  if (path.empty()) {
    std::string home = base::HomeDir();
    if (home.empty()) return std::optional<ServiceConfig>();
    path = base::JoinPath(base::JoinPath(home, ".kelvane"), f.file);
  }
  auto text = base::ReadFile(path);
  if (!text.ok()) {
    if (text.error().Is(base::ErrNotExist())) return std::optional<ServiceConfig>();
    return base::Errorf(f.read_error, path, text.error());
  }
  ServiceConfig cfg;
  cfg.path = path;
  cfg.section = f.section;
  try {
    YAML::Node root = YAML::Load(*text);
    YAML::Node section = root.IsMap() ? root[f.section] : YAML::Node();
    if (section && !section.IsNull() && !section.IsMap())
      return base::Errorf(f.parse_error, path, base::Errorf("%s: not a mapping", f.section));
    if (section && section.IsMap()) {
      YAML::Emitter out;
      out << section;
      cfg.yaml = out.c_str();
      if (auto e = section["enabled"]; e && e.IsScalar()) cfg.enabled = e.as<bool>();
      if (auto llm = section["llm"]; llm && llm.IsMap()) cfg.llm_provider_id = Scalar(llm, "provider_id");
      cfg.worker_prompt = Scalar(section, "worker_prompt");
    }
  } catch (const YAML::Exception& e) {
    return base::Errorf(f.parse_error, path, base::Error::New(e.what()));
  }
  cfg.host_base_url = host_url;
  return std::optional<ServiceConfig>(std::move(cfg));
}

}  // namespace

base::Result<std::optional<descriptor::Config>> LoadOrchestratorConfig(const daemon::StartFlags& flags,
                                                                       const Getenv& getenv) {
  std::string path = getenv("CORUND_ORCHESTRATOR_CONFIG");
  if (path.empty()) {
    std::string home = base::HomeDir();
    if (home.empty()) return std::optional<descriptor::Config>();
    path = base::JoinPath(base::JoinPath(home, ".kelvane"), "orchestrator.yaml");
  }
  auto root = descriptor::LoadYAMLConfig(path);
  if (!root.ok()) {
    if (root.error().Is(base::ErrNotExist())) return std::optional<descriptor::Config>();
    return root.error();
  }
  descriptor::Config cfg = root->Orchestrator.ToInternalConfig();
  cfg.HostBaseURL = flags.Host;
  cfg.HostBearer = flags.Bearer;
  cfg.ProjectID = flags.Server;
  return std::optional<descriptor::Config>(std::move(cfg));
}

base::Result<std::optional<ServiceConfig>> LoadManagerConfig(const std::string& host_url, const Getenv& getenv) {
  auto cfg = Load(kManager, host_url, getenv);
  if (cfg.ok() && *cfg) (*cfg)->host_base_url.clear();  // the manager keeps no host settings
  return cfg;
}

}  // namespace corund
