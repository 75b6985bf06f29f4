// The TFTP loader over stand-in DHCP4 and MTFTP4 services: the DHCP and
// static paths end to end through ImgLoadImage, the size query, the buffer
// rules (an announced size as it is, 16 MB without one, growth), the console
// (messages, the 40-character bar, the counter) byte for byte, every failure
// with its message and clean-up, the progress callback and the "tsize"
// reading on their own, and an allocation-failure sweep.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ImageLoadTestSupport.h"
#include "PreemptionSweep.h"
#include "TftpFakes.h"
#include "runtime/StatusName.h"
#include "sim/SimConsole.h"

namespace {

using imgtest::ImageLoadTest;
using imgtest::kNicGuid;
using tftptest::FakeNetwork;

// The loader's fixed buffer size is checked as 16 * kMB, so these byte counts are binary
// megabytes.
constexpr uint64_t kMB = 1024 * 1024;
const std::vector<uint8_t> kMac = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};

// The same path serves twice: FakeNetwork is built with it, and FilePath puts it in front of the
// IPv4 node so that a load leads to that controller. It has two nodes before the end, VenHw and
// MAC, and the support test steps over exactly two.
std::vector<uint8_t> ControllerPath() {
  MAC_ADDR_DEVICE_PATH mac{};
  mac.Header = {MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, {}};
  std::memcpy(mac.MacAddress.Addr, kMac.data(), kMac.size());
  mac.IfType = 1;
  return sim::DevicePathBuilder().VenHw(kNicGuid).Record_(mac).End();
}

IPv4_DEVICE_PATH Ipv4Node(bool isStatic) {
  IPv4_DEVICE_PATH node{};
  node.Header = {MESSAGING_DEVICE_PATH, MSG_IPv4_DP, {}};
  node.RemoteIpAddress = {{10, 0, 2, 2}};
  node.StaticIpAddress = isStatic;
  if (isStatic) {
    node.LocalIpAddress = {{192, 168, 7, 20}};
    node.GatewayIpAddress = {{192, 168, 7, 1}};
    node.SubnetMask = {{255, 255, 255, 0}};
  }
  return node;
}

std::vector<uint8_t> FilePath(const std::u16string &name, bool isStatic = false) {
  return sim::DevicePathBuilder().Append(ControllerPath()).Record_(Ipv4Node(isStatic)).File(name).End();
}

// The filled count includes the arrow head: Bar(20) is '[', 19 '=' at indexes 1 to 19, '>' at 20,
// then 20 spaces and ']'. Bar(0) has no arrow. The count must not pass 40, or the arrow would
// overwrite the closing bracket.
std::string Bar(size_t filled) {
  std::string bar = "[" + std::string(40, ' ') + "]";
  for (size_t i = 1; i < filled; ++i) bar[i] = '=';
  if (filled != 0) bar[filled] = '>';
  return bar;
}
// Pads the number to seven columns, so with " Kb" the text is ten characters wide. The size test
// before the subtraction keeps the unsigned difference from wrapping for longer numbers, which are
// written whole.
std::string Kb(uint64_t kb) {
  std::string digits = std::to_string(kb);
  return std::string(digits.size() < 7 ? 7 - digits.size() : 0, ' ') + digits + " Kb";
}
// One backspace for each character of a drawn bar line: 42 for the bar with its brackets, one
// space, and ten from Kb().
const std::string kBar53(53, '\b');
// Without a bar only the ten characters of Kb() are taken back.
const std::string kBack10(10, '\b');

class TftpLoaderTest : public ImageLoadTest {
 protected:
  // The base fixture is set up first because the fake network is built on its firmware.
  // BeforeTeardown goes the other way round and drops the network while the firmware is still
  // there.
  void SetUp() override {
    ImageLoadTest::SetUp();
    net_ = std::make_unique<FakeNetwork>(Fw(), ControllerPath());
  }
  void BeforeTeardown() override {
    net_.reset();
    ImageLoadTest::BeforeTeardown();
  }

  // Loads through the whole library; the pages are checked and freed here.
  EFI_STATUS Load(std::vector<uint8_t> path, std::vector<uint8_t> *contents = nullptr,
                  EFI_ALLOCATE_TYPE type = AllocateAnyPages, EFI_PHYSICAL_ADDRESS at = 0) {
    // The caller's address goes in as the allocation limit or as a marker. Failure tests pass a
    // non-zero value so that a zero afterwards proves the loader cleared it.
    EFI_PHYSICAL_ADDRESS image = at;
    UINTN size = 0;
    const EFI_STATUS status = ImgLoadImage(sim::AsPath(path), type, &image, &size);
    // Kept on failure as well, for the tests that expect zero. After a success the pages have been
    // freed by the time Load returns, so this is an address to compare and not memory to read.
    lastImage_ = image;
    if (!EFI_ERROR(status)) {
      // The bytes and the memory type have to be read before FreePages gives the pages back.
      if (contents != nullptr) *contents = Bytes(image, size);
      pageType_ = MemoryTypeAt(image);
      // The page count comes from the returned size and not from the buffer the loader asked for.
      // If a load kept more pages than the file needs, tests that compare PagesOutstanding would
      // see the rest as still allocated.
      Bs()->FreePages(image, EfiSizeToPages(size));
    }
    return status;
  }
  std::string Console() { return Fw().Console().Output(); }
  // Compares whole entries, so a call recorded with a file name, such as "Mtftp4.ReadFile \Image",
  // is only counted when the name is given too.
  size_t Count(const std::string &call) {
    size_t n = 0;
    for (const std::string &c : net_->Calls) n += c == call;
    return n;
  }

