#include "permissions/open_question.h"

#include "base/files.h"
#include "base/strings.h"

namespace permissions {
namespace {

std::string QuestionPath(const std::string& dir, std::string_view id) {
  return base::JoinPath(dir, std::string(id) + ".json");
}
std::string AnswerPath(const std::string& dir, std::string_view id) {
  return base::JoinPath(dir, std::string(id) + ".answer");
}

bool ValidAnswer(std::string_view a) { return a == "once" || a == "always" || a == "deny"; }

}  // namespace

const base::Error& ErrBadQuestionID() {
  static const base::Error err = base::Error::New("permissions: bad question id");
  return err;
}

bool ValidQuestionID(std::string_view id) {
  return !id.empty() && id.size() <= 64 && id.find_first_of("/\\.:") == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

base::Error WriteOpen(const std::string& dir, const OpenQuestion& question) {
  if (!ValidQuestionID(question.ID)) return ErrBadQuestionID();
  if (base::Error err = base::MkdirAll(dir, base::kPrivateDir)) return err;
  return base::WriteFileAtomic(QuestionPath(dir, question.ID), base::json::Marshal(question), base::kPrivateFile);
}

std::optional<std::string> ReadAnswer(const std::string& dir, std::string_view id) {
  if (!ValidQuestionID(id)) return std::nullopt;
  auto data = base::ReadFile(AnswerPath(dir, id));
  if (!data.ok()) return std::nullopt;
  std::string answer(base::TrimSpace(*data));
  if (!ValidAnswer(answer)) return std::nullopt;
  return answer;
}

base::Error WriteAnswer(const std::string& dir, std::string_view id, std::string_view answer) {
  if (!ValidQuestionID(id)) return ErrBadQuestionID();
  if (!ValidAnswer(answer)) return base::Error::New("permissions: bad answer " + std::string(answer));
  if (!base::FileExists(QuestionPath(dir, id))) return base::Error::New("permissions: question is no longer open");
  return base::WriteFileAtomic(AnswerPath(dir, id), answer, base::kPrivateFile);
}

void CloseOpen(const std::string& dir, std::string_view id) {
  if (!ValidQuestionID(id)) return;
  (void)base::RemoveFile(QuestionPath(dir, id));
  (void)base::RemoveFile(AnswerPath(dir, id));
}

}  // namespace permissions
