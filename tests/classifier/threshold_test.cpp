// Routing records: threshold.json, the evaluation log's lines and rotation,
// and text hashes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "classifier/eval_log.h"
#include "classifier/threshold.h"
#include "permissions/temp_dir.h"

namespace classifier {
namespace {

using permissions::testing::TempDir;

TEST(Threshold, FileCases) {
  TempDir dir;
  std::string path = base::JoinPath(dir.path(), "threshold.json");
  // An empty directory and a directory without threshold.json both give the 0.65 default; contrast
  // the {} case below, where a file that exists but lacks the key gives 0.
  EXPECT_FLOAT_EQ(*LoadThresholdFromFile(""), 0.65f);
  EXPECT_FLOAT_EQ(*LoadThresholdFromFile(dir.path()), 0.65f);  // no file yet
  struct Case {
    std::string content;
    float want;         // when ok
    std::string error;  // the whole error otherwise, or its start when it ends in ": "
  };
  // Range errors come wrapped: the path prefix, then the validator's own message, which starts
  // with "daemon: " too, so that word appears twice.
  const std::string at = "daemon: " + path + ": ";
  std::vector<Case> cases = {
      {R"({"cosine_threshold": 0.5})", 0.5f, ""},
      {R"({"cosine_threshold": 1, "note": "tuned"})", 1.0f, ""},
      {R"({"cosine_threshold": 0})", 0.0f, ""},
      {R"({})", 0.0f, ""},  // a file without the key
      {R"({"cosine_threshold": 1.5})", 0, at + "daemon: CosineThreshold=1.5 out of [0,1]"},
      {R"({"cosine_threshold": -0.1})", 0, at + "daemon: CosineThreshold=-0.1 out of [0,1]"},
      {"", 0, "daemon: parse " + path + ": "},
      {"{oops", 0, "daemon: parse " + path + ": "},
      {R"({"cosine_threshold": "high"})", 0, "daemon: parse " + path + ": "},
      {R"([0.5])", 0, "daemon: parse " + path + ": "},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(base::WriteFileAtomic(path, c.content));
    auto got = LoadThresholdFromFile(dir.path());
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.content << ": " << got.error().Message();
      EXPECT_FLOAT_EQ(*got, c.want) << c.content;
    } else if (c.error.back() == ' ') {
      ASSERT_FALSE(got.ok()) << c.content;
      // rfind from position 0 matches only at the very start, so it returns 0 exactly when the
      // message begins with the expected text.
      EXPECT_EQ(got.error().Message().rfind(c.error, 0), 0u) << got.error().Message();
    } else {
      ASSERT_FALSE(got.ok()) << c.content;
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
  std::filesystem::remove_all(path);
  // A directory in the file's place makes the read itself fail, which must surface as a read error
  // rather than a parse error or the default.
  std::filesystem::create_directory(path);  // unreadable as a file
  auto unreadable = LoadThresholdFromFile(dir.path());
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().Message().rfind("daemon: read " + path + ": ", 0), 0u);
}

TEST(Threshold, Validation) {
  // The validator returns an error value that is false when the value passes: both ends of [0,1]
  // pass, the next float above 1 fails and is printed with enough digits to differ from 1, and NaN
  // fails.
  EXPECT_FALSE(ValidateCosineThreshold(0));
  EXPECT_FALSE(ValidateCosineThreshold(1));
  EXPECT_EQ(ValidateCosineThreshold(1.0000001f).Message(), "daemon: CosineThreshold=1.0000001 out of [0,1]");
  EXPECT_TRUE(ValidateCosineThreshold(std::numeric_limits<float>::quiet_NaN()));
}

TEST(EvalLog, LineKeysNumbersAndMode) {
  TempDir dir;
  auto log = NewEvalLog(base::JoinPath(dir.path(), "eval.jsonl"));
  // The fractional second and the +01:00 offset come back in the line exactly as parsed.
  auto ts = *base::ParseRFC3339("2026-03-04T05:06:07.25+01:00");
  ASSERT_FALSE(log->Append(ts, HashText("profile"), HashText("msg"), 0.1f, 0.65f, "no_wake", "below_threshold"));
  // Floats are written in their shortest form: 1e-7 keeps exponent notation and a threshold of 1
  // has no decimal point; empty profile text still gets a hash.
  ASSERT_FALSE(log->Append(ts, HashText(""), HashText("msg"), 1e-7f, 1, "wake", "cosine_match"));
  auto text = base::ReadFile(log->Path());
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            "{\"ts\":\"2026-03-04T05:06:07.25+01:00\",\"profile_text_hash\":\"" + HashText("profile") +
                "\",\"msg_text_hash\":\"" + HashText("msg") +
                "\",\"cosine\":0.1,\"threshold\":0.65,\"decision\":\"no_wake\",\"reason\":\"below_threshold\"}\n"
                "{\"ts\":\"2026-03-04T05:06:07.25+01:00\",\"profile_text_hash\":\"" +
                HashText("") + "\",\"msg_text_hash\":\"" + HashText("msg") +
                "\",\"cosine\":1e-7,\"threshold\":1,\"decision\":\"wake\",\"reason\":\"cosine_match\"}\n");
  struct stat st {};
  ASSERT_EQ(::stat(log->Path().c_str(), &st), 0);
  // The log file is created with permission bits 0644.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // A score that is not a number writes nothing.
  EXPECT_TRUE(log->Append(ts, "", "", std::numeric_limits<float>::infinity(), 0.65f, "wake", "x"));
  // The rejected call leaves the file byte for byte as it was, with no partial line.
  EXPECT_EQ(*base::ReadFile(log->Path()), *text);
}

TEST(EvalLog, HashText) {
  EXPECT_EQ(HashText(""), "e3b0c44298fc1c14");  // SHA-256 of nothing, first 8 bytes
  EXPECT_EQ(HashText("hello"), HashText("hello"));
  EXPECT_EQ(HashText("hello").size(), 16u);
  EXPECT_NE(HashText("hello"), HashText("hello "));
}

TEST(EvalLog, RotatesAtTheBoundary) {
  TempDir dir;
  const std::string path = base::JoinPath(dir.path(), "eval.jsonl");
  auto log = NewEvalLog(path);
  auto size_of = [](const std::string& p) { return std::filesystem::file_size(p); };
  // Sparse files stand in for 100 MiB of lines.
  ASSERT_EQ(::truncate(path.c_str(), 0), -1);  // not there yet
  ASSERT_FALSE(base::WriteFileInPlace(path, "", 0644));
  // A sparse file one byte under the limit: rotation is judged on the size before the write, so
  // this append lands in place, pushes the file past the limit and creates no .1.
  ASSERT_EQ(::truncate(path.c_str(), kEvalLogRotateBytes - 1), 0);
  ASSERT_FALSE(log->Append(base::Time::Now(), "p", "m", 0, 0.65f, "wake", "r"));
  EXPECT_FALSE(base::FileExists(path + ".1"));
  EXPECT_GT(size_of(path), static_cast<uintmax_t>(kEvalLogRotateBytes));

  ASSERT_FALSE(base::WriteFileAtomic(path + ".1", "older generation"));
  // At exactly the limit the next append rotates first: the full file replaces the older .1, whose
  // size then equals the limit, and the new line starts a fresh file of one line.
  ASSERT_EQ(::truncate(path.c_str(), kEvalLogRotateBytes), 0);
  ASSERT_FALSE(log->Append(base::Time::Now(), "p", "m", 0, 0.65f, "wake", "r"));
  EXPECT_EQ(size_of(path + ".1"), static_cast<uintmax_t>(kEvalLogRotateBytes));  // replaced the older one
  auto fresh = base::ReadFile(path);
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(std::count(fresh->begin(), fresh->end(), '\n'), 1);
}

TEST(EvalLog, ConcurrentLinesStayWhole) {
  TempDir dir;
  auto log = NewEvalLog(base::JoinPath(dir.path(), "eval.jsonl"));
  std::vector<std::thread> threads;
  // Eight threads write 50 lines each; each of the 400 lines must parse as JSON on its own, which
  // fails if two appends interleave within a line.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) ASSERT_FALSE(log->Append(base::Time::Now(), "p", "m", 0.5f, 0.65f, "wake", "r"));
    });
  for (auto& th : threads) th.join();
  auto text = *base::ReadFile(log->Path());
  size_t lines = 0, start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1, ++lines)
    EXPECT_TRUE(base::json::Parse(text.substr(start, nl - start)).ok());
  EXPECT_EQ(lines, 400u);
}

}  // namespace
}  // namespace classifier
