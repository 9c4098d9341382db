// main() of the test binaries that run the client as a child of their own
// (see client_child.h).
#include <gtest/gtest.h>

#include "tests/client_child.h"

int main(int argc, char** argv) {
  if (int status = testutil::runClientChildIfAsked(argc, argv); status >= 0) return status;
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
