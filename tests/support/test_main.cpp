// The test programs' main: the whole run on a private machine
// (MachineForTheRun), in front of which each test's own TempRoot stands
// while it lives.
#include <gtest/gtest.h>

#include "tests/support/temp_root.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const auto machine = testsupport::MachineForTheRun();
  return RUN_ALL_TESTS();
}
