// The main of every test binary: as in the programs under test, a peer that goes away
// must not end the process with SIGPIPE.
#include <gtest/gtest.h>

#include "support/signals.hpp"

int main(int argc, char** argv) {
  quillbrook::support::ignore_sigpipe();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
