// Definitions of Record<D>'s members; included only by the package's record
// sources, which instantiate them once per record.
#pragma once

#include <cmath>
#include <type_traits>

#include "agentproto/typed.h"
#include "base/format.h"

namespace agentproto {
namespace internal {

// Walks a value the way the encoder will write it and reports the first
// part that cannot become JSON text: writing it anyway would put a frame on
// the wire that the host cannot read.
template <class T>
struct Encodable {
  static base::Error Check(const T&, const base::json::Where&) { return {}; }
};

template <class Fl>
  requires std::is_floating_point_v<Fl>
struct Encodable<Fl> {
  static base::Error Check(Fl v, const base::json::Where& where) {
    if (std::isfinite(v)) return {};
    return base::Errorf("json: unsupported value: %s in %s", std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf"),
                        where.Path());
  }
};

base::Error CheckRawJSON(const RawJSON& v, const base::json::Where& where);

template <>
struct Encodable<RawJSON> {
  static base::Error Check(const RawJSON& v, const base::json::Where& where) { return CheckRawJSON(v, where); }
};

template <class E>
struct Encodable<std::vector<E>> {
  static base::Error Check(const std::vector<E>& v, const base::json::Where& where) {
    for (const auto& e : v)
      if (base::Error err = Encodable<E>::Check(e, where)) return err;
    return {};
  }
};

template <class E>
struct Encodable<std::map<std::string, E>> {
  static base::Error Check(const std::map<std::string, E>& v, const base::json::Where& where) {
    for (const auto& [k, e] : v)
      if (base::Error err = Encodable<E>::Check(e, where)) return err;
    return {};
  }
};

template <class E>
struct Encodable<std::optional<E>> {
  static base::Error Check(const std::optional<E>& v, const base::json::Where& where) {
    return v ? Encodable<E>::Check(*v, where) : base::Error{};
  }
};

template <base::json::Record R>
struct Encodable<R> {
  static base::Error Check(const R& r, const base::json::Where& where) {
    base::Error out;
    std::apply([&](const auto&... f) { (void)((out = CheckField(r, f, where)) || ...); }, R::JsonFields());
    return out;
  }
  template <class M>
  static base::Error CheckField(const R& r, const base::json::Field<R, M>& f, const base::json::Where& where) {
    // Only types that can hold something unwritable are walked.
    if constexpr (std::is_same_v<M, std::string> || std::is_integral_v<M> || std::is_same_v<M, base::Time> ||
                  std::is_same_v<M, Bytes>)
      return {};
    else
      return Encodable<M>::Check(r.*(f.member), base::json::Where{&where, f.key});
  }
};

}  // namespace internal

template <class D>
std::string Record<D>::Type() const {
  if constexpr (requires { D::kType; }) return std::string(D::kType);
  else return {};  // D overrides Type()
}

template <class D>
std::string_view Record<D>::RecordName() const {
  return D::kJsonName;
}

template <class D>
void Record<D>::EncodeJSON(base::json::Writer& w) const {
  base::json::Write(w, static_cast<const D&>(*this));
}

template <class D>
base::Error Record<D>::DecodeJSON(const base::json::Value& v) {
  return base::json::FromValue(v, static_cast<D&>(*this));
}

template <class D>
base::Error Record<D>::CheckEncodable() const {
  return internal::Encodable<D>::Check(static_cast<const D&>(*this), base::json::Where{nullptr, D::kJsonName});
}

template <class D>
std::unique_ptr<Typed> Record<D>::Clone() const {
  return std::make_unique<D>(static_cast<const D&>(*this));
}

template <class D>
bool Record<D>::Equals(const Typed& other) const {
  if (typeid(other) != typeid(D)) return false;
  return static_cast<const D&>(*this) == static_cast<const D&>(other);
}

}  // namespace agentproto
