#include "observability/attr.h"

#include "base/json.h"

namespace observability {

Attr Attr::Group(std::string key, std::vector<Attr> attrs) {
  Attr a;
  a.key_ = std::move(key);
  a.value_ = std::move(attrs);
  return a;
}

Attr Attr::JSON(std::string key, std::string json_text) {
  Attr a;
  a.key_ = std::move(key);
  // A record must stay one valid JSON line whatever the caller passed.
  if (base::json::Parse(json_text).ok()) a.value_ = RawJSON{std::move(json_text)};
  else a.value_ = std::move(json_text);
  return a;
}

}  // namespace observability
