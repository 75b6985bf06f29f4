// Handles and protocol interfaces of the simulated firmware: install,
// reinstall, uninstall, the Multiple forms and the lookups.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "SimFixture.h"
#include "sim/SimProtocolDb.h"
#include "uefi/protocol/DevicePath.h"

namespace {

// Exercises the handle database of the simulated firmware through its boot services, and looks
// into the database directly where a service can't show the result, such as the number of handles.
// Most tests install interfaces under made-up GUIDs, with the addresses of fixture members as
// interface pointers, then check lookups and the status of refused calls. The device path tests
// build paths as raw bytes and install them on handles, so that the longest matching prefix can be
// found. The last test covers the configuration table and its checksum.
constexpr EFI_GUID kAlpha = {0x1a2b3c4d, 0x0001, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x01}};
constexpr EFI_GUID kBeta = {0x1a2b3c4d, 0x0002, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x02}};
constexpr EFI_GUID kGamma = {0x1a2b3c4d, 0x0003, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x03}};

class ProtocolDbTest : public SimFixture {
 protected:
  sim::SimProtocolDb &Db() { return Fw().Protocols(); }
  // A null handle asks for a new one. The parameter is a copy, so the caller must take the created
  // handle from the return value.
  EFI_HANDLE Install(const EFI_GUID &guid, void *interface, EFI_HANDLE handle = nullptr) {
    EXPECT_EQ(Bs()->InstallProtocolInterface(&handle, &guid, EFI_NATIVE_INTERFACE, interface), EFI_SUCCESS);
    return handle;
  }
  // The addresses serve as interface pointers; the values are not looked at.
  int a_ = 1, b_ = 2, c_ = 3;
};