  std::unique_ptr<FakeNetwork> net_;
  EFI_PHYSICAL_ADDRESS lastImage_ = 0;
  // Set only by a successful load; after a failure it still holds the earlier value.
  UINT32 pageType_ = 0;
};

// ---- Main paths ---------------------------------------------------------------

TEST_F(TftpLoaderTest, DhcpPathAnnouncedSizeDrawsTheBarInFortySteps) {
  // 5000000 bytes are 9765 blocks of 512 and a last one of 320, so the transfer ends with a short
  // block.
  net_->Files["\\Image"] = imgtest::Pattern(5000000, 3);
  std::vector<uint8_t> got;
  ASSERT_EQ(Load(FilePath(u"\\Image"), &got), EFI_SUCCESS);
  EXPECT_EQ(got, net_->Files["\\Image"]);
  EXPECT_EQ(pageType_, UINT32(EfiBootServicesCode));

  // The order matters as much as the calls: both children exist before DHCP is configured, the
  // mode data is read before MTFTP4 is configured with it, and DHCP is stopped before its child is
  // destroyed.
  const std::vector<std::string> calls = {
      "Dhcp4.CreateChild", "Mtftp4.CreateChild", "Dhcp4.Configure",   "Dhcp4.Start",
      "Dhcp4.GetModeData", "Mtftp4.Configure",   "Mtftp4.GetInfo \\Image", "Mtftp4.ParseOptions",
      "Mtftp4.ReadFile \\Image", "Dhcp4.Stop",    "Dhcp4.DestroyChild", "Mtftp4.DestroyChild"};
  EXPECT_EQ(net_->Calls, calls);
  EXPECT_EQ(net_->DhcpOptions, (std::vector<uint8_t>{55, 2, 1, 3}));
  const EFI_MTFTP4_CONFIG_DATA &c = net_->Mtftp4Config;
  EXPECT_FALSE(c.UseDefaultSetting);
  // The station address appears nowhere in the device path, so it must come from the DHCP mode
  // data. The server address checked below is the node's remote address.
  EXPECT_EQ(std::vector<uint8_t>(c.StationIp.Addr, c.StationIp.Addr + 4), (std::vector<uint8_t>{10, 0, 2, 15}));
  EXPECT_EQ(std::vector<uint8_t>(c.SubnetMask.Addr, c.SubnetMask.Addr + 4),
            (std::vector<uint8_t>{255, 255, 255, 0}));
  EXPECT_EQ(std::vector<uint8_t>(c.GatewayIp.Addr, c.GatewayIp.Addr + 4), (std::vector<uint8_t>{10, 0, 2, 2}));
  EXPECT_EQ(std::vector<uint8_t>(c.ServerIp.Addr, c.ServerIp.Addr + 4), (std::vector<uint8_t>{10, 0, 2, 2}));
  EXPECT_EQ(c.LocalPort, 0);
  EXPECT_EQ(c.InitialServerPort, 0);
  EXPECT_EQ(c.TryCount, 6);
  EXPECT_EQ(c.TimeoutValue, 4);
  // The size is asked for with a "tsize" option of zero, to which a TFTP server answers with the
  // real size.
  EXPECT_EQ(net_->GetInfoOptions, (std::vector<std::string>{"tsize=0"}));
  // A single entry means one read, into a buffer of the announced size with no rounding up to
  // pages.
  EXPECT_EQ(net_->ReadBufferSizes, (std::vector<uint64_t>{5000000}));
  EXPECT_EQ(net_->LiveChildren, 0);

  // The console: the empty bar, then one redraw per step, each erasing the
  // 53 characters before it; the last shows 4882 Kb.
  std::string expected = "Downloading the file <\\Image> from the TFTP server\n" + Bar(0) + "       0 Kb";
  // This loop works out the expected drawing independently. "reported" is the byte count at the
  // last redraw, not at the last block.
  uint64_t downloaded = 0, reported = 0;
  // The last offset to pass is 4999680, which adds the final 320 bytes; the next, 5000192, is past
  // the end.
  for (size_t offset = 0; offset <= 5000000; offset += 512) {
    downloaded += std::min<uint64_t>(512, 5000000 - offset);
    const uint64_t now = std::min<uint64_t>(downloaded * 40 / 5000000, 40);
    // A redraw is due when the bar gains a cell, which is every 125000 bytes. The first comes at
    // block 245: 125440 * 40 / 5000000 is 1, and the counter shows 125440 / 1024 = 122 Kb. Cell 40
    // needs all 5000000 bytes, so it comes only with the last block.
    if (reported * 40 / 5000000 < now) {
      expected += kBar53 + Bar(now) + " " + Kb(downloaded / 1024);
      reported = downloaded;
    }
  }
  expected += "\n";
  EXPECT_EQ(Console(), expected);
  EXPECT_NE(Console().find(Bar(40) + "    4882 Kb\n"), std::string::npos);
  size_t redraws = 0;
  // Each redraw starts with a run of 53 backspaces, so counting the runs counts the redraws. A
  // block is much smaller than a cell, so no cell is skipped and there are 40.
  for (size_t at = Console().find(kBar53); at != std::string::npos; at = Console().find(kBar53, at + 53)) ++redraws;
  EXPECT_EQ(redraws, 40u);
}

