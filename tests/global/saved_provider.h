// The provider a user saved before the daemon started: the OpenAI-style
// "custom_loop" ("Loop Models") pointed at the test host's /v1, its key in
// the store of the given kelvane folder.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "providers/store.h"

namespace globaltest {

inline void SaveLoopProvider(const std::string& kelvane_dir, const std::string& host_url, const std::string& key) {
  auto store = providers::Store::OpenAt(kelvane_dir);
  ASSERT_TRUE(store.ok()) << store.error().Message();
  ASSERT_FALSE((*store)->Add({.ID = "custom_loop",
                              .Name = "Loop Models",
                              .BaseURL = host_url + "/v1",
                              .APIStyle = "openai",
                              .APIKeyEnv = "OPENAI_API_KEY",
                              .APIKey = key}));
}

}  // namespace globaltest
