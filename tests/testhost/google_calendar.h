// Google Calendar's REST API on the test host, behind the Gmail fake's call record
// and scripted failures.
#pragma once

#include "testhost/google_apis.h"
#include "testhost/testhost.h"

namespace testhost {

class GoogleCalendar {
 public:
  GoogleCalendar(TestHost& host, GoogleAPIs& google);
};

}  // namespace testhost
