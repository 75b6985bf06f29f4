// Reassembly under a fragment flood, against Linux: while a raw socket sends
// thousands of first fragments a second from spoofed sources (datagrams that
// never complete), Linux's UDP echoes of 65,000 bytes, 45 fragments each,
// still come back through corvane-sim, intact, and the pool stays within
// what the reassembly bounds allow. Needs root.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "../tap/CorvaneSimTapSupport.h"

namespace corvanesimtap {
namespace {

std::string FramesScript() {
  std::string Here = __FILE__;
  return Here.substr(0, Here.rfind('/')) + "/../tap/frames.py";
}

using CorvaneSimFragmentFloodTest = CorvaneSimTapFixture;

TEST_F(CorvaneSimFragmentFloodTest, LargeEchoesComeBackThroughAFloodOfSpoofedFirstFragments) {
  if (IsSkipped()) return;
  StartTool({"--udp-echo", "7"});
  if (HasFatalFailure()) return;
  std::string Output;
  // Linux learns our MAC before the flood starts.
  ASSERT_EQ(Shell(In() + "ping -c 1 -W 2 " + Ours(), &Output), 0) << Output << tool_.Output();
  long Before = PoolBlocks();
  ASSERT_GE(Before, 0) << tool_.Output();

  constexpr int Count = 200, Rate = 4000;
  ASSERT_EQ(Shell(In() + "python3 " + FramesScript() + " flood-echo " + tap_ + " " + OurMac() + " " + Ours() +
                      " 7 " + std::to_string(Rate) + " " + std::to_string(Count) + " 65000",
                  &Output),
            0)
      << Output;
  int Sent = 0, Equal = 0, Lost = 0, Corrupt = 0, Frames = 0;
  double Seconds = 0;
  ASSERT_EQ(std::sscanf(Output.c_str(), "echoes %d %d %d %d flood %d %lf", &Sent, &Equal, &Lost, &Corrupt, &Frames,
                        &Seconds),
            6)
      << Output;
  std::printf("fragment flood: %d of %d echoes of 65000 bytes back (%d lost, %d corrupt) while %d spoofed "
              "fragments arrived in %.1f s (%.0f a second)\n",
              Equal, Sent, Lost, Corrupt, Frames, Seconds, Frames / Seconds);
  EXPECT_EQ(Corrupt, 0);
  EXPECT_GE(Equal * 100, Sent * 99) << Output;
  // The flood really was several thousand frames a second.
  EXPECT_GE(Frames / Seconds, 2000.0) << Output;

  // Whatever the flood left in the table is within the reassembly bounds
  // (512 KiB of fragments, a few blocks each), and it ages out.
  long During = PoolBlocks();
  EXPECT_LE(During, Before + 64 * 8) << tool_.Output();
  EXPECT_EQ(tool_.Output().find("violation"), std::string::npos) << tool_.Output();
  StopToolClean();
}

}  // namespace
}  // namespace corvanesimtap
