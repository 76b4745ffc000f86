/*
 * Tests the files that carry one approval question between processes. WriteOpen stores a question
 * as compact JSON named after its id, WriteAnswer and ReadAnswer pass the reply through a sibling
 * ".answer" file, CloseOpen removes both files, and ListOpen reads a whole folder back. Every
 * question comes from one helper, so its fixed members can be compared after a round trip. Order
 * matters in these tests: an answer is refused unless the question's ".json" file exists, so each
 * test opens its question before answering and closes it last.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include <sys/stat.h>

#include "base/files.h"
#include "permissions/open_question.h"
#include "temp_dir.h"

namespace permissions {
namespace {

using testing::TempDir;

// Every member is set so that a round trip can be compared member by member. AskedAt is
// 1700000000.5 seconds in a zone 3600 seconds ahead, which the written text shows as
// 23:13:20.5+01:00. ExpiresAt is ten minutes after AskedAt.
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

// An id of 64 characters passes and one of 65 fails. The bad ids cover an empty id, both path
// separators, a dot, a colon and an embedded NUL. The NUL string is built with length 3 so the NUL
// stays inside it.
TEST(QuestionID, Validity) {
  EXPECT_TRUE(ValidQuestionID("perm-0123456789ab"));
  EXPECT_TRUE(ValidQuestionID(std::string(64, 'a')));
  for (std::string bad : {std::string(), std::string(65, 'a'), std::string("perm-../x"), std::string("a/b"),
                          std::string("a\\b"), std::string("a.b"), std::string("c:x"), std::string("a\0b", 3)})
    EXPECT_FALSE(ValidQuestionID(bad)) << bad;
}

// The folder "data/approvals" does not exist beforehand, so WriteOpen must create it. The expected
// text fixes the key names and their order. It also keeps the fractional second as ".5" and keeps
// the zone offset rather than converting to UTC.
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
  // Parsing the text back must give an equal question, so no member is lost or reshaped.
  OpenQuestion back;
  ASSERT_FALSE(base::json::Unmarshal(*text, back));
  EXPECT_EQ(back, Question("perm-0123456789ab"));
}

// Each bad id gets the same message, and the final check shows that no "x.json" was created in the
// folder.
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
  // With nothing opened there is no answer to read, and WriteAnswer returns an error because the
  // question is not open.
  EXPECT_EQ(ReadAnswer(dir.path(), id), std::nullopt);
  EXPECT_TRUE(WriteAnswer(dir.path(), id, "once"));  // not open yet
  ASSERT_FALSE(WriteOpen(dir.path(), Question(id)));

  // ReadAnswer trims surrounding whitespace, including a trailing newline. It accepts only the
  // exact lowercase words always, once and deny; anything else, the empty text included, reads as
  // no answer.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"always\n", "always"}, {"  once ", "once"}, {"deny", "deny"}, {"yes", std::nullopt}, {"", std::nullopt},
      {"ALWAYS", std::nullopt}};
  for (const auto& [content, want] : cases) {
    // The answer file is written directly, skipping WriteAnswer's checks, so that only
    // ReadAnswer's own parsing is tested.
    ASSERT_FALSE(base::WriteFileAtomic(dir / (id + ".answer"), content));
    EXPECT_EQ(ReadAnswer(dir.path(), id), want) << content;
  }
  ASSERT_FALSE(WriteAnswer(dir.path(), id, "deny"));
  EXPECT_EQ(*base::ReadFile(dir / (id + ".answer")), "deny");
  // An id that climbs out of the folder reads as no answer.
  EXPECT_EQ(ReadAnswer(dir.path(), "../" + id), std::nullopt);

  // Closing removes the question and its answer together. A second close, with both files already
  // gone, still returns no error.
  EXPECT_FALSE(CloseOpen(dir.path(), id));
  EXPECT_FALSE(base::FileExists(dir / (id + ".json")));
  EXPECT_FALSE(base::FileExists(dir / (id + ".answer")));
  EXPECT_FALSE(CloseOpen(dir.path(), id));  // already gone: nothing to report
}


// The desktop's view of an approvals folder the daemon filled: which files
// count as open questions, and in which order.
TEST(ListOpen, OnlyUnexpiredUnansweredValidQuestionsOldestFirst) {
  TempDir dir;
  const base::Time now = base::Time::FromUnix(1700000300);
  // The file name is chosen apart from the id, so a listing can be checked against the id inside
  // the file. Times are offsets from 1700000000, and now is offset 300.
  auto put = [&](const std::string& file, std::string id, int asked, int expires) {
    OpenQuestion q = Question(std::move(id));
    q.AskedAt = base::Time::FromUnix(1700000000 + asked);
    q.ExpiresAt = base::Time::FromUnix(1700000000 + expires);
    ASSERT_FALSE(base::WriteFileAtomic(dir / file, base::json::Marshal(q)));
  };
  // A folder that does not exist lists as empty rather than failing.
  EXPECT_TRUE(ListOpen(dir / "missing", now).empty());

  put("q-late.json", "q-late", 30, 600);
  put("q-early.json", "q-early", 10, 600);
  put("renamed.json", "q-middle", 20, 600);  // the id inside decides
  // This one expires at offset 299, one second before now, so it is left out; q-answered is left
  // out because an answer file sits beside it.
  put("q-expired.json", "q-expired", 5, 299);
  put("q-answered.json", "q-answered", 5, 600);
  ASSERT_FALSE(base::WriteFileAtomic(dir / "q-answered.answer", "once"));
  // These two ids fail ValidQuestionID and are skipped even though their JSON is sound.
  put("dotted.json", "a.b", 5, 600);
  put("long.json", std::string(65, 'a'), 5, 600);
  put("q-not-json.txt", "q-not-json", 5, 600);
  // A truncated file, a question without expiresAt, a folder with a ".json" name and an answer
  // with no question are each skipped without failing the listing.
  ASSERT_FALSE(base::WriteFileAtomic(dir / "damaged.json", "{\"id\":"));
  ASSERT_FALSE(base::WriteFileAtomic(dir / "no-expiry.json", R"({"id":"q-no-expiry","askedAt":"2023-11-14T22:13:20Z"})"));
  ASSERT_FALSE(base::MkdirAll(dir / "folder.json"));
  ASSERT_FALSE(base::WriteFileAtomic(dir / "orphan.answer", "deny"));
  // Neither a pipe nor an outsized file under a question's name holds the
  // listing up.
  ASSERT_EQ(::mkfifo((dir / "pipe.json").c_str(), 0600), 0);
  // 2 << 20 gives about two million bytes of text, and q-big must be absent from the result.
  OpenQuestion big = Question("q-big");
  big.What = std::string(2 << 20, 'x');
  ASSERT_FALSE(base::WriteFileAtomic(dir / "big.json", base::json::Marshal(big)));

  std::vector<std::string> ids;
  for (const auto& q : ListOpen(dir.path(), now)) ids.push_back(q.ID);
  // The three that remain come back ordered by AskedAt (offsets 10, 20, 30), not by file name or
  // by the order they were written.
  EXPECT_EQ(ids, (std::vector<std::string>{"q-early", "q-middle", "q-late"}));
  // Listing deletes nothing.
  EXPECT_TRUE(base::FileExists(dir / "q-expired.json"));
  EXPECT_TRUE(base::FileExists(dir / "damaged.json"));
  // The other members come through as the daemon wrote them.
  EXPECT_EQ(ListOpen(dir.path(), now).front().Always, Question("x").Always);
}

TEST(WriteAnswer, ChecksTheIDTheAnswerAndThatTheQuestionIsOpen) {
  const std::string open_id = "perm-open";
  struct Case {
    std::string id, answer, want_error;
  };
  const Case cases[] = {
      {"a.b", "once", "permissions: bad question id"},
      {std::string(65, 'a'), "once", "permissions: bad question id"},
      {open_id, "Once", "permissions: bad answer"},
      {open_id, "once ", "permissions: bad answer"},
      {open_id, "", "permissions: bad answer"},
      {"perm-gone", "once", "permissions: this question is no longer open"},
      {open_id, "always", ""},
      {open_id, "deny", ""},  // a second answer replaces the first
  };
  TempDir dir;
  ASSERT_FALSE(WriteOpen(dir.path(), Question(open_id)));
  ASSERT_FALSE(WriteOpen(dir.path(), Question("perm-gone")));
  // The question is closed before the cases run, so its answer is refused with "no longer open"
  // and no ".answer" file appears for it.
  ASSERT_FALSE(CloseOpen(dir.path(), "perm-gone"));  // the daemon ended it just before
  for (const Case& c : cases) {
    base::Error err = WriteAnswer(dir.path(), c.id, c.answer);
    EXPECT_EQ(err ? err.Message() : "", c.want_error) << c.id << " " << c.answer;
    if (!c.want_error.empty()) continue;
    EXPECT_EQ(*base::ReadFile(dir / (c.id + ".answer")), c.answer);
  }
  EXPECT_FALSE(base::FileExists(dir / "perm-gone.answer"));
  // Only the answer file was left: no temporary file of the atomic writes.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"perm-open.answer", "perm-open.json"}));
}

}  // namespace
}  // namespace permissions
