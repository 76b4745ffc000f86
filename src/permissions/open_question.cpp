/*
 * Keeps permission questions as file pairs in one folder: WriteOpen puts <id>.json there,
 * WriteAnswer adds <id>.answer while that file exists, ReadAnswer reads the answer back, ListOpen
 * gathers the questions still waiting, and CloseOpen removes both files. Each function that takes
 * an id checks it with ValidQuestionID first, and ListOpen checks the id read from the file, so an
 * id only ever names one file inside the folder. Question and answer files are written atomically
 * with private modes.
 */
#include "permissions/open_question.h"

#include <algorithm>
#include <filesystem>

#include "base/files.h"
#include "base/strings.h"
#include "platform/bounded_file.h"

namespace permissions {
namespace {

constexpr std::string_view kQuestionSuffix = ".json";
constexpr std::string_view kAnswerSuffix = ".answer";
// Far above any question the guard writes; a larger file (or a FIFO or a
// device under a question's name) is skipped instead of read.
constexpr size_t kQuestionFileLimit = 1 << 20;

// The id is joined in unchecked; every caller validates it first, so a name like "a/../b" never
// gets here.
std::string QuestionFile(const std::string& dir, std::string_view id) {
  return base::JoinPath(dir, std::string(id) + std::string(kQuestionSuffix));
}
std::string AnswerFile(const std::string& dir, std::string_view id) {
  return base::JoinPath(dir, std::string(id) + std::string(kAnswerSuffix));
}

// The question in one directory entry, when it still waits for an answer.
std::optional<OpenQuestion> OpenQuestionIn(const std::string& dir, const std::filesystem::directory_entry& entry,
                                           base::Time now) {
  std::error_code ec;
  // The error_code form keeps an entry that cannot be inspected from throwing; it falls through to
  // the bounded read.
  if (entry.is_directory(ec)) return std::nullopt;
  if (!base::HasSuffix(entry.path().filename().string(), kQuestionSuffix)) return std::nullopt;
  auto data = platform::ReadFileAtMost(entry.path().string(), kQuestionFileLimit);
  if (!data.ok()) return std::nullopt;
  OpenQuestion q;
  // A non-empty result here means the JSON did not parse, so a damaged file is simply left out.
  if (base::json::Unmarshal(*data, q)) return std::nullopt;
  // A question without expiresAt reads as the zero time: already expired.
  if (!ValidQuestionID(q.ID) || now > q.ExpiresAt) return std::nullopt;
  // An answered question drops out of the list even before CloseOpen removes its files.
  if (base::FileExists(AnswerFile(dir, q.ID))) return std::nullopt;
  return q;
}

// Exact words only; ReadAnswer trims white space before calling this, while WriteAnswer passes its
// argument as given.
bool ValidAnswer(std::string_view a) { return a == "once" || a == "always" || a == "deny"; }

}  // namespace

const base::Error& ErrBadQuestionID() {
  static const base::Error err = base::Error::New("permissions: bad question id");
  return err;
}

bool ValidQuestionID(std::string_view id) {
  // Rejecting '.' rules out "." and ".." as ids. The NUL check matters because a string_view can
  // carry an embedded NUL that would cut the file name short.
  return !id.empty() && id.size() <= 64 && id.find_first_of("/\\.:") == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

base::Error WriteOpen(const std::string& dir, const OpenQuestion& question) {
  if (!ValidQuestionID(question.ID)) return ErrBadQuestionID();
  if (base::Error err = base::MkdirAll(dir, base::kPrivateDir)) return err;
  return base::WriteFileAtomic(QuestionFile(dir, question.ID), base::json::Marshal(question), base::kPrivateFile);
}

std::optional<std::string> ReadAnswer(const std::string& dir, std::string_view id) {
  if (!ValidQuestionID(id)) return std::nullopt;
  auto data = base::ReadFile(AnswerFile(dir, id));
  if (!data.ok()) return std::nullopt;
  std::string answer(base::TrimSpace(*data));
  if (!ValidAnswer(answer)) return std::nullopt;
  return answer;
}

std::vector<OpenQuestion> ListOpen(const std::string& dir, base::Time now) {
  std::vector<OpenQuestion> open;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  // A missing folder sets ec in the constructor, so the loop never runs; an error while iterating
  // ends the walk with what was found so far.
  for (; !ec && it != end; it.increment(ec))
    if (auto q = OpenQuestionIn(dir, *it, now)) open.push_back(std::move(*q));
  // The stable sort keeps directory order among questions asked at the same time.
  std::stable_sort(open.begin(), open.end(),
                   [](const OpenQuestion& a, const OpenQuestion& b) { return a.AskedAt < b.AskedAt; });
  return open;
}

base::Error WriteAnswer(const std::string& dir, std::string_view id, std::string_view answer) {
  if (!ValidQuestionID(id)) return ErrBadQuestionID();
  if (!ValidAnswer(answer)) return base::Error::New("permissions: bad answer");
  if (!base::FileExists(QuestionFile(dir, id))) return base::Error::New("permissions: this question is no longer open");
  return base::WriteFileAtomic(AnswerFile(dir, id), answer, base::kPrivateFile);
}

base::Error CloseOpen(const std::string& dir, std::string_view id) {
  // A bad id removes nothing and reports no error.
  if (!ValidQuestionID(id)) return {};
  base::Error question = base::RemoveFile(QuestionFile(dir, id));
  base::Error answer = base::RemoveFile(AnswerFile(dir, id));
  return question ? question : answer;
}

}  // namespace permissions
