/*
 * Checks that UserText turns an error into a sentence for the user. A connection failure or a
 * sign-in error found anywhere in the wrapped chain gets a fixed message. Any other error keeps
 * its own text after the given prefix, with the word corund, and a leading "the" before it,
 * replaced by a plain description, unless corund is part of a file name such as corund.key.
 */
#include "desktopservices/user_text.h"

#include <gtest/gtest.h>

#include "auth/auth_error.h"
#include "httpclient/httpclient.h"

namespace desktopservices {
namespace {

TEST(UserText, SaysWhatHappenedInTheUsersWords) {
  struct Case {
    const char* name;
    base::Error err;
    std::string want;
  } cases[] = {
      {"host unreachable, however deep",
       base::Errorf("list projects: %w", base::Error::Wrapping("GET http://h/api: Couldn't connect to server",
                                                               {httpclient::ErrUnreachable()})),
       "Can't reach Kelvane \u2014 check your connection."},
      {"not signed in", base::Errorf("not signed in: %w", auth::ErrNotSignedIn()),
       "Your sign-in has ended \u2014 sign in again."},
      {"session expired", auth::ErrSessionExpired(), "Your sign-in has ended \u2014 sign in again."},
      {"the daemon by what it is", base::Error::New("spawn corund: corund exited before binding port"),
       "Could not connect: spawn Kelvane's agent service: Kelvane's agent service exited before binding port"},
      {"with its article", base::Error::New("the corund did not stop"),
       "Could not connect: Kelvane's agent service did not stop"},
      {"a file name stays", base::Error::New("corund.key: bad salt"), "Could not connect: corund.key: bad salt"},
      {"anything else", base::Error::New("the host named no workspace"),
       "Could not connect: the host named no workspace"},
  };
  // Every case passes the same prefix, so the fixed messages show that the prefix is dropped for
  // known errors and kept for all the rest.
  for (const auto& c : cases) EXPECT_EQ(UserText("Could not connect: ", c.err), c.want) << c.name;
}

}  // namespace
}  // namespace desktopservices
