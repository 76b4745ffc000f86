#include "googlemcp/server.h"

namespace googlemcp {

std::vector<Tool> CalendarTools(std::string_view) { return {}; }

}  // namespace googlemcp
