// The TFTP loader over the real layers on the simulator: our MTFTP4 over
// our UDP4 over the IPv4 driver on the in-memory wire, against a TFTP
// server scripted on the wire (RFC 1350 with the tsize, blksize and
// windowsize options), answering from the firmware's idle work while the
// loader's synchronous calls wait. The static path of the IPv4 node (no
// DHCP here), files of several sizes byte for byte, the name as sent, the
// server's error, and an allocation-failure sweep over the whole load.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "../udp4/UdpStackTestSupport.h"
#include "imageload/ImageLoad.h"
#include "runtime/ImageContext.h"
#include "sim/SimConsole.h"
#include "sim/storage/SimDevicePathBuilder.h"

namespace {

using udptest::Addr;
using udptest::Be16;
using udptest::Bytes;
using udptest::kPeer;
using udptest::kStation;

constexpr UINT16 kServerPort = 3069;

class TftpStackTest : public udptest::UdpStackFixture {
 protected:
  void SetUp() override {
    UdpStackFixture::SetUp();
    if (HasFatalFailure()) return;
    // The fixture's address child would queue a copy of every UDP datagram
    // for as long as it lives: it keeps the address, but for a protocol
    // nobody sends.
    ASSERT_EQ(Holder.Ip4->Configure(Holder.Ip4, nullptr), EFI_SUCCESS);
    EFI_IP4_CONFIG_DATA quiet = OwnConfig(kStation, "255.255.255.0", 253);
    ASSERT_EQ(Holder.Ip4->Configure(Holder.Ip4, &quiet), EFI_SUCCESS);
    LearnPeer(udptest::Ip(kPeer), udptest::Ip(kStation));
    gST = St();
    App = Fw().Protocols().CreateImage(AppEntry);
    gImageHandle = App;
    Hook = Fw().Events().AddIdleHook([this] { Serve(); });
  }
  void BeforeTeardown() override {
    Fw().Events().RemoveIdleHook(Hook);
    if (Fw().Protocols().IsHandle(App)) Fw().Protocols().UnloadImage(App);
    gImageHandle = nullptr;
    gST = nullptr;
    UdpStackFixture::BeforeTeardown();
  }

  // The IPv4 node (static: our station, the peer as the server) and a file node.
  std::vector<uint8_t> Remaining(const std::u16string &name) {
    IPv4_DEVICE_PATH node{};
    node.Header = {MESSAGING_DEVICE_PATH, MSG_IPv4_DP, {}};
    node.LocalIpAddress = Addr(kStation);
    node.RemoteIpAddress = Addr(kPeer);
    node.SubnetMask = Addr("255.255.255.0");
    node.StaticIpAddress = TRUE;
    return sim::DevicePathBuilder().Record_(node).File(name).End();
  }

  EFI_STATUS Load(const std::u16string &name, std::vector<uint8_t> *contents = nullptr) {
    std::vector<uint8_t> rest = Remaining(name);
    EFI_DEVICE_PATH_PROTOCOL *path = sim::AsPath(rest);
    EFI_PHYSICAL_ADDRESS image = 0;
    UINTN size = 0;
    EFI_STATUS status = ImgLoadTftpLoad(&path, Nic->ServiceHandle(), sim::AsPath(rest), AllocateAnyPages, &image,
                                        &size);
    if (!EFI_ERROR(status)) {
      if (contents != nullptr) contents->assign(reinterpret_cast<uint8_t *>(image),
                                                reinterpret_cast<uint8_t *>(image) + size);
      Bs()->FreePages(image, EfiSizeToPages(size));
    }
    Settle();
    return status;
  }

  // The server: every request and acknowledgement on the wire answered.
  void Serve() {
    std::vector<udptest::SentUdp> sent = TakeUdp();
    // A client waiting on a silent wire sees time pass (100 ms a round, so
    // that the sweep's time-outs come quickly): its retransmissions come.
    if (sent.empty()) Fw().Events().Advance(1'000'000);
    for (udptest::SentUdp &u : sent) {
      const Bytes &p = u.Payload;
      if (p.size() < 2) continue;
      const UINT16 op = Be16(p.data());
      if (op == 1 && u.DstPort == 69) {
        StartTransfer(u.SrcPort, p);
      } else if (op == 4 && p.size() >= 4 && Transfers.count(u.SrcPort)) {
        Transfer &t = Transfers[u.SrcPort];
        const UINT16 block = Be16(&p[2]);
        // The acknowledged block, unwrapped against the last one sent.
        const uint64_t acked = t.LastSent - UINT16(t.LastSent - block);
        if (acked + 1 > t.Next) t.Next = acked + 1;
        SendWindow(u.SrcPort, t);
      } else if (op == 5) {
        Transfers.erase(u.SrcPort);
      }
    }
  }

  struct Transfer {
    const Bytes *File = nullptr;
    size_t BlockSize = 512, Window = 1;
    uint64_t Next = 1, LastSent = 0, Last = 1;
  };

