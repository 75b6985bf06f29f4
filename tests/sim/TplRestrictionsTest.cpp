// The UEFI specification's TPL restrictions, checked where a program enters a
// service, and what ExitBootServices does to the memory services and the
// system table.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "SimFixture.h"
#include "uefi/protocol/Events.h"

namespace {

// Collects violations from the start of each test instead of letting them fail it, so that a test
// can state exactly which calls are reported.
class TplRestrictionsTest : public SimFixture {
 protected:
  void SetUp() override {
    // The base class sets up first; the handler then goes in before the test body makes any call.
    SimFixture::SetUp();
    Fw().SetViolationHandler([this](const std::string &message) { violations_.push_back(message); });
  }
  // Returns the reports so far and empties the list, so each check sees only what happened since
  // the last one.
  std::vector<std::string> TakeViolations() { return std::exchange(violations_, {}); }

  std::vector<std::string> violations_;
};

// One row of the table: a service, the level from which it is refused, and a call to it that has
// no effect beyond the check.
struct Restriction {
  const char *Service;
  EFI_TPL FirstRefused;  // the lowest TPL the service may not be called at
  std::function<void(EFI_SYSTEM_TABLE *)> Call;  // arguments it refuses at once
};

// Gives the next named TPL below the first refused one: 31 gives 16, 16 gives 8, and TPL_CALLBACK
// falls to the default, 4. The unnamed levels in between are not tried.
EFI_TPL HighestAllowed(EFI_TPL firstRefused) {
  switch (firstRefused) {
    case TPL_HIGH_LEVEL: return TPL_NOTIFY;
    case TPL_NOTIFY: return TPL_CALLBACK;
    default: return TPL_APPLICATION;
  }
}

// Each service is called with arguments it refuses with
// EFI_INVALID_PARAMETER, so only the TPL check can report.
const Restriction kRestrictions[] = {
    {"AllocatePool", TPL_HIGH_LEVEL, [](auto *st) { st->BootServices->AllocatePool(EfiBootServicesData, 8, nullptr); }},
    {"AllocatePages", TPL_HIGH_LEVEL,
     [](auto *st) { st->BootServices->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, nullptr); }},
    {"GetMemoryMap", TPL_HIGH_LEVEL,
     [](auto *st) { st->BootServices->GetMemoryMap(nullptr, nullptr, nullptr, nullptr, nullptr); }},
    {"CreateEvent", TPL_HIGH_LEVEL,
     [](auto *st) { st->BootServices->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, nullptr, nullptr, nullptr); }},
    {"CloseEvent", TPL_HIGH_LEVEL, [](auto *st) { st->BootServices->CloseEvent(nullptr); }},
    {"SetTimer", TPL_HIGH_LEVEL, [](auto *st) { st->BootServices->SetTimer(nullptr, TimerCancel, 0); }},
    {"CheckEvent", TPL_HIGH_LEVEL, [](auto *st) { st->BootServices->CheckEvent(nullptr); }},
    {"InstallProtocolInterface", TPL_HIGH_LEVEL,
     [](auto *st) { st->BootServices->InstallProtocolInterface(nullptr, nullptr, EFI_NATIVE_INTERFACE, nullptr); }},
    {"UninstallProtocolInterface", TPL_HIGH_LEVEL,
     [](auto *st) { st->BootServices->UninstallProtocolInterface(nullptr, nullptr, nullptr); }},
    {"HandleProtocol", TPL_HIGH_LEVEL, [](auto *st) { st->BootServices->HandleProtocol(nullptr, nullptr, nullptr); }},
    {"LocateProtocol", TPL_HIGH_LEVEL, [](auto *st) { st->BootServices->LocateProtocol(nullptr, nullptr, nullptr); }},
    {"LocateHandleBuffer", TPL_HIGH_LEVEL,
     [](auto *st) { st->BootServices->LocateHandleBuffer(ByProtocol, nullptr, nullptr, nullptr, nullptr); }},
    {"OpenProtocol", TPL_HIGH_LEVEL,
     [](auto *st) { st->BootServices->OpenProtocol(nullptr, nullptr, nullptr, nullptr, nullptr, 0); }},
    {"CloseProtocol", TPL_HIGH_LEVEL,
     [](auto *st) { st->BootServices->CloseProtocol(nullptr, nullptr, nullptr, nullptr); }},
    {"InstallMultipleProtocolInterfaces", TPL_HIGH_LEVEL,
     [](auto *st) { st->BootServices->InstallMultipleProtocolInterfaces(nullptr, nullptr); }},
    {"ConnectController", TPL_NOTIFY,
     [](auto *st) { st->BootServices->ConnectController(nullptr, nullptr, nullptr, FALSE); }},
    {"DisconnectController", TPL_NOTIFY,
     [](auto *st) { st->BootServices->DisconnectController(nullptr, nullptr, nullptr); }},
    {"Exit", TPL_NOTIFY, [](auto *st) { st->BootServices->Exit(nullptr, EFI_SUCCESS, 0, nullptr); }},
    {"UnloadImage", TPL_NOTIFY, [](auto *st) { st->BootServices->UnloadImage(nullptr); }},
    {"GetVariable", TPL_NOTIFY,
     [](auto *st) { st->RuntimeServices->GetVariable(nullptr, nullptr, nullptr, nullptr, nullptr); }},
    {"SetVariable", TPL_NOTIFY, [](auto *st) { st->RuntimeServices->SetVariable(nullptr, nullptr, 0, 0, nullptr); }},
    {"GetTime", TPL_NOTIFY, [](auto *st) { st->RuntimeServices->GetTime(nullptr, nullptr); }},
    {"LoadImage", TPL_CALLBACK,
     [](auto *st) { st->BootServices->LoadImage(FALSE, nullptr, nullptr, nullptr, 0, nullptr); }},
    {"StartImage", TPL_CALLBACK, [](auto *st) { st->BootServices->StartImage(nullptr, nullptr, nullptr); }},
    {"ExitBootServices", TPL_CALLBACK, [](auto *st) { st->BootServices->ExitBootServices(nullptr, 0); }},
};

