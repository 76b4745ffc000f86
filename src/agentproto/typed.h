// The payload interface of every frame, and the CRTP base that implements it
// from a record's field table, so a payload record is nothing but its fields:
//
//   struct RunClose : Record<RunClose> {
//     std::string RunID;
//     std::string Status;
//     static constexpr std::string_view kType = "run.close";
//     static constexpr std::string_view kJsonName = "RunClose";
//     static constexpr auto JsonFields() { ... F("runId", &RunClose::RunID) ... }
//   };
//
// Records compare with == field by field (through the table). The daemon keys
// its frame handlers by the record's C++ type: std::type_index(typeid(t)).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <typeinfo>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace agentproto {

using base::json::Bytes;
using base::json::RawJSON;

class Typed {
 public:
  virtual ~Typed() = default;

  // The frame type name, e.g. "run.finish".
  virtual std::string Type() const = 0;
  // The record's own name ("RunFinish"), what %T prints in messages.
  virtual std::string_view RecordName() const = 0;

  // The payload object, keys in wire order.
  virtual void EncodeJSON(base::json::Writer& w) const = 0;
  // Fills this record from a payload object; unknown keys are ignored.
  virtual base::Error DecodeJSON(const base::json::Value& v) = 0;
  // Why the record cannot be written as JSON (a raw JSON field that is not
  // JSON, a float that is not finite); empty when it can.
  virtual base::Error CheckEncodable() const = 0;

  virtual std::unique_ptr<Typed> Clone() const = 0;
  // Same record type and equal fields.
  virtual bool Equals(const Typed& other) const = 0;

 protected:
  Typed() = default;
  Typed(const Typed&) = default;
  Typed& operator=(const Typed&) = default;
};

// The payload as T when it is one, else nullptr.
template <class T>
const T* As(const Typed& t) {
  return dynamic_cast<const T*>(&t);
}
template <class T>
T* As(Typed& t) {
  return dynamic_cast<T*>(&t);
}

// Implements Typed for D from D::kType, D::kJsonName and D::JsonFields().
// The member functions are defined in record_impl.h and instantiated once,
// inside the package, for each record.
template <class D>
class Record : public Typed {
 public:
  std::string Type() const override;
  std::string_view RecordName() const override;
  void EncodeJSON(base::json::Writer& w) const override;
  base::Error DecodeJSON(const base::json::Value& v) override;
  base::Error CheckEncodable() const override;
  std::unique_ptr<Typed> Clone() const override;
  bool Equals(const Typed& other) const override;

  friend bool operator==(const D& a, const D& b) {
    return std::apply([&](const auto&... f) { return ((a.*(f.member) == b.*(f.member)) && ...); },
                      D::JsonFields());
  }

 protected:
  Record() = default;
  Record(const Record&) = default;
  Record& operator=(const Record&) = default;
};

}  // namespace agentproto