TEST_F(TftpLoaderTest, StaticPathUsesTheNodesAddressesAndNoDhcp) {
  net_->Files["\\initrd.img"] = imgtest::Pattern(3000, 9);
  std::vector<uint8_t> got;
  ASSERT_EQ(Load(FilePath(u"\\initrd.img", true), &got), EFI_SUCCESS);
  EXPECT_EQ(got, net_->Files["\\initrd.img"]);
  // Not even a DHCP child may be created when the node carries its own addresses.
  for (const std::string &call : net_->Calls) EXPECT_EQ(call.find("Dhcp4"), std::string::npos) << call;
  const EFI_MTFTP4_CONFIG_DATA &c = net_->Mtftp4Config;
  EXPECT_EQ(std::vector<uint8_t>(c.StationIp.Addr, c.StationIp.Addr + 4), (std::vector<uint8_t>{192, 168, 7, 20}));
  EXPECT_EQ(std::vector<uint8_t>(c.GatewayIp.Addr, c.GatewayIp.Addr + 4), (std::vector<uint8_t>{192, 168, 7, 1}));
  EXPECT_EQ(std::vector<uint8_t>(c.SubnetMask.Addr, c.SubnetMask.Addr + 4),
            (std::vector<uint8_t>{255, 255, 255, 0}));
  EXPECT_EQ(net_->LiveChildren, 0);
}

// The two file nodes are joined with '/', while the leading backslash is the first node's own
// text. The fake therefore has to hold the file under the mixed name.
TEST_F(TftpLoaderTest, TheNameIsTheTextOfEveryNodeAfterTheIpv4Node) {
  net_->Files["\\boot/Image"] = {1, 2, 3};
  auto path = sim::DevicePathBuilder()
                  .Append(ControllerPath())
                  .Record_(Ipv4Node(false))
                  .File(u"\\boot")
                  .File(u"Image")
                  .End();
  ASSERT_EQ(Load(path), EFI_SUCCESS);
  EXPECT_EQ(net_->ReadNames, (std::vector<std::string>{"\\boot/Image"}));
}

TEST_F(TftpLoaderTest, WithoutASizeTheCounterMovesEvery50KbInA16MbBuffer) {
  net_->AnnounceSize = false;
  // 204800 bytes are 200 Kb or 400 blocks, so the counter moves after blocks 100, 200, 300 and
  // 400, and its last value is the size of the whole file.
  net_->Files["\\Image"] = imgtest::Pattern(204800, 1);
  std::vector<uint8_t> got;
  ASSERT_EQ(Load(FilePath(u"\\Image"), &got), EFI_SUCCESS);
  EXPECT_EQ(got, net_->Files["\\Image"]);
  EXPECT_EQ(net_->ReadBufferSizes, (std::vector<uint64_t>{16 * kMB}));
  EXPECT_EQ(Console(), "Downloading the file <\\Image> from the TFTP server\n    0 Kb" + kBack10 + Kb(50) +
                           kBack10 + Kb(100) + kBack10 + Kb(150) + kBack10 + Kb(200) + "\n");
}

