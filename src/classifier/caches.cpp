#include "classifier/caches.h"

namespace classifier {

namespace {

base::Result<std::vector<float>> EncodeBounded(Encoder& encoder, const std::string& text) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kEncodeTimeout);
  auto out = encoder.Encode(ctx, text);
  cancel();
  return out;
}

// The vector of text: none for an empty text or without an encoder.
base::Result<std::vector<float>> VectorOf(const std::shared_ptr<Encoder>& encoder, const std::string& text) {
  if (text.empty() || !encoder) return std::vector<float>{};
  return EncodeBounded(*encoder, text);
}

}  // namespace

ProfileCache::ProfileCache(std::shared_ptr<Encoder> encoder, std::string text, std::string slug)
    : encoder_(std::move(encoder)), text_(std::move(text)), slug_(std::move(slug)) {}

base::Error ProfileCache::Update(const std::string& text, const std::string& slug) {
  auto vec = VectorOf(encoder_, text);
  if (!vec.ok()) return vec.error();
  std::lock_guard<std::mutex> lock(mu_);
  text_ = text;
  slug_ = slug;
  vec_ = std::move(*vec);
  return {};
}

std::string ProfileCache::Text() const {
  std::lock_guard<std::mutex> lock(mu_);
  return text_;
}
std::string ProfileCache::Slug() const {
  std::lock_guard<std::mutex> lock(mu_);
  return slug_;
}
std::vector<float> ProfileCache::Vector() const {
  std::lock_guard<std::mutex> lock(mu_);
  return vec_;
}

NeedCache::NeedCache(std::shared_ptr<Encoder> encoder, std::string text)
    : encoder_(std::move(encoder)), text_(std::move(text)) {}

base::Error NeedCache::Update(const std::string& text) {
  auto vec = VectorOf(encoder_, text);
  if (!vec.ok()) return vec.error();
  std::lock_guard<std::mutex> lock(mu_);
  text_ = text;
  vec_ = std::move(*vec);
  return {};
}

std::string NeedCache::Text() const {
  std::lock_guard<std::mutex> lock(mu_);
  return text_;
}
std::vector<float> NeedCache::Vector() const {
  std::lock_guard<std::mutex> lock(mu_);
  return vec_;
}

ProfileSet::ProfileSet(std::shared_ptr<Encoder> encoder) : encoder_(std::move(encoder)) {}

base::Error ProfileSet::Upsert(const std::string& agent_id, const std::string& text, const std::string& slug) {
  if (agent_id.empty() || text.empty() || !encoder_) return {};
  auto encoded = EncodeBounded(*encoder_, text);
  if (!encoded.ok()) return encoded.error();
  std::lock_guard<std::mutex> lock(mu_);
  entries_[agent_id] = Entry{text, slug, std::move(*encoded)};
  return {};
}

bool ProfileSet::Get(const std::string& agent_id, Entry* out) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(agent_id);
  if (it == entries_.end()) return false;
  if (out) *out = it->second;
  return true;
}

size_t ProfileSet::Size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_.size();
}

}  // namespace classifier