// Calls each service twice, at the highest named level allowed and at the first one refused. For
// CreateEvent that means no report at 16, and at 31 exactly one that starts with "CreateEvent at
// TPL 31 (allowed ".
TEST_F(TplRestrictionsTest, EachServiceIsAViolationAboveItsLimitOnly) {
  for (const Restriction &r : kRestrictions) {
    SCOPED_TRACE(r.Service);
    EFI_TPL allowed = HighestAllowed(r.FirstRefused);
    // For services refused from TPL_CALLBACK this raises from 4 to 4, which is allowed and changes
    // nothing.
    EFI_TPL old = Bs()->RaiseTPL(allowed);
    r.Call(St());
    Bs()->RestoreTPL(old);
    EXPECT_EQ(TakeViolations(), std::vector<std::string>{}) << "at TPL " << allowed;

    old = Bs()->RaiseTPL(r.FirstRefused);
    r.Call(St());
    // Restored before the checks, so a failed ASSERT does not leave the test at the raised level.
    Bs()->RestoreTPL(old);
    std::vector<std::string> seen = TakeViolations();
    ASSERT_EQ(seen.size(), 1u) << "at TPL " << r.FirstRefused;
    std::string expected = std::string(r.Service) + " at TPL " + std::to_string(r.FirstRefused) + " (allowed ";
    // rfind with position 0 can match only at the start, so this tests for a prefix; the rest of
    // the message is left open.
    EXPECT_EQ(seen[0].rfind(expected, 0), 0u) << seen[0];
  }
}

// A report does not stop the service: the test sees every misuse, not the
// first one only.
TEST_F(TplRestrictionsTest, TheServicesStillWorkAfterTheReport) {
  EFI_TPL old = Bs()->RaiseTPL(TPL_HIGH_LEVEL);
  void *block = nullptr;
  EXPECT_EQ(Bs()->AllocatePool(EfiBootServicesData, 8, &block), EFI_SUCCESS);
  EXPECT_EQ(Bs()->FreePool(block), EFI_SUCCESS);
  Bs()->RestoreTPL(old);
  // One report for AllocatePool and one for FreePool, though both succeeded.
  ASSERT_EQ(TakeViolations().size(), 2u);
}

// Gives CreateImage an entry point. The test needs only the image handle for ExitBootServices and
// never starts the image.
EFI_STATUS EFIAPI UnusedEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; }

// Carries results out of the notify, which has no return value. The statuses start as EFI_SUCCESS,
// which is not what the test expects of any of them, so a notify that did not run cannot pass.
struct ExitNotifySaw {
  // Filled in by the test before the event is created, because the notify receives nothing but its
  // context.
  EFI_BOOT_SERVICES *Bs = nullptr;
  EFI_STATUS Pool = EFI_SUCCESS;
  EFI_STATUS Pages = EFI_SUCCESS;
  EFI_STATUS Map = EFI_SUCCESS;
  bool Ran = false;
};

// Tries both allocators and then reads the memory map, storing each status instead of checking it
// here; the test compares them after ExitBootServices returns.
VOID EFIAPI AllocatingExitNotify(EFI_EVENT, VOID *context) {
  auto *saw = static_cast<ExitNotifySaw *>(context);
  saw->Ran = true;
  void *block = nullptr;
  saw->Pool = saw->Bs->AllocatePool(EfiBootServicesData, 64, &block);
  EFI_PHYSICAL_ADDRESS pages = 0;
  saw->Pages = saw->Bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &pages);
  UINTN size = 0, key = 0, stride = 0;
  UINT32 version = 0;
  // A size of zero with no buffer can only be answered with EFI_BUFFER_TOO_SMALL, which is enough
  // to show that the service still responds.
  saw->Map = saw->Bs->GetMemoryMap(&size, nullptr, &key, &stride, &version);
}

