// Readable failure output for the permission engine's records.
#pragma once

#include <ostream>

#include "permissions/classify.h"
#include "permissions/decide.h"

namespace permissions {

inline void PrintTo(const Hit& h, std::ostream* os) {
  *os << "{" << h.action << " «" << h.key << "» part «" << h.part << "»}";
}

inline void PrintTo(const RedirectTargets& r, std::ostream* os) {
  *os << "{overwrites:";
  for (const auto& t : r.overwrites) *os << " «" << t << "»";
  *os << " appends:";
  for (const auto& t : r.appends) *os << " «" << t << "»";
  *os << "}";
}

inline void PrintTo(const Decision& d, std::ostream* os) {
  *os << "{level=" << d.Level << " action=" << d.Action << " why=«" << d.Why << "» what=«" << d.What << "» key=«"
      << d.Key << "» command=«" << d.Command << "» programs=[";
  for (const auto& p : d.Programs) *os << "«" << p << "»";
  *os << "]}";
}

}  // namespace permissions
