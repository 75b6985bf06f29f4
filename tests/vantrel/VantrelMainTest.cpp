// The main flow around the parsers: the two start failures, the message
// package's life, the strings and their cut, and the system-memory base.
#include "KrnLdrPlatform.h"
#include "VantrelHelper.h"
#include "VantrelTestSupport.h"
#include "sim/SimRuntime.h"
#include "uefi/GlobalVariable.h"

namespace vantreltest {
namespace {

using Main = VantrelFixture;

// The device-path-from-text protocol is removed before the start, and the loader gives up without
// a console line or a kernel start. The package count of 0 shows that this failure leaves no
// message package behind either.
TEST_F(Main, WithoutDevicePathFromTextStopsSilently) {
  RemoveFromText();
  EXPECT_EQ(RunWithOptions(u"Image"), EFI_NOT_FOUND);
  EXPECT_EQ(Console(), "");
  EXPECT_TRUE(KernelStart().Calls.empty());
  EXPECT_EQ(Hii->PackageListCount(), 0u);
}

TEST_F(Main, MessagesThatCannotBeRegisteredStopSilently) {
  // The injected status differs from the expected one on purpose: registration fails with
  // EFI_OUT_OF_RESOURCES, yet the run must return EFI_NOT_FOUND, so the cause is not passed
  // through to the caller.
  Hii->FailNextRegistration(EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(RunWithOptions(u"Image"), EFI_NOT_FOUND);
  EXPECT_EQ(Console(), "");
  EXPECT_TRUE(KernelStart().Calls.empty());
}

TEST_F(Main, WithoutHiiStopsSilently) {
  // Destroying the simulator takes the HII services away before the run. BeforeTeardown resets the
  // same pointer again, which does nothing on an empty unique_ptr.
  Hii.reset();
  EXPECT_EQ(RunWithOptions(u"Image"), EFI_NOT_FOUND);
  EXPECT_EQ(Console(), "");
}

TEST_F(Main, MessagePackageLivesForTheRunOnly) {
  // With KernelStart() at its defaults from SetUp, a run that reaches the kernel start ends in
  // EFI_LOAD_ERROR. Here that status therefore means that everything before the kernel start
  // succeeded.
  EXPECT_EQ(RunWithOptions(u"Image"), EFI_LOAD_ERROR);
  ASSERT_EQ(KernelStart().Calls.size(), 1u);
  // The flag is sampled by the fixture's probe during the kernel start. It can't be checked from
  // here, because the package is gone again once the run returns.
  EXPECT_TRUE(KernelStart().Calls[0].MessagesRegistered);
  EXPECT_EQ(Hii->PackageListCount(), 0u);
  // A second run registers it again: nothing of the first run is left.
  EXPECT_EQ(RunWithOptions(u"Image"), EFI_LOAD_ERROR);
  // Console() returns the output of both runs together, so the error line is expected twice.
  EXPECT_EQ(Console(), BootError("Load Error") + BootError("Load Error"));
}

TEST_F(Main, KernelStartStatusIsReported) {
  // This has to come after SetUp, which puts KernelStart() back to its defaults.
  KernelStart().Status = EFI_NOT_FOUND;
  EXPECT_EQ(RunWithOptions(u"Image"), EFI_NOT_FOUND);
  EXPECT_EQ(Console(), BootError("Not Found"));
}

TEST_F(Main, StatusWithoutANamePrintsInHexadecimal) {
  // An EFI error carries the top bit of a 64-bit status, so 0x55 becomes 0x8000000000000055. No
  // status name belongs to it, and the %r of the message then prints the 16 digits without a 0x
  // prefix.
  KernelStart().Status = EfiErr(0x55);
  EXPECT_EQ(RunWithOptions(u"Image"), EfiErr(0x55));
  EXPECT_EQ(Console(), BootError("8000000000000055"));
}

TEST_F(Main, MessagesUseThePlatformLanguage) {
  std::string language = "en-US";
  // The variable holds a terminated ASCII string, hence size() + 1: "en-US" takes 6 bytes.
  ASSERT_EQ(Rt()->SetVariable(EFI_PLATFORM_LANG_VARIABLE_NAME, &gEfiGlobalVariableGuid,
                              EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, language.size() + 1,
                              language.c_str()),
            EFI_SUCCESS);
  // With load options an unknown flag ends in EFI_INVALID_PARAMETER and the '%c%c' message. The
  // shell mode table expects EFI_VOLUME_CORRUPTED and another message for the same flag.
  EXPECT_EQ(RunWithOptions(u"Image -x y"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Console(), "Invalid flag or flag value '-x'.\r\n" + BootError("Invalid Parameter"));
}

TEST_F(Main, AnUnsupportedPlatformLanguageFallsBackToThePackagesOwn) {
  std::string language = "fr-FR";
  ASSERT_EQ(Rt()->SetVariable(EFI_PLATFORM_LANG_VARIABLE_NAME, &gEfiGlobalVariableGuid,
                              EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, language.size() + 1,
                              language.c_str()),
            EFI_SUCCESS);
  // The package has no "fr-FR" strings, but the error must still appear in English. The fallback
  // belongs to the platform language only: a language named in the call itself has none, as
  // AMessageThatCannotBeFetchedIsOutOfResources shows.
  EXPECT_EQ(RunWithOptions(u"Image"), EFI_LOAD_ERROR);
  EXPECT_EQ(Console(), BootError("Load Error"));
}

// A firmware whose ExitBootServices never succeeds and shuts its services
// down on the first call, as UEFI allows: from then on every boot service
// but GetMemoryMap is a violation of the simulated firmware, and so is the
// console.
class MainAfterAFailedExit : public VantrelFixture {
 protected:
  // The base SetUp goes first: it provides the firmware whose table is patched here, and it resets
  // KernelStart(), which would wipe LeaveBootServices if it ran later.
  void SetUp() override {
    VantrelFixture::SetUp();
    // Violations are collected, so that the test can compare the whole list with an empty one and
    // a failure prints the offending calls.
    Fw().SetViolationHandler([this](const std::string &m) { Violations.push_back(m); });
    Bs()->ExitBootServices = FailingExit;
    // The loader needs a fresh map for another try, after the first call has already marked the
    // services as exited. This replacement asks the simulated memory directly, so the permitted
    // call doesn't depend on the table's usual entry.
    Bs()->GetMemoryMap = DirectGetMemoryMap;
    KernelStart().LeaveBootServices = true;
    // The counter is static and would otherwise carry its value over from an earlier test in the
    // same process.
    ExitCalls = 0;
  }
  void TearDown() override {
    // What the run held stays with the firmware, which goes unchecked.
    Shell.reset();
    Hobs.reset();
    Collation.reset();
    Hii.reset();
    AbandonFirmware();
    VantrelFixture::TearDown();
  }
  // A boot services entry is a plain function pointer without an object. That is why this function
  // is static, counts in a static member and finds the firmware through Current().
  static EFI_STATUS EFIAPI FailingExit(EFI_HANDLE, UINTN) {
    ++ExitCalls;
    sim::Firmware::Current().MarkBootServicesExited();
    // UEFI returns this status for a stale map key, which tells the caller to fetch the memory map
    // again and retry.
    return EFI_INVALID_PARAMETER;
  }
  static EFI_STATUS EFIAPI DirectGetMemoryMap(UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key, UINTN *descriptorSize,
                                              UINT32 *version) {
    return sim::Firmware::Current().Memory().GetMemoryMap(size, map, key, descriptorSize, version);
  }
  // Rebuilds the serial output from the recorded hardware accesses. Only writes to the base
  // address count as characters; reads and accesses to other addresses are passed over.
  static std::string Serial() {
    std::string out;
    for (UINTN i = 0; i < KrnLdrHwRecordingCount(); ++i) {
      const KRNLDR_HW_ACCESS *a = KrnLdrHwRecordingAccess(i);
      if (a->Kind == KrnLdrHwWrite && a->Address == kKrnLdrSerialBase) out.push_back(char(a->Value));
    }
    return out;
  }
  std::vector<std::string> Violations;
  static inline unsigned ExitCalls = 0;
};

TEST_F(MainAfterAFailedExit, NothingButTheSerialPortIsUsedOnceTheTriesRunOut) {
  EFI_STATUS status = RunWithOptions(u"VenHw(e61d73b9-a384-4acc-aeab-82e828f3628b)/Image -c quiet");
  EXPECT_EQ(status, EFI_INVALID_PARAMETER);
  // The number of tries is left open; the test only requires that the loader doesn't stop at the
  // first refusal.
  EXPECT_GT(ExitCalls, 1u) << "retried";
  EXPECT_EQ(Violations, std::vector<std::string>{});
  EXPECT_EQ(Console(), "");
  // Removing the package would need services that are already shut down, so here the list is
  // expected to outlive the run, unlike in MessagePackageLivesForTheRunOnly.
  EXPECT_EQ(Hii->PackageListCount(), 1u) << "the message package is not removed";
  EXPECT_EQ(Serial(), BootError("Invalid Parameter"));
}

// The package as registered: one English string package whose strings are
// the messages by number.
class Messages : public VantrelFixture {
 protected:
  // These tests call the message functions without running the loader, so SetUp does the start-up
  // itself: an image to own the package, then the library, then the registration.
  void SetUp() override {
    VantrelFixture::SetUp();
    Image = Fw().Protocols().CreateImage(Entry, nullptr, 0);
    KrnLdrLibraryStartup(Image, St());
    ASSERT_EQ(KrnLdrRegisterMessages(Image), EFI_SUCCESS);
  }
  // Undoes SetUp in reverse. It must come before the base BeforeTeardown, which destroys the HII
  // simulator that the package is registered with.
  void BeforeTeardown() override {
    KrnLdrUnregisterMessages();
    KrnLdrLibraryShutdown();
    VantrelFixture::BeforeTeardown();
  }
  static EFI_STATUS EFIAPI Entry(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; }
  // Returns a copy and frees the pool string, so callers have nothing to release. A missing string
  // comes back as "(none)", which keeps it apart from one that is present but empty.
  std::u16string String(EFI_STRING_ID id, const CHAR8 *language = nullptr) {
    CHAR16 *text = KrnLdrGetString(id, language);
    if (text == nullptr) return u"(none)";
    std::u16string copy(text);
    Bs()->FreePool(text);
    return copy;
  }
  EFI_HANDLE Image = nullptr;
};

TEST_F(Messages, PackageHoldsEveryMessage) {
  EFI_HII_HANDLE list = Hii->Find(gKrnLdrMessagePackageListGuid);
  ASSERT_NE(list, nullptr);
  // Ownership matters beyond this test: the fixture's MessagesRegistered probe accepts the list
  // only if the running image owns it.
  EXPECT_EQ(Hii->OwnerOf(list), Image);
  EXPECT_EQ(String(KRNLDR_STR_LANGUAGE_NAME), u"English");
  EXPECT_EQ(String(KRNLDR_STR_INVALID_PARAMETER), u"Invalid parameter : '%s'\r\n");
  EXPECT_EQ(String(KRNLDR_STR_BOOT_ERROR), u"Linux boot loader error - %r.\r\n");
  EXPECT_EQ(String(KRNLDR_STR_INVALID_FLAG), u"Invalid flag or flag value '%c%c'.\r\n");
  EXPECT_EQ(String(KRNLDR_STR_NO_KERNEL_PATH), u"Path to the Linux kernel not defined.\r\n");
  EXPECT_EQ(String(KRNLDR_STR_MISSING_VALUE), u"Missing value for flag '-%c'\r\n");
  EXPECT_EQ(String(KRNLDR_STR_ATAG_AND_FDT), u"The Linux Kernel can not have both ATAG and FDT support.\r\n");
  std::u16string usage = String(KRNLDR_STR_USAGE);
  // The usage text is plain ASCII, so narrowing it one character at a time loses nothing.
  EXPECT_EQ(std::string(usage.begin(), usage.end()), kUsage);
  EXPECT_EQ(String(9), u"(none)");
  EXPECT_EQ(String(KRNLDR_STR_BOOT_ERROR, "en-US"), u"Linux boot loader error - %r.\r\n");
  EXPECT_EQ(String(KRNLDR_STR_BOOT_ERROR, "fr-FR"), u"(none)");
}

TEST_F(Messages, UsageIsPrintedOneLineAtATime) {
  // The usage text is far longer than the 79 characters at which a message is cut, and it must
  // still come out whole.
  KrnLdrPrintUsage(nullptr);
  EXPECT_EQ(Console(), kUsage);
  // The line with its trailing blank keeps it.
  EXPECT_NE(Console().find("volume being \r\n"), std::string::npos);
}

TEST_F(Messages, MessageIsCutAt79Characters) {
  std::u16string argument(200, u'a');
  EXPECT_EQ(KrnLdrPrintMessage(nullptr, KRNLDR_STR_INVALID_PARAMETER, argument.c_str()), EFI_SUCCESS);
  // The text before the argument has 21 characters, which leaves 79 - 21 = 58 of the 200. The
  // closing quote and the line end fall beyond the cut, so the output stops in mid-line.
  std::string expected = "Invalid parameter : '" + std::string(79 - 21, 'a');
  EXPECT_EQ(Console(), expected);
  EXPECT_EQ(Console().size(), 79u);
}

TEST_F(Messages, MessageOfExactly79CharactersIsWhole) {
  // 21 + 55 + 3 ("'\r\n") = 79: nothing is cut.
  std::u16string argument(79 - 21 - 3, u'b');
  EXPECT_EQ(KrnLdrPrintMessage(nullptr, KRNLDR_STR_INVALID_PARAMETER, argument.c_str()), EFI_SUCCESS);
  EXPECT_EQ(Console(), "Invalid parameter : '" + std::string(55, 'b') + "'\r\n");
}

TEST_F(Messages, AMessageThatCannotBeFetchedIsOutOfResources) {
  EXPECT_EQ(KrnLdrPrintMessage(nullptr, 42), EFI_OUT_OF_RESOURCES);
  // EFI_SUCCESS is only the argument for %r here. The call fails because the package has no
  // "fr-FR" string, and nothing is printed in another language instead.
  EXPECT_EQ(KrnLdrPrintMessage("fr-FR", KRNLDR_STR_BOOT_ERROR, EFI_SUCCESS), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Console(), "");
}

// The system-memory base handed to the kernel start.
class MemoryBase : public VantrelFixture {
 protected:
  // The options come from a member, so a derived fixture must fill Ram before it calls the base
  // SetUp.
  sim::FirmwareOptions Options() override { return Ram; }
  sim::FirmwareOptions Ram;
};

TEST_F(MemoryBase, FromTheLowestHobRegion) {
  Hobs = std::make_unique<sim::SimHobList>();
  // The regions are out of order on purpose. 0x10000000 is lowest but is mapped I/O, and of the
  // two system-memory regions 0x48000000 lies below 0x60000000. It also differs from the
  // 0x40000000 that the memory map would give, so the result shows which source was used.
  Hobs->Resource(EFI_RESOURCE_SYSTEM_MEMORY, 0x60000000, 0x10000000)
      .Resource(EFI_RESOURCE_MEMORY_MAPPED_IO, 0x10000000, 0x1000)
      .Resource(EFI_RESOURCE_SYSTEM_MEMORY, 0x48000000, 0x08000000);
  ASSERT_EQ(Hobs->Install(Fw()), EFI_SUCCESS);
  EXPECT_EQ(RunWithOptions(u"Image"), EFI_LOAD_ERROR);
  ASSERT_EQ(KernelStart().Calls.size(), 1u);
  EXPECT_EQ(KernelStart().Calls[0].SystemMemoryBase, 0x48000000u);
}

TEST_F(MemoryBase, WithoutHobListFromTheMemoryMap) {
  EXPECT_EQ(RunWithOptions(u"Image"), EFI_LOAD_ERROR);
  ASSERT_EQ(KernelStart().Calls.size(), 1u);
  EXPECT_EQ(KernelStart().Calls[0].SystemMemoryBase, 0x40000000u);
}

TEST_F(MemoryBase, HobListWithoutSystemMemoryFallsBackToTheMemoryMap) {
  Hobs = std::make_unique<sim::SimHobList>();
  // A HOB list that is present but names only mapped I/O must not yield 0x10000000 or 0; it has to
  // count as if there were no list.
  Hobs->Resource(EFI_RESOURCE_MEMORY_MAPPED_IO, 0x10000000, 0x1000);
  ASSERT_EQ(Hobs->Install(Fw()), EFI_SUCCESS);
  EXPECT_EQ(RunWithOptions(u"Image"), EFI_LOAD_ERROR);
  ASSERT_EQ(KernelStart().Calls.size(), 1u);
  EXPECT_EQ(KernelStart().Calls[0].SystemMemoryBase, 0x40000000u);
}

class MemoryBaseTwoRanges : public MemoryBase {
 protected:
  void SetUp() override {
    // Three 16 MiB ranges, out of order. The lowest, 0x30000000, is reserved and must not count;
    // of the two conventional ones 0x38000000 is the lower, though it is listed last. They are set
    // before the base SetUp so that the firmware is built with them.
    Ram.Ram = {{0x50000000, 16ull << 20, EfiConventionalMemory}, {0x30000000, 16ull << 20, EfiReservedMemoryType},
               {0x38000000, 16ull << 20, EfiConventionalMemory}};
    MemoryBase::SetUp();
  }
};

TEST_F(MemoryBaseTwoRanges, LowestRamDescriptorNotLowestDescriptor) {
  EXPECT_EQ(RunWithOptions(u"Image"), EFI_LOAD_ERROR);
  ASSERT_EQ(KernelStart().Calls.size(), 1u);
  EXPECT_EQ(KernelStart().Calls[0].SystemMemoryBase, 0x38000000u);
}

}  // namespace
}  // namespace vantreltest
