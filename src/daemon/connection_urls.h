// The dial URL of the host connection, built on the host's URL model
// (hosturl), whose helpers the connection uses under its own names.
#pragma once

#include <string>

#include "base/result.h"
#include "hosturl/url.h"

namespace corund::daemon {

using hosturl::EncodeQuery;
using hosturl::ParseQuery;
using hosturl::ParseURL;
using hosturl::QueryEscape;
using hosturl::URLParts;
using hosturl::WithoutQuery;

// The dial URL of one connection: the connect URL with either bearer and
// session_id (when both are known) or ticket added to its query.
base::Result<std::string> DialURL(const std::string& connect_url, const std::string& ticket,
                                  const std::string& bearer, const std::string& session_id);

}  // namespace corund::daemon
