#include "classifier/encoder.h"

#include <cmath>
#include <cstdlib>
#include <vector>

#include "base/files.h"
#include "base/format.h"

namespace classifier {

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Where the model and runtime are looked for when no override is set: the
// user's data folder, then beside the program's usual install location.
std::vector<std::string> Candidates(const std::string& file) {
  std::vector<std::string> out;
  std::string data_home = Env("XDG_DATA_HOME");
  if (data_home.empty() && !base::HomeDir().empty()) data_home = base::JoinPath(base::HomeDir(), ".local/share");
  if (!data_home.empty()) out.push_back(base::JoinPath(base::JoinPath(data_home, "kelvane/engine"), file));
  out.push_back(base::JoinPath("/usr/lib/kelvane/engine", file));
  return out;
}

base::Result<std::string> Resolve(const char* env, const std::string& file, std::string_view what) {
  if (std::string v = Env(env); !v.empty()) {
    if (base::FileExists(v)) return v;
    return base::Errorf("%s not found at %s (from %s)", what, v, env);
  }
  std::string tried;
  for (const auto& c : Candidates(file)) {
    if (base::FileExists(c)) return c;
    tried += (tried.empty() ? "" : ", ") + c;
  }
  return base::Errorf("%s not found; tried %s (set %s to point at one)", what, tried, env);
}

}  // namespace

base::Result<std::vector<float>> MockEncoder::Encode(const base::Context&, const std::string& text) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto it = vectors_.find(text); it != vectors_.end()) return it->second;
  return std::vector<float>(kMockDimension, 0.0f);
}

base::Result<std::string> ResolveModelPath() { return Resolve(kEncoderModelEnv, "model.onnx", "encoder model"); }

base::Result<std::string> ResolveRuntimeLib() {
  return Resolve(kRuntimeLibEnv, "libonnxruntime.so", "onnxruntime library");
}

base::Result<std::shared_ptr<Encoder>> DefaultEncoder() {
  auto model = ResolveModelPath();
  if (!model.ok()) return model.error();
  auto lib = ResolveRuntimeLib();
  if (!lib.ok()) return lib.error();
  // The ONNX sentence model is loaded by the routing engine; until it is
  // part of this build the pieces being present is not enough.
  return base::Errorf("encoder runtime unavailable in this build (model %s, lib %s)", *model, *lib);
}

float Cosine(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double dot = 0, na = 0, nb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    dot += double(a[i]) * b[i];
    na += double(a[i]) * a[i];
    nb += double(b[i]) * b[i];
  }
  if (na == 0 || nb == 0) return 0;
  return static_cast<float>(dot / (std::sqrt(na) * std::sqrt(nb)));
}

}  // namespace classifier
