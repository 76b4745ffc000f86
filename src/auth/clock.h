// The wall clock sign-in reads expiries against, replaceable in tests.
#pragma once

#include <cstdint>
#include <functional>

#include "base/time.h"

namespace auth {

// Now as Unix time in milliseconds.
using UnixMilliClock = std::function<int64_t()>;

inline int64_t SystemUnixMilli() { return base::Time::Now().UnixMilli(); }

}  // namespace auth