TEST_F(ProtocolDbTest, InstallWithNullHandleCreatesOneAndHandleProtocolFindsIt) {
  size_t before = Db().HandleCount();
  EFI_HANDLE h = Install(kAlpha, &a_);
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(Db().IsHandle(h));
  EXPECT_EQ(Db().HandleCount(), before + 1);
  void *found = nullptr;
  EXPECT_EQ(Bs()->HandleProtocol(h, &kAlpha, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &a_);
  // The handle is valid but lacks the protocol, hence EFI_UNSUPPORTED; a handle that is unknown
  // gives EFI_INVALID_PARAMETER instead.
  EXPECT_EQ(Bs()->HandleProtocol(h, &kBeta, &found), EFI_UNSUPPORTED);
  // found still held &a_ from the lookup before, so null here shows that a failed call clears it.
  EXPECT_EQ(found, nullptr);
}

TEST_F(ProtocolDbTest, InstallRejectsDuplicatesAndForeignHandles) {
  EFI_HANDLE h = Install(kAlpha, &a_);
  // The interface differs, but the GUID alone decides: a handle carries a protocol at most once.
  EXPECT_EQ(Bs()->InstallProtocolInterface(&h, &kAlpha, EFI_NATIVE_INTERFACE, &b_), EFI_INVALID_PARAMETER);
  int local = 0;
  // A non-null pointer that the database never handed out.
  EFI_HANDLE foreign = &local;
  EXPECT_EQ(Bs()->InstallProtocolInterface(&foreign, &kAlpha, EFI_NATIVE_INTERFACE, &a_), EFI_INVALID_PARAMETER);
  // A null pointer to the handle is an error, unlike a pointer to a null handle, which asks for a
  // new one.
  EXPECT_EQ(Bs()->InstallProtocolInterface(nullptr, &kAlpha, EFI_NATIVE_INTERFACE, &a_), EFI_INVALID_PARAMETER);
  EFI_HANDLE fresh = nullptr;
  EXPECT_EQ(Bs()->InstallProtocolInterface(&fresh, nullptr, EFI_NATIVE_INTERFACE, &a_), EFI_INVALID_PARAMETER);
  EXPECT_EQ(fresh, nullptr);
}

TEST_F(ProtocolDbTest, UninstallingTheLastProtocolFreesTheHandleForGood) {
  EFI_HANDLE h = Install(kAlpha, &a_);
  Install(kBeta, &b_, h);
  EXPECT_EQ(Bs()->UninstallProtocolInterface(h, &kAlpha, &b_), EFI_NOT_FOUND);  // wrong interface
  EXPECT_EQ(Bs()->UninstallProtocolInterface(h, &kAlpha, &a_), EFI_SUCCESS);
  // kBeta still keeps the handle alive.
  EXPECT_TRUE(Db().IsHandle(h));
  EXPECT_EQ(Bs()->UninstallProtocolInterface(h, &kBeta, &b_), EFI_SUCCESS);
  EXPECT_FALSE(Db().IsHandle(h));
  void *found;
  // The handle itself is unknown now, so the answer is EFI_INVALID_PARAMETER rather than the
  // EFI_UNSUPPORTED of a missing protocol.
  EXPECT_EQ(Bs()->HandleProtocol(h, &kBeta, &found), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs()->UninstallProtocolInterface(h, &kBeta, &b_), EFI_INVALID_PARAMETER);
  // A freed handle's value is never given out again.
  for (int i = 0; i < 64; ++i) {
    EFI_HANDLE next = Install(kGamma, &c_);
    EXPECT_NE(next, h);
    // Frees the handle within the pass, so that a database that reused freed values would get many
    // chances to return h.
    Bs()->UninstallProtocolInterface(next, &kGamma, &c_);
  }
}

TEST_F(ProtocolDbTest, LocateProtocolReturnsTheFirstInstalled) {
  // Starts out non-null, so that the null below must have been written by the failed call.
  void *found = &a_;
  EXPECT_EQ(Bs()->LocateProtocol(&kAlpha, nullptr, &found), EFI_NOT_FOUND);
  EXPECT_EQ(found, nullptr);
  Install(kAlpha, &a_);
  Install(kAlpha, &b_);
  EXPECT_EQ(Bs()->LocateProtocol(&kAlpha, nullptr, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &a_);
  EXPECT_EQ(Bs()->LocateProtocol(&kAlpha, nullptr, nullptr), EFI_INVALID_PARAMETER);
}

// Repeated lookups are answered from memory: every change of the database
// must still show in the next answer.
TEST_F(ProtocolDbTest, LocateProtocolAnswersFollowEveryInstallReinstallAndUninstall) {
  // found starts as &c_, which this test never installs: a lookup that leaves the pointer alone
  // would show up in the answer.
  auto locate = [&](const EFI_GUID &guid) -> std::pair<EFI_STATUS, void *> {
    void *found = &c_;
    EFI_STATUS status = Bs()->LocateProtocol(&guid, nullptr, &found);
    return {status, found};
  };
  using Answer = std::pair<EFI_STATUS, void *>;
  EXPECT_EQ(locate(kAlpha), Answer(EFI_NOT_FOUND, nullptr));
  // Asked twice on purpose: a remembered "not found" must give way to the install that follows.
  EXPECT_EQ(locate(kAlpha), Answer(EFI_NOT_FOUND, nullptr));
  EFI_HANDLE first = Install(kAlpha, &a_);
  EXPECT_EQ(locate(kAlpha), Answer(EFI_SUCCESS, &a_));
  EFI_HANDLE second = Install(kAlpha, &b_);
  EXPECT_EQ(locate(kAlpha), Answer(EFI_SUCCESS, &a_));
  // A reinstalled interface counts as installed last.
  int replacement = 4;
  ASSERT_EQ(Bs()->ReinstallProtocolInterface(first, &kAlpha, &a_, &replacement), EFI_SUCCESS);
  // The reinstall moved first behind second, so &b_ is now the oldest interface.
  EXPECT_EQ(locate(kAlpha), Answer(EFI_SUCCESS, &b_));
  ASSERT_EQ(Bs()->UninstallProtocolInterface(second, &kAlpha, &b_), EFI_SUCCESS);
  // With &b_ gone the lookup falls back to the reinstalled interface, not to the &a_ it replaced.
  EXPECT_EQ(locate(kAlpha), Answer(EFI_SUCCESS, &replacement));
  ASSERT_EQ(Bs()->UninstallProtocolInterface(first, &kAlpha, &replacement), EFI_SUCCESS);
  EXPECT_EQ(locate(kAlpha), Answer(EFI_NOT_FOUND, nullptr));
  // A null interface is an installed one; other protocols are told apart.
  EFI_HANDLE marker = Install(kBeta, nullptr);
  // Only the status tells this from a failed lookup, as the pointer is null in both.
  EXPECT_EQ(locate(kBeta), Answer(EFI_SUCCESS, nullptr));
  EXPECT_EQ(locate(kGamma), Answer(EFI_NOT_FOUND, nullptr));
  EXPECT_EQ(locate(kAlpha), Answer(EFI_NOT_FOUND, nullptr));
  ASSERT_EQ(Bs()->UninstallProtocolInterface(marker, &kBeta, nullptr), EFI_SUCCESS);
  EXPECT_EQ(locate(kBeta), Answer(EFI_NOT_FOUND, nullptr));
}

TEST_F(ProtocolDbTest, ProtocolsPerHandleListsInInstallOrderInAPoolBuffer) {
  // kBeta goes first although its GUID is the higher one, so a list sorted by GUID would fail the
  // checks below.
  EFI_HANDLE h = Install(kBeta, &b_);
  Install(kAlpha, &a_, h);
  EFI_GUID **guids = nullptr;
  UINTN count = 0;
  ASSERT_EQ(Bs()->ProtocolsPerHandle(h, &guids, &count), EFI_SUCCESS);
  ASSERT_EQ(count, 2u);
  EXPECT_TRUE(EfiGuidEqual(*guids[0], kBeta));
  EXPECT_TRUE(EfiGuidEqual(*guids[1], kAlpha));
  // One FreePool gives back the array; its entries are not freed one by one.
  EXPECT_EQ(Bs()->FreePool(guids), EFI_SUCCESS);
}

TEST_F(ProtocolDbTest, ReinstallSwapsTheInterfaceInPlace) {
  EFI_HANDLE h = Install(kAlpha, &a_);
  // The old interface has to match the installed one. This refusal changes nothing, as the next
  // call still finds &a_.
  EXPECT_EQ(Bs()->ReinstallProtocolInterface(h, &kAlpha, &b_, &c_), EFI_NOT_FOUND);
  EXPECT_EQ(Bs()->ReinstallProtocolInterface(h, &kAlpha, &a_, &c_), EFI_SUCCESS);
  void *found = nullptr;
  EXPECT_EQ(Bs()->HandleProtocol(h, &kAlpha, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &c_);
  int local;
  EXPECT_EQ(Bs()->ReinstallProtocolInterface(&local, &kAlpha, &c_, &a_), EFI_INVALID_PARAMETER);
}

TEST_F(ProtocolDbTest, InstallMultipleIsAllOrNothing) {
  EFI_HANDLE h = Install(kBeta, &b_);
  // kAlpha can be installed, but kBeta is already on h, so the call fails at its second pair.
  EXPECT_EQ(Bs()->InstallMultipleProtocolInterfaces(&h, &kAlpha, &a_, &kBeta, &c_, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Db().ProtocolsOn(h).size(), 1u);  // kAlpha went again
  size_t before = Db().HandleCount();
  EFI_HANDLE fresh = nullptr;
  // Here the call starts from a null handle: the one created for the first kAlpha must vanish
  // again, leaving fresh null and the count unchanged.
  EXPECT_EQ(Bs()->InstallMultipleProtocolInterfaces(&fresh, &kAlpha, &a_, &kAlpha, &b_, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(fresh, nullptr);
  EXPECT_EQ(Db().HandleCount(), before);
  // fresh is still null after the failure, so this creates a new handle.
  EXPECT_EQ(Bs()->InstallMultipleProtocolInterfaces(&fresh, &kAlpha, &a_, &kGamma, &c_, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Db().ProtocolsOn(fresh).size(), 2u);
  EXPECT_EQ(Bs()->InstallMultipleProtocolInterfaces(nullptr, &kAlpha, &a_, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(ProtocolDbTest, UninstallMultiplePutsBackWhatItRemovedWhenOneFails) {
  EFI_HANDLE h = nullptr;
  ASSERT_EQ(Bs()->InstallMultipleProtocolInterfaces(&h, &kAlpha, &a_, &kBeta, &b_, nullptr), EFI_SUCCESS);
  // Not installed at all: nothing is touched.
  EXPECT_EQ(Bs()->UninstallMultipleProtocolInterfaces(h, &kAlpha, &a_, &kGamma, &c_, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Db().ProtocolsOn(h).size(), 2u);
  // Installed but held: kAlpha is removed, kBeta refused, kAlpha comes back.
  EFI_HANDLE app = Install(kGamma, &c_);
  void *io;
  // The exclusive open is what makes the uninstall of kBeta fail until CloseProtocol below ends
  // it.
  ASSERT_EQ(Bs()->OpenProtocol(h, &kBeta, &io, app, nullptr, EFI_OPEN_PROTOCOL_EXCLUSIVE), EFI_SUCCESS);
  EXPECT_EQ(Bs()->UninstallMultipleProtocolInterfaces(h, &kAlpha, &a_, &kBeta, &b_, nullptr), EFI_INVALID_PARAMETER);
  void *found = nullptr;
  EXPECT_EQ(Bs()->HandleProtocol(h, &kAlpha, &found), EFI_SUCCESS);
  // The interface that comes back is the same pointer, not merely the same protocol.
  EXPECT_EQ(found, &a_);
  ASSERT_EQ(Bs()->CloseProtocol(h, &kBeta, app, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Bs()->UninstallMultipleProtocolInterfaces(h, &kAlpha, &a_, &kBeta, &b_, nullptr), EFI_SUCCESS);
  // Both protocols are gone, and the handle with them.
  EXPECT_FALSE(Db().IsHandle(h));
}

TEST_F(ProtocolDbTest, LocateHandleReportsTheSizeItNeedsThenFillsInOrder) {
  EFI_HANDLE first = Install(kAlpha, &a_);
  // Sits between the two kAlpha handles and must be left out of the search by protocol.
  Install(kBeta, &b_);
  EFI_HANDLE second = Install(kAlpha, &c_);
  UINTN size = 0;
  // A null buffer is accepted here because the size is 0: this is how a caller asks how much room
  // it needs.
  EXPECT_EQ(Bs()->LocateHandle(ByProtocol, &kAlpha, nullptr, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 2 * sizeof(EFI_HANDLE));
  EFI_HANDLE handles[4] = {};
  // The size goes in as the buffer's capacity, four handles, and comes out as the bytes filled,
  // two handles. It must be set again before a call that relies on the capacity.
  size = sizeof handles;
  ASSERT_EQ(Bs()->LocateHandle(ByProtocol, &kAlpha, nullptr, &size, handles), EFI_SUCCESS);
  EXPECT_EQ(size, 2 * sizeof(EFI_HANDLE));
  EXPECT_EQ(handles[0], first);
  EXPECT_EQ(handles[1], second);

  std::vector<EFI_HANDLE> all = Db().ListHandles();
  std::vector<EFI_HANDLE> listed(all.size());
  size = listed.size() * sizeof(EFI_HANDLE);
  ASSERT_EQ(Bs()->LocateHandle(AllHandles, nullptr, nullptr, &size, listed.data()), EFI_SUCCESS);
  // The order must agree as well, not only the set of handles.
  EXPECT_EQ(listed, all);

  size = sizeof handles;
  EXPECT_EQ(Bs()->LocateHandle(ByProtocol, &kGamma, nullptr, &size, handles), EFI_NOT_FOUND);
  EXPECT_EQ(Bs()->LocateHandle(ByProtocol, nullptr, nullptr, &size, handles), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs()->LocateHandle(ByProtocol, &kAlpha, nullptr, &size, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs()->LocateHandle(ByProtocol, &kAlpha, nullptr, nullptr, handles), EFI_INVALID_PARAMETER);
  // A search by registration needs the registration, which is null here; the GUID doesn't make up
  // for it.
  EXPECT_EQ(Bs()->LocateHandle(ByRegisterNotify, &kAlpha, nullptr, &size, handles), EFI_INVALID_PARAMETER);
  // A value outside the search types is refused rather than treated as one of them.
  EXPECT_EQ(Bs()->LocateHandle(EFI_LOCATE_SEARCH_TYPE(7), &kAlpha, nullptr, &size, handles), EFI_INVALID_PARAMETER);
}

TEST_F(ProtocolDbTest, LocateHandleBufferGivesAPoolBufferTheCallerFrees) {
  EFI_HANDLE first = Install(kAlpha, &a_);
  EFI_HANDLE second = Install(kAlpha, &b_);
  EFI_HANDLE *handles = nullptr;
  UINTN count = 0;
  ASSERT_EQ(Bs()->LocateHandleBuffer(ByProtocol, &kAlpha, nullptr, &count, &handles), EFI_SUCCESS);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(handles[0], first);
  EXPECT_EQ(handles[1], second);
  EXPECT_EQ(Bs()->FreePool(handles), EFI_SUCCESS);
  EXPECT_EQ(Bs()->LocateHandleBuffer(ByProtocol, &kGamma, nullptr, &count, &handles), EFI_NOT_FOUND);
  EXPECT_EQ(count, 0u);
  // handles still held the freed buffer, so null shows that a failed search clears the output and
  // leaves the caller nothing to free twice.
  EXPECT_EQ(handles, nullptr);
}

// ---- LocateDevicePath ---------------------------------------------------------

// A device path of vendor nodes, each named by a small tag; kInstance splits
// instances.
constexpr int kInstance = -1;
// Lays the nodes end to end as a device path is stored: 20 bytes for a vendor node, 4 for an end
// node. Path({1, 2}) is 20 + 20 + 4 = 44 bytes; an empty list gives the end node alone.
std::vector<UINT8> Path(std::initializer_list<int> tags) {
  std::vector<UINT8> bytes;
  auto end = [&](UINT8 subType) {
    EFI_DEVICE_PATH_PROTOCOL node = {END_DEVICE_PATH_TYPE, subType, {4, 0}};
    auto *p = reinterpret_cast<UINT8 *>(&node);
    bytes.insert(bytes.end(), p, p + sizeof node);
  };
  for (int tag : tags) {
    if (tag == kInstance) {
      end(END_INSTANCE_DEVICE_PATH_SUBTYPE);
      continue;
    }
    // The length is stored as two bytes, low one first; 20 fits in the low byte. The tag becomes
    // the first field of the vendor GUID, so nodes with different tags differ in content.
    VENDOR_DEVICE_PATH node = {{HARDWARE_DEVICE_PATH, HW_VENDOR_DP, {sizeof(VENDOR_DEVICE_PATH), 0}},
                               {UINT32(tag), 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}}};
    auto *p = reinterpret_cast<UINT8 *>(&node);
    bytes.insert(bytes.end(), p, p + sizeof node);
  }
  // Added after the last tag in any case, so callers don't list it.
  end(END_ENTIRE_DEVICE_PATH_SUBTYPE);
  return bytes;
}
// Points into the vector's own storage, so it holds only until the vector is resized or destroyed.
EFI_DEVICE_PATH_PROTOCOL *AsPath(std::vector<UINT8> &bytes) {
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(bytes.data());
}

// Sets up four device paths that nest or differ, so that a lookup has several candidate prefixes
// to choose from.
class LocateDevicePathTest : public ProtocolDbTest {
 protected:
  void SetUp() override {
    ProtocolDbTest::SetUp();
    // Handles with kAlpha: [1], [1 2], [5]; [1 2 3] has only its device path.
    for (auto *entry : {&p1_, &p12_, &p5_}) {
      EFI_HANDLE h = nullptr;
      ASSERT_EQ(Bs()->InstallMultipleProtocolInterfaces(&h, &gEfiDevicePathProtocolGuid, AsPath(entry->first),
                                                        &kAlpha, &a_, nullptr),
                EFI_SUCCESS);
      entry->second = h;
    }
    // p123_.second starts as null, so the call creates the handle and stores it straight in the
    // entry.
    ASSERT_EQ(Bs()->InstallProtocolInterface(&p123_.second, &gEfiDevicePathProtocolGuid, EFI_NATIVE_INTERFACE,
                                             AsPath(p123_.first)),
              EFI_SUCCESS);
  }
  using Entry = std::pair<std::vector<UINT8>, EFI_HANDLE>;
  // The entries own the bytes of the installed paths, which therefore must stay unchanged as long
  // as the handles carry them.
  Entry p1_{Path({1}), nullptr}, p12_{Path({1, 2}), nullptr}, p5_{Path({5}), nullptr}, p123_{Path({1, 2, 3}), nullptr};
};

struct PrefixCase {
  std::vector<UINT8> Source;
  int Expected;          // 1, 12, 5 or 123: the handle of that path; 0: EFI_NOT_FOUND
  size_t NodesConsumed;  // where the caller's pointer is left
  bool ByDevicePath = false;  // search for the device path protocol itself rather than kAlpha
};

TEST_F(LocateDevicePathTest, TheLongestPrefixWinsAndThePointerMovesPastIt) {
  const PrefixCase cases[] = {
      {Path({1, 2, 3, 4}), 12, 2},
      {Path({1, 2}), 12, 2},  // exact match: left at the end node
      {Path({1, 9}), 1, 1},
      {Path({1}), 1, 1},
      {Path({5, 1}), 5, 1},
      {Path({2, 1}), 0, 0},
      {Path({}), 0, 0},
      {Path({1, 2, 3, 4}), 123, 3, true},
      {Path({1, 2, kInstance, 1, 2, 3}), 12, 2},  // only the first instance is matched
  };
  const std::map<int, EFI_HANDLE> handles = {{1, p1_.second}, {12, p12_.second}, {5, p5_.second}, {123, p123_.second}};
  // A copy, because AsPath needs a vector it may modify. path points into this copy, so the
  // comparisons below must use c.Source too.
  for (PrefixCase c : cases) {
    SCOPED_TRACE(testing::Message() << "expected " << c.Expected << " after " << c.NodesConsumed << " nodes");
    EFI_DEVICE_PATH_PROTOCOL *path = AsPath(c.Source);
    EFI_HANDLE device = nullptr;
    const EFI_GUID *protocol = c.ByDevicePath ? &gEfiDevicePathProtocolGuid : &kAlpha;
    EFI_STATUS status = Bs()->LocateDevicePath(protocol, &path, &device);
    if (c.Expected == 0) {
      EXPECT_EQ(status, EFI_NOT_FOUND);
      // On failure the caller's pointer stays at the start of the path.
      EXPECT_EQ(path, AsPath(c.Source));
      continue;
    }
    ASSERT_EQ(status, EFI_SUCCESS);
    EXPECT_EQ(device, handles.at(c.Expected));
    // Vendor nodes have a fixed size, so the distance is the node count times 20: two nodes
    // matched leave the pointer at byte 40.
    EXPECT_EQ(reinterpret_cast<UINT8 *>(path) - c.Source.data(), ptrdiff_t(c.NodesConsumed * sizeof(VENDOR_DEVICE_PATH)));
  }
}

TEST_F(LocateDevicePathTest, RejectsMissingArgumentsAndMalformedNodes) {
  std::vector<UINT8> source = Path({1, 2});
  EFI_DEVICE_PATH_PROTOCOL *path = AsPath(source);
  EFI_HANDLE device;
  EXPECT_EQ(Bs()->LocateDevicePath(nullptr, &path, &device), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs()->LocateDevicePath(&kAlpha, nullptr, &device), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs()->LocateDevicePath(&kAlpha, &path, nullptr), EFI_INVALID_PARAMETER);
  // The pointer to the path is there, but the path it leads to is null; the call above it lacks
  // the place for the result.
  EFI_DEVICE_PATH_PROTOCOL *none = nullptr;
  EXPECT_EQ(Bs()->LocateDevicePath(&kAlpha, &none, &device), EFI_INVALID_PARAMETER);
  // Byte 2 is the low byte of the first node's length, 20 until now. A walk that trusted the 2
  // would step into the middle of the header.
  source[2] = 2;  // a node shorter than its own header
  EXPECT_EQ(Bs()->LocateDevicePath(&kAlpha, &path, &device), EFI_INVALID_PARAMETER);
}

TEST_F(LocateDevicePathTest, InstallMultipleRefusesADevicePathAlreadyOnAnotherHandle) {
  std::vector<UINT8> copy = Path({1, 2});  // equal bytes, different memory
  size_t before = Db().HandleCount();
  EFI_HANDLE h = nullptr;
  // kBeta comes first in the list and is fine by itself, so the refusal of the device path must
  // also keep kBeta and its new handle from staying. Paths are compared by content, as copy has an
  // address of its own.
  EXPECT_EQ(Bs()->InstallMultipleProtocolInterfaces(&h, &kBeta, &b_, &gEfiDevicePathProtocolGuid, AsPath(copy),
                                                    nullptr),
            EFI_ALREADY_STARTED);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(Db().HandleCount(), before);
  // A longer path below an existing one is a new device.
  std::vector<UINT8> longer = Path({1, 2, 7});
  EXPECT_EQ(Bs()->InstallMultipleProtocolInterfaces(&h, &gEfiDevicePathProtocolGuid, AsPath(longer), nullptr),
            EFI_SUCCESS);
  // longer is local to this test, so its path is taken off the handle before the bytes go away.
  EXPECT_EQ(Bs()->UninstallProtocolInterface(h, &gEfiDevicePathProtocolGuid, AsPath(longer)), EFI_SUCCESS);
}

// ---- Configuration table ------------------------------------------------------

TEST_F(ProtocolDbTest, ConfigurationTableAddReplaceDelete) {
  EFI_SYSTEM_TABLE *st = St();
  // The firmware may have entries of its own, so the counts below are relative to this one.
  const UINTN before = st->NumberOfTableEntries;
  auto find = [&](const EFI_GUID &guid) -> void * {
    for (UINTN i = 0; i < st->NumberOfTableEntries; ++i)
      if (EfiGuidEqual(st->ConfigurationTable[i].VendorGuid, guid)) return st->ConfigurationTable[i].VendorTable;
    return nullptr;
  };
  // The checksum is taken with its own field at zero, so the field is cleared for the calculation
  // and put back afterwards. It covers HeaderSize bytes from the start of the table, so a change
  // to the entry count has to be followed by a new checksum.
  auto crcValid = [&] {
    UINT32 stored = st->Hdr.CRC32;
    st->Hdr.CRC32 = 0;
    UINT32 computed = sim::Crc32(st, st->Hdr.HeaderSize);
    st->Hdr.CRC32 = stored;
    return computed == stored;
  };
  ASSERT_EQ(Bs()->InstallConfigurationTable(&kAlpha, &a_), EFI_SUCCESS);
  ASSERT_EQ(Bs()->InstallConfigurationTable(&kBeta, &b_), EFI_SUCCESS);
  EXPECT_EQ(st->NumberOfTableEntries, before + 2);
  EXPECT_EQ(find(kAlpha), &a_);
  EXPECT_TRUE(crcValid());
  // The same GUID again replaces the pointer: the count stays at before + 2.
  ASSERT_EQ(Bs()->InstallConfigurationTable(&kAlpha, &c_), EFI_SUCCESS);
  EXPECT_EQ(st->NumberOfTableEntries, before + 2);
  EXPECT_EQ(find(kAlpha), &c_);
  // A null table deletes the entry, and the entry of kBeta has to survive that.
  ASSERT_EQ(Bs()->InstallConfigurationTable(&kAlpha, nullptr), EFI_SUCCESS);
  EXPECT_EQ(st->NumberOfTableEntries, before + 1);
  EXPECT_EQ(find(kAlpha), nullptr);
  EXPECT_EQ(find(kBeta), &b_);
  EXPECT_TRUE(crcValid());
  // Deleting an entry that is no longer there is an error, not a silent success.
  EXPECT_EQ(Bs()->InstallConfigurationTable(&kAlpha, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(Bs()->InstallConfigurationTable(nullptr, &a_), EFI_INVALID_PARAMETER);
  // Takes out the last entry this test added, so the count is back where it started.
  EXPECT_EQ(Bs()->InstallConfigurationTable(&kBeta, nullptr), EFI_SUCCESS);
  EXPECT_EQ(st->NumberOfTableEntries, before);
}

}  // namespace
