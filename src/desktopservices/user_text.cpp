/*
 * Turns an error into the window's text: an unreachable host and an ended sign-in map to fixed
 * texts, and anything else becomes the prefix plus the error's message, with the daemon's bare
 * name replaced by kDaemonToUser.
 */
#include "desktopservices/user_text.h"

#include <cctype>

#include "auth/auth_error.h"
#include "httpclient/httpclient.h"

namespace desktopservices {
namespace {

constexpr std::string_view kDaemon = "corund";
constexpr std::string_view kDaemonToUser = "Kelvane's agent service";

bool WordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-'; }

// The daemon's name where it stands as a word of its own (not in a file
// name such as corund.key).
std::string NameTheDaemon(std::string text) {
  // Each whole-word match is replaced together with a lowercase "the " just before it, so "the
  // corund stopped" becomes kDaemonToUser followed by " stopped"; "corund.key" stays as it is
  // because '.' counts as a word character, and the scan resumes after the inserted text.
  for (size_t at = text.find(kDaemon); at != std::string::npos; at = text.find(kDaemon, at)) {
    size_t end = at + kDaemon.size();
    bool word = (at == 0 || !WordChar(text[at - 1])) && (end == text.size() || !WordChar(text[end]));
    if (!word) {
      at = end;
      continue;
    }
    std::string_view article = at >= 4 ? std::string_view(text).substr(at - 4, 4) : std::string_view();
    size_t from = article == "the " ? at - 4 : at;
    text.replace(from, end - from, kDaemonToUser);
    at = from + kDaemonToUser.size();
  }
  return text;
}

}  // namespace

std::string UserText(std::string_view prefix, const base::Error& err) {
  if (err.Is(httpclient::ErrUnreachable())) return std::string(kCantReach);
  if (err.Is(auth::ErrNotSignedIn()) || err.Is(auth::ErrSessionExpired())) return std::string(kSignInEnded);
  return std::string(prefix) + NameTheDaemon(err.Message());
}

}  // namespace desktopservices
