// Masks secrets and personal data in chat text before it goes into a
// prompt: API keys, e-mail addresses, bearer tokens, card numbers, and any
// extra patterns the configuration adds. Read-only once built.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace descriptor {

class Redactor {
 public:
  virtual ~Redactor() = default;
  virtual std::string Redact(std::string_view text) const = 0;
};

struct compiledPattern {
  std::string label;
  std::shared_ptr<const re2::RE2> re;
};

class DefaultRedactor final : public Redactor {
 public:
  explicit DefaultRedactor(std::vector<compiledPattern> patterns) : patterns_(std::move(patterns)) {}
  // Each pattern in order, over the previous one's output; every match
  // becomes "[REDACTED:<label>]".
  std::string Redact(std::string_view text) const override;
  const std::vector<compiledPattern>& patterns() const { return patterns_; }

 private:
  std::vector<compiledPattern> patterns_;
};

// The built-in patterns API_KEY, EMAIL, BEARER and CC, then each extra
// pattern labelled "EXTRA_<its position in extra>". A pattern that does not
// compile is left out; building never fails.
std::shared_ptr<DefaultRedactor> NewDefaultRedactor(const std::vector<std::string>& extra);

}  // namespace descriptor
