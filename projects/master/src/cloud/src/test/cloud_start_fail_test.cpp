#include "cloud.h"

#include "test_fixtures.h"

#include <gtest/gtest.h>

// Without the application configuration the gateway layer cannot start, and the panel does not run
// without it.
TEST(CloudStartDeathTest, MissingConfigurationEndsTheProcess)
{
    fx::TempRoot root;
    EXPECT_EQ(app::cloud_main(), -1);
    EXPECT_DEATH(new app::Cloud(), "kora-sdk start");
}
