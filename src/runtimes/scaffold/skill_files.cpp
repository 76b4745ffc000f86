/*
 * Fetches a skill's Markdown from a registry detail page and caches it per id. Fetch checks that
 * the id has at least two slashes and answers from the cache when it can; otherwise FetchPage
 * requests BaseURL + id through the getter and runs the parser, and Store records the outcome. A
 * body is kept for the process's life, while an error is replayed until kErrorTTL has passed since
 * it was stored. The cache sits behind a shared_mutex: lookups share it, and Store takes it alone.
 */
#include "runtimes/scaffold/skill_files.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "base/context.h"
#include "base/format.h"
#include "httpclient/httpclient.h"
#include "skillsparser/skillsparser.h"

namespace runtimes {

namespace {

base::Result<SkillPage> PlainGet(const std::string& url, size_t max_bytes) {
  httpclient::Request req;
  req.url = url;
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(SkillFetcher::kRequestLimit);
  SkillPage page;
  req.on_head = [&page](int status, const httpclient::Headers&) { page.Status = status; };
  // The body is cut at max_bytes without error: a huge page still yields
  // what its first part says.
  req.on_body = [&page, max_bytes](std::string_view chunk) {
    // Body never exceeds max_bytes, so room does not underflow. With max_bytes 10, a Body of 8
    // bytes and a 5-byte chunk, room is 2, two bytes are appended and the callback returns false.
    const size_t room = max_bytes - page.Body.size();
    page.Body.append(chunk.substr(0, std::min(room, chunk.size())));
    return page.Body.size() < max_bytes;
  };
  // No caller context is passed; the request is bounded by the kRequestLimit timeout set above.
  auto resp = httpclient::Do(base::Context::Background(), req);
  if (!resp.ok()) return resp.error();
  // If on_head never ran, the status is taken from the response itself.
  if (page.Status == 0) page.Status = resp->status;
  return page;
}

size_t Slashes(std::string_view id) { return static_cast<size_t>(std::count(id.begin(), id.end(), '/')); }

}  // namespace

SkillRegistry SkillRegistry::Public() { return {"https://skills.sh/", "skills.sh", "https://skills.sh"}; }

SkillFetcher::SkillFetcher(SkillRegistry registry, SkillPageParser parse, SkillPageGetter get,
                           std::function<base::Time()> now)
    : registry_(std::move(registry)),
      parse_(std::move(parse)),
      get_(get ? std::move(get) : SkillPageGetter(PlainGet)),
      now_(now ? std::move(now) : std::function<base::Time()>([] { return base::Time::Now(); })) {}

base::Result<std::string> SkillFetcher::Fetch(std::string_view id_view) {
  const std::string id(id_view);
  if (id.empty()) return base::Errorf("fetchSkillBody: empty skillID");
  // "a/b" (one slash) fails here, while "owner/repo/skill" (two) passes. Failures at this point
  // return before the cache, so they are never stored.
  if (Slashes(id) < 2)
    return base::Errorf("fetchSkillBody: skillID %q has fewer than 2 slashes (need owner/repo/skill)", id);
  {
    std::shared_lock lock(mu_);
    if (auto it = cache_.find(id); it != cache_.end()) {
      if (!it->second.err) return it->second.body;
      // An error younger than kErrorTTL is replayed; an older one falls through to a fresh
      // request.
      if (now_().Sub(it->second.at) < kErrorTTL) return it->second.err;
    }
  }
  // The lock is not held during the request: two fetches of one id both go
  // out and the later store wins.
  return Store(id, FetchPage(id));
}

base::Result<std::string> SkillFetcher::FetchPage(const std::string& id) {
  const std::string url = registry_.BaseURL + id;
  auto page = get_(url, kMaxPageBytes);
  if (!page.ok()) return base::Errorf("fetchSkillBody: GET %s: %w", url, page.error());
  if (page->Status != 200) return base::Errorf("fetchSkillBody: GET %s: HTTP %d", url, page->Status);
  // Without a parser the body is empty, so the fetch fails with "parsed body empty".
  std::string body = parse_ ? parse_(page->Body) : std::string();
  if (body.empty()) return base::Errorf("fetchSkillBody: parsed body empty for %q", id);
  return body;
}

base::Result<std::string> SkillFetcher::Store(const std::string& id, base::Result<std::string> result) {
  std::unique_lock lock(mu_);
  // operator[] creates the entry on first store. A success clears any old error and a failure
  // clears any old body, so Fetch's err test picks the matching case.
  Entry& e = cache_[id];
  e.at = now_();
  if (result.ok()) {
    e.body = *result;
    e.err = {};
  } else {
    e.body.clear();
    e.err = result.error();
  }
  return result;
}

std::shared_ptr<SkillFetcher> DefaultSkillFetcher() {
  // Built once on first call and shared by every caller, with the default getter and clock.
  static const auto fetcher = std::make_shared<SkillFetcher>(
      SkillRegistry::Public(), [](std::string_view page) { return skillsparser::ParseDetailHTML(page).BodyMarkdown; });
  return fetcher;
}

std::string placeholderSkillBody(const SkillRegistry& registry, std::string_view slug, std::string_view id,
                                 base::Time failed_at) {
  std::string out = "---\n";
  out += base::Sprintf("name: %s\n", id);
  out += base::Sprintf("description: Skill placeholder for %s. Install the real content with the command below.\n", id);
  if (!failed_at.IsZero()) out += base::Sprintf("_fetch_failed_at: %s\n", failed_at.UTC().FormatSeconds());
  out += "---\n";
  out += base::Sprintf("# %s\n\n", id);
  out += base::Sprintf("This skill was registered by Kelvane agent `%s`. Run:\n\n", slug);
  out += base::Sprintf("```sh\nnpx skills add %s\n```\n", id);
  out += "to fetch and install the full SKILL.md body.\n\n";
  // Only ids with zero or one slash get a note; these are the ids Fetch refuses before any
  // request.
  const size_t slashes = Slashes(id);
  if (slashes == 0) {
    out += base::Sprintf("> Skill id %q is missing the `owner/repo` prefix. ", id);
    out += base::Sprintf("The registry's detail pages live at `%s<owner>/<repo>/<skill>`; ", registry.BaseURL);
    out += "the scaffolder fetches the real content only when the id has 2 slashes. ";
    out += base::Sprintf("Use the format returned by `npx skills search <query>` or the leaderboard at %s.\n",
                        registry.Home);
  } else if (slashes == 1) {
    out += base::Sprintf("> Skill id %q has only %d slash(es); %s needs the full `owner/repo/skill` triple to locate "
                        "the detail page.\n",
                        id, 1, registry.Host);
  }
  return out;
}

}  // namespace runtimes
