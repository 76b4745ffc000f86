#include "googlemcp/server.h"

namespace googlemcp {

std::vector<Tool> DriveTools(std::string_view) { return {}; }

}  // namespace googlemcp
