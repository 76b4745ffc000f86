/*
 * Finds the onnxruntime library and the sentence model on disk, builds the real encoder from them,
 * and supplies the zero-vector fallback and the vector math used for scoring. Both searches read
 * the process only through an EncoderSearch, so the environment, the home folder and the program
 * folder can be replaced. Each search records its candidates in order for the error text.
 * DefaultEncoder resolves the library, then the model, loads the runtime only once both are found,
 * and hands the model to the mean-pooling embedder.
 */
#include "classifier/encoder.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/files.h"
#include "base/format.h"
#include "classifier/embedder.h"
#include "classifier/onnx_runtime.h"
#include "platform/executable.h"
#include "platform/shared_library.h"

namespace classifier {

namespace {

constexpr const char* kSystemLibDirs[] = {"/usr/lib", "/usr/local/lib", "/usr/local/lib64"};

// A path is readable when its file information can be read and it is not a
// folder.
bool Readable(const std::string& path) {
  struct stat st;
  // stat follows links, so a link to a file counts as readable.
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string DataRoot(const EncoderSearch& s) {
  if (std::string xdg = s.Getenv("XDG_DATA_HOME"); !xdg.empty()) return xdg;
  std::string home = s.HomeDir();
  // Without XDG_DATA_HOME or a home folder, the root is the relative .local/share, resolved
  // against the working directory.
  return home.empty() ? std::string(".local/share") : base::JoinPath(home, ".local/share");
}

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

// The last readable library in the order folder name, then lib, lib64 and
// the folder itself: the newest install (by name) wins, and within it the
// file in the folder itself.
std::string findLibUnder(const std::string& runtime_dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // Stops quietly on a listing error; a missing runtime folder yields no names and so no library.
  for (std::filesystem::directory_iterator it(runtime_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_directory(type_ec)) names.push_back(it->path().filename().string());
  }
  // Names sort by byte order, and every readable candidate overwrites found: with folders a and b
  // both holding a lib copy, b's copy is returned.
  std::sort(names.begin(), names.end());
  std::string found;
  for (const auto& name : names) {
    for (const char* sub : {"lib", "lib64", "."}) {
      std::string dir = base::JoinPath(runtime_dir, name);
      std::string candidate = base::JoinPath(std::string_view(sub) == "." ? dir : base::JoinPath(dir, sub),
                                             platform::kOnnxRuntimeLibName);
      if (Readable(candidate)) found = candidate;
    }
  }
  return found;
}

}  // namespace

base::Result<std::vector<float>> MockEncoder::Encode(const base::Context&, const std::string& text) {
  std::lock_guard<std::mutex> lock(mu_);
  ++calls_;
  // Every call is counted, hits and misses alike; a hit returns a copy of the stored vector.
  if (auto it = vectors_.find(text); it != vectors_.end()) return it->second;
  return std::vector<float>(kMockDimension, 0.0f);
}

int64_t MockEncoder::Calls() {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

std::shared_ptr<MockEncoder> NewMockEncoder() { return std::make_shared<MockEncoder>(); }

EncoderSearch DefaultEncoderSearch() {
  EncoderSearch s;
  s.ExecutableDir = [] { return platform::ExecutableDir(); };
  s.Getenv = [](const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
  };
  s.HomeDir = [] { return base::HomeDir(); };
  return s;
}

SearchResult resolveRuntimeLib(const EncoderSearch& s) {
  SearchResult r;
  if (std::string v = s.Getenv(kRuntimeLibEnv); !v.empty()) {
    r.tried.push_back(v);
    // An override is the only candidate: when it is unreadable, the path stays empty and no other
    // place is searched.
    if (Readable(v)) r.path = v;
    return r;
  }
  if (std::string exe = s.ExecutableDir(); !exe.empty()) {
    std::string c = base::JoinPath(exe, std::string("engine/onnxruntime/") + platform::kOnnxRuntimeLibName);
    r.tried.push_back(c);
    if (Readable(c)) {
      r.path = c;
      return r;
    }
  }
  std::string runtime_dir = base::JoinPath(DataRoot(s), "kelvane/runtime");
  // The tried list shows the pattern, not each folder examined, although findLibUnder also looks
  // in lib64 and in the version folder itself.
  r.tried.push_back(base::JoinPath(runtime_dir, std::string("*/lib/") + platform::kOnnxRuntimeLibName));
  if (std::string found = findLibUnder(runtime_dir); !found.empty()) {
    r.path = found;
    return r;
  }
  for (const char* dir : kSystemLibDirs) {
    std::string c = base::JoinPath(dir, platform::kOnnxRuntimeLibName);
    r.tried.push_back(c);
    if (Readable(c)) {
      r.path = c;
      return r;
    }
  }
  return r;
}

SearchResult resolveModelPath(const EncoderSearch& s) {
  SearchResult r;
  if (std::string v = s.Getenv(kEncoderModelEnv); !v.empty()) {
    r.tried.push_back(v);
    // The override is taken without a readability test; DefaultEncoder checks it before use.
    r.path = v;
    return r;
  }
  if (std::string exe = s.ExecutableDir(); !exe.empty()) {
    std::string c = base::JoinPath(exe, std::string("engine/models/") + kModelFileName);
    r.tried.push_back(c);
    if (Readable(c)) {
      r.path = c;
      return r;
    }
  }
  std::string c = base::JoinPath(base::JoinPath(DataRoot(s), "kelvane/models"), kModelFileName);
  r.tried.push_back(c);
  // The last candidate is returned even when absent, so the path always names somewhere for the
  // start-up log.
  r.path = c;
  return r;
}

std::string DefaultModelPath() { return resolveModelPath(DefaultEncoderSearch()).path; }
std::string RuntimeLibPath() { return resolveRuntimeLib(DefaultEncoderSearch()).path; }

base::Result<std::shared_ptr<Encoder>> DefaultEncoder(const EncoderSearch& search, RuntimeLoader& loader) {
  SearchResult lib = resolveRuntimeLib(search);
  if (lib.path.empty()) {
    // With an override set, the search tried only that path, so the message names it instead of
    // the list.
    if (std::string v = search.Getenv(kRuntimeLibEnv); !v.empty())
      return base::Errorf("onnxruntime shared library %s=%q is not a readable file", kRuntimeLibEnv, v);
    return base::Errorf("onnxruntime shared library not found; tried %s (set %s to point at one)", Join(lib.tried),
                        kRuntimeLibEnv);
  }
  SearchResult model = resolveModelPath(search);
  // The model is checked before loader.Initialize, so a missing model never loads the runtime
  // library.
  if (!Readable(model.path))
    return base::Errorf("encoder model not found; tried %s (set %s to point at one)", Join(model.tried),
                        kEncoderModelEnv);
  auto rt = loader.Initialize(lib.path);
  if (!rt.ok()) return rt.error();
  auto embedder = NewMeanPoolingEmbedder(**rt, model.path, kSentenceDimension);
  if (!embedder.ok()) return base::Errorf("encoder %s: %w", model.path, embedder.error());
  return std::shared_ptr<Encoder>(std::move(*embedder));
}

base::Result<std::shared_ptr<Encoder>> DefaultEncoder() {
  return DefaultEncoder(DefaultEncoderSearch(), ProcessRuntime());
}

float Cosine(const std::vector<float>& a, const std::vector<float>& b) {
  // Accumulates in double to limit rounding over long vectors. For a={1,0} and b={1,1}, the dot
  // product is 1 and the norms are 1 and √2, giving ≈ 0.707.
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

std::vector<float> Normalize(const std::vector<float>& v) {
  double sum = 0;
  for (float x : v) sum += double(x) * x;
  // An all-zero vector has no direction and is returned as is rather than divided by zero. For
  // {3,4}, the sum is 25, the inverse is 0.2 and the result is {0.6,0.8}.
  if (sum == 0) return v;
  const double inv = 1.0 / std::sqrt(sum);
  std::vector<float> out(v.size());
  for (size_t i = 0; i < v.size(); ++i) out[i] = static_cast<float>(double(v[i]) * inv);
  return out;
}

}  // namespace classifier
