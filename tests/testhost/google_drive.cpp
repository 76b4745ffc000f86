#include "testhost/google_drive.h"

namespace testhost {

GoogleDrive::GoogleDrive(TestHost&, GoogleAPIs&) {}

}  // namespace testhost
