// YouTube's REST API on the test host, behind the Gmail fake's call record
// and scripted failures.
#pragma once

#include "testhost/google_apis.h"
#include "testhost/testhost.h"

namespace testhost {

class GoogleYouTube {
 public:
  GoogleYouTube(TestHost& host, GoogleAPIs& google);
};

}  // namespace testhost
