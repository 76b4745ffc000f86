// Programs that run a text they are given as a command of its own: git's
// configured programs (-c alias.x='!…', core.sshCommand, GIT_SSH_COMMAND),
// git rebase --exec, ssh's remote command, tar --checkpoint-action, rsync -e
// ... Each text found is read as a command line; what cannot be read (a
// configuration file brought in from elsewhere, commands fed on an input)
// is named so that it is asked.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "permissions/command_words.h"

namespace permissions::detail {

struct RunTexts {
  std::vector<std::string> commands;  // command lines to read as the program's own
  std::string unsure;                 // what cannot be read, or empty
};

// The texts a program runs, from its words (the program first).
RunTexts TextsRunBy(const std::string& name, std::span<const Word> words);

// The texts variables name as programs, from a segment's tokens: an
// assignment such as GIT_SSH_COMMAND='…' or EDITOR=… before a program, after
// env or export.
RunTexts TextsOfAssignments(const std::vector<std::string>& tokens);

}  // namespace permissions::detail
