#include "descriptor/redact.h"

#include <re2/re2.h>

namespace descriptor {

namespace {

struct BuiltIn {
  const char* label;
  const char* pattern;
};

constexpr BuiltIn kBuiltIns[] = {
    // OpenAI secret keys, Stripe live secret keys, AWS access-key ids.
    {"API_KEY", R"(sk-[A-Za-z0-9_\-]{20,}|sk_live_[A-Za-z0-9]{20,}|AKIA[0-9A-Z]{16})"},
    {"EMAIL", R"([A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,})"},
    {"BEARER", R"(Bearer\s+[A-Za-z0-9._\-]{20,})"},
    {"CC", R"(\b(?:\d[ -]*?){13,16}\b)"},
};

std::shared_ptr<const re2::RE2> Compile(const std::string& pattern) {
  // Perl syntax, leftmost-first matching; a bad pattern is not logged here.
  re2::RE2::Options opts(re2::RE2::Quiet);
  auto re = std::make_shared<const re2::RE2>(pattern, opts);
  if (!re->ok()) return nullptr;
  return re;
}

// Backslashes are the only characters RE2 rewrites treat specially.
std::string LiteralRewrite(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::shared_ptr<DefaultRedactor> NewDefaultRedactor(const std::vector<std::string>& extra) {
  std::vector<compiledPattern> list;
  for (const auto& b : kBuiltIns) {
    if (auto re = Compile(b.pattern)) list.push_back({b.label, std::move(re)});
  }
  for (size_t i = 0; i < extra.size(); ++i) {
    if (auto re = Compile(extra[i])) list.push_back({"EXTRA_" + std::to_string(i), std::move(re)});
  }
  return std::make_shared<DefaultRedactor>(std::move(list));
}

std::string DefaultRedactor::Redact(std::string_view text) const {
  std::string out(text);
  for (const auto& p : patterns_) {
    re2::RE2::GlobalReplace(&out, *p.re, LiteralRewrite("[REDACTED:" + p.label + "]"));
  }
  return out;
}

}  // namespace descriptor