  void StartTransfer(UINT16 client, const Bytes &p) {
    std::vector<std::string> words;
    std::string word;
    for (size_t i = 2; i < p.size(); ++i) {
      if (p[i] == 0) {
        words.push_back(word);
        word.clear();
      } else {
        word.push_back(char(p[i]));
      }
    }
    if (words.size() < 2) return;
    Requested.push_back(words[0]);
    auto file = Files.find(words[0]);
    if (file == Files.end()) {
      Bytes error = {0, 5, 0, 1};
      for (char c : std::string("File not found")) error.push_back(UINT8(c));
      error.push_back(0);
      InjectUdp(kServerPort, client, error);
      return;
    }
    Transfer t;
    t.File = &file->second;
    Bytes oack = {0, 6};
    auto add = [&](const std::string &text) {
      oack.insert(oack.end(), text.begin(), text.end());
      oack.push_back(0);
    };
    for (size_t i = 2; i + 1 < words.size(); i += 2) {
      const std::string &name = words[i];
      if (name == "tsize") {
        add("tsize");
        add(std::to_string(file->second.size()));
      } else if (name == "blksize") {
        t.BlockSize = std::min<size_t>(std::stoul(words[i + 1]), 1468);
        add("blksize");
        add(std::to_string(t.BlockSize));
      } else if (name == "windowsize") {
        t.Window = std::min<size_t>(std::stoul(words[i + 1]), 8);
        add("windowsize");
        add(std::to_string(t.Window));
      }
    }
    t.Last = file->second.size() / t.BlockSize + 1;
    Transfers[client] = t;
    if (oack.size() > 2) {
      InjectUdp(kServerPort, client, oack);
    } else {
      SendWindow(client, Transfers[client]);
    }
  }

  void SendWindow(UINT16 client, Transfer &t) {
    for (uint64_t index = t.Next; index < t.Next + t.Window && index <= t.Last; ++index) {
      const size_t offset = size_t(index - 1) * t.BlockSize;
      const size_t length = std::min(t.BlockSize, t.File->size() - std::min(offset, t.File->size()));
      Bytes data = {0, 3, UINT8(index >> 8), UINT8(index)};
      data.insert(data.end(), t.File->begin() + std::min(offset, t.File->size()),
                  t.File->begin() + std::min(offset, t.File->size()) + length);
      InjectUdp(kServerPort, client, data);
      t.LastSent = std::max(t.LastSent, index);
    }
  }

  std::map<std::string, Bytes> Files;
  std::map<UINT16, Transfer> Transfers;
  std::vector<std::string> Requested;
  EFI_HANDLE App = nullptr;
  int Hook = 0;

 private:
  static EFI_STATUS EFIAPI AppEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; }
};

TEST_F(TftpStackTest, FilesOfEverySizeComeBackByteForByte) {
  for (size_t size : {size_t(1), size_t(511), size_t(512), size_t(1468), size_t(1469), size_t(100000)}) {
    SCOPED_TRACE(size);
    Files["\\Image"] = udptest::Pattern(size, UINT8(size));
    std::vector<uint8_t> got;
    ASSERT_EQ(Load(u"\\Image", &got), EFI_SUCCESS) << Fw().Console().Output();
    EXPECT_EQ(got, Files["\\Image"]);
  }
  // The size query and the read each asked for the name as the path gives it.
  EXPECT_EQ(Requested.front(), "\\Image");
  EXPECT_NE(Fw().Console().Output().find("[=======================================>]      97 Kb"), std::string::npos);
}

TEST_F(TftpStackTest, TheServersErrorEndsTheLoad) {
  EXPECT_EQ(Load(u"\\missing"), EFI_TFTP_ERROR);
  EXPECT_NE(Fw().Console().Output().find("Failed to download the file - Error=TFTP Error\n"), std::string::npos)
      << Fw().Console().Output();
}

TEST_F(TftpStackTest, AllocationFailureSweep) {
  Files["\\Image"] = udptest::Pattern(2000, 3);
  const unsigned before = Fw().Memory().AllocationCount();
  ASSERT_EQ(Load(u"\\Image"), EFI_SUCCESS);
  const unsigned attempts = Fw().Memory().AllocationCount() - before;
  Tick(5);
  const size_t pool = Fw().Memory().PoolBlocksOutstanding();
  const size_t pages = Fw().Memory().PagesOutstanding();
  for (unsigned n = 1; n <= attempts; ++n) {
    SCOPED_TRACE(testing::Message() << "allocation " << n << " of " << attempts);
    Fw().Console().Clear();
    Transfers.clear();
    Fw().Memory().FailNthAllocation(n);
    std::vector<uint8_t> got;
    const EFI_STATUS status = Load(u"\\Image", &got);
    Fw().Memory().ClearFaultInjection();
    if (EFI_ERROR(status)) {
      EXPECT_NE(Fw().Console().Output().find("Failed to download the file - Error="), std::string::npos);
    } else {
      EXPECT_EQ(got, Files["\\Image"]);
    }
    // Nothing stays behind once what the server sent late has aged out;
    // the peer then announces itself again (the scripted peer answers no ARP).
    Tick(5);
    LearnPeer(udptest::Ip(kPeer), udptest::Ip(kStation));
    Transfers.clear();
    EXPECT_EQ(Fw().Memory().PoolBlocksOutstanding(), pool) << Fw().Memory().LeakReport();
    EXPECT_EQ(Fw().Memory().PagesOutstanding(), pages);
  }
  Fw().Console().Clear();
  ASSERT_EQ(Load(u"\\Image"), EFI_SUCCESS);
}

}  // namespace
