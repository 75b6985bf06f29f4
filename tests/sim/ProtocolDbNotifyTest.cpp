// Protocol notifies: RegisterProtocolNotify, LocateHandle(ByRegisterNotify),
// LocateProtocol with a registration, and the event group a configuration
// table change signals.
#include <gtest/gtest.h>

#include <vector>

#include "SimFixture.h"
#include "sim/SimProtocolDb.h"

namespace {

// Checks how the firmware tells a listener about new protocol interfaces. Watch ties an event to
// kWatched and keeps the registration; each install or reinstall of that protocol then signals the
// event, and OnInstall uses the registration to take the new handles and notes them in Seen. The
// tests install, reinstall and uninstall interfaces and compare Seen with what they did. Some skip
// the notify function and use the registration directly, and the last one watches an event group
// that configuration table changes signal.
constexpr EFI_GUID kWatched = {0x5e6f7081, 0x0001, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x31}};
constexpr EFI_GUID kCompanion = {0x5e6f7081, 0x0002, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x32}};

class ProtocolNotifyTest : public SimFixture {
 protected:
  // What the notify function saw: each handle it could take, and whether
  // the companion protocol was already there when it ran.
  struct Seen {
    EFI_BOOT_SERVICES *Bs = nullptr;
    void *Registration = nullptr;
    // Counted apart from Handles, because one run may take several handles or none.
    unsigned Runs = 0;
    std::vector<EFI_HANDLE> Handles;
    std::vector<bool> CompanionPresent;
  };

  // Drains the registration: each successful LocateHandle hands out one new handle and moves past
  // it, so the loop ends at the first call that finds nothing more.
  static VOID EFIAPI OnInstall(EFI_EVENT, VOID *context) {
    auto *seen = static_cast<Seen *>(context);
    ++seen->Runs;
    for (;;) {
      EFI_HANDLE h = nullptr;
      // Room for exactly one handle. The size is an in and out parameter, so it is set afresh on
      // each pass.
      UINTN size = sizeof h;
      if (seen->Bs->LocateHandle(ByRegisterNotify, nullptr, seen->Registration, &size, &h) != EFI_SUCCESS) break;
      seen->Handles.push_back(h);
      void *companion = nullptr;
      // Asked while the notify runs, since a look after the install returned could not tell
      // whether the companion came before or after the signal.
      seen->CompanionPresent.push_back(seen->Bs->HandleProtocol(h, &kCompanion, &companion) == EFI_SUCCESS);
    }
  }

  void Watch() {
    // OnInstall works through seen_.Bs and seen_.Registration, so both must be set before the
    // first install of kWatched.
    seen_.Bs = Bs();
    ASSERT_EQ(Bs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnInstall, &seen_, &event_), EFI_SUCCESS);
    ASSERT_EQ(Bs()->RegisterProtocolNotify(&kWatched, event_, &seen_.Registration), EFI_SUCCESS);
  }
  // A null handle makes the firmware create one; the parameter is a copy, so the result reaches
  // the caller only through the return value.
  EFI_HANDLE Install(const EFI_GUID &guid, void *interface, EFI_HANDLE handle = nullptr) {
    EXPECT_EQ(Bs()->InstallProtocolInterface(&handle, &guid, EFI_NATIVE_INTERFACE, interface), EFI_SUCCESS);
    return handle;
  }
  void TearDown() override {
    // The event goes while the base fixture is still up. A test that closes it itself has to null
    // event_, or it would be closed twice.
    if (event_ != nullptr) Bs()->CloseEvent(event_);
    SimFixture::TearDown();
  }

  Seen seen_;
  EFI_EVENT event_ = nullptr;
  // Only the addresses are used, as interface pointers that can be told apart.
  int a_ = 1, b_ = 2;
};

TEST_F(ProtocolNotifyTest, EachLaterInstallIsHandedOutOnceAndEarlierOnesNever) {
  EFI_HANDLE before = Install(kWatched, &a_);
  Watch();
  EFI_HANDLE h = nullptr;
  UINTN size = sizeof h;
  // The interface that was there before Watch is not handed out, though an ordinary lookup by
  // protocol would find it.
  EXPECT_EQ(Bs()->LocateHandle(ByRegisterNotify, nullptr, seen_.Registration, &size, &h), EFI_NOT_FOUND);
  EFI_HANDLE first = Install(kWatched, &a_);
  EFI_HANDLE second = Install(kWatched, &b_);
  Install(kCompanion, &a_);  // another protocol: no signal
  EXPECT_EQ(seen_.Runs, 2u);
  EXPECT_EQ(seen_.Handles, (std::vector<EFI_HANDLE>{first, second}));
  EXPECT_NE(first, before);
}

TEST_F(ProtocolNotifyTest, ReinstallSignalsAgain) {
  Watch();
  EFI_HANDLE h = Install(kWatched, &a_);
  ASSERT_EQ(Bs()->ReinstallProtocolInterface(h, &kWatched, &a_, &b_), EFI_SUCCESS);
  EXPECT_EQ(seen_.Runs, 2u);
  // The same handle is handed out twice: the reinstall makes it new again for the registration.
  EXPECT_EQ(seen_.Handles, (std::vector<EFI_HANDLE>{h, h}));
}

