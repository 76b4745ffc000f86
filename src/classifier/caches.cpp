/*
 * Holds each routing text beside its embedding: one profile with its slug, one need text, and a
 * map of agent profiles keyed by agent id. Every write encodes through EncodeText with no lock
 * held and then swaps the values in under the exclusive lock. Reads take the shared lock and
 * return copies of the strings and of the vector pointer. The factories run a first Update only
 * for a non-empty initial text.
 */
#include "classifier/caches.h"

#include <algorithm>
#include <mutex>

#include "base/format.h"

namespace classifier {

namespace {

// The text's vector, or none for an empty text. The 5 s deadline is handed
// to the encoder, which runs every encoding to its end.
base::Result<VecPtr> EncodeText(const std::shared_ptr<Encoder>& encoder, const std::string& text) {
  // Returns a successful result holding a null pointer, not an error, so callers store an empty
  // text without a vector; a missing encoder is treated the same way.
  if (text.empty() || !encoder) return VecPtr();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kEncodeTimeout);
  auto out = encoder->Encode(ctx, text);
  cancel();
  if (!out.ok()) return out.error();
  // The vector is moved into an immutable shared block, which is why readers can keep it after a
  // later Update replaces it.
  return VecPtr(std::make_shared<const std::vector<float>>(std::move(*out)));
}

}  // namespace

// --- profile cache ---------------------------------------------------------------

base::Error ProfileCache::Update(const std::string& text, const std::string& slug) {
  // Encoding happens before the lock, so a slow encoding never blocks readers; if two Updates
  // overlap, the one that takes the lock last is the one kept.
  auto vec = EncodeText(encoder_, text);
  if (!vec.ok()) return vec.error();
  std::unique_lock<std::shared_mutex> lock(mu_);
  text_ = text;
  slug_ = slug;
  vec_ = std::move(*vec);
  return {};
}

VecPtr ProfileCache::Vec() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return vec_;
}
std::string ProfileCache::Text() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return text_;
}
std::string ProfileCache::Slug() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return slug_;
}

base::Result<std::shared_ptr<ProfileCache>> NewProfileCache(std::shared_ptr<Encoder> encoder, const std::string& text,
                                                            const std::string& slug) {
  auto cache = std::make_shared<ProfileCache>(std::move(encoder));
  // Update is skipped for an empty text, so the cache starts with empty text, slug and vector even
  // when a slug was passed.
  if (!text.empty()) {
    if (auto err = cache->Update(text, slug)) return base::Errorf("encode profile: %w", err);
  }
  return cache;
}

// --- need cache ----------------------------------------------------------------

base::Error NeedCache::Update(const std::string& text) {
  auto vec = EncodeText(encoder_, text);
  if (!vec.ok()) return vec.error();
  std::unique_lock<std::shared_mutex> lock(mu_);
  text_ = text;
  vec_ = std::move(*vec);
  return {};
}

VecPtr NeedCache::Vec() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return vec_;
}
std::string NeedCache::Text() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return text_;
}

base::Result<std::shared_ptr<NeedCache>> NewNeedCache(std::shared_ptr<Encoder> encoder, const std::string& text) {
  auto cache = std::make_shared<NeedCache>(std::move(encoder));
  if (!text.empty()) {
    if (auto err = cache->Update(text)) return base::Errorf("encode need: %w", err);
  }
  return cache;
}

// --- profile set -----------------------------------------------------------------

base::Error ProfileSet::Upsert(const std::string& agent_id, const std::string& text, const std::string& slug) {
  // An entry without an agent could never be addressed, yet it would count
  // as a second hosted profile and send messages down the multi-agent path.
  if (agent_id.empty()) return {};
  // An encoding error returns before the lock, so any earlier entry for this agent stays in place.
  auto vec = EncodeText(encoder_, text);
  if (!vec.ok()) return vec.error();
  std::unique_lock<std::shared_mutex> lock(mu_);
  entries_[agent_id] = Entry{text, slug, std::move(*vec)};
  return {};
}

std::vector<ScoredProfile> ProfileSet::Score(const std::vector<float>& query) const {
  std::vector<ScoredProfile> out;
  if (query.empty()) return out;
  {
    std::shared_lock<std::shared_mutex> lock(mu_);
    out.reserve(entries_.size());
    for (const auto& [id, e] : entries_) {
      // Entries stored for an empty text have a null vector and are left out of the ranking,
      // though Len still counts them.
      if (!e.vec || e.vec->empty()) continue;
      out.push_back({id, e.slug, Cosine(*e.vec, query)});
    }
  }
  // Sorting runs after the lock is released. For cosines a=0.5, b=0.8 and c=0.5 the order is b, a,
  // c: higher scores first, and equal scores by ascending id.
  std::stable_sort(out.begin(), out.end(), [](const ScoredProfile& a, const ScoredProfile& b) {
    if (a.Cosine != b.Cosine) return a.Cosine > b.Cosine;
    return a.AgentID < b.AgentID;
  });
  return out;
}

VecPtr ProfileSet::Vec(const std::string& agent_id) const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  auto it = entries_.find(agent_id);
  return it == entries_.end() ? VecPtr() : it->second.vec;
}

bool ProfileSet::Lookup(const std::string& agent_id, std::string* text, std::string* slug) const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  auto it = entries_.find(agent_id);
  if (it == entries_.end()) return false;
  // Either out pointer may be null to skip that field.
  if (text) *text = it->second.text;
  if (slug) *slug = it->second.slug;
  return true;
}

size_t ProfileSet::Len() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return entries_.size();
}

std::shared_ptr<ProfileSet> NewProfileSet(std::shared_ptr<Encoder> encoder) {
  return std::make_shared<ProfileSet>(std::move(encoder));
}

}  // namespace classifier
