// Strict equality of parsed JSON values: same kinds (unsigned, signed and
// float numbers are different kinds here), same bits for floats, same key
// order. nlohmann's == treats 1u, 1 and 1.0 as equal, which would hide a
// reader that picks the wrong kind.
#pragma once

#include <cstring>

#include "base/json.h"

namespace agentproto::testing {

inline bool SameValue(const base::json::Value& a, const base::json::Value& b) {
  using T = base::json::Value::value_t;
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case T::object: {
      if (a.size() != b.size()) return false;
      for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
        if (ia.key() != ib.key() || !SameValue(ia.value(), ib.value())) return false;
      return true;
    }
    case T::array: {
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i)
        if (!SameValue(a[i], b[i])) return false;
      return true;
    }
    case T::number_float: {
      double x = a.get<double>(), y = b.get<double>();
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    default:
      return a == b;
  }
}

}  // namespace agentproto::testing
