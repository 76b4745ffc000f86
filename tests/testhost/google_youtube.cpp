#include "testhost/google_youtube.h"

namespace testhost {

GoogleYouTube::GoogleYouTube(TestHost&, GoogleAPIs&) {}

}  // namespace testhost
