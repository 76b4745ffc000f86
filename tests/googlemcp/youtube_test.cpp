// The YouTube tools through the connector server against the test host's fake.
#include <gtest/gtest.h>
