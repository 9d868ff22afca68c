// The GUI test programs' main: one QApplication for all tests, made after
// GoogleTest has read its flags so that listing the tests needs no display,
// and set up as the program under test sets up its own. As in the other test
// programs (test_main.cpp), the whole run has a private machine, made before
// the application, whose set-up already converts text.
#include "tests/support/gui_test_main.h"

#include <gtest/gtest.h>

#include <QApplication>

#include "tests/support/temp_root.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  const auto machine = testsupport::MachineForTheRun();
  QApplication application(argc, argv);
  PrepareTestApplication(application);
  return RUN_ALL_TESTS();
}
