// Finding the shell at start-up (the UEFI Shell pair or the older pair),
// parsing its own argument vector, page-break mode, and closing everything
// at exit.
#include "ShellArgTestSupport.h"
#include "sim/shell/SimShell.h"

namespace shellargtest {
namespace {

// Runs start-up, parsing and shutdown of the argument library against a simulated shell attached
// to the test's image. Options choose which protocols the shell publishes and on which handle, and
// StartShell has to come before the ShellArgInitialize call that is meant to find them. Tests then
// parse the attached vector or count the image's open records, which show that a protocol was
// opened once and closed again after a shutdown or a failed start. The flag table holds just -d,
// so -b is accepted without being listed.
const SHELL_ARG_PARAM_ITEM kFlags[] = {{u"-d", ShellArgTypeValue}, {nullptr, ShellArgTypeEnd}};

class ShellArgInit : public ShellArgFixture {
 protected:
  // The base class runs ShellArgShutdown, which closes what the library opened from the shell, so
  // it has to go first, while the shell still exists.
  void BeforeTeardown() override {
    ShellArgFixture::BeforeTeardown();
    Shell.reset();
  }
  // Attaches the shell to the fixture's image but initializes nothing, so each test makes the
  // ShellArgInitialize call itself and can check its status.
  void StartShell(sim::SimShellOptions options, std::vector<std::u16string> argv) {
    Shell = std::make_unique<sim::SimShell>(Fw(), options);
    Shell->Attach(Image, argv);
  }
  // Open records the image holds on its own handle for Protocol.
  size_t OpensOn(EFI_HANDLE handle, const EFI_GUID &protocol) {
    // Sums OpenCount because one record can stand for several opens by the same agent; counting
    // records would hide a repeated open.
    size_t count = 0;
    for (auto &record : Fw().Protocols().OpenRecords(handle, protocol))
      if (record.AgentHandle == Image) count += record.OpenCount;
    return count;
  }
  // Stays null until StartShell, which lets a test call ShellArgInitialize with no shell present.
  std::unique_ptr<sim::SimShell> Shell;
};

TEST_F(ShellArgInit, UefiShellPairGivesTheArgumentVector) {
  StartShell({}, {u"Vantrel", u"Image", u"-d", u"a.dtb"});
  ASSERT_EQ(ShellArgInitialize(), EFI_SUCCESS);
  EXPECT_NE(ShellArgShellProtocol(), nullptr);
  EXPECT_EQ(OpensOn(Image, gEfiShellParametersProtocolGuid), 1u);

  LIST_ENTRY *package = nullptr;
  ASSERT_EQ(ShellArgParse(kFlags, &package, nullptr, TRUE, FALSE), EFI_SUCCESS);
  // The count covers positional arguments only: the command name and "Image". The flag -d and its
  // value are left out.
  EXPECT_EQ(ShellArgGetCount(package), 2u);
  EXPECT_EQ(Text(ShellArgGetRawValue(package, 1)), u"Image");
  EXPECT_EQ(Text(ShellArgGetValue(package, u"-d")), u"a.dtb");
  ShellArgFreePackage(package);

  ShellArgShutdown();
  EXPECT_EQ(OpensOn(Image, gEfiShellParametersProtocolGuid), 0u);
  EXPECT_EQ(ShellArgShellProtocol(), nullptr);
}

TEST_F(ShellArgInit, ShellProtocolOnTheImageHandleIsOpenedAndClosed) {
  // Puts the shell protocol on the image's own handle, where the open made by start-up shows up in
  // OpensOn(Image, ...).
  StartShell({.ShellOnImageHandle = true}, {u"Vantrel"});
  ASSERT_EQ(ShellArgInitialize(), EFI_SUCCESS);
  EXPECT_EQ(OpensOn(Image, gEfiShellProtocolGuid), 1u);
  ShellArgShutdown();
  EXPECT_EQ(OpensOn(Image, gEfiShellProtocolGuid), 0u);
}

TEST_F(ShellArgInit, LaterCallsSucceedAtOnce) {
  StartShell({}, {u"Vantrel"});
  ASSERT_EQ(ShellArgInitialize(), EFI_SUCCESS);
  ASSERT_EQ(ShellArgInitialize(), EFI_SUCCESS);
  // The second call must not open the protocol again, which would raise this count to 2.
  EXPECT_EQ(OpensOn(Image, gEfiShellParametersProtocolGuid), 1u);
}

TEST_F(ShellArgInit, PageBreakFlagTurnsTheShellsModeOn) {
  StartShell({}, {u"Vantrel", u"Image", u"-b"});
  ASSERT_EQ(ShellArgInitialize(), EFI_SUCCESS);
  LIST_ENTRY *package = nullptr;
  ASSERT_EQ(ShellArgParse(kFlags, &package, nullptr, TRUE, FALSE), EFI_SUCCESS);
  EXPECT_TRUE(Shell->PageBreak());
  // The -b argument is kept as a flag and takes no position, so the command name and "Image" are
  // all that count.
  EXPECT_EQ(ShellArgGetCount(package), 2u);
  ShellArgFreePackage(package);
}

TEST_F(ShellArgInit, NoPageBreakWithoutAutoPageBreak) {
  StartShell({}, {u"Vantrel", u"-b"});
  ASSERT_EQ(ShellArgInitialize(), EFI_SUCCESS);
  LIST_ENTRY *package = nullptr;
  // The fourth argument is FALSE here: -b still parses without error, but the shell's mode must
  // stay as it was.
  ASSERT_EQ(ShellArgParse(kFlags, &package, nullptr, FALSE, FALSE), EFI_SUCCESS);
  EXPECT_FALSE(Shell->PageBreak());
  ShellArgFreePackage(package);
}

TEST_F(ShellArgInit, OlderShellPairGivesTheArgumentVectorAndPageBreak) {
  StartShell({.UefiShell = false, .OlderShell = true}, {u"Vantrel", u"Image", u"-b", u"-d", u"x"});
  ASSERT_EQ(ShellArgInitialize(), EFI_SUCCESS);
  // Start-up succeeded through the older pair, so a null result here means there is no UEFI Shell
  // protocol, not that no shell was found.
  EXPECT_EQ(ShellArgShellProtocol(), nullptr);
  // The older pair is split over two handles: the interface is on the image and the environment on
  // the shell's own handle, so each is counted where it lives.
  EXPECT_EQ(OpensOn(Image, gEfiShellInterfaceGuid), 1u);
  EXPECT_EQ(OpensOn(Shell->Handle(), gEfiShellEnvironment2Guid), 1u);

  LIST_ENTRY *package = nullptr;
  ASSERT_EQ(ShellArgParse(kFlags, &package, nullptr, TRUE, FALSE), EFI_SUCCESS);
  EXPECT_EQ(Text(ShellArgGetRawValue(package, 1)), u"Image");
  EXPECT_EQ(Text(ShellArgGetValue(package, u"-d")), u"x");
  EXPECT_TRUE(Shell->PageBreak());
  // On the older shell, turning page breaks on also has to set the start row to 1 and switch
  // automatic wrapping off.
  EXPECT_EQ(Shell->OlderStartRow(), 1);
  EXPECT_FALSE(Shell->OlderAutoWrap());
  ShellArgFreePackage(package);

  ShellArgShutdown();
  EXPECT_EQ(OpensOn(Image, gEfiShellInterfaceGuid), 0u);
  EXPECT_EQ(OpensOn(Shell->Handle(), gEfiShellEnvironment2Guid), 0u);
}

TEST_F(ShellArgInit, OlderEnvironmentOnTheImageHandle) {
  StartShell({.UefiShell = false, .OlderShell = true, .OlderEnvironmentOnImageHandle = true}, {u"Vantrel"});
  ASSERT_EQ(ShellArgInitialize(), EFI_SUCCESS);
  EXPECT_EQ(OpensOn(Image, gEfiShellEnvironment2Guid), 1u);
}

TEST_F(ShellArgInit, OlderEnvironmentWithoutSignatureIsRefused) {
  StartShell({.UefiShell = false, .OlderShell = true, .OlderSignature = false}, {u"Vantrel", u"Image"});
  EXPECT_EQ(ShellArgInitialize(), EFI_NOT_FOUND);
  // Nothing stays open, and a parse has no argument vector.
  EXPECT_EQ(OpensOn(Image, gEfiShellInterfaceGuid), 0u);
  EXPECT_EQ(OpensOn(Shell->Handle(), gEfiShellEnvironment2Guid), 0u);
  // Starts as a non-null marker that is not dereferenced, so the null found afterwards must have
  // been written by the parse.
  LIST_ENTRY *package = reinterpret_cast<LIST_ENTRY *>(1);
  EXPECT_EQ(ShellArgParse(kFlags, &package, nullptr, TRUE, FALSE), EFI_SUCCESS);
  EXPECT_EQ(package, nullptr);
}

TEST_F(ShellArgInit, ParametersWithoutTheShellProtocolAreNotEnough) {
  StartShell({.ShellProtocol = false}, {u"Vantrel"});
  EXPECT_EQ(ShellArgInitialize(), EFI_NOT_FOUND);
  // The parameters protocol is present but can't complete start-up alone, so the failed call must
  // leave no open on it.
  EXPECT_EQ(OpensOn(Image, gEfiShellParametersProtocolGuid), 0u);
}

TEST_F(ShellArgInit, ParametersWithTheOlderPairUseTheParameters) {
  // A UEFI Shell without its protocol beside an older shell: the older pair
  // completes the start-up, and the parameters protocol still gives the vector.
  StartShell({.ShellProtocol = false, .OlderShell = true}, {u"Vantrel", u"Image"});
  ASSERT_EQ(ShellArgInitialize(), EFI_SUCCESS);
  LIST_ENTRY *package = nullptr;
  ASSERT_EQ(ShellArgParse(kFlags, &package, nullptr, TRUE, FALSE), EFI_SUCCESS);
  EXPECT_EQ(ShellArgGetCount(package), 2u);
  ShellArgFreePackage(package);
}

TEST_F(ShellArgInit, NoShellIsNotFoundAndATryAgainLaterCanSucceed) {
  // A failed start must not be remembered: the next call has to search again and find the shell
  // attached in between.
  EXPECT_EQ(ShellArgInitialize(), EFI_NOT_FOUND);
  StartShell({}, {u"Vantrel"});
  EXPECT_EQ(ShellArgInitialize(), EFI_SUCCESS);
}

}  // namespace
}  // namespace shellargtest
