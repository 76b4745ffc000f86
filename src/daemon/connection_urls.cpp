/*
 * Builds the dial URL by setting the connection's credentials in the connect URL's query.
 */
#include "daemon/connection_urls.h"

namespace corund::daemon {

base::Result<std::string> DialURL(const std::string& connect_url, const std::string& ticket, const std::string& bearer,
                                  const std::string& session_id) {
  auto u = ParseURL(connect_url);
  if (!u.ok()) return u.error();
  auto q = ParseQuery(u->query);
  // The bearer is used only when the session id is also known; otherwise the ticket is used, and
  // with neither nothing is added.
  if (!session_id.empty() && !bearer.empty()) {
    q["bearer"] = bearer;
    q["session_id"] = session_id;
  } else if (!ticket.empty()) {
    q["ticket"] = ticket;
  }
  u->query = EncodeQuery(q);
  return u->String();
}

}  // namespace corund::daemon
