// Shell mode: argument vectors from the simulated shell, each with the
// exact console output, the status, and what reached the kernel start.
#include <optional>

#include "VantrelTestSupport.h"

namespace vantreltest {
namespace {

// One run and its expected result. Boots decides how much is checked: when it is false the kernel
// start must not be reached, and the fields after it are ignored.
struct ShellCase {
  const char *Name;
  std::vector<std::u16string> Args;  // after the command name
  EFI_STATUS Status;
  std::string Console;
  bool Boots = false;
  std::u16string Kernel = u"";
  // An empty text here or in Initrd means that the kernel start must receive no such path at all,
  // not an empty one.
  std::u16string Fdt = u"";
  std::u16string Initrd = u"";
  // Optional, so that "no command line" stays distinct from one that is present, such as the
  // single quote in OneQuoteCommandLineIsKept.
  std::optional<std::string> CommandLine = std::nullopt;
};

// Lets a failing case be reported by its name instead of as a dump of the structure.
std::ostream &operator<<(std::ostream &out, const ShellCase &c) { return out << c.Name; }

// kCases copies this string and kLong while it is initialised, so both must stay above it in the
// file.
const std::string kStartFailed = BootError("Load Error");
// 101 characters, enough to overrun the 79-character limit of a message.
const std::u16string kLong = u"-" + std::u16string(100, u'x');

// Some expected values need working out. In LongMessageCutAt79Characters the fixed text and the
// dash take 22 characters, leaving 57 of the 100 x's; the line end is cut off too, so the boot
// error follows on the same line. The ATAG rows show that 4294967295, all 32 bits set, counts as
// no ATAG offset, while 2272 is refused: as unsupported when alone, as out of resources when -d is
// given too. In CaretPositional the caret keeps "-Image" from being read as a flag and is dropped
// from the path.
const ShellCase kCases[] = {
    {"CommandNameAlone", {}, EFI_INVALID_PARAMETER, kUsage + BootError("Invalid Parameter")},
    {"TwoPositionalArguments", {u"Image", u"Other"}, EFI_INVALID_PARAMETER, kUsage + BootError("Invalid Parameter")},
    {"UnknownFlag", {u"Image", u"-x"}, EFI_VOLUME_CORRUPTED, "Invalid parameter : '-x'\r\n" + BootError("Volume Corrupt")},
    {"LongMessageCutAt79Characters", {u"Image", kLong}, EFI_VOLUME_CORRUPTED,
     "Invalid parameter : '-" + std::string(79 - 22, 'x') + BootError("Volume Corrupt")},
    {"SlashValueIsAFlag", {u"Image", u"-d", u"/fdt.dtb"}, EFI_VOLUME_CORRUPTED,
     "Invalid parameter : '/fdt.dtb'\r\n" + BootError("Volume Corrupt")},
    {"KernelOnly", {u"Image"}, EFI_LOAD_ERROR, kStartFailed, true, u"Image"},
    {"NamesIgnoreCase", {u"Image", u"-D", u"fdt.dtb"}, EFI_LOAD_ERROR, kStartFailed, true, u"Image", u"fdt.dtb"},
    {"LastOccurrenceWins", {u"Image", u"-d", u"a.dtb", u"-d", u"b.dtb"}, EFI_LOAD_ERROR, kStartFailed, true,
     u"Image", u"b.dtb"},
    {"AtagWithFdtFlagWithoutValue", {u"Image", u"-a", u"2272", u"-d"}, EFI_OUT_OF_RESOURCES,
     "The Linux Kernel can not have both ATAG and FDT support.\r\n" + BootError("Out of Resources")},
    {"AtagWithFdt", {u"Image", u"-d", u"a.dtb", u"-a", u"2272"}, EFI_OUT_OF_RESOURCES,
     "The Linux Kernel can not have both ATAG and FDT support.\r\n" + BootError("Out of Resources")},
    {"AtagWithoutValueIsIgnored", {u"Image", u"-d", u"a.dtb", u"-a"}, EFI_LOAD_ERROR, kStartFailed, true, u"Image",
     u"a.dtb"},
    {"AtagRefused", {u"Image", u"-a", u"2272"}, EFI_UNSUPPORTED, BootError("Unsupported")},
    {"AtagAllOnesMeansNone", {u"Image", u"-a", u"4294967295"}, EFI_LOAD_ERROR, kStartFailed, true, u"Image"},
    {"QuotedCommandLineLosesItsQuotes", {u"Image", u"-c", u"\"console=ttyAMA0 quiet\""}, EFI_LOAD_ERROR,
     kStartFailed, true, u"Image", u"", u"", "console=ttyAMA0 quiet"},
    {"OneQuoteCommandLineIsKept", {u"Image", u"-c", u"\""}, EFI_LOAD_ERROR, kStartFailed, true, u"Image", u"", u"",
     "\""},
    {"CommandLineWithoutQuotes", {u"Image", u"-c", u"root=/dev/vda"}, EFI_LOAD_ERROR, kStartFailed, true, u"Image",
     u"", u"", "root=/dev/vda"},
    {"EveryFlag", {u"Image", u"-f", u"i.img", u"-d", u"a.dtb", u"-c", u"x"}, EFI_LOAD_ERROR, kStartFailed, true,
     u"Image", u"a.dtb", u"i.img", "x"},
    {"CaretPositional", {u"^-Image"}, EFI_LOAD_ERROR, kStartFailed, true, u"-Image"},
    {"HelpFlagHasNoEffect", {u"Image", u"-?"}, EFI_LOAD_ERROR, kStartFailed, true, u"Image"},
    {"InvalidDevicePathText", {u"VenHw(1234)/Image"}, EFI_INVALID_PARAMETER, BootError("Invalid Parameter")},
};

// The parameter interface is added separately because the fixture derives from SimFixture and not
// from a parameterised test class.
class ShellTable : public VantrelFixture, public ::testing::WithParamInterface<ShellCase> {};

TEST_P(ShellTable, PrintsAndReturnsExactly) {
  const ShellCase &c = GetParam();
  // The first element is the command name, which the rows leave out.
  std::vector<std::u16string> argv = {u"Vantrel"};
  argv.insert(argv.end(), c.Args.begin(), c.Args.end());
  EXPECT_EQ(RunFromShell(argv), c.Status);
  EXPECT_EQ(Console(), c.Console);
  if (!c.Boots) {
    EXPECT_TRUE(KernelStart().Calls.empty());
    return;
  }
  ASSERT_EQ(KernelStart().Calls.size(), 1u);
  const KernelStartCall &call = KernelStart().Calls[0];
  // Paths are compared as device path bytes, with the expected side converted from the row's text
  // by PathOf.
  EXPECT_EQ(call.Kernel, PathOf(c.Kernel));
  EXPECT_EQ(call.Fdt, c.Fdt.empty() ? std::nullopt : std::optional(PathOf(c.Fdt)));
  EXPECT_EQ(call.Initrd, c.Initrd.empty() ? std::nullopt : std::optional(PathOf(c.Initrd)));
  EXPECT_EQ(call.CommandLine, c.CommandLine);
  EXPECT_TRUE(call.MessagesRegistered);
}

// The row names become part of the test names, so each must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ShellTable, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.Name); });

using ShellMode = VantrelFixture;

TEST_F(ShellMode, ShellFilePathsNeverReachTheTextConversion) {
  // The shell is created here so that files can be mapped before the run. RunFromShell keeps a
  // shell that already exists.
  Shell = std::make_unique<sim::SimShell>(Fw());
  // MapFile is given pointers into these two vectors, which stay alive and unchanged until the
  // test ends.
  std::vector<uint8_t> image = PathOf(u"VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)/Image");
  std::vector<uint8_t> fdt = PathOf(u"VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)/fdt.dtb");
  Shell->MapFile(u"fs2:Image", reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(image.data()));
  Shell->MapFile(u"fs2:fdt.dtb", reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(fdt.data()));
  // The initrd is not a shell file: it is converted from its text. A text
  // the conversion would refuse proves the kernel and FDT were not converted.
  RemoveFromText();
  // Static because the lambdas below serve as plain function pointers and can't capture a local.
  // It is cleared at once, so that a repeated run starts empty.
  static std::vector<std::u16string> converted;
  converted.clear();
  // Both entries do the real conversion. Only the second, for whole paths, also records its text.
  static EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL recording = {
      [](const CHAR16 *text) { return DevPathConvertTextToDeviceNode(text); },
      [](const CHAR16 *text) {
        converted.push_back(text);
        return DevPathConvertTextToDevicePath(text);
      }};
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(Bs()->InstallProtocolInterface(&handle, &gEfiDevicePathFromTextProtocolGuid, EFI_NATIVE_INTERFACE,
                                           &recording),
            EFI_SUCCESS);

  // The FDT is typed as "FS2:" although it was mapped as "fs2:", so the lookup has to ignore case
  // for it to be found.
  EXPECT_EQ(RunFromShell({u"Vantrel", u"fs2:Image", u"-d", u"FS2:fdt.dtb", u"-f", u"MemoryMapped(0xB,0x1000,0x1FFF)"}),
            EFI_LOAD_ERROR);
  ASSERT_EQ(KernelStart().Calls.size(), 1u);
  EXPECT_EQ(KernelStart().Calls[0].Kernel, image);
  EXPECT_EQ(KernelStart().Calls[0].Fdt, fdt);
  EXPECT_EQ(KernelStart().Calls[0].Initrd, PathOf(u"MemoryMapped(0xB,0x1000,0x1FFF)"));
  EXPECT_EQ(converted, (std::vector<std::u16string>{u"MemoryMapped(0xB,0x1000,0x1FFF)"}));
  // All three paths were offered to the shell first, in the order kernel, FDT, initrd and spelled
  // as typed. Together with the single recorded conversion this shows that text conversion is the
  // fallback.
  EXPECT_EQ(Shell->FilePathQueries(),
            (std::vector<std::u16string>{u"fs2:Image", u"FS2:fdt.dtb", u"MemoryMapped(0xB,0x1000,0x1FFF)"}));
  // The recording protocol is replaced by the standard one, which gives FromTextHandle a value
  // again for BeforeTeardown to uninstall.
  ASSERT_EQ(Bs()->UninstallProtocolInterface(handle, &gEfiDevicePathFromTextProtocolGuid, &recording), EFI_SUCCESS);
  InstallFromText();
}

TEST_F(ShellMode, PageBreakFlagTurnsTheShellsModeOn) {
  EXPECT_EQ(RunFromShell({u"Vantrel", u"Image", u"-b"}), EFI_LOAD_ERROR);
  // The mode can be read after the run because the fixture keeps the shell and only detaches the
  // image from it.
  EXPECT_TRUE(Shell->PageBreak());
  EXPECT_EQ(KernelStart().Calls.size(), 1u);
}

TEST_F(ShellMode, ShellSupportNotInitialisedIsAborted) {
  // The parameters are there but the shell protocol is not: shell mode, but
  // the shell support can't start.
  EXPECT_EQ(RunFromShell({u"Vantrel", u"Image"}, {.ShellProtocol = false}), EFI_ABORTED);
  EXPECT_EQ(Console(), BootError("Aborted"));
  EXPECT_TRUE(KernelStart().Calls.empty());
}

// Runs the loader again and again, failing allocation 1, then 2 and so on. Each pass must end in
// an error and leave the pool as it found it, which covers the clean-up path behind each
// allocation up to the kernel start.
TEST_F(ShellMode, EveryAllocationFailureEndsCleanly) {
  // The FDT and the quoted command line are there to bring their own allocations into the
  // sequence.
  std::vector<std::u16string> argv = {u"Vantrel", u"Image", u"-d", u"a.dtb", u"-c", u"\"x y\""};
  for (unsigned n = 1; n < 200; ++n) {
    size_t before = Fw().Memory().PoolBlocksOutstanding();
    // Cleared for each pass, so that the check at the end of the loop sees only this pass.
    KernelStart().Calls.clear();
    Fw().Memory().FailNthAllocation(n);
    EFI_STATUS status = RunFromShell(argv);
    // Fault injection ends before the checks, so a failure that is still pending can't hit a later
    // allocation.
    Fw().Memory().ClearFaultInjection();
    // This holds for the last pass too: reaching the kernel start also ends in an error, its
    // default EFI_LOAD_ERROR.
    EXPECT_TRUE(EFI_ERROR(status)) << "allocation " << n;
    EXPECT_EQ(Fw().Memory().PoolBlocksOutstanding(), before) << "allocation " << n;
    // Once the kernel start is reached, the failing allocation no longer stops the loader and
    // larger numbers add nothing.
    if (!KernelStart().Calls.empty()) break;
  }
  // Without this the test would also pass if the loop ran up to its limit of 200 and no pass got
  // through.
  EXPECT_FALSE(KernelStart().Calls.empty());
}

}  // namespace
}  // namespace vantreltest
