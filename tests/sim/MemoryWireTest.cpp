// The in-memory wire's transmit side as its client sees it: which frames
// complete at once and with what, which are kept, numbered, counted and
// written to pcap, and the size check, whichever way the wire is set (a
// wire that completes everything at once takes a shorter path).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "SimFixture.h"
#include "sim/net/MemoryWire.h"

namespace {

// Sends frames through the in-memory wire and checks what comes back. Send fills a buffer and
// calls Transmit on the wire's LINK_WIRE; the wire answers through TransmitDone, which appends to
// the client's Done list. The tests then compare Done with the wire's own records: last serial,
// statistics, captured frames, held frames and the pcap file. The client must be attached before a
// frame can go out, so the fixture attaches it in SetUp and detaches it before it destroys the
// wire.
struct Completion {
  void *Cookie;
  EFI_STATUS Status;
};

struct Client {
  std::vector<Completion> Done;
  static VOID EFIAPI Received(VOID *, const UINT8 *, UINTN) {}
  // The context is the &client_ that SetUp puts first in LINK_WIRE_CLIENT, which is why the cast
  // back to Client holds.
  static VOID EFIAPI TransmitDone(VOID *context, VOID *cookie, EFI_STATUS status) {
    static_cast<Client *>(context)->Done.push_back({cookie, status});
  }
};

class MemoryWireTest : public SimFixture {
 protected:
  void SetUp() override {
    SimFixture::SetUp();
    wire_ = std::make_unique<sim::MemoryWire>(Fw());
    // The limit leaves out the link header: with 1500 here, frames of up to 1518 bytes pass, 14 of
    // header and 4 of VLAN tag included.
    mode_.MaxPacketSize = 1500;
    wire_->SetMode(&mode_);
    const LINK_WIRE_CLIENT client{&client_, Client::Received, Client::TransmitDone};
    ASSERT_EQ(Link()->Attach(Link(), &client), EFI_SUCCESS);
  }
  void BeforeTeardown() override {
    // Link() goes through wire_, so the detach has to come before the reset.
    Link()->Detach(Link());
    wire_.reset();
  }
  LINK_WIRE *Link() { return wire_->Link(); }
  // Fills the frame with the low byte of its length, so a test can recognize it by content: length
  // 61 gives 61 bytes of value 61, length 1514 gives bytes of 234. The buffer is shared, and the
  // next Send overwrites it.
  EFI_STATUS Send(size_t length, void *cookie) {
    frame_.assign(length, uint8_t(length));
    return Link()->Transmit(Link(), frame_.data(), frame_.size(), cookie);
  }
  // Returns the live vector, not a snapshot: violations reported after this call show up in the
  // reference the test holds.
  std::vector<std::string> &CaptureViolations() {
    Fw().SetViolationHandler([this](const std::string &message) { violations_.push_back(message); });
    return violations_;
  }