TEST_F(TplRestrictionsTest, ExitBootServicesNotifiesMayNotAllocateAndTheTableLosesItsBootPointers) {
  // The image and the event are made before the map is read: ExitBootServices accepts only the key
  // of the current memory map, and an allocation in between could make the key stale.
  EFI_HANDLE image = Fw().Protocols().CreateImage(UnusedEntry);
  ExitNotifySaw saw;
  saw.Bs = Bs();
  EFI_EVENT event = nullptr;
  ASSERT_EQ(Bs()->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, AllocatingExitNotify, &saw, &event),
            EFI_SUCCESS);
  std::vector<uint8_t> map(64 * 1024);  // host memory: reading the map allocates nothing
  UINTN size = map.size(), key = 0, stride = 0;
  UINT32 version = 0;
  ASSERT_EQ(Bs()->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(map.data()), &key, &stride, &version),
            EFI_SUCCESS);
  EFI_BOOT_SERVICES *bs = Bs();
  // The notify runs inside this call, so saw is complete when it returns.
  ASSERT_EQ(bs->ExitBootServices(image, key), EFI_SUCCESS);

  EXPECT_TRUE(saw.Ran);
  EXPECT_EQ(saw.Pool, EFI_UNSUPPORTED);
  EXPECT_EQ(saw.Pages, EFI_UNSUPPORTED);
  EXPECT_EQ(saw.Map, EFI_BUFFER_TOO_SMALL);  // reading the map is allowed
  std::vector<std::string> seen = TakeViolations();
  // Two reports for three calls: GetMemoryMap adds none.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "AllocatePool called by an ExitBootServices notify function");
  EXPECT_EQ(seen[1], "AllocatePages called by an ExitBootServices notify function");

  EFI_SYSTEM_TABLE *st = St();
  EXPECT_EQ(st->ConIn, nullptr);
  EXPECT_EQ(st->ConOut, nullptr);
  EXPECT_EQ(st->StdErr, nullptr);
  EXPECT_EQ(st->ConsoleInHandle, nullptr);
  EXPECT_EQ(st->ConsoleOutHandle, nullptr);
  EXPECT_EQ(st->StandardErrorHandle, nullptr);
  EXPECT_EQ(st->BootServices, nullptr);
  // The runtime services outlive the boot services, so this pointer must stay.
  EXPECT_EQ(st->RuntimeServices, Rt());
  // Works on a copy so that the live table keeps its checksum. The match shows that the CRC was
  // computed again after the pointers were cleared.
  EFI_SYSTEM_TABLE copy = *st;
  copy.Hdr.CRC32 = 0;
  EXPECT_EQ(sim::Crc32(&copy, sizeof copy), st->Hdr.CRC32);
}

// The services that serve their common case without the full entry (TPL
// changes and signals) still refuse after ExitBootServices, with the lint on
// and off, and change nothing.
TEST(ExitedBootServicesTest, TplChangesAndSignalsAreRefusedLikeEveryOtherService) {
  for (bool lint : {false, true}) {
    SCOPED_TRACE(lint ? "lint" : "no lint");
    sim::FirmwareOptions options;
    options.TplPairingLint = lint;
    // The event stays open, since it is not closed before boot services end, and would otherwise
    // be reported as a leak.
    options.ReportLeaksAtTeardown = false;
    // Declared before fw, so it is still there for the handler while fw is destroyed.
    std::vector<std::string> violations;
    sim::Firmware fw(options);
    fw.SetViolationHandler([&](const std::string &message) { violations.push_back(message); });
    EFI_BOOT_SERVICES *bs = fw.BootServices();
    int runs = 0;
    EFI_EVENT event = nullptr;
    ASSERT_EQ(bs->CreateEvent(
                  EVT_NOTIFY_SIGNAL, TPL_CALLBACK, [](EFI_EVENT, VOID *context) { ++*static_cast<int *>(context); },
                  &runs, &event),
              EFI_SUCCESS);
    // Sets the exited state directly, with no image handle or memory map key needed.
    fw.MarkBootServicesExited();
    bs->RaiseTPL(TPL_NOTIFY);
    // RaiseTPL has no status to return, so the refusal shows only in the unchanged level and in
    // the report.
    EXPECT_EQ(fw.Events().CurrentTpl(), TPL_APPLICATION);
    bs->RestoreTPL(TPL_APPLICATION);
    EXPECT_EQ(bs->SignalEvent(event), EFI_UNSUPPORTED);
    EXPECT_EQ(runs, 0);
    // Exactly one report for each of the three calls, in call order, and the same with the lint on
    // as with it off.
    EXPECT_EQ(violations, (std::vector<std::string>{"boot service RaiseTPL called after ExitBootServices",
                                                    "boot service RestoreTPL called after ExitBootServices",
                                                    "boot service SignalEvent called after ExitBootServices"}));
  }
}

}  // namespace
