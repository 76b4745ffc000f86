// A language-model provider record: where its API lives, which dialect it
// speaks and where its key comes from.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "base/json.h"

namespace providers {

// "anthropic" or "openai"; empty reads as "openai"; other values are kept.
using APIStyle = std::string;
inline constexpr std::string_view kStyleAnthropic = "anthropic";
inline constexpr std::string_view kStyleOpenAI = "openai";

struct Provider {
  std::string ID;
  std::string Name;
  std::string BaseURL;
  std::string APIStyle;  // see providers::APIStyle
  std::string APIKeyEnv;
  std::string APIKey;      // a saved key; never logged
  std::string APIKeyMode;  // "env", "none", or the saved key
  std::string ModelID;
  std::string TemplateSlug;
  std::string EncoderProvider;
  std::string Runtime;

  static constexpr std::string_view kJsonName = "Provider";
  static constexpr auto JsonFields() {
    using base::json::F;
    using base::json::kOmitEmpty;
    return std::tuple{F("id", &Provider::ID),
                      F("name", &Provider::Name),
                      F("baseUrl", &Provider::BaseURL),
                      F("apiStyle", &Provider::APIStyle),
                      F("apiKeyEnv", &Provider::APIKeyEnv),
                      F("apiKey", &Provider::APIKey, kOmitEmpty),
                      F("apiKeyMode", &Provider::APIKeyMode, kOmitEmpty),
                      F("modelId", &Provider::ModelID, kOmitEmpty),
                      F("templateSlug", &Provider::TemplateSlug, kOmitEmpty),
                      F("encoderProvider", &Provider::EncoderProvider, kOmitEmpty),
                      F("runtime", &Provider::Runtime, kOmitEmpty)};
  }
  bool operator==(const Provider&) const = default;
};

// The style a record is treated as: empty is "openai".
inline std::string_view EffectiveStyle(const Provider& p) {
  return p.APIStyle.empty() ? kStyleOpenAI : std::string_view(p.APIStyle);
}

}  // namespace providers
