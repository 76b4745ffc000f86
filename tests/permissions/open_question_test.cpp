#include <gtest/gtest.h>

#include "base/files.h"
#include "permissions/open_question.h"
#include "temp_dir.h"

namespace permissions {
namespace {

using testing::TempDir;

OpenQuestion Question(std::string id) {
  OpenQuestion q;
  q.ID = std::move(id);
  q.Agent = "Ada";
  q.What = "run git push";
  q.Why = "pushes code";
  q.Action = "push";
  q.Key = "git push";
  q.AskedAt = base::Time::FromUnix(1700000000, 500000000).InZone(3600);
  q.ExpiresAt = q.AskedAt.Add(std::chrono::minutes(10));
  q.Always = "Don't ask again for any git push command";
  return q;
}

TEST(QuestionID, Validity) {
  EXPECT_TRUE(ValidQuestionID("perm-0123456789ab"));
  EXPECT_TRUE(ValidQuestionID(std::string(64, 'a')));
  for (std::string bad : {std::string(), std::string(65, 'a'), std::string("perm-../x"), std::string("a/b"),
                          std::string("a\\b"), std::string("a.b"), std::string("c:x"), std::string("a\0b", 3)})
    EXPECT_FALSE(ValidQuestionID(bad)) << bad;
}

TEST(OpenQuestionFile, WrittenAsCompactJSON) {
  TempDir dir;
  const std::string approvals = dir / "data/approvals";
  ASSERT_FALSE(WriteOpen(approvals, Question("perm-0123456789ab")));
  auto text = base::ReadFile(approvals + "/perm-0123456789ab.json");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            R"({"id":"perm-0123456789ab","agent":"Ada","what":"run git push","why":"pushes code","action":"push",)"
            R"("key":"git push","askedAt":"2023-11-14T23:13:20.5+01:00","expiresAt":"2023-11-14T23:23:20.5+01:00",)"
            R"("always":"Don't ask again for any git push command"})");
  OpenQuestion back;
  ASSERT_FALSE(base::json::Unmarshal(*text, back));
  EXPECT_EQ(back, Question("perm-0123456789ab"));
}

TEST(OpenQuestionFile, BadIDWritesNothing) {
  TempDir dir;
  for (std::string id : {std::string("perm-../x"), std::string(), std::string(65, 'a')}) {
    base::Error err = WriteOpen(dir.path(), Question(id));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "permissions: bad question id");
  }
  EXPECT_FALSE(base::FileExists(dir / "x.json"));
}

TEST(OpenQuestionFile, AnswersAndClosing) {
  TempDir dir;
  const std::string id = "perm-00000000000a";
  EXPECT_EQ(ReadAnswer(dir.path(), id), std::nullopt);
  EXPECT_TRUE(WriteAnswer(dir.path(), id, "once"));  // not open yet
  ASSERT_FALSE(WriteOpen(dir.path(), Question(id)));

  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"always\n", "always"}, {"  once ", "once"}, {"deny", "deny"}, {"yes", std::nullopt}, {"", std::nullopt},
      {"ALWAYS", std::nullopt}};
  for (const auto& [content, want] : cases) {
    ASSERT_FALSE(base::WriteFileAtomic(dir / (id + ".answer"), content));
    EXPECT_EQ(ReadAnswer(dir.path(), id), want) << content;
  }
  ASSERT_FALSE(WriteAnswer(dir.path(), id, "deny"));
  EXPECT_EQ(*base::ReadFile(dir / (id + ".answer")), "deny");
  EXPECT_EQ(ReadAnswer(dir.path(), "../" + id), std::nullopt);

  CloseOpen(dir.path(), id);
  EXPECT_FALSE(base::FileExists(dir / (id + ".json")));
  EXPECT_FALSE(base::FileExists(dir / (id + ".answer")));
  CloseOpen(dir.path(), id);  // already gone: nothing to report
}

}  // namespace
}  // namespace permissions
