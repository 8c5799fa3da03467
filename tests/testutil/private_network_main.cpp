// The main of the tests that take the core's fixed ports, where tests may
// make network namespaces: each such test runs in a private network of its
// own, so that any number of them run at once. Entered before any thread,
// as a namespace belongs to the thread that enters it.
#include <gtest/gtest.h>

#include <cstdio>

#include "testutil/netns.h"

int main(int argc, char** argv) {
  std::string why = testutil::enterPrivateNetwork();
  if (!why.empty()) {
    // Without it this test would meet the others' cores on their ports.
    std::fprintf(stderr, "no private network for this test: %s\n", why.c_str());
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
