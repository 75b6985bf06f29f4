// Shared pieces of the loader's tests: a simulated firmware with the HII
// services, Unicode collation and the device-path-from-text service, the
// loader started as an application with load options or from a simulated
// shell, and the exact console output it left.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "FakeLinuxStarter.h"
#include "KrnLdrApp.h"
#include "KrnLdrMessages.h"
#include "SimFixture.h"
#include "devpath/DevicePathFromText.h"
#include "hw/RecordingHardware.h"
#include "runtime/BootServices.h"
#include "runtime/ImageContext.h"
#include "sim/collation/SimUnicodeCollation.h"
#include "sim/hii/SimHii.h"
#include "sim/hob/SimHobList.h"
#include "sim/shell/SimShell.h"

namespace vantreltest {

// Set for the length of a test, so that code without an object at hand, such as the
// MessagesRegistered probe, can find the fixture.
inline SimFixture *gCurrentFixture = nullptr;

// The usage text exactly as the loader must print it.
inline const std::string kUsage =
    "USAGE:\r\n"
    "Vantrel KernelPath [-f InitrdPath] [-a | -d FdtPath] [-c CommandLine]\r\n"
    "\r\n"
    " -f  Path to the RAM root file system.\r\n"
    " -a  Indicate a Linux kernel with ATAG support.\r\n"
    " -d  Path to the Flat Device Tree.\r\n"
    " -c  Linux Kernel command line.\r\n"
    "\r\n"
    "The 'Vantrel.efi' UEFI application is intended to boot Linux Kernel\r\n"
    "images containing or not an 'EFI Boot Stub' (see the kernel's EFI stub\r\n"
    "documentation for more information).\r\n"
    "\r\n"
    "This application can be called either from the EFI Shell or during the\r\n"
    "Boot Device Selection (BDS) phase of the boot flow.\r\n"
    "\r\n"
    "If the application is called during the BDS phase then all the paths\r\n"
    "must be device paths in the text form.\r\n"
    "\r\n"
    "If the application is called from the EFI Shell, the usual alias\r\n"
    "and variable substitutions apply. Moreover, each path can be either\r\n"
    "an EFI Shell file path or a device path in the text form. The application\r\n"
    "first tries to interpret the path as an EFI Shell file path. If the\r\n"
    "interpretation fails then the path is handled as a device path in the\r\n"
    "text form.\r\n"
    "\r\n"
    "EXAMPLES:\r\n"
    "  * Boot from the EFI Shell the Linux kernel 'Image' with the command\r\n"
    "    line 'console=ttyAMA0,115200 earlycon=pl011,0x7ff80000' using the FDT\r\n"
    "    'fdt.dtb' and the RAM boot file system 'ramdisk.img', all files\r\n"
    "    being located at the root of the 'fs2:' volume :\r\n"
    "    Shell> Vantrel fs2:Image -d fs2:fdt.dtb -f fs2:ramdisk.img \\\r\n"
    "           -c \"console=ttyAMA0,115200 earlycon=pl011,0x7ff80000\"\r\n"
    "    fs2:\\> Vantrel Image -d fdt.dtb -f ramdisk.img             \\\r\n"
    "           -c \"console=ttyAMA0,115200 earlycon=pl011,0x7ff80000\"\r\n"
    "  * Arguments to pass to the application for the same boot but from\r\n"
    "    the boot manager, the device path to the 'fs2:' volume being \r\n"
    "    VenHw(E7223039-5836-41E1-B542-D7EC736C5E59) :\r\n"
    "    VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)/Image          \\\r\n"
    "    -d VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)/fdt.dtb     \\\r\n"
    "    -f VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)/ramdisk.img \\\r\n"
    "    -c \"console=ttyAMA0,115200 earlycon=pl011,0x7ff80000\"\r\n"
    "  * Arguments to pass to boot ATAG linux kernel:\r\n"
    "    VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)/Image          \\\r\n"
    "    -a 2272                                                    \\\r\n"
    "    -f VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)/ramdisk.img \\\r\n"
    "    -c \"console=ttyAMA0,115200 earlycon=pl011,0x7ff80000\"\r\n";

// Mirrors the KRNLDR_STR_BOOT_ERROR message with its %r filled in. The name is the status text as
// printed, such as "Load Error", or 16 hexadecimal digits for a status without a name.
inline std::string BootError(const std::string &name) { return "Linux boot loader error - " + name + ".\r\n"; }

// The simulators live for one test and are released in BeforeTeardown. A test may drop or replace
// one before its run to take a service away, since both the release and the run helpers cope with
// empty pointers.
class VantrelFixture : public SimFixture {
 protected:
  void SetUp() override {
    SimFixture::SetUp();
    // The tests call the path conversion outside a run as well, for instance in PathOf, so the
    // globals are set here and not left to the loader.
    gBS = Bs();
    gRT = Rt();
    gCurrentFixture = this;
    Hii = std::make_unique<sim::SimHii>(Fw());
    Collation = std::make_unique<sim::SimUnicodeCollation>(Fw());
    InstallFromText();
    // This state is shared by all tests in the process. Resetting it drops old calls and statuses,
    // and it also means that a derived SetUp must make its changes after this one.
    KernelStart() = {};
    // Runs during the kernel start, while Running is set. It demands that the list exists and
    // belongs to the running image, so a package left behind by another image would not pass.
    KernelStart().MessagesRegistered = [] {
      auto *self = static_cast<VantrelFixture *>(gCurrentFixture);
      EFI_HII_HANDLE list = self->Hii->Find(gKrnLdrMessagePackageListGuid);
      return list != nullptr && self->Hii->OwnerOf(list) == self->Running;
    };
    // The hardware recording is global as well, and writes from an earlier test would otherwise
    // show up in this one's serial output.
    KrnLdrHwRecordingReset();
  }
  // The simulators were built on the firmware, so they are released here, before the firmware is
  // taken down.
  void BeforeTeardown() override {
    Shell.reset();
    Hobs.reset();
    // The handle is null after RemoveFromText, and there is then nothing to uninstall.
    if (FromTextHandle != nullptr)
      Bs()->UninstallProtocolInterface(FromTextHandle, &gEfiDevicePathFromTextProtocolGuid,
                                       &gDevPathFromTextProtocol);
    Collation.reset();
    Hii.reset();
  }
  // The globals are cleared last, so that whatever the base TearDown runs still finds them set.
  void TearDown() override {
    SimFixture::TearDown();
    gBS = nullptr;
    gRT = nullptr;
    gCurrentFixture = nullptr;
  }

