#include "testhost/google_calendar.h"

namespace testhost {

GoogleCalendar::GoogleCalendar(TestHost&, GoogleAPIs&) {}

}  // namespace testhost
