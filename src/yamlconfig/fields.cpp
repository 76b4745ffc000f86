/*
 * Wraps yaml-cpp so configuration is read without exceptions escaping. Parse turns parse
 * exceptions into errors, and each Fields reader checks a value's kind before converting it.
 * Readers made by Section and ForEach share one error slot with their parent. Once that slot is
 * set, Value returns undefined, so every later read does nothing. Callers read all fields and
 * check Err once at the end.
 */
#include "yamlconfig/fields.h"

#include "base/format.h"

namespace yamlconfig {

namespace {

std::string Describe(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Scalar:
      return base::Quote(n.Scalar());
    case YAML::NodeType::Sequence:
      return "a list";
    case YAML::NodeType::Map:
      return "a mapping";
    default:
      return "nothing";
  }
}

// A key written as "key:" or "~" is null and counts as absent, so the field keeps its prior value.
bool Present(const YAML::Node& n) { return n.IsDefined() && !n.IsNull(); }

}  // namespace

base::Result<YAML::Node> Parse(std::string_view text) {
  try {
    return YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    // e.what() already carries "yaml-cpp: error at line L, column C: ...";
    // the plain message and mark read better inside our own wrap.
    return base::Error::New(base::Sprintf("yaml: line %d, column %d: %s", e.mark.line + 1, e.mark.column + 1, e.msg));
  } catch (const std::exception& e) {
    return base::Error::New(base::Sprintf("yaml: %s", e.what()));
  }
}

Fields::Fields(const YAML::Node& node, std::string path)
    : Fields(node, std::move(path), std::make_shared<base::Error>()) {}

Fields::Fields(const YAML::Node& node, std::string path, std::shared_ptr<base::Error> err)
    : node_(node), path_(std::move(path)), err_(std::move(err)) {
  // A scalar or list where a mapping belongs is reported, then replaced with an empty node, so
  // every later Read on this reader finds nothing.
  if (Present(node_) && !node_.IsMap()) {
    Fail(node_, path_.empty() ? "the document" : path_, "a mapping");
    node_ = YAML::Node();
  }
}

YAML::Node Fields::Value(const char* key) const {
  if (*err_ || !Present(node_)) return YAML::Node(YAML::NodeType::Undefined);
  const YAML::Node& self = node_;
  YAML::Node v = self[key];
  return Present(v) ? v : YAML::Node(YAML::NodeType::Undefined);
}

std::string Fields::PathOf(const char* key) const { return path_.empty() ? key : path_ + "." + key; }

void Fields::Fail(const YAML::Node& at, const std::string& path, std::string_view what) {
  if (*err_) return;
  *err_ = base::Error::New(base::Sprintf("yaml: line %d: %s: want %s, got %s", at.Mark().line + 1, path, what,
                                         Describe(at)));
}

template <class T>
void Fields::ReadScalar(const char* key, T& out, std::string_view kind) {
  YAML::Node v = Value(key);
  if (!v.IsDefined()) return;
  if (!v.IsScalar()) return Fail(v, PathOf(key), kind);
  try {
    // A failed conversion throws, for example "ten" read as an int. The throw becomes the recorded
    // error, and out keeps its prior value.
    out = v.as<T>();
  } catch (const std::exception&) {
    Fail(v, PathOf(key), kind);
  }
}

void Fields::Read(const char* key, std::string& out) { ReadScalar(key, out, "a text"); }
void Fields::Read(const char* key, bool& out) { ReadScalar(key, out, "true or false"); }
void Fields::Read(const char* key, int& out) { ReadScalar(key, out, "an integer"); }
void Fields::Read(const char* key, float& out) { ReadScalar(key, out, "a number"); }

void Fields::Read(const char* key, std::vector<std::string>& out) {
  YAML::Node v = Value(key);
  if (!v.IsDefined()) return;
  if (!v.IsSequence()) return Fail(v, PathOf(key), "a list of texts");
  std::vector<std::string> items;
  for (const YAML::Node& item : v) {
    // A null item, such as a bare "-", becomes an empty string rather than an error.
    if (item.IsNull()) {
      items.emplace_back();
      continue;
    }
    // One bad item fails the whole list. out is assigned only after every item has passed, so it
    // is never left half-filled.
    if (!item.IsScalar()) return Fail(item, PathOf(key), "a text");
    items.push_back(item.Scalar());
  }
  out = std::move(items);
}

Fields Fields::Section(const char* key) { return Fields(Value(key), PathOf(key), err_); }

void Fields::ForEach(const char* key, const std::function<void(Fields&)>& fn) {
  YAML::Node v = Value(key);
  if (!v.IsDefined()) return;
  if (!v.IsSequence()) return Fail(v, PathOf(key), "a list of mappings");
  size_t i = 0;
  for (const YAML::Node& item : v) {
    // Entries are named by index, so the third entry under key is named key[2]. A non-mapping
    // entry fails in the constructor and stops the loop before fn runs.
    Fields entry(item, base::Sprintf("%s[%d]", PathOf(key), i++), err_);
    if (*err_) return;
    fn(entry);
    // An error raised inside fn, through the shared slot, also skips the remaining entries.
    if (*err_) return;
  }
}

}  // namespace yamlconfig
