// The drive connector through the real corund against the test host.
#include "global/google_connector_live.h"
