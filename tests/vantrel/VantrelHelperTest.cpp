// System-memory regions from the HOB list, and the timing report on the
// (recorded) PL011.
#include <utility>

#include "KrnLdrPlatform.h"
#include "VantrelHelper.h"
#include "VantrelTestSupport.h"
#include "runtime/Containment.h"
#include "runtime/List.h"
#include "sim/SimMemory.h"

namespace vantreltest {
namespace {

using Region = std::pair<uint64_t, uint64_t>;  // start, length

std::vector<Region> Regions(LIST_ENTRY *list) {
  std::vector<Region> out;
  for (LIST_ENTRY *link = list->ForwardLink; link != list; link = link->ForwardLink) {
    auto *node = CONTAINER_OF(link, KRNLDR_SYSTEM_MEMORY_RESOURCE, Link);
    out.emplace_back(node->PhysicalStart, node->ResourceLength);
  }
  return out;
}

// Inserted is fed in the order given. List is the expected content from head to tail, so the
// position of a merged node counts as well.
struct InsertCase {
  const char *Name;
  std::vector<Region> Inserted;
  std::vector<Region> List;
};

std::ostream &operator<<(std::ostream &out, const InsertCase &c) { return out << c.Name; }

// In the gap case 0x1000000 joins the regions at 0x0 and 0x2000000 into one node of length
// 0x3000000, which goes to the tail, behind 0x9000000. In the top-of-address-space case start plus
// length wraps to 0, and that must not pass for touching the region at 0.
const InsertCase kInsertCases[] = {
    {"Touching", {{0x0, 0x4000000}, {0x4000000, 0x4000000}}, {{0x0, 0x8000000}}},
    {"EndsWhereNodeBegins", {{0x2000000, 0x1000000}, {0x1000000, 0x1000000}}, {{0x1000000, 0x2000000}}},
    {"GapClosedIntoOneNodeAtTheTail",
     {{0x9000000, 0x1000000}, {0x0, 0x1000000}, {0x2000000, 0x1000000}, {0x1000000, 0x1000000}},
     {{0x9000000, 0x1000000}, {0x0, 0x3000000}}},
    {"GapStaysTwoNodesInOrder", {{0x2000000, 0x1000000}, {0x0, 0x1000000}}, {{0x2000000, 0x1000000}, {0x0, 0x1000000}}},
    {"MergedNodeMovesToTheTail", {{0x0, 0x1000}, {0x8000, 0x1000}, {0x1000, 0x1000}},
     {{0x8000, 0x1000}, {0x0, 0x2000}}},
    {"RegionAtTheTopOfTheAddressSpace", {{0xFFFFFFFFFFFFF000, 0x1000}, {0x0, 0x1000}},
     {{0xFFFFFFFFFFFFF000, 0x1000}, {0x0, 0x1000}}},
};

class InsertTable : public VantrelFixture, public ::testing::WithParamInterface<InsertCase> {};

TEST_P(InsertTable, MergesOnlyExactNeighbours) {
  LIST_ENTRY list;
  InitializeListHead(&list);
  for (auto [start, length] : GetParam().Inserted) {
    EFI_HOB_RESOURCE_DESCRIPTOR hob{};
    hob.ResourceType = EFI_RESOURCE_SYSTEM_MEMORY;
    hob.PhysicalStart = start;
    hob.ResourceLength = length;
    ASSERT_EQ(KrnLdrInsertSystemMemoryResource(&list, &hob), EFI_SUCCESS);
  }
  EXPECT_EQ(Regions(&list), GetParam().List);
  KrnLdrFreeSystemMemoryResources(&list);
  EXPECT_TRUE(IsListEmpty(&list));
}

INSTANTIATE_TEST_SUITE_P(Cases, InsertTable, ::testing::ValuesIn(kInsertCases),
                         [](const auto &info) { return std::string(info.param.Name); });

// Regions read from a HOB list installed in the configuration table.
class HobRegions : public VantrelFixture {
 protected:
  void BeforeTeardown() override {
    KrnLdrLibraryShutdown();
    VantrelFixture::BeforeTeardown();
  }
  EFI_STATUS Read(std::vector<Region> *out) {
    // Without a call to List() nothing is installed, which is how a test gets a system with no HOB
    // list.
    if (Hobs) EXPECT_EQ(Hobs->Install(Fw(), Terminate), EFI_SUCCESS);
    EFI_HANDLE image = Fw().Protocols().CreateImage(Entry, nullptr, 0);
    KrnLdrLibraryStartup(image, St());
    // The head is passed uninitialised: KrnLdrGetSystemMemoryResources has to set it up on its
    // failure paths too, as the walk and the free below run whatever the status.
    LIST_ENTRY list;
    EFI_STATUS status = KrnLdrGetSystemMemoryResources(&list);
    *out = Regions(&list);
    KrnLdrFreeSystemMemoryResources(&list);
    return status;
  }
  static EFI_STATUS EFIAPI Entry(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; }
  sim::SimHobList &List() {
    if (!Hobs) Hobs = std::make_unique<sim::SimHobList>();
    return *Hobs;
  }
  bool Terminate = true;
};

// The merged region ends at 0xC0000000, short of 0x100000000. The memory-mapped range and the GUID
// HOB are passed over without ending the walk.
TEST_F(HobRegions, SystemMemoryOnlyInHobOrder) {
  List()
      .Resource(EFI_RESOURCE_SYSTEM_MEMORY, 0x80000000, 0x40000000)
      .Resource(EFI_RESOURCE_MEMORY_MAPPED_IO, 0x09000000, 0x1000)
      .Raw(EFI_HOB_TYPE_GUID_EXTENSION, 40)
      .Resource(EFI_RESOURCE_SYSTEM_MEMORY, 0x40000000, 0x40000000)
      .Resource(EFI_RESOURCE_SYSTEM_MEMORY, 0x100000000, 0x1000);
  std::vector<Region> regions;
  EXPECT_EQ(Read(&regions), EFI_SUCCESS);
  // The second region merges into the first (and the node moves to the tail);
  // the third does not touch it.
  EXPECT_EQ(regions, (std::vector<Region>{{0x40000000, 0x80000000}, {0x100000000, 0x1000}}));
}

TEST_F(HobRegions, NoHobListIsNotFound) {
  std::vector<Region> regions;
  EXPECT_EQ(Read(&regions), EFI_NOT_FOUND);
  EXPECT_TRUE(regions.empty());
}

TEST_F(HobRegions, NoResourceDescriptorIsNotFound) {
  List().Raw(EFI_HOB_TYPE_MEMORY_ALLOCATION, 48);
  std::vector<Region> regions;
  EXPECT_EQ(Read(&regions), EFI_NOT_FOUND);
}

// Together with the test above, this separates two empty outcomes: no resource descriptor of any
// kind is Not Found, while descriptors that describe no system memory are a success with an empty
// list.
TEST_F(HobRegions, OnlyOtherResourcesIsAnEmptySuccess) {
  List().Resource(EFI_RESOURCE_MEMORY_MAPPED_IO, 0x09000000, 0x1000);
  std::vector<Region> regions;
  EXPECT_EQ(Read(&regions), EFI_SUCCESS);
  EXPECT_TRUE(regions.empty());
}

// A HOB of length 0 gives no step to the next one, so the walk has to stop there. What was found
// before it is kept, and the region at 0x20000000 is not reached.
TEST_F(HobRegions, ZeroLengthHobEndsTheWalk) {
  List()
      .Resource(EFI_RESOURCE_SYSTEM_MEMORY, 0x40000000, 0x1000)
      .Raw(EFI_HOB_TYPE_GUID_EXTENSION, 0)
      .Resource(EFI_RESOURCE_SYSTEM_MEMORY, 0x20000000, 0x1000);
  std::vector<Region> regions;
  EXPECT_EQ(Read(&regions), EFI_SUCCESS);
  EXPECT_EQ(regions, (std::vector<Region>{{0x40000000, 0x1000}}));
}

// 24 bytes end just before the resource type field, so such a HOB has nothing usable; the walk
// still steps over it to the next.
TEST_F(HobRegions, ShortResourceDescriptorIsSkipped) {
  List().Raw(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, 24).Resource(EFI_RESOURCE_SYSTEM_MEMORY, 0x40000000, 0x1000);
  std::vector<Region> regions;
  EXPECT_EQ(Read(&regions), EFI_SUCCESS);
  EXPECT_EQ(regions, (std::vector<Region>{{0x40000000, 0x1000}}));
}

// A length of 13 puts the next HOB off its natural alignment, so its 64-bit fields have to be read
// without assuming an aligned address.
TEST_F(HobRegions, MisalignedHobsAreRead) {
  List().Raw(EFI_HOB_TYPE_GUID_EXTENSION, 13).Resource(EFI_RESOURCE_SYSTEM_MEMORY, 0x40000000, 0x1000);
  std::vector<Region> regions;
  EXPECT_EQ(Read(&regions), EFI_SUCCESS);
  EXPECT_EQ(regions, (std::vector<Region>{{0x40000000, 0x1000}}));
}

TEST_F(HobRegions, NodeThatCannotBeAllocatedIsReported) {
  List()
      .Resource(EFI_RESOURCE_SYSTEM_MEMORY, 0x40000000, 0x1000)
      .Resource(EFI_RESOURCE_SYSTEM_MEMORY, 0x80000000, 0x1000);
  ASSERT_EQ(Hobs->Install(Fw()), EFI_SUCCESS);
  KrnLdrLibraryStartup(Fw().Protocols().CreateImage(Entry, nullptr, 0), St());
  // Armed after start-up, so that the count begins with the allocations of the list: the first
  // node succeeds and the second fails. The first stays on the list, and the caller still has to
  // free it.
  Fw().Memory().FailNthAllocation(2);
  LIST_ENTRY list;
  EXPECT_EQ(KrnLdrGetSystemMemoryResources(&list), EFI_OUT_OF_RESOURCES);
  Fw().Memory().ClearFaultInjection();
  EXPECT_EQ(Regions(&list), (std::vector<Region>{{0x40000000, 0x1000}}));
  KrnLdrFreeSystemMemoryResources(&list);
}

// The timing report, byte by byte on the PL011.
class Report : public VantrelFixture {
 protected:
  void TearDown() override {
    // The interface is shared state that would otherwise carry over into the next test.
    KrnLdrSetPerformanceInterface(nullptr);
    VantrelFixture::TearDown();
  }
  // The bytes written to the data register, checking that each write came
  // right after a read of the flag register that found room in the FIFO.
  std::string Serial() {
    std::string out;
    bool roomSeen = false;
    for (UINTN i = 0; i < KrnLdrHwRecordingCount(); ++i) {
      const KRNLDR_HW_ACCESS *access = KrnLdrHwRecordingAccess(i);
      if (access->Kind == KrnLdrHwRead) {
        EXPECT_EQ(access->Address, kKrnLdrSerialBase + 0x18);
        roomSeen = (access->Value & 0x20) == 0;
      } else {
        EXPECT_EQ(access->Address, kKrnLdrSerialBase);
        EXPECT_TRUE(roomSeen) << "byte " << out.size() << " written while the FIFO was full";
        roomSeen = false;
        out.push_back(char(access->Value));
      }
    }
    return out;
  }
};

TEST_F(Report, DefaultPlatformPrintsTheTotalAlone) {
  KrnLdrHwRecordingSetFrequency(62500000);
  KrnLdrPrintPerformance();
  EXPECT_EQ(Serial(), "Total Time = 0 ms\n\n");
}

TEST_F(Report, WaitsWhileTheFifoIsFull) {
  // Two reads with the full bit set are queued. Once they are used up the flag register shows
  // room, so the writer polls three times before 'a' and once before 'b'.
  KrnLdrHwRecordingQueueRead(kKrnLdrSerialBase + 0x18, 0x20);
  KrnLdrHwRecordingQueueRead(kKrnLdrSerialBase + 0x18, 0x20);
  KrnLdrSerialWrite("ab", 2);
  ASSERT_EQ(KrnLdrHwRecordingCount(), 6u);  // busy, busy, room, 'a', room, 'b'
  EXPECT_EQ(KrnLdrHwRecordingAccess(2)->Kind, KrnLdrHwRead);
  EXPECT_EQ(KrnLdrHwRecordingAccess(3)->Kind, KrnLdrHwWrite);
  EXPECT_EQ(Serial(), "ab");
}

struct Measurement {
  const char *Token;
  uint64_t Start, End;
};
// The callback gets no context argument, so the records it serves are a global that a test fills
// before printing.
std::vector<Measurement> gMeasurements;

// The key is the index of the record to give, and the result is the key for the next call. 0 ends
// the list: with five records, key 4 returns 5 and key 5 returns 0.
UINTN NextMeasurement(UINTN key, KRNLDR_PERFORMANCE_RECORD *record) {
  if (key >= gMeasurements.size()) return 0;
  const Measurement &m = gMeasurements[key];
  *record = {nullptr, m.Token, "Vantrel", m.Start, m.End};
  return key + 1;
}
void NoOp(const CHAR8 *) {}
const KRNLDR_PERFORMANCE_INTERFACE kRecorded = {NoOp, NoOp, NextMeasurement};

TEST_F(Report, ReportsThePhasesInOrderAndTheirTotal) {
  // At 1000 ticks a second one tick is one millisecond. The SEC record and the one without a token
  // are in neither the lines nor the total: 1000 + 2000 + 500 = 3500.
  gMeasurements = {{"PEI", 0, 1000}, {"SEC", 0, 99999}, {"DXE", 1000, 3000}, {nullptr, 0, 5}, {"BDS", 3000, 3500}};
  KrnLdrSetPerformanceInterface(&kRecorded);
  KrnLdrHwRecordingSetFrequency(1000);
  KrnLdrPrintPerformance();
  EXPECT_EQ(Serial(), "   PEI   1000 ms\n   DXE   2000 ms\n   BDS    500 ms\nTotal Time = 3500 ms\n\n");
}

TEST_F(Report, LargeCountsDoNotOverflow) {
  gMeasurements = {{"BDS", 0, 1ull << 60}};
  KrnLdrSetPerformanceInterface(&kRecorded);
  KrnLdrHwRecordingSetFrequency(24000000);
  KrnLdrPrintPerformance();
  // 2^60 times 1000 does not fit in 64 bits, so the expected value, 48038396025285, is worked out
  // in 128 bits.
  uint64_t ms = uint64_t((unsigned __int128)(1ull << 60) * 1000 / 24000000);
  EXPECT_EQ(Serial(), "   BDS " + std::to_string(ms) + " ms\nTotal Time = " + std::to_string(ms) + " ms\n\n");
}

TEST_F(Report, CounterWrapsUpwards) {
  // The start is 1000 ticks below the wrap and the end 1000 above it; unsigned subtraction gives
  // 2000.
  gMeasurements = {{"BDS", ~0ull - 999, 1000}};
  KrnLdrSetPerformanceInterface(&kRecorded);
  KrnLdrHwRecordingSetFrequency(1000);
  KrnLdrPrintPerformance();
  EXPECT_EQ(Serial(), "   BDS   2000 ms\nTotal Time = 2000 ms\n\n");
}

TEST_F(Report, ZeroFrequencyPrintsTheCountUndivided) {
  gMeasurements = {{"PEI", 10, 25}};
  KrnLdrSetPerformanceInterface(&kRecorded);
  // With a frequency of 0 there is nothing to divide by, so the 25 - 10 = 15 ticks are printed as
  // they are.
  KrnLdrHwRecordingSetFrequency(0);
  KrnLdrPrintPerformance();
  EXPECT_EQ(Serial(), "   PEI     15 ms\nTotal Time = 15 ms\n\n");
}

}  // namespace
}  // namespace vantreltest