  void InstallFromText() {
    // A null handle asks the firmware for a new one, which is stored in FromTextHandle for the
    // later removal.
    ASSERT_EQ(Bs()->InstallProtocolInterface(&FromTextHandle, &gEfiDevicePathFromTextProtocolGuid,
                                             EFI_NATIVE_INTERFACE, &gDevPathFromTextProtocol),
              EFI_SUCCESS);
  }
  void RemoveFromText() {
    ASSERT_EQ(Bs()->UninstallProtocolInterface(FromTextHandle, &gEfiDevicePathFromTextProtocolGuid,
                                               &gDevPathFromTextProtocol),
              EFI_SUCCESS);
    // Without this BeforeTeardown would uninstall a second time, and a later InstallFromText would
    // reuse a stale handle.
    FromTextHandle = nullptr;
  }

  // Starts the loader as the boot manager would, with Options (and its
  // terminator) as the load options.
  EFI_STATUS RunWithOptions(const std::u16string &options) {
    // The size is in bytes and includes the terminator: "Image" has 5 characters, so (5 + 1) * 2 =
    // 12.
    return RunWithBytes(options.c_str(), UINT32((options.size() + 1) * sizeof(char16_t)));
  }
  // Takes raw bytes, so a test can also pass options that are unterminated or of odd length.
  EFI_STATUS RunWithBytes(const void *options, UINT32 size) {
    sim::ImageOptions image;
    image.Entry = VantrelEntryPoint;
    image.Kind = sim::ImageKind::Application;
    image.LoadOptions = options;
    image.LoadOptionsSize = size;
    return Start(image, nullptr);
  }
  // Starts the loader from the shell with this argument vector.
  EFI_STATUS RunFromShell(const std::vector<std::u16string> &argv, sim::SimShellOptions options = {}) {
    // The options count only when this call creates the shell. With an existing one they are
    // ignored, and its mappings and modes carry over into the run.
    if (!Shell) Shell = std::make_unique<sim::SimShell>(Fw(), options);
    sim::ImageOptions image;
    image.Entry = VantrelEntryPoint;
    image.Kind = sim::ImageKind::Application;
    // No load options are set; the arguments reach the image through the shell's attachment alone.
    return Start(image, &argv);
  }

  std::string Console() { return Fw().Console().Output(); }

  // Returns a copy of the path's bytes. A text that doesn't convert fails the test but lets it go
  // on with an empty vector, as a function that returns a value can't use ASSERT.
  std::vector<uint8_t> PathOf(const std::u16string &text) {
    EFI_DEVICE_PATH_PROTOCOL *path = DevPathConvertTextToDevicePath(text.c_str());
    EXPECT_NE(path, nullptr) << "test path does not convert";
    if (path == nullptr) return {};
    std::vector<uint8_t> bytes = DevicePathBytes(path);
    // The converted path is pool memory owned by the caller; keeping it would upset tests that
    // count outstanding blocks.
    Bs()->FreePool(path);
    return bytes;
  }

  std::unique_ptr<sim::SimHii> Hii;
  std::unique_ptr<sim::SimUnicodeCollation> Collation;
  std::unique_ptr<sim::SimShell> Shell;
  std::unique_ptr<sim::SimHobList> Hobs;
  EFI_HANDLE FromTextHandle = nullptr;
  // The image being run, and null outside a run. The registration probe compares the package's
  // owner with it.
  EFI_HANDLE Running = nullptr;

 private:
  // The common path of both kinds of start. A null argv means a start without a shell; otherwise
  // Shell must already exist.
  EFI_STATUS Start(const sim::ImageOptions &options, const std::vector<std::u16string> *argv) {
    EFI_HANDLE image = Fw().Protocols().CreateImage(options);
    EXPECT_NE(image, nullptr);
    // The arguments have to be on the image handle before its entry point runs, as that is where
    // the loader looks for them.
    if (argv != nullptr) Shell->Attach(image, *argv);
    // Set before StartImage, because the probe reads it from inside the call.
    Running = image;
    EFI_STATUS status = Bs()->StartImage(image, nullptr, nullptr);
    if (argv != nullptr) Shell->Detach(image);
    Running = nullptr;
    // The loader leaves gBS set (other code of the image may still run) and
    // clears the rest; the fixture's own calls keep working.
    gBS = Bs();
    return status;
  }
};

}  // namespace vantreltest
