// libFuzzer harness: any command line is classified and decided without a
// crash, a sanitizer report or a broken promise about the results.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/utf8.h"
#include "permissions/classify.h"
#include "permissions/decide.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view command(reinterpret_cast<const char*>(data), size);
  // A hit read for sure names its action; one the reader could not follow
  // names none and says why.
  for (const auto& hit : permissions::ClassifyCommand(command)) {
    if (hit.unsure.empty() ? !permissions::KnownAction(hit.action) : !hit.action.empty()) __builtin_trap();
  }
  for (const auto& program : permissions::Programs(command)) {
    if (program.empty()) __builtin_trap();
  }
  (void)permissions::Redirects(command);

  permissions::Request request;
  request.Dir = "/home/user/proj";
  request.Command = std::string(command);
  permissions::Decision d = permissions::Policy{}.Decide(request, "/home/user");
  // "run " and at most 160 characters of command.
  if (base::Utf8Length(d.What) > 164 && d.Level != "block") __builtin_trap();
  if (!d.Action.empty() && !permissions::KnownAction(d.Action)) __builtin_trap();
  (void)permissions::AlwaysLabel(d);
  return 0;
}
