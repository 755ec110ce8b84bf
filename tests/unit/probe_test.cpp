#include "client/probe.h"

#include <gtest/gtest.h>

TEST(Probe, LoopbackAnswersAndBadAddressesAreNeverPinged) {
  EXPECT_EQ(probe("127.0.0.1"), ProbeResult::reachable);
  // Text that could act as an option or a host name never reaches the command.
  for (const char* bad : {"-f", "localhost", "127.0.0.1 -c 100000", "", "::1"}) {
    EXPECT_EQ(probe(bad), ProbeResult::unreachable) << bad;
  }
}
