/*
 * Looks up the six actions in one fixed table, where each row gives a name, a tie-break rank, a
 * reason phrase and a default level. Every per-action query goes through Find and falls back to a
 * neutral value (-1, empty text, allow) for a name not in the table. AllActions copies the names
 * once, in table order.
 */
#include "permissions/action.h"

#include <array>

namespace permissions {
namespace {

struct ActionRow {
  std::string_view name;
  int rank;
  std::string_view reason;
  std::string_view default_level;
};

// Listed in the order a resolved policy lists the actions.
constexpr std::array<ActionRow, 6> kActions{{
    {kEdit, 1, "edits files", kAllow},
    {kDelete, 3, "deletes files", kAsk},
    {kRun, 0, "runs a command", kAllow},
    {kInternet, 2, "uses the internet", kAllow},
    {kInstall, 4, "installs software", kAsk},
    {kPush, 5, "pushes code", kAsk},
}};

// A linear scan is enough for six rows; names compare exactly, so «Edit» is not found.
const ActionRow* Find(std::string_view action) {
  for (const auto& row : kActions)
    if (row.name == action) return &row;
  return nullptr;
}

}  // namespace

const std::vector<std::string_view>& AllActions() {
  // Built on the first call and kept for the program's life, so the returned reference stays
  // valid.
  static const std::vector<std::string_view> all = [] {
    std::vector<std::string_view> v;
    for (const auto& row : kActions) v.push_back(row.name);
    return v;
  }();
  return all;
}

bool KnownAction(std::string_view action) { return Find(action) != nullptr; }

int ActionRank(std::string_view action) {
  const ActionRow* row = Find(action);
  return row ? row->rank : -1;
}

std::string_view ActionReason(std::string_view action) {
  const ActionRow* row = Find(action);
  return row ? row->reason : std::string_view();
}

std::string_view DefaultLevel(std::string_view action) {
  const ActionRow* row = Find(action);
  return row ? row->default_level : kAllow;
}

int Strictness(std::string_view level) {
  if (level == kAsk) return 1;
  if (level == kBlock) return 2;
  return 0;
}

bool ValidLevel(std::string_view level) { return level == kAllow || level == kAsk || level == kBlock; }

}  // namespace permissions
