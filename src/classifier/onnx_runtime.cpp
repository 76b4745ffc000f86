/*
 * Loads the ONNX Runtime shared library, takes its function table and creates one environment.
 * RuntimeLoader runs that load under std::call_once and keeps either the filled runtime or the
 * error for every later call. OpenSession then builds sessions from that runtime. ProcessRuntime
 * hands out one loader that is never deleted, so the runtime stays valid until exit.
 */
#include "classifier/onnx_runtime.h"

#include <onnxruntime_c_api.h>

#include "base/format.h"
#include "platform/shared_library.h"

namespace classifier {

// A null status is the library's success value. Any other status is freed here after its message
// is copied into the error.
base::Error OnnxRuntime::Check(OrtStatus* status) const {
  if (!status) return {};
  const char* msg = api->GetErrorMessage(status);
  // An empty or missing message still yields an error, with a generic text.
  base::Error err = base::Error::New(msg && *msg ? msg : "onnxruntime: unknown error");
  api->ReleaseStatus(status);
  return err;
}

namespace {

base::Error Load(const std::string& lib_path, OnnxRuntime* rt) {
  auto lib = platform::SharedLibrary::Open(lib_path);
  if (!lib.ok()) return lib.error();
  using GetApiBaseFn = const OrtApiBase* (*)();
  auto get_base = reinterpret_cast<GetApiBaseFn>(lib->Symbol("OrtGetApiBase"));
  if (!get_base) return base::Errorf("%s exports no OrtGetApiBase", lib_path);
  const OrtApiBase* api_base = get_base();
  // A library without a table for kOrtApiVersion is refused, and its own version string, when it
  // offers one, is put in the message.
  const OrtApi* api = api_base ? api_base->GetApi(kOrtApiVersion) : nullptr;
  if (!api) {
    const char* version = api_base && api_base->GetVersionString ? api_base->GetVersionString() : nullptr;
    return base::Errorf("onnxruntime %s offers no C API version %d", version ? version : "(unknown version)",
                        kOrtApiVersion);
  }
  // api is set before the environment is created. If creation fails, err_ is set and Initialize
  // never hands this runtime out.
  rt->api = api;
  rt->lib_path = lib_path;
  OrtEnv* env = nullptr;
  // The runtime's own log would land on standard error between the
  // daemon's JSON records; every failure that matters comes back as a
  // status instead, so its log is dropped.
  OrtLoggingFunction quiet = [](void*, OrtLoggingLevel, const char*, const char*, const char*, const char*) {};
  if (auto err = rt->Check(api->CreateEnvWithCustomLogger(quiet, nullptr, ORT_LOGGING_LEVEL_ERROR, "corund", &env)))
    return err;
  rt->env = env;
  return {};
}

}  // namespace

base::Result<const OnnxRuntime*> RuntimeLoader::Initialize(const std::string& lib_path) {
  std::call_once(once_, [&] { err_ = Load(lib_path, &runtime_); });
  // The message names the path of this call, which can differ from the path the single load
  // attempt used.
  if (err_) return base::Errorf("onnxruntime InitializeEnvironment (lib %s): %w", lib_path, err_);
  return &runtime_;
}

base::Result<OrtSession*> OpenSession(const OnnxRuntime& rt, const std::string& model_path) {
  OrtSessionOptions* options = nullptr;
  if (auto err = rt.Check(rt.api->CreateSessionOptions(&options))) return err;
  OrtSession* session = nullptr;
  // The options are released whether or not the session was created. The session itself passes to
  // the caller.
  base::Error err = rt.Check(rt.api->CreateSession(rt.env, model_path.c_str(), options, &session));
  rt.api->ReleaseSessionOptions(options);
  if (err) return err;
  return session;
}

RuntimeLoader& ProcessRuntime() {
  // Never destroyed: the environment outlives every session, including
  // sessions still held while the process exits.
  static RuntimeLoader* loader = new RuntimeLoader();
  return *loader;
}

}  // namespace classifier
