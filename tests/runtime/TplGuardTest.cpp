// The TPL guard against a boot-services table with only RaiseTPL and
// RestoreTPL filled in: what it raises to, what it restores, in which order,
// and the early Restore and Release paths.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/TplGuard.h"

namespace {

// The two services keep the level and a log as a firmware would; the table
// has no context pointer, so the state is the fixture's static.
struct FakeTpl {
  EFI_TPL Current = TPL_APPLICATION;
  std::vector<std::string> Log;
};
FakeTpl *gFake = nullptr;

EFI_TPL EFIAPI FakeRaiseTpl(EFI_TPL NewTpl) {
  EFI_TPL Old = gFake->Current;
  EXPECT_GE(NewTpl, Old) << "RaiseTPL must not lower the level";
  gFake->Log.push_back("raise " + std::to_string(NewTpl) + " from " + std::to_string(Old));
  gFake->Current = NewTpl;
  return Old;
}

VOID EFIAPI FakeRestoreTpl(EFI_TPL OldTpl) {
  EXPECT_LE(OldTpl, gFake->Current) << "RestoreTPL must not raise the level";
  gFake->Log.push_back("restore " + std::to_string(OldTpl));
  gFake->Current = OldTpl;
}

class TplGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gFake = &Fake;
    BootServices = {};
    BootServices.RaiseTPL = FakeRaiseTpl;
    BootServices.RestoreTPL = FakeRestoreTpl;
  }
  void TearDown() override { gFake = nullptr; }

  FakeTpl Fake;
  EFI_BOOT_SERVICES BootServices;
};

TEST_F(TplGuardTest, RaisesForTheScopeAndRestoresTheEntryLevel) {
  {
    TplGuard Tpl(&BootServices, TPL_CALLBACK);
    EXPECT_EQ(Fake.Current, TPL_CALLBACK);
    EXPECT_EQ(Tpl.OldTpl(), TPL_APPLICATION);
    EXPECT_TRUE(Tpl.Held());
  }
  EXPECT_EQ(Fake.Current, TPL_APPLICATION);
  EXPECT_EQ(Fake.Log, (std::vector<std::string>{"raise 8 from 4", "restore 4"}));
}

TEST_F(TplGuardTest, NestedGuardsRestoreInReverseOrder) {
  {
    TplGuard Outer(&BootServices, TPL_CALLBACK);
    {
      TplGuard Inner(&BootServices, TPL_NOTIFY);
      EXPECT_EQ(Inner.OldTpl(), TPL_CALLBACK);
    }
    EXPECT_EQ(Fake.Current, TPL_CALLBACK);
  }
  EXPECT_EQ(Fake.Log,
            (std::vector<std::string>{"raise 8 from 4", "raise 16 from 8", "restore 8", "restore 4"}));
}

TEST_F(TplGuardTest, RestoreEarlyHappensOnce) {
  {
    TplGuard Tpl(&BootServices, TPL_NOTIFY);
    Tpl.Restore();
    EXPECT_EQ(Fake.Current, TPL_APPLICATION);
    EXPECT_FALSE(Tpl.Held());
    Tpl.Restore();
  }
  EXPECT_EQ(Fake.Log, (std::vector<std::string>{"raise 16 from 4", "restore 4"}));
}

TEST_F(TplGuardTest, ReleaseHandsTheRestoreToTheCaller) {
  EFI_TPL Old;
  {
    TplGuard Tpl(&BootServices, TPL_CALLBACK);
    Old = Tpl.Release();
  }
  EXPECT_EQ(Old, TPL_APPLICATION);
  EXPECT_EQ(Fake.Current, TPL_CALLBACK) << "a released guard must not restore";
  BootServices.RestoreTPL(Old);
  EXPECT_EQ(Fake.Log, (std::vector<std::string>{"raise 8 from 4", "restore 4"}));
}

// The shape of a protocol method: one raise for the body, any exit restores.
EFI_STATUS Method(EFI_BOOT_SERVICES *Bs, bool FailEarly) {
  TplGuard Tpl(Bs, TPL_CALLBACK);
  if (FailEarly) return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}

TEST_F(TplGuardTest, EveryExitOfAMethodRestores) {
  EXPECT_EQ(Method(&BootServices, true), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Fake.Current, TPL_APPLICATION);
  EXPECT_EQ(Method(&BootServices, false), EFI_SUCCESS);
  EXPECT_EQ(Fake.Current, TPL_APPLICATION);
  EXPECT_EQ(Fake.Log.size(), 4u);
}

TEST_F(TplGuardTest, RaisingToTheCurrentLevelRestoresNothing) {
  Fake.Current = TPL_NOTIFY;
  { TplGuard Tpl(&BootServices, TPL_NOTIFY); }
  EXPECT_EQ(Fake.Current, TPL_NOTIFY);
  EXPECT_EQ(Fake.Log, (std::vector<std::string>{"raise 16 from 16"}));
}

// Entered at the level it asks for (nested in a notify, say): the level is
// left as it was and no RestoreTPL is made, whose walk of the events costs
// firmware such as U-Boot microseconds a call.
TEST_F(TplGuardTest, AGuardAtTheLevelHeldRestoresNothing) {
  {
    TplGuard Outer(&BootServices, TPL_CALLBACK);
    {
      TplGuard Inner(&BootServices, TPL_CALLBACK);
      EXPECT_EQ(Inner.OldTpl(), TPL_CALLBACK);
      EXPECT_FALSE(Inner.Held());
    }
    EXPECT_EQ(Fake.Current, TPL_CALLBACK);
  }
  EXPECT_EQ(Fake.Current, TPL_APPLICATION);
  EXPECT_EQ(Fake.Log, (std::vector<std::string>{"raise 8 from 4", "raise 8 from 8", "restore 4"}));
}

}  // namespace
