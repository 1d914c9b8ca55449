// The main of every test binary: as in the programs under test, a peer that goes away
// must not end the process with SIGPIPE, and the descriptor limit is raised, so that a
// test can hold as many connections as the program it drives.
#include <gtest/gtest.h>

#include "support/descriptor_limit.hpp"
#include "support/signals.hpp"

int main(int argc, char** argv) {
  quillbrook::support::ignore_sigpipe();
  quillbrook::support::raise_descriptor_limit();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