  std::unique_ptr<sim::MemoryWire> wire_;
  EFI_SIMPLE_NETWORK_MODE mode_{};
  Client client_;
  std::vector<uint8_t> frame_;
  std::vector<std::string> violations_;
};

// Only the addresses matter: they serve as distinct cookies to be handed back on completion.
int gCookies[4];

// One frame sent with the wire set each way; then, set back to its default
// (capture on, done at once), one more, which must be captured again.
struct TransmitCase {
  const char *Name;
  bool Capture;
  sim::MemoryWire::Completion Mode;
  // Passed to TransmitDone; Transmit's own return value is Returned. An error here still goes with
  // a successful Transmit.
  EFI_STATUS DoneStatus;
  // EFI_SUCCESS means that the wire refuses nothing.
  EFI_STATUS Refusal;
  EFI_STATUS Returned;
  bool DoneAtOnce;
  // Whether the frame gets a serial; the test expects the sent statistics to follow the same flag.
  bool Numbered;
};

const TransmitCase kTransmitCases[] = {
    {"CaptureOffDoneAtOnce", false, sim::MemoryWire::Completion::Immediate, EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS, true,
     true},
    {"CaptureOffDoneAtOnceWithAnError", false, sim::MemoryWire::Completion::Immediate, EFI_DEVICE_ERROR, EFI_SUCCESS,
     EFI_SUCCESS, true, true},
    {"CaptureOffRefused", false, sim::MemoryWire::Completion::Immediate, EFI_SUCCESS, EFI_NOT_READY, EFI_NOT_READY,
     false, false},
    {"CaptureOffHeld", false, sim::MemoryWire::Completion::Held, EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS, false, true},
    {"CaptureOnDoneAtOnce", true, sim::MemoryWire::Completion::Immediate, EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS, true,
     true},
};

void PrintTo(const TransmitCase &c, std::ostream *os) { *os << c.Name; }

class MemoryWireTransmitTest : public MemoryWireTest, public ::testing::WithParamInterface<TransmitCase> {};

TEST_P(MemoryWireTransmitTest, CompletesKeepsAndCountsAsSet) {
  const TransmitCase &c = GetParam();
  wire_->SetCapture(c.Capture);
  wire_->SetCompletion(c.Mode, c.DoneStatus);
  wire_->SetRefusal(c.Refusal);
  ASSERT_EQ(Send(60, &gCookies[0]), c.Returned);
  if (c.DoneAtOnce) {
    ASSERT_EQ(client_.Done.size(), 1u);
    EXPECT_EQ(client_.Done[0].Cookie, &gCookies[0]);
    EXPECT_EQ(client_.Done[0].Status, c.DoneStatus);
  } else {
    EXPECT_TRUE(client_.Done.empty());
  }
  // Serials start at 1, so 0 says that no frame was numbered.
  EXPECT_EQ(wire_->LastSerial(), c.Numbered ? 1u : 0u);
  EXPECT_EQ(wire_->Stats().FramesSent, c.Numbered ? 1u : 0u);
  EXPECT_EQ(wire_->Stats().BytesSent, c.Numbered ? 60u : 0u);
  EXPECT_EQ(wire_->Sent().size(), c.Capture && c.Numbered ? 1u : 0u);
  EXPECT_EQ(wire_->Held(), c.Mode == sim::MemoryWire::Completion::Held ? std::vector<uint64_t>{1} : std::vector<uint64_t>{});
  // A frame still held is let go before Done is cleared, so its completion can't be mistaken for
  // that of the second frame.
  wire_->ReleaseAll();
  client_.Done.clear();

  wire_->SetCapture(true);
  // Leaving out the status must bring back EFI_SUCCESS, even after the case that set
  // EFI_DEVICE_ERROR; the check of Done[0].Status below depends on it.
  wire_->SetCompletion(sim::MemoryWire::Completion::Immediate);
  wire_->SetRefusal(EFI_SUCCESS);
  wire_->ClearSent();
  ASSERT_EQ(Send(61, &gCookies[1]), EFI_SUCCESS);
  ASSERT_EQ(client_.Done.size(), 1u);
  EXPECT_EQ(client_.Done[0].Status, EFI_SUCCESS);
  ASSERT_EQ(wire_->Sent().size(), 1u);
  // Numbering goes on across ClearSent and counts uncaptured frames: 2 after a numbered first
  // frame, 1 after a refused one.
  EXPECT_EQ(wire_->Sent()[0].Serial, c.Numbered ? 2u : 1u);
  EXPECT_EQ(wire_->Sent()[0].Bytes, std::vector<uint8_t>(61, 61));
}

INSTANTIATE_TEST_SUITE_P(Cases, MemoryWireTransmitTest, ::testing::ValuesIn(kTransmitCases),
                         [](const auto &info) { return std::string(info.param.Name); });

TEST_F(MemoryWireTest, AFrameTheDeviceCannotCarryIsAViolationWithCaptureOnOrOff) {
  auto &violations = CaptureViolations();
  for (bool capture : {true, false}) {
    SCOPED_TRACE(capture ? "capture on" : "capture off");
    violations.clear();
    wire_->SetCapture(capture);
    // One byte short of the 14-byte Ethernet header. The sends' return values are ignored, as only
    // the violations count here.
    Send(13, &gCookies[0]);
    Send(14 + 1500, &gCookies[1]);  // the largest frame without a VLAN tag
    Send(18 + 1500, &gCookies[2]);  // the largest with one
    Send(18 + 1501, &gCookies[3]);
    ASSERT_EQ(violations.size(), 2u);
    EXPECT_NE(violations[0].find("a frame of 13 bytes"), std::string::npos) << violations[0];
    EXPECT_NE(violations[1].find("a frame of 1519 bytes"), std::string::npos) << violations[1];
  }
}

TEST_F(MemoryWireTest, PcapHoldsFramesSentWithCaptureOff) {
  char path[] = "/tmp/corvane-wire-XXXXXX";
  // Only the unique name is needed; the wire opens the path itself, so the descriptor is closed at
  // once.
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  wire_->SetCapture(false);
  std::string error;
  ASSERT_TRUE(wire_->StartPcap(path, &error)) << error;
  ASSERT_EQ(Send(20, &gCookies[0]), EFI_SUCCESS);
  wire_->StopPcap();
  // Sent after the pcap stopped: it still completes and takes serial 2, but must not add its 16 +
  // 21 bytes to the file.
  ASSERT_EQ(Send(21, &gCookies[1]), EFI_SUCCESS);
  EXPECT_EQ(client_.Done.size(), 2u);
  EXPECT_EQ(wire_->LastSerial(), 2u);

  std::ifstream file(path, std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration.
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Removed before the size check, so a failed assertion leaves no file behind.
  std::remove(path);
  // Global header (24 bytes), then the one frame written: 16-byte header and its bytes.
  ASSERT_EQ(bytes.size(), 24u + 16 + 20);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 40, bytes.end()), std::vector<uint8_t>(20, 20));
}

TEST_F(MemoryWireTest, NothingIsSentOnceTheClientDetached) {
  wire_->SetCapture(false);
  Link()->Detach(Link());
  EXPECT_EQ(Send(60, &gCookies[0]), EFI_NOT_STARTED);
  EXPECT_TRUE(client_.Done.empty());
  EXPECT_EQ(wire_->Stats().FramesSent, 0u);
  const LINK_WIRE_CLIENT client{&client_, Client::Received, Client::TransmitDone};
  // Attaching again brings sending back, and gives BeforeTeardown a client to detach.
  ASSERT_EQ(Link()->Attach(Link(), &client), EFI_SUCCESS);
  EXPECT_EQ(Send(60, &gCookies[0]), EFI_SUCCESS);
  EXPECT_EQ(client_.Done.size(), 1u);
}

}  // namespace
