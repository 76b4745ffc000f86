// `corund fence PROGRAM [ARGS...]`: runs PROGRAM behind the process fence
// (platform/process_fence.h), so that it cannot read the memory or the
// environment of the process that started it. The OpenCode serve process's
// shell runs every command of its agents this way: the serve process holds
// its password and its bridge credential in its environment.
#pragma once

namespace corund {

// argv holds PROGRAM (an absolute path) and its arguments. Returns only on
// failure: 126 when the fence cannot be built, 127 when PROGRAM cannot be
// started. A kernel without Landlock runs PROGRAM unfenced; the daemon's
// start says what that leaves open.
int RunFence(int argc, char** argv);

}  // namespace corund
