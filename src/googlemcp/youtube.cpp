#include "googlemcp/server.h"

namespace googlemcp {

std::vector<Tool> YouTubeTools(std::string_view) { return {}; }

}  // namespace googlemcp
