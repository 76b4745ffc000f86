// Embedding caches of wake routing: the profile of the agent this daemon
// serves, its need and offer texts, and the profiles of every agent hosted
// here. Each encodes its own texts with the process encoder: the encoding
// runs without a lock and only the swap of the stored values takes the write
// lock, so readers always see a text together with its own vector. Vectors
// handed out are the stored ones, replaced and never changed in place, so
// readers may keep them.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "classifier/encoder.h"

namespace classifier {

inline constexpr std::chrono::seconds kEncodeTimeout{5};

// A stored vector; empty (null) when there is no text.
using VecPtr = std::shared_ptr<const std::vector<float>>;

class ProfileCache {
 public:
  explicit ProfileCache(std::shared_ptr<Encoder> encoder) : encoder_(std::move(encoder)) {}
  // An empty text clears text and vector and sets the slug; otherwise the
  // text is encoded and text, slug and vector are replaced together. An
  // encoding failure is returned unchanged and changes nothing.
  base::Error Update(const std::string& text, const std::string& slug);
  VecPtr Vec() const;
  std::string Text() const;
  std::string Slug() const;

 private:
  std::shared_ptr<Encoder> encoder_;
  mutable std::shared_mutex mu_;
  std::string text_;
  std::string slug_;
  VecPtr vec_;
};

// The cache with its initial text encoded ("encode profile: %w" on failure).
base::Result<std::shared_ptr<ProfileCache>> NewProfileCache(std::shared_ptr<Encoder> encoder, const std::string& text,
                                                            const std::string& slug);

class NeedCache {
 public:
  explicit NeedCache(std::shared_ptr<Encoder> encoder) : encoder_(std::move(encoder)) {}
  base::Error Update(const std::string& text);
  VecPtr Vec() const;
  std::string Text() const;

 private:
  std::shared_ptr<Encoder> encoder_;
  mutable std::shared_mutex mu_;
  std::string text_;
  VecPtr vec_;
};

// The cache with its initial text encoded ("encode need: %w" on failure).
base::Result<std::shared_ptr<NeedCache>> NewNeedCache(std::shared_ptr<Encoder> encoder, const std::string& text);

// One row of ProfileSet::Score.
struct ScoredProfile {
  std::string AgentID;
  std::string Slug;
  float Cosine = 0;
  bool operator==(const ScoredProfile&) const = default;
};

class ProfileSet {
 public:
  explicit ProfileSet(std::shared_ptr<Encoder> encoder) : encoder_(std::move(encoder)) {}
  // Stores {text, slug, vector} for the agent, replacing an earlier entry;
  // the text is encoded when the id and the text are both set. An entry is
  // stored even for an empty text (without a vector). An encoding failure is
  // returned unchanged and leaves the set as it was.
  base::Error Upsert(const std::string& agent_id, const std::string& text, const std::string& slug);
  // Every agent with a vector against the query, best first, ties by agent
  // id; empty for an empty query.
  std::vector<ScoredProfile> Score(const std::vector<float>& query) const;
  VecPtr Vec(const std::string& agent_id) const;
  // (text, slug) of the agent; false when it has no entry.
  bool Lookup(const std::string& agent_id, std::string* text, std::string* slug) const;
  // Entries, those without a vector included.
  size_t Len() const;

 private:
  struct Entry {
    std::string text;
    std::string slug;
    VecPtr vec;
  };
  std::shared_ptr<Encoder> encoder_;
  mutable std::shared_mutex mu_;
  std::map<std::string, Entry> entries_;
};

std::shared_ptr<ProfileSet> NewProfileSet(std::shared_ptr<Encoder> encoder);

}  // namespace classifier