TEST_F(TftpLoaderTest, WithoutASizeAFileOver16MbFailsAsBufferTooSmall) {
  net_->AnnounceSize = false;
  // One byte more than the buffer holds, the smallest file that must fail.
  net_->Files["\\big"] = std::vector<uint8_t>(16 * kMB + 1, 0x5a);
  EXPECT_EQ(Load(FilePath(u"\\big"), nullptr, AllocateAnyPages, 0x1234), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(lastImage_, 0u);
  // There is no second attempt here, since the first buffer already had the 16 MB a retry would
  // get.
  EXPECT_EQ(net_->ReadBufferSizes, (std::vector<uint64_t>{16 * kMB}));
  const std::string console = Console();
  EXPECT_NE(console.find("\nDownloading failed, file larger than expected.\n"
                         "Failed to download the file - Error=Buffer Too Small\n"),
            std::string::npos)
      << console;
  EXPECT_EQ(net_->LiveChildren, 0);
}

// The mend for current kernels: an announced size over 16 MB is allocated as
// it is rather than refused.
TEST_F(TftpLoaderTest, AnAnnouncedSizeOver16MbIsAllocatedAsAnnounced) {
  // The odd five bytes show that the read is given the announced size itself, not a whole number
  // of pages.
  net_->Files["\\Image"] = imgtest::Pattern(17 * kMB + 5, 4);
  std::vector<uint8_t> got;
  ASSERT_EQ(Load(FilePath(u"\\Image"), &got), EFI_SUCCESS);
  EXPECT_EQ(got, net_->Files["\\Image"]);
  EXPECT_EQ(net_->ReadBufferSizes, (std::vector<uint64_t>{17 * kMB + 5}));
}

TEST_F(TftpLoaderTest, AnAnnouncedSizeNoPagesHoldFailsToAllocate) {
  net_->Files["\\Image"] = {1};
  // The text is a valid number, so the loader takes it as the size and fails on the allocation. It
  // doesn't fall back to the 16 MB buffer as it does for an unreadable size.
  net_->TsizeText = "1099511627776";  // 1 TiB
  EXPECT_EQ(Load(FilePath(u"\\Image")), EFI_OUT_OF_RESOURCES);
  EXPECT_NE(Console().find("Failed to allocate space for image\nFailed to download the file - Error=Out of Resources\n"),
            std::string::npos)
      << Console();
  EXPECT_TRUE(net_->ReadBufferSizes.empty());
  EXPECT_EQ(net_->LiveChildren, 0);
}

// The first read gets 1000 bytes and reports too small, so the second gets 16 MB. The message
// about the larger file is printed although the load then succeeds.
TEST_F(TftpLoaderTest, AFileLargerThanAnnouncedGetsOneBufferOf16Mb) {
  net_->Files["\\Image"] = imgtest::Pattern(3000, 5);
  net_->TsizeText = "1000";
  std::vector<uint8_t> got;
  ASSERT_EQ(Load(FilePath(u"\\Image"), &got), EFI_SUCCESS);
  EXPECT_EQ(got, net_->Files["\\Image"]);
  EXPECT_EQ(net_->ReadBufferSizes, (std::vector<uint64_t>{1000, 16 * kMB}));
  EXPECT_NE(Console().find("Downloading failed, file larger than expected.\n"), std::string::npos);
}

// A retry with 16 MB would be smaller than the 17 MB buffer that has just proved too small, so the
// load ends after one read.
TEST_F(TftpLoaderTest, AFileLargerThanAnAnnouncedSizeOver16MbIsRefused) {
  net_->Files["\\Image"] = std::vector<uint8_t>(17 * kMB + 1, 1);
  net_->TsizeText = std::to_string(17 * kMB);
  EXPECT_EQ(Load(FilePath(u"\\Image")), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(net_->ReadBufferSizes, (std::vector<uint64_t>{17 * kMB}));
}

// Each retry asks for pages under the caller's limit again, not under the
// address the failed attempt got.
TEST_F(TftpLoaderTest, EveryAttemptAllocatesUnderTheCallersLimit) {
  net_->Files["\\Image"] = imgtest::Pattern(3000, 5);
  net_->TsizeText = "1000";
  // Finds the last byte of the highest free memory region. AllocateMaxAddress takes the highest
  // address the allocation may use, hence the minus one.
  EFI_PHYSICAL_ADDRESS limit = 0;
  for (const EFI_MEMORY_DESCRIPTOR &d : Fw().Memory().MemoryMap())
    if (d.Type == EfiConventionalMemory) limit = std::max(limit, d.PhysicalStart + d.NumberOfPages * EFI_PAGE_SIZE - 1);
  ASSERT_EQ(Load(FilePath(u"\\Image"), nullptr, AllocateMaxAddress, limit), EFI_SUCCESS);
  // Two reads confirm that the retry happened; without it the address check below would say
  // nothing about a second allocation.
  EXPECT_EQ(net_->ReadBufferSizes.size(), 2u);
  // The highest 16 MB under the limit, not under the first attempt's page.
  EXPECT_EQ(lastImage_, limit + 1 - 16 * kMB);
}

// A "tsize" that is not a decimal number within 64 bits is no size at all.
TEST_F(TftpLoaderTest, AnUnreadableSizeIsNoSize) {
  for (const char *text : {"12a", "-1", "18446744073709551616", " 5"}) {
    SCOPED_TRACE(text);
    net_->Files["\\Image"] = imgtest::Pattern(600, 2);
    net_->TsizeText = text;
    // The fake adds to this list on every load, so it is emptied for each text.
    net_->ReadBufferSizes.clear();
    std::vector<uint8_t> got;
    ASSERT_EQ(Load(FilePath(u"\\Image"), &got), EFI_SUCCESS);
    EXPECT_EQ(got, net_->Files["\\Image"]);
    EXPECT_EQ(net_->ReadBufferSizes, (std::vector<uint64_t>{16 * kMB}));
  }
  // Every bar begins as an empty one, whose first two characters are "[ ". The console isn't
  // cleared in the loop, so this covers all four loads.
  EXPECT_EQ(Console().find("[ "), std::string::npos) << "no bar without a size";
}

TEST_F(TftpLoaderTest, AnyOptionStartingWithTsizeCarriesTheSize) {
  net_->Files["\\Image"] = imgtest::Pattern(600, 2);
  // Only the first five letters are compared, so a longer option name is still read as the size.
  net_->TsizeName = "tsizeX";
  ASSERT_EQ(Load(FilePath(u"\\Image")), EFI_SUCCESS);
  EXPECT_EQ(net_->ReadBufferSizes, (std::vector<uint64_t>{600}));
}

// ---- Failures -----------------------------------------------------------------

struct Failure {
  const char *Name;
  // A plain function pointer, so the lambdas in the table can't capture anything and change only
  // the network they are given.
  void (*Arrange)(FakeNetwork &);
  bool Static;
  EFI_STATUS Expected;
  const char *Message;  // before the final line; empty: none
  bool Stopped;         // the DHCP configuration this load started is stopped
};
// Lets GoogleTest print a failing case by its name instead of as raw bytes.
std::ostream &operator<<(std::ostream &out, const Failure &f) { return out << f.Name; }

// The rows follow the order of a load, so each failure finds more to undo than the ones before it.
// Stopped turns true once Dhcp4.Start has succeeded: in Dhcp4NotBound it succeeds but the state is
// not bound, so the load gives EFI_NO_RESPONSE and must still stop DHCP.
const Failure kFailures[] = {
    {"NoDhcp4Child", [](FakeNetwork &n) { n.Dhcp4CreateStatus = EFI_UNSUPPORTED; }, false, EFI_UNSUPPORTED,
     "Unable to open DHCP4 protocol\n", false},
    {"NoMtftp4Child", [](FakeNetwork &n) { n.Mtftp4CreateStatus = EFI_OUT_OF_RESOURCES; }, false,
     EFI_OUT_OF_RESOURCES, "Unable to open MTFTP4 protocol\n", false},
    {"NoMtftp4ChildOnTheStaticPath", [](FakeNetwork &n) { n.Mtftp4CreateStatus = EFI_DEVICE_ERROR; }, true,
     EFI_DEVICE_ERROR, "Unable to open MTFTP4 protocol\n", false},
    {"Dhcp4ConfigureRefused", [](FakeNetwork &n) { n.Dhcp4ConfigureStatus = EFI_DEVICE_ERROR; }, false,
     EFI_DEVICE_ERROR, "Error while configuring the DHCP4 protocol\n", false},
    {"Dhcp4StartFailed", [](FakeNetwork &n) { n.Dhcp4StartStatus = EFI_TIMEOUT; }, false, EFI_TIMEOUT,
     "DHCP configuration failed\n", false},
    {"Dhcp4NotBound", [](FakeNetwork &n) { n.Dhcp4State = Dhcp4Selecting; }, false, EFI_NO_RESPONSE,
     "DHCP configuration failed\n", true},
    {"Dhcp4ModeDataFailed", [](FakeNetwork &n) { n.Dhcp4ModeStatus = EFI_DEVICE_ERROR; }, false, EFI_DEVICE_ERROR,
     "", true},
    {"Mtftp4ConfigureRefused", [](FakeNetwork &n) { n.Mtftp4ConfigureStatus = EFI_INVALID_PARAMETER; }, false,
     EFI_INVALID_PARAMETER, "Error while configuring the MTFTP4 protocol\n", true},
    {"MissingFile", [](FakeNetwork &n) { n.Files.clear(); }, false, EFI_TFTP_ERROR, "", true},
};

class TftpFailureTable : public TftpLoaderTest, public ::testing::WithParamInterface<Failure> {};

TEST_P(TftpFailureTable, ReportsReleasesAndClearsTheImage) {
  // The file is added before Arrange runs, because MissingFile works by clearing the list.
  net_->Files["\\Image"] = {1, 2, 3};
  GetParam().Arrange(*net_);
  // Counted after the network and the case are set up, so the comparison at the end covers the
  // load alone.
  const size_t pool = Fw().Memory().PoolBlocksOutstanding();
  const size_t pages = Fw().Memory().PagesOutstanding();
  EXPECT_EQ(Load(FilePath(u"\\Image", GetParam().Static), nullptr, AllocateAnyPages, 0x5000), GetParam().Expected);
  EXPECT_EQ(lastImage_, 0u);
  const std::string final = std::string("Failed to download the file - Error=") +
                            EfiStatusName(GetParam().Expected) + "\n";
  const std::string console = Console();
  ASSERT_GE(console.size(), final.size());
  // The final line has to be the last text on the console, and any message of the case must stand
  // directly before it.
  EXPECT_EQ(console.substr(console.size() - final.size()), final);
  if (*GetParam().Message != 0) EXPECT_NE(console.find(std::string(GetParam().Message) + final), std::string::npos);
  EXPECT_EQ(Count("Dhcp4.Stop"), GetParam().Stopped ? 1u : 0u);
  // A CreateChild that fails is recorded as a call but has nothing to destroy. EFI_UNSUPPORTED
  // marks that one row, so another row expecting the same status with a DHCP child created would
  // upset this sum.
  EXPECT_EQ(Count("Dhcp4.CreateChild"), Count("Dhcp4.DestroyChild") + (GetParam().Expected == EFI_UNSUPPORTED));
  EXPECT_EQ(net_->LiveChildren, 0);
  EXPECT_EQ(Fw().Memory().PoolBlocksOutstanding(), pool);
  EXPECT_EQ(Fw().Memory().PagesOutstanding(), pages);
}

// The names become part of the test names, so they must be unique and without spaces or
// punctuation.
INSTANTIATE_TEST_SUITE_P(Cases, TftpFailureTable, ::testing::ValuesIn(kFailures),
                         [](const auto &info) { return std::string(info.param.Name); });

// The two refusals mean that DHCP is already set up or running, so the load carries on with the
// existing lease. It stops only what it started itself, but its own child is destroyed all the
// same.
TEST_F(TftpLoaderTest, DhcpConfiguredOrStartedByAnotherUserIsUsedAndLeftRunning) {
  net_->Files["\\Image"] = {7};
  net_->Dhcp4ConfigureStatus = EFI_ACCESS_DENIED;
  net_->Dhcp4StartStatus = EFI_ALREADY_STARTED;
  ASSERT_EQ(Load(FilePath(u"\\Image")), EFI_SUCCESS);
  EXPECT_EQ(Count("Dhcp4.Stop"), 0u);
  EXPECT_EQ(Count("Dhcp4.DestroyChild"), 1u);
  EXPECT_EQ(Console().find("Failed"), std::string::npos);
}

TEST_F(TftpLoaderTest, ASizeQueryThatFailsLeavesA16MbBuffer) {
  net_->Files["\\Image"] = {7, 8};
  // Round 0 fails the size request itself; round 1 lets it succeed and fails the parsing of its
  // options.
  for (int parse : {0, 1}) {
    SCOPED_TRACE(parse);
    net_->ReadBufferSizes.clear();
    net_->GetInfoStatus = parse ? EFI_SUCCESS : EFI_TFTP_ERROR;
    net_->ParseStatus = parse ? EFI_PROTOCOL_ERROR : EFI_SUCCESS;
    std::vector<uint8_t> got;
    ASSERT_EQ(Load(FilePath(u"\\Image"), &got), EFI_SUCCESS);
    EXPECT_EQ(got, (std::vector<uint8_t>{7, 8}));
    EXPECT_EQ(net_->ReadBufferSizes, (std::vector<uint64_t>{16 * kMB}));
  }
}

TEST_F(TftpLoaderTest, AnIpv6NodeIsRefused) {
  // An IPv6 node is 60 bytes long, and the builder adds the four header bytes itself.
  std::vector<uint8_t> ipv6(60 - 4, 0);
  auto path = sim::DevicePathBuilder()
                  .Append(ControllerPath())
                  .Node(MESSAGING_DEVICE_PATH, MSG_IPv6_DP, ipv6.data(), ipv6.size())
                  .File(u"\\Image")
                  .End();
  EXPECT_EQ(Load(path), EFI_UNSUPPORTED);
  EXPECT_TRUE(net_->Calls.empty());
  // The comparison is exact, so it also shows that the "Downloading" line isn't printed before the
  // refusal. The support check does accept an IPv6 node; it is the load that turns it down.
  EXPECT_EQ(Console(), "Failed to download the file - Error=Unsupported\n");
}

TEST_F(TftpLoaderTest, AnIpv4NodeTooShortForItsAddressesIsRefused) {
  IPv4_DEVICE_PATH node = Ipv4Node(true);
  // After the header, 15 bytes reach just to the end of StaticIpAddress: two addresses (8), two
  // ports and the protocol (6), and the flag (1). The node thus claims static addresses while its
  // gateway and mask are cut off.
  auto path = sim::DevicePathBuilder()
                  .Append(ControllerPath())
                  .Node(MESSAGING_DEVICE_PATH, MSG_IPv4_DP, reinterpret_cast<uint8_t *>(&node) + 4, 15)
                  .File(u"\\Image")
                  .End();
  EXPECT_EQ(Load(path), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(net_->Calls.empty());
}

// ---- Support --------------------------------------------------------------------

TEST_F(TftpLoaderTest, SupportWantsAnIpv4OrIpv6NodeThenAFileOnAnMtftp4Controller) {
  // Support is given the path from the IP node on, as it is after the controller's part has been
  // matched. The rest is copied out because the pointer leads into this lambda's own copy of the
  // path.
  auto remaining = [](std::vector<uint8_t> path) {
    auto *node = sim::AsPath(path);
    for (int i = 0; i < 2; ++i) node = NextDevicePathNode(node);  // past VenHw and MAC
    return std::vector<uint8_t>(reinterpret_cast<uint8_t *>(node), path.data() + path.size());
  };
  auto check = [&](std::vector<uint8_t> rest, EFI_HANDLE handle) {
    return ImgLoadTftpSupport(nullptr, handle, sim::AsPath(rest)) != FALSE;
  };
  EXPECT_TRUE(check(remaining(FilePath(u"\\Image")), net_->Handle()));
  std::vector<uint8_t> ipv6(56, 0);
  EXPECT_TRUE(check(sim::DevicePathBuilder().Node(3, MSG_IPv6_DP, ipv6.data(), ipv6.size()).File(u"x").End(),
                    net_->Handle()));
  // The refusals in turn: nothing after the IP node, something other than a file after it, and a
  // file with no IP node before it.
  EXPECT_FALSE(check(sim::DevicePathBuilder().Record_(Ipv4Node(false)).End(), net_->Handle()));
  EXPECT_FALSE(check(sim::DevicePathBuilder().Record_(Ipv4Node(false)).VenHw(kNicGuid).End(), net_->Handle()));
  EXPECT_FALSE(check(sim::DevicePathBuilder().File(u"x").End(), net_->Handle()));
  EXPECT_FALSE(check(remaining(FilePath(u"\\Image")), image_));  // no MTFTP4 service binding
  EXPECT_FALSE(check(remaining(FilePath(u"\\Image")), nullptr));
  EXPECT_FALSE(check({3, MSG_IPv4_DP, 2, 0}, net_->Handle()));  // node shorter than its header
}

// ---- The progress callback and the size text on their own --------------------

class TftpProgressTest : public ImageLoadTest {
 protected:
  // Feeds packets of the given lengths (opcode DATA unless given) and
  // returns the console output.
  std::string Feed(IMG_LOAD_TFTP_CONTEXT &context, const std::vector<std::pair<uint16_t, uint16_t>> &packets) {
    EFI_MTFTP4_TOKEN token{};
    token.Context = &context;
    for (auto [length, opcode] : packets) {
      // At least one byte is allocated, since an empty vector may give a null pointer, and a null
      // packet is a different case with its own test. The callback is still told the real length.
      std::vector<uint8_t> packet(std::max<size_t>(length, 1), 0);
      // The opcode is big-endian, as on the wire. A one-byte packet holds only its high half.
      if (length >= 1) packet[0] = uint8_t(opcode >> 8);
      if (length >= 2) packet[1] = uint8_t(opcode);
      EXPECT_EQ(ImgLoadTftpProgress(nullptr, &token, length, reinterpret_cast<EFI_MTFTP4_PACKET *>(packet.data())),
                EFI_SUCCESS);
    }
    return Fw().Console().Output();
  }
};

TEST_F(TftpProgressTest, ShortPacketsAndOtherOpcodesCountForNothing) {
  IMG_LOAD_TFTP_CONTEXT context{1000, 0, 0};
  // The first four have the DATA opcode but are shorter than its four-byte header; taking four
  // from such a length without a check would wrap. The last two are long enough but carry other
  // opcodes.
  EXPECT_EQ(Feed(context, {{0, 3}, {1, 3}, {2, 3}, {3, 3}, {516, 6}, {20, 5}}), "");
  EXPECT_EQ(context.DownloadedNbOfBytes, 0u);
  // An empty DATA packet (the end of a file of whole blocks) counts zero.
  EXPECT_EQ(Feed(context, {{4, 3}}), Bar(0) + "       0 Kb");
  EXPECT_EQ(context.DownloadedNbOfBytes, 0u);
}

TEST_F(TftpProgressTest, MoreThanAnnouncedNeverGrowsTheBarPast40) {
  IMG_LOAD_TFTP_CONTEXT context{1000, 0, 0};
  // With 1000 bytes announced, the first 512 give 512 * 40 / 1000 = 20 cells and 0 Kb, and 1024
  // give 40 cells and 1 Kb. The third and fourth packets would give 61 and 81, are held at 40, and
  // so draw nothing, though their bytes are counted.
  std::string out = Feed(context, {{516, 3}, {516, 3}, {516, 3}, {516, 3}});
  EXPECT_EQ(context.DownloadedNbOfBytes, 2048u);
  EXPECT_EQ(out, Bar(0) + "       0 Kb" + kBar53 + Bar(20) + " " + Kb(0) + kBar53 + Bar(40) + " " + Kb(1));
}

TEST_F(TftpProgressTest, NoContextOrPacketIsIgnored) {
  EFI_MTFTP4_TOKEN token{};
  uint8_t packet[8] = {0, 3};
  // The token has no context yet, so there is nowhere to count the packet. The second call has the
  // context but no packet.
  EXPECT_EQ(ImgLoadTftpProgress(nullptr, &token, 8, reinterpret_cast<EFI_MTFTP4_PACKET *>(packet)), EFI_SUCCESS);
  IMG_LOAD_TFTP_CONTEXT context{};
  token.Context = &context;
  EXPECT_EQ(ImgLoadTftpProgress(nullptr, &token, 8, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Fw().Console().Output(), "");
}

TEST(TftpSizeText, OnlyDecimalWithin64BitsIsASize) {
  // The two large refusals overflow at different steps. For 18446744073709551616, ten times the
  // leading digits still fits and adding the last 6 passes 64 bits; for twenty nines the
  // multiplication by ten already does.
  struct {
    const char *Text;
    bool Valid;
    uint64_t Size;
  } cases[] = {
      {"5000000", true, 5000000},     {"0", true, 0},   {"007", true, 7},
      {"18446744073709551615", true, ~0ull}, {"18446744073709551616", false, 0},
      {"99999999999999999999", false, 0},     {"", false, 0}, {"12a", false, 0},
      {"-1", false, 0},               {"+1", false, 0}, {" 1", false, 0}, {"0x10", false, 0},
  };
  for (const auto &c : cases) {
    // Starts at a value that no case expects, so a size that was never written shows up, even for
    // "0".
    UINT64 size = 12345;
    EXPECT_EQ(ImgLoadTftpParseSize(reinterpret_cast<const UINT8 *>(c.Text), &size) != FALSE, c.Valid) << c.Text;
    if (c.Valid) EXPECT_EQ(size, c.Size) << c.Text;
  }
  UINT64 size = 0;
  EXPECT_FALSE(ImgLoadTftpParseSize(nullptr, &size));
}

// ---- Allocation failures ------------------------------------------------------

// Every allocation of a whole load, from the connection to the pages, fails
// once in turn: the load succeeds with the right bytes or fails with an
// error it reports, and leaves nothing allocated and no child behind.
TEST_F(TftpLoaderTest, AllocationFailureSweep) {
  net_->Files["\\Image"] = imgtest::Pattern(2000, 6);
  for (bool isStatic : {false, true}) {
    // A load without failures is counted first to learn how many allocations there are to fail on
    // this path.
    const unsigned before = Fw().Memory().AllocationCount();
    ASSERT_EQ(Load(FilePath(u"\\Image", isStatic)), EFI_SUCCESS);
    const unsigned attempts = Fw().Memory().AllocationCount() - before;
    // Guards against a sweep that passes because it has hardly anything to fail.
    ASSERT_GT(attempts, 4u);
    for (unsigned n = 1; n <= attempts; ++n) {
      SCOPED_TRACE(testing::Message() << (isStatic ? "static" : "dhcp") << " allocation " << n);
      // Without this, the error line of an earlier round would satisfy the search below.
      Fw().Console().Clear();
      const size_t pool = Fw().Memory().PoolBlocksOutstanding();
      const size_t pages = Fw().Memory().PagesOutstanding();
      Fw().Memory().FailNthAllocation(n);
      std::vector<uint8_t> got;
      const EFI_STATUS status = Load(FilePath(u"\\Image", isStatic), &got);
      // Switched off before the checks, so that a failure still waiting to happen can't hit them
      // or the next round.
      Fw().Memory().ClearFaultInjection();
      if (EFI_ERROR(status)) {
        EXPECT_EQ(lastImage_, 0u);
        EXPECT_NE(Console().find("Failed to download the file - Error="), std::string::npos) << Console();
      } else {
        // Success is a valid outcome: a failed size query, for one, only costs the announced size.
        // The bytes must then be complete.
        EXPECT_EQ(got, net_->Files["\\Image"]);
      }
      EXPECT_EQ(net_->LiveChildren, 0);
      EXPECT_EQ(Fw().Memory().PoolBlocksOutstanding(), pool);
      EXPECT_EQ(Fw().Memory().PagesOutstanding(), pages);
    }
  }
}

// Another driver's timers interrupt the load at every boot-service entry in
// turn (the clock jumping to the next deadline, then a second on): the
// bytes, the console and the clean-up are the same each time.
TEST_F(TftpLoaderTest, PreemptionSweep) {
  net_->Files["\\Image"] = imgtest::Pattern(3000, 8);
  imgtest::BackgroundDriver background;
  for (bool isStatic : {false, true}) {
    Fw().Console().Clear();
    // An undisturbed load gives the console text that each interrupted one must repeat. The memory
    // counts are taken after it, so anything set up once by the first load is already in them.
    ASSERT_EQ(Load(FilePath(u"\\Image", isStatic)), EFI_SUCCESS);
    const std::string console = Console();
    const size_t pool = Fw().Memory().PoolBlocksOutstanding();
    const size_t pages = Fw().Memory().PagesOutstanding();
    SCOPED_TRACE(isStatic ? "static" : "dhcp");
    simtest::SweepPreemptionBothWays(
        Fw(),
        [&] {
          // Each run is compared with the console of a single load, so the output of the run
          // before has to go.
          Fw().Console().Clear();
          std::vector<uint8_t> got;
          EXPECT_EQ(Load(FilePath(u"\\Image", isStatic), &got), EFI_SUCCESS);
          EXPECT_EQ(got, net_->Files["\\Image"]);
          EXPECT_EQ(Console(), console);
          EXPECT_EQ(net_->LiveChildren, 0);
          EXPECT_EQ(Fw().Memory().PoolBlocksOutstanding(), pool);
          EXPECT_EQ(Fw().Memory().PagesOutstanding(), pages);
        },
        10);
  }
  // Shows that the background timers did fire; otherwise the sweep would have interrupted nothing
  // and proved nothing.
  EXPECT_GT(background.Runs(), 0u);
}

}  // namespace
