// The host's requests about language-model provider records and the
// daemon's answers; each answer repeats its request's requestId.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "agentproto/typed.h"

namespace agentproto {

// Asks for the stored providers; computerLabel and requestId carry no kOmitEmpty flag,
// templateSlug does, and ProviderListResp is the matching answer.
struct ProviderList : Record<ProviderList> {
  std::string ComputerLabel;
  std::string TemplateSlug;
  std::string RequestID;
  static constexpr std::string_view kType = "provider.list";
  static constexpr std::string_view kJsonName = "ProviderList";
  static constexpr auto JsonFields() {
    using base::json::F;
    using R = ProviderList;
    return std::tuple{F("computerLabel", &R::ComputerLabel), F("templateSlug", &R::TemplateSlug, base::json::kOmitEmpty),
                      F("requestId", &R::RequestID)};
  }
};

// One provider as listed: the key itself is not a field, only HasKey and an APIKeyPreview whose
// key is marked kOmitEmpty, as are modelId and runtime.
struct ProviderSummary {
  std::string ID;
  std::string Name;
  std::string BaseURL;
  std::string APIStyle;
  bool HasKey = false;
  std::string APIKeyPreview;
  std::string ModelID;
  std::string Runtime;
  static constexpr std::string_view kJsonName = "ProviderSummary";
  static constexpr auto JsonFields() {
    using base::json::F;
    using base::json::kOmitEmpty;
    using R = ProviderSummary;
    return std::tuple{F("id", &R::ID),           F("name", &R::Name),
                      F("baseUrl", &R::BaseURL), F("apiStyle", &R::APIStyle),
                      F("hasKey", &R::HasKey),   F("apiKeyPreview", &R::APIKeyPreview, kOmitEmpty),
                      F("modelId", &R::ModelID, kOmitEmpty), F("runtime", &R::Runtime, kOmitEmpty)};
  }
  bool operator==(const ProviderSummary&) const = default;
};

struct ProviderListResp : Record<ProviderListResp> {
  // The only field in this file flagged kEmptyAsArray; ModelsListResp::Models has no flag at all,
  // so an empty list of models follows the library's default handling.
  std::vector<ProviderSummary> Providers;
  std::string RequestID;
  // Marked kOmitEmpty, like every Error field in this file; the empty string the default starts
  // with is the no-error value.
  std::string Error;
  static constexpr std::string_view kType = "provider.list_resp";
  static constexpr std::string_view kJsonName = "ProviderListResp";
  static constexpr auto JsonFields() {
    using base::json::F;
    using R = ProviderListResp;
    return std::tuple{F("providers", &R::Providers, base::json::kEmptyAsArray), F("requestId", &R::RequestID),
                      F("error", &R::Error, base::json::kOmitEmpty)};
  }
};

// Asks for one stored provider by providerId; every key except templateSlug lacks a kOmitEmpty
// flag.
struct ProviderGet : Record<ProviderGet> {
  std::string ComputerLabel;
  std::string ProviderID;
  std::string TemplateSlug;
  std::string RequestID;
  static constexpr std::string_view kType = "provider.get";
  static constexpr std::string_view kJsonName = "ProviderGet";
  static constexpr auto JsonFields() {
    using base::json::F;
    using R = ProviderGet;
    return std::tuple{F("computerLabel", &R::ComputerLabel), F("providerId", &R::ProviderID),
                      F("templateSlug", &R::TemplateSlug, base::json::kOmitEmpty), F("requestId", &R::RequestID)};
  }
};

// The answer to ProviderGet: unlike ProviderSummary it names APIKeyEnv and has no APIKeyPreview,
// and only modelId and error are marked kOmitEmpty.
struct ProviderGetResp : Record<ProviderGetResp> {
  std::string ID;
  std::string Name;
  std::string BaseURL;
  std::string APIStyle;
  std::string APIKeyEnv;
  bool HasKey = false;
  std::string ModelID;
  std::string RequestID;
  std::string Error;
  static constexpr std::string_view kType = "provider.get_resp";
  static constexpr std::string_view kJsonName = "ProviderGetResp";
  static constexpr auto JsonFields() {
    using base::json::F;
    using base::json::kOmitEmpty;
    using R = ProviderGetResp;
    return std::tuple{F("id", &R::ID),
                      F("name", &R::Name),
                      F("baseUrl", &R::BaseURL),
                      F("apiStyle", &R::APIStyle),
                      F("apiKeyEnv", &R::APIKeyEnv),
                      F("hasKey", &R::HasKey),
                      F("modelId", &R::ModelID, kOmitEmpty),
                      F("requestId", &R::RequestID),
                      F("error", &R::Error, kOmitEmpty)};
  }
};

// Asks which models a provider offers and is answered by ModelsListResp; runtime is the one key
// marked kOmitEmpty.
struct ModelsListRequest : Record<ModelsListRequest> {
  std::string ComputerLabel;
  std::string ProviderID;
  std::string RequestID;
  std::string Runtime;
  static constexpr std::string_view kType = "provider.models_list";
  static constexpr std::string_view kJsonName = "ModelsListRequest";
  static constexpr auto JsonFields() {
    using base::json::F;
    using R = ModelsListRequest;
    return std::tuple{F("computerLabel", &R::ComputerLabel), F("providerId", &R::ProviderID),
                      F("requestId", &R::RequestID), F("runtime", &R::Runtime, base::json::kOmitEmpty)};
  }
};

struct ModelsListResp : Record<ModelsListResp> {
  // Neither kOmitEmpty nor kEmptyAsArray is set here, unlike ProviderListResp::Providers and
  // ProviderTestResp::Models.
  std::vector<std::string> Models;
  std::string RequestID;
  std::string Error;
  static constexpr std::string_view kType = "provider.models_list_resp";
  static constexpr std::string_view kJsonName = "ModelsListResp";
  static constexpr auto JsonFields() {
    using base::json::F;
    using R = ModelsListResp;
    return std::tuple{F("models", &R::Models), F("requestId", &R::RequestID),
                      F("error", &R::Error, base::json::kOmitEmpty)};
  }
};

// Provider settings to test in place of a stored provider.
struct InlineProvider {
  // None of the six keys carries a kOmitEmpty flag, so apiKey and apiKeyEnv are both written in
  // the same frame, as empty strings when unset.
  std::string ID;
  std::string Name;
  std::string BaseURL;
  std::string APIStyle;
  std::string APIKey;
  std::string APIKeyEnv;
  static constexpr std::string_view kJsonName = "InlineProvider";
  static constexpr auto JsonFields() {
    using base::json::F;
    using R = InlineProvider;
    return std::tuple{F("id", &R::ID),           F("name", &R::Name),     F("baseUrl", &R::BaseURL),
                      F("apiStyle", &R::APIStyle), F("apiKey", &R::APIKey), F("apiKeyEnv", &R::APIKeyEnv)};
  }
  bool operator==(const InlineProvider&) const = default;
};

struct ProviderTest : Record<ProviderTest> {
  std::string ComputerLabel;
  std::string ProviderID;
  // Absent by default and marked kOmitEmpty; providerId has no such flag, so it is written even
  // when Inline is set, as an empty string if unset.
  std::optional<InlineProvider> Inline;
  std::string RequestID;
  static constexpr std::string_view kType = "provider.test";
  static constexpr std::string_view kJsonName = "ProviderTest";
  static constexpr auto JsonFields() {
    using base::json::F;
    using R = ProviderTest;
    return std::tuple{F("computerLabel", &R::ComputerLabel), F("providerId", &R::ProviderID),
                      F("inline", &R::Inline, base::json::kOmitEmpty), F("requestId", &R::RequestID)};
  }
};

// Result of a provider test: ok, statusCode and latencyMs have no kOmitEmpty flag and are written
// on failed tests too, while models and error are marked kOmitEmpty.
struct ProviderTestResp : Record<ProviderTestResp> {
  bool OK = false;
  int64_t StatusCode = 0;
  int64_t LatencyMs = 0;
  std::vector<std::string> Models;
  std::string RequestID;
  std::string Error;
  static constexpr std::string_view kType = "provider.test_resp";
  static constexpr std::string_view kJsonName = "ProviderTestResp";
  static constexpr auto JsonFields() {
    using base::json::F;
    using base::json::kOmitEmpty;
    using R = ProviderTestResp;
    return std::tuple{F("ok", &R::OK),           F("statusCode", &R::StatusCode),
                      F("latencyMs", &R::LatencyMs), F("models", &R::Models, kOmitEmpty),
                      F("requestId", &R::RequestID), F("error", &R::Error, kOmitEmpty)};
  }
};

// The answer to a provider change (add, remove): whether it was done, why
// not, and the request it answers. Name gives the frame type and record
// name of each answer.
template <class Name>
struct ProviderChangeResp : Record<ProviderChangeResp<Name>> {
  // Defaults to false, so an answer built without setting OK reports the change as not done.
  bool OK = false;
  std::string Error;
  std::string RequestID;
  // Taken from Name, so ProviderAddResp and ProviderRemoveResp are distinct Record specializations
  // whose Type() gives "provider.add_resp" and "provider.remove_resp".
  static constexpr std::string_view kType = Name::kType;
  static constexpr std::string_view kJsonName = Name::kJsonName;
  static constexpr auto JsonFields() {
    using base::json::F;
    using R = ProviderChangeResp;
    return std::tuple{F("ok", &R::OK), F("error", &R::Error, base::json::kOmitEmpty), F("requestId", &R::RequestID)};
  }
};
// Supplies only the two names; a further change answer needs another such struct, a using alias
// and its own extern template line.
struct ProviderAddRespName {
  static constexpr std::string_view kType = "provider.add_resp";
  static constexpr std::string_view kJsonName = "ProviderAddResp";
};
struct ProviderRemoveRespName {
  static constexpr std::string_view kType = "provider.remove_resp";
  static constexpr std::string_view kJsonName = "ProviderRemoveResp";
};

// Adds a provider; unlike the list, get, models and test requests it has no computerLabel, and
// apiKey, apiKeyEnv and replace carry no kOmitEmpty flag.
struct ProviderAdd : Record<ProviderAdd> {
  std::string ID;
  std::string Name;
  std::string BaseURL;
  std::string APIStyle;
  std::string APIKey;
  std::string APIKeyEnv;
  std::string APIKeyMode;
  std::string TemplateSlug;
  std::string ModelID;
  std::string Runtime;
  bool Replace = false;
  std::string RequestID;
  static constexpr std::string_view kType = "provider.add";
  static constexpr std::string_view kJsonName = "ProviderAdd";
  static constexpr auto JsonFields() {
    using base::json::F;
    using base::json::kOmitEmpty;
    using R = ProviderAdd;
    return std::tuple{F("id", &R::ID),
                      F("name", &R::Name),
                      F("baseUrl", &R::BaseURL),
                      F("apiStyle", &R::APIStyle),
                      F("apiKey", &R::APIKey),
                      F("apiKeyEnv", &R::APIKeyEnv),
                      F("apiKeyMode", &R::APIKeyMode, kOmitEmpty),
                      F("templateSlug", &R::TemplateSlug, kOmitEmpty),
                      F("modelId", &R::ModelID, kOmitEmpty),
                      F("runtime", &R::Runtime, kOmitEmpty),
                      F("replace", &R::Replace),
                      F("requestId", &R::RequestID)};
  }
};

using ProviderAddResp = ProviderChangeResp<ProviderAddRespName>;

// Removes a provider by providerId; like ProviderAdd it carries no computerLabel, and only
// templateSlug is marked kOmitEmpty.
struct ProviderRemove : Record<ProviderRemove> {
  std::string ProviderID;
  std::string TemplateSlug;
  std::string RequestID;
  static constexpr std::string_view kType = "provider.remove";
  static constexpr std::string_view kJsonName = "ProviderRemove";
  static constexpr auto JsonFields() {
    using base::json::F;
    using R = ProviderRemove;
    return std::tuple{F("providerId", &R::ProviderID), F("templateSlug", &R::TemplateSlug, base::json::kOmitEmpty),
                      F("requestId", &R::RequestID)};
  }
};

using ProviderRemoveResp = ProviderChangeResp<ProviderRemoveRespName>;

// Record's members for these twelve records are explicitly instantiated in one translation unit;
// these declarations stop each includer from instantiating them itself, and the two change answers
// count as separate specializations.
extern template class Record<ProviderList>;
extern template class Record<ProviderListResp>;
extern template class Record<ProviderGet>;
extern template class Record<ProviderGetResp>;
extern template class Record<ModelsListRequest>;
extern template class Record<ModelsListResp>;
extern template class Record<ProviderTest>;
extern template class Record<ProviderTestResp>;
extern template class Record<ProviderAdd>;
extern template class Record<ProviderAddResp>;
extern template class Record<ProviderRemove>;
extern template class Record<ProviderRemoveResp>;

}  // namespace agentproto
