// Skill texts from the public skills registry: the detail page of
// owner/repo/skill, fetched once per process (failures retried after five
// minutes), and the placeholder written when no text can be had.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"

namespace runtimes {

// Where the registry lives. Shipped builds use Public(); only test programs
// point a fetcher elsewhere.
struct SkillRegistry {
  std::string BaseURL;  // ends in "/"; a detail page is BaseURL + id
  std::string Host;
  std::string Home;
  static SkillRegistry Public();
};

// A GET of one page: the status and at most max_bytes of the body (a longer
// body is cut there), or the request's error.
struct SkillPage {
  int Status = 0;
  std::string Body;
};
using SkillPageGetter = std::function<base::Result<SkillPage>(const std::string& url, size_t max_bytes)>;
// The skill's Markdown from a detail page; empty when the page holds none.
using SkillPageParser = std::function<std::string(std::string_view page)>;

class SkillFetcher {
 public:
  static constexpr size_t kMaxPageBytes = size_t{4} << 20;
  static constexpr std::chrono::seconds kErrorTTL{300};
  static constexpr std::chrono::seconds kRequestLimit{10};

  // Empty getter: a plain GET limited to kRequestLimit; empty clock: now.
  SkillFetcher(SkillRegistry registry, SkillPageParser parse, SkillPageGetter get = {},
               std::function<base::Time()> now = {});

  // The skill's Markdown. Malformed ids fail at once and are not cached; a
  // text is kept for the process's life, an error for kErrorTTL.
  base::Result<std::string> Fetch(std::string_view id);
  const SkillRegistry& Registry() const { return registry_; }
  base::Time Now() const { return now_(); }

 private:
  struct Entry {
    std::string body;
    base::Error err;
    base::Time at;
  };
  base::Result<std::string> FetchPage(const std::string& id);
  base::Result<std::string> Store(const std::string& id, base::Result<std::string> result);

  SkillRegistry registry_;
  SkillPageParser parse_;
  SkillPageGetter get_;
  std::function<base::Time()> now_;
  std::shared_mutex mu_;
  std::map<std::string, Entry, std::less<>> cache_;
};

// The process-wide fetcher of the public registry.
std::shared_ptr<SkillFetcher> DefaultSkillFetcher();

// The SKILL.md written when the registry gave no text: how to install the
// skill by hand, with a note for an id that lacks its owner/repo prefix.
// A zero time leaves out the failure time.
std::string placeholderSkillBody(const SkillRegistry& registry, std::string_view slug, std::string_view id,
                                 base::Time failed_at);

}  // namespace runtimes
