// Handles and protocol interfaces of the simulated firmware: install,
// reinstall, uninstall, the Multiple forms and the lookups.
#include <gtest/gtest.h>

#include "SimFixture.h"
#include "sim/SimProtocolDb.h"
#include "uefi/protocol/DevicePath.h"

namespace {

constexpr EFI_GUID kAlpha = {0x1a2b3c4d, 0x0001, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x01}};
constexpr EFI_GUID kBeta = {0x1a2b3c4d, 0x0002, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x02}};
constexpr EFI_GUID kGamma = {0x1a2b3c4d, 0x0003, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x03}};

class ProtocolDbTest : public SimFixture {
 protected:
  sim::SimProtocolDb &Db() { return Fw().Protocols(); }
  EFI_HANDLE Install(const EFI_GUID &guid, void *interface, EFI_HANDLE handle = nullptr) {
    EXPECT_EQ(Bs()->InstallProtocolInterface(&handle, &guid, EFI_NATIVE_INTERFACE, interface), EFI_SUCCESS);
    return handle;
  }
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
  EXPECT_EQ(Bs()->HandleProtocol(h, &kBeta, &found), EFI_UNSUPPORTED);
  EXPECT_EQ(found, nullptr);
}

TEST_F(ProtocolDbTest, InstallRejectsDuplicatesAndForeignHandles) {
  EFI_HANDLE h = Install(kAlpha, &a_);
  EXPECT_EQ(Bs()->InstallProtocolInterface(&h, &kAlpha, EFI_NATIVE_INTERFACE, &b_), EFI_INVALID_PARAMETER);
  int local = 0;
  EFI_HANDLE foreign = &local;
  EXPECT_EQ(Bs()->InstallProtocolInterface(&foreign, &kAlpha, EFI_NATIVE_INTERFACE, &a_), EFI_INVALID_PARAMETER);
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
  EXPECT_TRUE(Db().IsHandle(h));
  EXPECT_EQ(Bs()->UninstallProtocolInterface(h, &kBeta, &b_), EFI_SUCCESS);
  EXPECT_FALSE(Db().IsHandle(h));
  void *found;
  EXPECT_EQ(Bs()->HandleProtocol(h, &kBeta, &found), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs()->UninstallProtocolInterface(h, &kBeta, &b_), EFI_INVALID_PARAMETER);
  // A freed handle's value is never given out again.
  for (int i = 0; i < 64; ++i) {
    EFI_HANDLE next = Install(kGamma, &c_);
    EXPECT_NE(next, h);
    Bs()->UninstallProtocolInterface(next, &kGamma, &c_);
  }
}

TEST_F(ProtocolDbTest, LocateProtocolReturnsTheFirstInstalled) {
  void *found = &a_;
  EXPECT_EQ(Bs()->LocateProtocol(&kAlpha, nullptr, &found), EFI_NOT_FOUND);
  EXPECT_EQ(found, nullptr);
  Install(kAlpha, &a_);
  Install(kAlpha, &b_);
  EXPECT_EQ(Bs()->LocateProtocol(&kAlpha, nullptr, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &a_);
  EXPECT_EQ(Bs()->LocateProtocol(&kAlpha, nullptr, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(ProtocolDbTest, ProtocolsPerHandleListsInInstallOrderInAPoolBuffer) {
  EFI_HANDLE h = Install(kBeta, &b_);
  Install(kAlpha, &a_, h);
  EFI_GUID **guids = nullptr;
  UINTN count = 0;
  ASSERT_EQ(Bs()->ProtocolsPerHandle(h, &guids, &count), EFI_SUCCESS);
  ASSERT_EQ(count, 2u);
  EXPECT_TRUE(EfiGuidEqual(*guids[0], kBeta));
  EXPECT_TRUE(EfiGuidEqual(*guids[1], kAlpha));
  EXPECT_EQ(Bs()->FreePool(guids), EFI_SUCCESS);
}

}  // namespace
