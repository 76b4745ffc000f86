// Embedding caches of wake routing: this computer's own profile, the need
// and offer vectors, and the profiles of the agents served here. Each
// encodes its text within 5 s and keeps text, slug and vector under its
// own lock.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "classifier/encoder.h"

namespace classifier {

inline constexpr std::chrono::seconds kEncodeTimeout{5};

class ProfileCache {
 public:
  ProfileCache(std::shared_ptr<Encoder> encoder, std::string text, std::string slug);
  // Encodes the text and replaces text, slug and vector; an empty text
  // clears the vector. An encoding failure is returned and changes nothing.
  base::Error Update(const std::string& text, const std::string& slug);
  std::string Text() const;
  std::string Slug() const;
  std::vector<float> Vector() const;

 private:
  std::shared_ptr<Encoder> encoder_;
  mutable std::mutex mu_;
  std::string text_;
  std::string slug_;
  std::vector<float> vec_;
};

class NeedCache {
 public:
  NeedCache(std::shared_ptr<Encoder> encoder, std::string text);
  base::Error Update(const std::string& text);
  std::string Text() const;
  std::vector<float> Vector() const;

 private:
  std::shared_ptr<Encoder> encoder_;
  mutable std::mutex mu_;
  std::string text_;
  std::vector<float> vec_;
};

class ProfileSet {
 public:
  struct Entry {
    std::string Text;
    std::string Slug;
    std::vector<float> Vector;
  };
  explicit ProfileSet(std::shared_ptr<Encoder> encoder);
  // With an id, a text and an encoder present, encodes the text and stores
  // it for the agent; an encoding failure is returned.
  base::Error Upsert(const std::string& agent_id, const std::string& text, const std::string& slug);
  bool Get(const std::string& agent_id, Entry* out) const;
  size_t Size() const;

 private:
  std::shared_ptr<Encoder> encoder_;
  mutable std::mutex mu_;
  std::map<std::string, Entry> entries_;
};

}  // namespace classifier
