/*
 * Holds the physical core count between 1 and the number of configured processors, and the ARM
 * test to the compiler's target.
 */
#include "platform/hardware.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace ov {
namespace {

TEST(Hardware, PhysicalCoresBetweenOneAndLogicalCount) {
  int cores = physicalCoreCount();
  EXPECT_GE(cores, 1);
  EXPECT_LE(cores, sysconf(_SC_NPROCESSORS_CONF));
}

TEST(Hardware, ArmTestMatchesTheBuild) {
#if defined(__aarch64__)
  EXPECT_TRUE(isArm64());
#else
  EXPECT_FALSE(isArm64());
#endif
}

}  // namespace
}  // namespace ov
