// Output is read in fixed-size pieces, so a piece may end inside a
// character. Holding the incomplete end back until the next read keeps
// every character whole in the events sent, instead of two replacement
// characters.
#pragma once

#include <string_view>

namespace terminal {

struct Utf8Split {
  std::string_view complete;  // everything before the incomplete end
  std::string_view tail;      // the start of a character still to come; may be empty
};

// Looks at most three bytes back from the end. The tail is the bytes from
// a leading byte on when they are fewer than its sequence needs and those
// present are allowed continuations of it; anything else (complete,
// invalid, or plain ASCII at the end) has no tail, and invalid bytes go
// out to be shown as U+FFFD.
Utf8Split SplitUTF8Tail(std::string_view b);

}  // namespace terminal
