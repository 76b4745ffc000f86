// Reading the daemon's own YAML configuration files into plain records.
//
// yaml-cpp reports everything by exception and converts scalars loosely;
// this reader keeps both at its edge: a document is parsed once, each field
// is read with its kind checked, and the first problem becomes an error
// value naming the line and the key path.
//
//   auto doc = yamlconfig::Parse(text);
//   yamlconfig::Fields root(*doc, "");
//   yamlconfig::Fields m = root.Section("manager");
//   m.Read("t_max", cfg.TMax);
//   if (base::Error err = root.Err()) ...
//
// Rules: a missing key, or one whose value is null ("key:" or "~"), leaves
// the field as it was; unknown keys are ignored; a value of the wrong kind
// (a word for an integer, a list for a text) is an error.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "base/error.h"
#include "base/result.h"

namespace yamlconfig {

// The document's root node; an empty document gives a null node.
// Failure: the parser's message with its line ("yaml: line 3, column 7: ...").
base::Result<YAML::Node> Parse(std::string_view text);

class Fields {
 public:
  // A reader over `node`, which must be a mapping or null (null reads every
  // field as missing). `path` names the node in errors ("orchestrator.llm";
  // empty for the document root).
  Fields(const YAML::Node& node, std::string path);

  void Read(const char* key, std::string& out);
  void Read(const char* key, bool& out);
  void Read(const char* key, int& out);
  void Read(const char* key, float& out);
  void Read(const char* key, std::vector<std::string>& out);

  // The reader of a nested mapping; its errors are this reader's errors.
  Fields Section(const char* key);
  // Calls fn with a reader for each entry of a list of mappings, in order.
  void ForEach(const char* key, const std::function<void(Fields&)>& fn);

  // The first error met by this reader or any reader made from it.
  base::Error Err() const { return *err_; }

 private:
  Fields(const YAML::Node& node, std::string path, std::shared_ptr<base::Error> err);
  // The value under key when present and not null; else an undefined node.
  YAML::Node Value(const char* key) const;
  std::string PathOf(const char* key) const;
  void Fail(const YAML::Node& at, const std::string& path, std::string_view what);
  template <class T>
  void ReadScalar(const char* key, T& out, std::string_view kind);

  YAML::Node node_;
  std::string path_;
  std::shared_ptr<base::Error> err_;
};

}  // namespace yamlconfig
