// threshold.json: defaults, and each kind of bad file with the path named.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "classifier/threshold.h"

namespace classifier {
namespace {

TEST(Threshold, FileCases) {
  char t[] = "/tmp/threshold-XXXXXX";
  std::string dir = ::mkdtemp(t);
  std::string path = base::JoinPath(dir, "threshold.json");
  EXPECT_FLOAT_EQ(*LoadThresholdFromFile(""), 0.65f);
  EXPECT_FLOAT_EQ(*LoadThresholdFromFile(dir), 0.65f);  // no file yet
  struct Case {
    std::string content;
    float want;          // when ok
    std::string error;   // expected prefix otherwise
  };
  std::vector<Case> cases = {
      {R"({"cosine_threshold": 0.5})", 0.5f, ""},
      {R"({"cosine_threshold": 1})", 1.0f, ""},
      {"{oops", 0, "daemon: parse " + path + ": "},
      {R"({"cosine_threshold": 0})", 0, "daemon: " + path + ": cosine_threshold 0 out of range"},
      {R"({"cosine_threshold": 1.5})", 0, "daemon: " + path + ": "},
      {R"({"cosine_threshold": "high"})", 0, "daemon: " + path + ": "},
      {R"([0.5])", 0, "daemon: parse " + path + ": "},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(base::WriteFileAtomic(path, c.content));
    auto got = LoadThresholdFromFile(dir);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.content << ": " << got.error().Message();
      EXPECT_FLOAT_EQ(*got, c.want) << c.content;
    } else {
      ASSERT_FALSE(got.ok()) << c.content;
      EXPECT_EQ(got.error().Message().rfind(c.error, 0), 0u) << got.error().Message();
    }
  }
  std::filesystem::remove_all(path);
  std::filesystem::create_directory(path);  // unreadable as a file
  auto unreadable = LoadThresholdFromFile(dir);
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().Message().rfind("daemon: read " + path + ": ", 0), 0u);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace classifier