TEST_F(ProtocolNotifyTest, InstallMultipleNotifiesOnceEverythingIsInPlace) {
  Watch();
  EFI_HANDLE h = nullptr;
  ASSERT_EQ(Bs()->InstallMultipleProtocolInterfaces(&h, &kWatched, &a_, &kCompanion, &b_, nullptr), EFI_SUCCESS);
  ASSERT_EQ(seen_.Handles, (std::vector<EFI_HANDLE>{h}));
  // kWatched comes first in the argument list, yet the companion is already there when the notify
  // runs: the signal waits for the whole list.
  EXPECT_EQ(seen_.CompanionPresent, (std::vector<bool>{true}));
  // A failed multiple install leaves nothing to hand out.
  EFI_HANDLE other = nullptr;
  // The second kWatched is a duplicate on the same handle, so the call fails and the first one is
  // taken back; Handles stays at the one entry from above.
  EXPECT_EQ(Bs()->InstallMultipleProtocolInterfaces(&other, &kWatched, &a_, &kWatched, &b_, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(seen_.Handles.size(), 1u);
}

TEST_F(ProtocolNotifyTest, LocateProtocolWithTheRegistrationTakesTheNextNewInterface) {
  seen_.Bs = Bs();
  // No notify function: the event only carries the registration.
  ASSERT_EQ(Bs()->CreateEvent(0, TPL_CALLBACK, nullptr, nullptr, &event_), EFI_SUCCESS);
  ASSERT_EQ(Bs()->RegisterProtocolNotify(&kWatched, event_, &seen_.Registration), EFI_SUCCESS);
  void *found = nullptr;
  EXPECT_EQ(Bs()->LocateProtocol(&kWatched, seen_.Registration, &found), EFI_NOT_FOUND);
  Install(kWatched, &a_);
  EFI_HANDLE gone = Install(kWatched, &b_);
  ASSERT_EQ(Bs()->UninstallProtocolInterface(gone, &kWatched, &b_), EFI_SUCCESS);
  EXPECT_EQ(Bs()->LocateProtocol(&kWatched, seen_.Registration, &found), EFI_SUCCESS);
  // LocateProtocol returns the interface, where OnInstall's LocateHandle gets the handle; both
  // move the registration forward.
  EXPECT_EQ(found, &a_);
  // The second was uninstalled before anyone took it.
  EXPECT_EQ(Bs()->LocateProtocol(&kWatched, seen_.Registration, &found), EFI_NOT_FOUND);
}

TEST_F(ProtocolNotifyTest, ClosingTheEventDropsTheRegistration) {
  Watch();
  void *registration = seen_.Registration;
  ASSERT_EQ(Bs()->CloseEvent(event_), EFI_SUCCESS);
  // Keeps TearDown from closing the event a second time.
  event_ = nullptr;
  Install(kWatched, &a_);
  EXPECT_EQ(seen_.Runs, 0u);
  void *found = nullptr;
  // The old registration value is answered as one with nothing new, not as an invalid parameter.
  EXPECT_EQ(Bs()->LocateProtocol(&kWatched, registration, &found), EFI_NOT_FOUND);
}

TEST_F(ProtocolNotifyTest, RegistrationNeedsARealEvent) {
  void *registration = nullptr;
  int notAnEvent;
  EXPECT_EQ(Bs()->RegisterProtocolNotify(&kWatched, nullptr, &registration), EFI_INVALID_PARAMETER);
  // The address of a local is a non-null pointer that CreateEvent never returned.
  EXPECT_EQ(Bs()->RegisterProtocolNotify(&kWatched, &notAnEvent, &registration), EFI_INVALID_PARAMETER);
  // With a real event in place, the next two refusals can only come from the missing GUID and the
  // missing out pointer.
  ASSERT_EQ(Bs()->CreateEvent(0, TPL_CALLBACK, nullptr, nullptr, &event_), EFI_SUCCESS);
  EXPECT_EQ(Bs()->RegisterProtocolNotify(nullptr, event_, &registration), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs()->RegisterProtocolNotify(&kWatched, event_, nullptr), EFI_INVALID_PARAMETER);
}

// The context is the test's counter.
VOID EFIAPI CountSignal(EFI_EVENT, VOID *context) { ++*static_cast<unsigned *>(context); }

TEST_F(ProtocolNotifyTest, ConfigurationTableChangesSignalTheTablesEventGroup) {
  unsigned signals = 0;
  ASSERT_EQ(Bs()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountSignal, &signals, &kWatched, &event_),
            EFI_SUCCESS);
  ASSERT_EQ(Bs()->InstallConfigurationTable(&kWatched, &a_), EFI_SUCCESS);
  ASSERT_EQ(Bs()->InstallConfigurationTable(&kCompanion, &a_), EFI_SUCCESS);
  // A null table deletes the entry, which signals the group like the install did: two signals for
  // kWatched, none for kCompanion.
  ASSERT_EQ(Bs()->InstallConfigurationTable(&kWatched, nullptr), EFI_SUCCESS);
  EXPECT_EQ(signals, 2u);
  ASSERT_EQ(Bs()->InstallConfigurationTable(&kCompanion, nullptr), EFI_SUCCESS);
}

}  // namespace
