// Images: the loaded image protocol of a created image, StartImage, Exit
// from deep inside an entry point, and the UnloadImage paths.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "SimFixture.h"
#include "sim/SimProtocolDb.h"
#include "uefi/protocol/DevicePath.h"
#include "uefi/protocol/DriverBinding.h"
#include "uefi/protocol/LoadedImage.h"

namespace {

// The violation tests search for the text form of these GUIDs. The two differ in the second group,
// 0001 against 0002, which is how a message is matched to one and not the other.
constexpr EFI_GUID kLeftBehind = {0x6f708192, 0x0001, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x41}};
constexpr EFI_GUID kShared = {0x6f708192, 0x0002, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x42}};

// What the entry points saw and what they are told to do; one per test.
struct Script {
  // Stays null until an entry point stores its image handle, so a null here after a test means no
  // recording entry ran.
  EFI_HANDLE Handle = nullptr;
  EFI_SYSTEM_TABLE *SystemTable = nullptr;
  EFI_STATUS Return = EFI_SUCCESS;
  bool PastExit = false;
  // Starts as success so that the expected EFI_INVALID_PARAMETER can only come from a real call to
  // Exit.
  EFI_STATUS ExitOfOther = EFI_SUCCESS;  // what Exit answered for an image not running
  EFI_HANDLE Other = nullptr;             // an image for the entry to act on
  EFI_HANDLE SharedHandle = nullptr;      // a handle whose kShared the driver opens
  EFI_STATUS UnloadResult = EFI_SUCCESS;
  unsigned UnloadCalls = 0;
  // When false, DriverUnload still reports success but leaves kLeftBehind installed, which
  // provokes the violation.
  bool UnloadRemovesItsProtocol = true;
};
// Entry points and Unload have fixed signatures with no room for a context pointer, so they reach
// the current test's script through this global. SetUp must have set it before an image is
// started.
Script *gScript = nullptr;

EFI_STATUS EFIAPI ReturningEntry(EFI_HANDLE image, EFI_SYSTEM_TABLE *st) {
  gScript->Handle = image;
  gScript->SystemTable = st;
  return gScript->Return;
}

// Exit two calls deep, with exit data from the pool.
[[noreturn]] void Fail(EFI_HANDLE image, EFI_SYSTEM_TABLE *st) {
  // The size passed on is in bytes and includes the null: 8 characters of two bytes, 16 in all.
  static const CHAR16 kText[] = u"gave up";
  void *data = nullptr;
  // Exit data has to be a pool allocation, because whoever ends up with it releases it with
  // FreePool. The static text itself could not be handed over.
  st->BootServices->AllocatePool(EfiBootServicesData, sizeof kText, &data);
  std::memcpy(data, kText, sizeof kText);
  st->BootServices->Exit(image, EFI_ABORTED, sizeof kText, static_cast<CHAR16 *>(data));
  // Reached only if Exit returns. The abort then keeps the promise of [[noreturn]].
  gScript->PastExit = true;
  std::abort();
}
void Work(EFI_HANDLE image, EFI_SYSTEM_TABLE *st) { Fail(image, st); }
EFI_STATUS EFIAPI ExitingEntry(EFI_HANDLE image, EFI_SYSTEM_TABLE *st) {
  Work(image, st);
  // A second marker, one frame further out: it would be set if control came back through Work
  // instead of leaving straight to StartImage.
  gScript->PastExit = true;
  return EFI_SUCCESS;
}

// Tries to exit on behalf of the outer image, which is not the one running.
EFI_STATUS EFIAPI InnerEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *st) {
  // The refused call returns normally, so the inner image can record the status and finish by
  // itself with success.
  gScript->ExitOfOther = st->BootServices->Exit(gScript->Other, EFI_ABORTED, 0, nullptr);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI OuterEntry(EFI_HANDLE image, EFI_SYSTEM_TABLE *st) {
  gScript->Handle = image;
  // Has to be set before the inner image starts, since InnerEntry reads it as the image to exit.
  gScript->Other = image;
  // An entry point has no access to the fixture, so the firmware is reached through Current().
  EFI_HANDLE inner = sim::Firmware::Current().Protocols().CreateImage(InnerEntry);
  EFI_STATUS status = st->BootServices->StartImage(inner, nullptr, nullptr);
  st->BootServices->UnloadImage(inner);  // a driver without Unload: refused, stays
  return status;
}

// Counts the call first, so refusals are counted too. The protocol is removed only when the
// scripted result is not an error: an image that refuses to unload stays resident and must keep
// what it installed.
EFI_STATUS EFIAPI DriverUnload(EFI_HANDLE image) {
  ++gScript->UnloadCalls;
  if (!EFI_ERROR(gScript->UnloadResult) && gScript->UnloadRemovesItsProtocol)
    sim::Firmware::Current().BootServices()->UninstallProtocolInterface(image, &kLeftBehind, nullptr);
  return gScript->UnloadResult;
}
// A driver that sets its Unload, uses a protocol of another handle and
// installs a protocol of its own on its image handle, which its Unload
// removes unless told not to.
EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE image, EFI_SYSTEM_TABLE *st) {
  gScript->Handle = image;
  EFI_LOADED_IMAGE_PROTOCOL *self = nullptr;
  st->BootServices->HandleProtocol(image, &gEfiLoadedImageProtocolGuid, reinterpret_cast<void **>(&self));
  // An image announces its unload routine by writing it into its own loaded image protocol. While
  // the field is null, a started driver cannot be unloaded.
  self->Unload = DriverUnload;
  void *shared = nullptr;
  // Naming the image as agent leaves an open record on the shared handle. The driver never closes
  // it, so the tests can see whether unloading does.
  st->BootServices->OpenProtocol(gScript->SharedHandle, &kShared, &shared, image, nullptr,
                                 EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  // The call takes the address of a handle variable. A non-null value adds the protocol to that
  // existing handle instead of creating a new one.
  EFI_HANDLE h = image;
  // A null interface is enough, as the protocol serves merely as a marker. DriverUnload has to
  // pass the same null to remove it.
  return st->BootServices->InstallProtocolInterface(&h, &kLeftBehind, EFI_NATIVE_INTERFACE, nullptr);
}

class ImagesTest : public SimFixture {
 protected:
  void SetUp() override {
    SimFixture::SetUp();
    gScript = &script_;
  }
  // The script stays reachable until the base teardown is done, so an image routine called during
  // it would not meet a null pointer.
  void TearDown() override {
    SimFixture::TearDown();
    gScript = nullptr;
  }
  sim::SimProtocolDb &Db() { return Fw().Protocols(); }
  // A failed lookup is recorded without ending the test and yields null, which the caller has to
  // check before using it.
  EFI_LOADED_IMAGE_PROTOCOL *Info(EFI_HANDLE image) {
    void *info = nullptr;
    EXPECT_EQ(Bs()->HandleProtocol(image, &gEfiLoadedImageProtocolGuid, &info), EFI_SUCCESS);
    return static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(info);
  }
  Script script_;
};

TEST_F(ImagesTest, CreatedImageCarriesALoadedImageProtocolWithCopiedLoadOptions) {
  EFI_HANDLE parent = Db().CreateImage(ReturningEntry);
  const CHAR16 options[] = u"Image -c console=ttyAMA0";
  // Two full nodes are reserved, but the second is used for its 4-byte header alone, as the end
  // node. It lies exactly 20 bytes in, where the length of the first node says the next one
  // begins.
  VENDOR_DEVICE_PATH file[2] = {};
  file[0].Header = {MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, {sizeof(VENDOR_DEVICE_PATH), 0}};
  file[1].Header = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}};
  sim::ImageOptions image;
  image.Entry = ReturningEntry;
  image.Kind = sim::ImageKind::Application;
  image.LoadOptions = options;
  image.LoadOptionsSize = sizeof options;
  image.ParentHandle = parent;
  image.FilePath = &file[0].Header;
  EFI_HANDLE h = Db().CreateImage(image);
  ASSERT_NE(h, nullptr);
  EFI_LOADED_IMAGE_PROTOCOL *info = Info(h);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->Revision, EFI_LOADED_IMAGE_PROTOCOL_REVISION);
  EXPECT_EQ(info->SystemTable, St());
  EXPECT_EQ(info->ParentHandle, parent);
  EXPECT_EQ(info->ImageCodeType, EfiLoaderCode);
  EXPECT_EQ(info->ImageDataType, EfiLoaderData);
  EXPECT_EQ(info->Unload, nullptr);
  ASSERT_EQ(info->LoadOptionsSize, sizeof options);
  // The pointer must differ while the contents match: the image owns a copy, so the caller's
  // buffer need not outlive the call.
  EXPECT_NE(info->LoadOptions, static_cast<const void *>(options));
  EXPECT_EQ(std::memcmp(info->LoadOptions, options, sizeof options), 0);
  void *path = nullptr;
  ASSERT_EQ(Bs()->HandleProtocol(h, &gEfiLoadedImageDevicePathProtocolGuid, &path), EFI_SUCCESS);
  EXPECT_EQ(path, info->FilePath);
  // Compares 24 bytes, the 20-byte vendor node and the 4-byte end node.
  EXPECT_EQ(std::memcmp(path, &file[0], sizeof(VENDOR_DEVICE_PATH) + 4), 0);

  // The parent was created from a bare entry point, without options, and is expected to have the
  // memory types of a boot services driver and no load options.
  EFI_LOADED_IMAGE_PROTOCOL *driver = Info(parent);
  EXPECT_EQ(driver->ImageCodeType, EfiBootServicesCode);
  EXPECT_EQ(driver->ImageDataType, EfiBootServicesData);
  EXPECT_EQ(driver->LoadOptions, nullptr);
  EXPECT_EQ(Bs()->UnloadImage(h), EFI_SUCCESS);
  EXPECT_EQ(Bs()->UnloadImage(parent), EFI_SUCCESS);
  // An image without an entry point is not created; the answer is a null handle.
  EXPECT_EQ(Db().CreateImage(nullptr), nullptr);
}

TEST_F(ImagesTest, StartImageRunsTheEntryAndAnApplicationGoesWhenItReturns) {
  sim::ImageOptions app;
  app.Entry = ReturningEntry;
  app.Kind = sim::ImageKind::Application;
  EFI_HANDLE h = Db().CreateImage(app);
  // A warning is not an error and differs from plain success, so it shows that StartImage passes
  // on the entry's own status.
  script_.Return = EFI_WARN_STALE_DATA;
  EXPECT_EQ(Bs()->StartImage(h, nullptr, nullptr), EFI_WARN_STALE_DATA);
  EXPECT_EQ(script_.Handle, h);
  EXPECT_EQ(script_.SystemTable, St());
  // The application has returned, so its handle is already gone and the second start below is
  // given a stale handle.
  EXPECT_FALSE(Db().IsHandle(h));
  EXPECT_EQ(Bs()->StartImage(h, nullptr, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(ImagesTest, ADriverStaysResidentUnlessItFails) {
  EFI_HANDLE driver = Db().CreateImage(ReturningEntry);
  EXPECT_EQ(Bs()->StartImage(driver, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(Db().IsImage(driver));
  EXPECT_EQ(Bs()->StartImage(driver, nullptr, nullptr), EFI_INVALID_PARAMETER);  // started already
  EXPECT_EQ(Bs()->UnloadImage(driver), EFI_UNSUPPORTED);  // started, no Unload
  EXPECT_TRUE(Db().IsImage(driver));

  EFI_HANDLE failing = Db().CreateImage(ReturningEntry);
  // The same entry point now returns an error. That alone makes the difference between staying
  // resident and being removed.
  script_.Return = EFI_DEVICE_ERROR;
  EXPECT_EQ(Bs()->StartImage(failing, nullptr, nullptr), EFI_DEVICE_ERROR);
  EXPECT_FALSE(Db().IsHandle(failing));
}

TEST_F(ImagesTest, ExitFromDeepInsideReturnsToStartImageWithItsData) {
  sim::ImageOptions app;
  app.Entry = ExitingEntry;
  app.Kind = sim::ImageKind::Application;
  EFI_HANDLE h = Db().CreateImage(app);
  UINTN size = 0;
  CHAR16 *data = nullptr;
  // The status, size and data all come from the Exit call made two calls below the entry point,
  // which itself never returns.
  EXPECT_EQ(Bs()->StartImage(h, &size, &data), EFI_ABORTED);
  EXPECT_FALSE(script_.PastExit);
  ASSERT_NE(data, nullptr);
  // The size is in bytes with the null included, 16 for this text.
  EXPECT_EQ(size, sizeof(u"gave up"));
  EXPECT_EQ(std::u16string(data), u"gave up");
  EXPECT_EQ(Bs()->FreePool(data), EFI_SUCCESS);  // the caller's to free
  EXPECT_FALSE(Db().IsHandle(h));
}

TEST_F(ImagesTest, ExitDataNobodyAsksForIsFreed) {
  sim::ImageOptions app;
  app.Entry = ExitingEntry;
  app.Kind = sim::ImageKind::Application;
  // Both output pointers are null, so the caller never learns of the text that Fail allocated, and
  // cannot free it.
  EXPECT_EQ(Bs()->StartImage(Db().CreateImage(app), nullptr, nullptr), EFI_ABORTED);
  // The fixture's leak check sees no pool block left.
}

TEST_F(ImagesTest, ExitOnBehalfOfAnImageThatIsNotRunningIsRefused) {
  EFI_HANDLE outer = Db().CreateImage(OuterEntry);
  // Success here is the inner image's status handed on by OuterEntry, so the refused Exit
  // disturbed neither image.
  EXPECT_EQ(Bs()->StartImage(outer, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(script_.ExitOfOther, EFI_INVALID_PARAMETER);
  EXPECT_TRUE(Db().IsImage(outer));
  // The address of a local variable serves as a handle the database has never issued.
  int local;
  EXPECT_EQ(Bs()->Exit(&local, EFI_SUCCESS, 0, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs()->Exit(outer, EFI_SUCCESS, 0, nullptr), EFI_INVALID_PARAMETER);  // started, not running
}

TEST_F(ImagesTest, AnImageNeverStartedIsSimplyRemoved) {
  EFI_HANDLE first = Db().CreateImage(ReturningEntry);
  EFI_HANDLE second = Db().CreateImage(ReturningEntry);
  EXPECT_EQ(Bs()->UnloadImage(first), EFI_SUCCESS);
  EXPECT_FALSE(Db().IsHandle(first));
  // For an image that was never started, Exit acts like an unload and returns to its caller, with
  // no StartImage to go back to.
  EXPECT_EQ(Bs()->Exit(second, EFI_SUCCESS, 0, nullptr), EFI_SUCCESS);
  EXPECT_FALSE(Db().IsHandle(second));
  EXPECT_EQ(Bs()->UnloadImage(second), EFI_INVALID_PARAMETER);
  EXPECT_EQ(script_.Handle, nullptr);  // no entry ran
}

TEST_F(ImagesTest, UnloadAsksTheImageAndKeepsItWhenItRefuses) {
  int shared = 5;
  ASSERT_EQ(Bs()->InstallProtocolInterface(&script_.SharedHandle, &kShared, EFI_NATIVE_INTERFACE, &shared),
            EFI_SUCCESS);
  EFI_HANDLE driver = Db().CreateImage(DriverEntry);
  ASSERT_EQ(Bs()->StartImage(driver, nullptr, nullptr), EFI_SUCCESS);
  // The one record is the OpenProtocol call in DriverEntry.
  ASSERT_EQ(Db().OpenRecords(script_.SharedHandle, kShared).size(), 1u);

  // The refusal has to leave everything as it was: its status reaches the caller, the image
  // remains, and the open record is still there. A later attempt then starts from the same state.
  script_.UnloadResult = EFI_ACCESS_DENIED;
  EXPECT_EQ(Bs()->UnloadImage(driver), EFI_ACCESS_DENIED);
  EXPECT_EQ(script_.UnloadCalls, 1u);
  EXPECT_TRUE(Db().IsImage(driver));
  EXPECT_EQ(Db().OpenRecords(script_.SharedHandle, kShared).size(), 1u);

  script_.UnloadResult = EFI_SUCCESS;
  EXPECT_EQ(Bs()->UnloadImage(driver), EFI_SUCCESS);
  // The routine is asked again on the second attempt; an earlier refusal is not remembered.
  EXPECT_EQ(script_.UnloadCalls, 2u);
  // What it opened is closed; with its own protocol gone the handle goes too.
  EXPECT_TRUE(Db().OpenRecords(script_.SharedHandle, kShared).empty());
  EXPECT_FALSE(Db().IsHandle(driver));
  EXPECT_FALSE(Db().IsImage(driver));
}

// Real firmware removes only the loaded image protocols: whatever else the
// image leaves on its handle would point into its freed code.
TEST_F(ImagesTest, ProtocolsAnUnloadedImageLeavesOnItsHandleAreAViolationAndStay) {
  std::vector<std::string> violations;
  // Collects the messages so that the test can count and read them.
  Fw().SetViolationHandler([&](const std::string &message) { violations.push_back(message); });
  int shared = 5;
  ASSERT_EQ(Bs()->InstallProtocolInterface(&script_.SharedHandle, &kShared, EFI_NATIVE_INTERFACE, &shared),
            EFI_SUCCESS);
  EFI_HANDLE driver = Db().CreateImage(DriverEntry);
  ASSERT_EQ(Bs()->StartImage(driver, nullptr, nullptr), EFI_SUCCESS);
  // Set after the start and before the unload, as DriverUnload reads it when called.
  script_.UnloadRemovesItsProtocol = false;
  // The unload itself still succeeds: the violation is reported in addition to the result, not in
  // place of it.
  EXPECT_EQ(Bs()->UnloadImage(driver), EFI_SUCCESS);
  ASSERT_EQ(violations.size(), 1u);
  EXPECT_NE(violations[0].find("unloaded with protocols left on its handle: 6f708192-0001-4000-8000-000000000041"),
            std::string::npos)
      << violations[0];
  EXPECT_FALSE(Db().IsImage(driver));
  EXPECT_TRUE(Db().OpenRecords(script_.SharedHandle, kShared).empty());
  // The handle outlives the image because a protocol remains on it, though it no longer counts as
  // an image.
  EXPECT_EQ(Db().ProtocolsOn(driver).size(), 1u);  // no loaded image protocol, the left one
  void *left = &shared;
  EXPECT_EQ(Bs()->HandleProtocol(driver, &kLeftBehind, &left), EFI_SUCCESS);
  // Removes the leftover by hand, since the driver that installed it is gone.
  Bs()->UninstallProtocolInterface(driver, &kLeftBehind, nullptr);
}

// Lives outside the entry function because the protocol stays installed after that function has
// returned, and the test still looks it up.
EFI_DRIVER_BINDING_PROTOCOL gBindingOfFailingEntry{};
EFI_STATUS EFIAPI InstallsABindingAndFails(EFI_HANDLE image, EFI_SYSTEM_TABLE *st) {
  EFI_HANDLE h = image;
  st->BootServices->InstallProtocolInterface(&h, &gEfiDriverBindingProtocolGuid, EFI_NATIVE_INTERFACE,
                                             &gBindingOfFailingEntry);
  return EFI_DEVICE_ERROR;
}

TEST_F(ImagesTest, AFailingEntryPointThatLeavesABindingIsAViolation) {
  std::vector<std::string> violations;
  Fw().SetViolationHandler([&](const std::string &message) { violations.push_back(message); });
  EFI_HANDLE driver = Db().CreateImage(InstallsABindingAndFails);
  // The failing status triggers the unload, and the caller still receives that status even though
  // a violation is reported on the way.
  EXPECT_EQ(Bs()->StartImage(driver, nullptr, nullptr), EFI_DEVICE_ERROR);
  ASSERT_EQ(violations.size(), 1u);
  // This protocol is reported by its name, whereas kLeftBehind appears in the message as a bare
  // GUID.
  EXPECT_NE(violations[0].find("unloaded with protocols left on its handle: EFI_DRIVER_BINDING_PROTOCOL"),
            std::string::npos)
      << violations[0];
  UINTN count = 0;
  EFI_HANDLE *bindings = nullptr;
  // The binding can still be found by a search although its image is gone, which is what makes
  // leaving it behind dangerous. The returned handle array is a pool block and has to be freed.
  ASSERT_EQ(Bs()->LocateHandleBuffer(ByProtocol, &gEfiDriverBindingProtocolGuid, nullptr, &count, &bindings),
            EFI_SUCCESS);
  EXPECT_EQ(count, 1u);
  Bs()->FreePool(bindings);
  Bs()->UninstallProtocolInterface(driver, &gEfiDriverBindingProtocolGuid, &gBindingOfFailingEntry);
}

// What a starter (a shell) puts on an application's handle is the starter's
// to remove once StartImage returns; what the application put there itself
// is reported.
EFI_STATUS EFIAPI LeavesAProtocol(EFI_HANDLE image, EFI_SYSTEM_TABLE *st) {
  EFI_HANDLE h = image;
  st->BootServices->InstallProtocolInterface(&h, &kLeftBehind, EFI_NATIVE_INTERFACE, nullptr);
  return EFI_SUCCESS;
}

TEST_F(ImagesTest, AnEndedApplicationIsReportedOnlyForWhatItLeftItself) {
  std::vector<std::string> violations;
  Fw().SetViolationHandler([&](const std::string &message) { violations.push_back(message); });
  // The first round expects no report and the second exactly one, with the starter's protocol
  // present in both.
  for (bool appLeaves : {false, true}) {
    SCOPED_TRACE(appLeaves ? "the application leaves one" : "only the starter's");
    sim::ImageOptions app;
    app.Entry = appLeaves ? LeavesAProtocol : ReturningEntry;
    app.Kind = sim::ImageKind::Application;
    EFI_HANDLE h = Db().CreateImage(app);
    int parameters = 1;
    // Installed before StartImage, so it is already on the handle when the application begins.
    // That is what sets it apart from a protocol added by the entry point.
    ASSERT_EQ(Bs()->InstallProtocolInterface(&h, &kShared, EFI_NATIVE_INTERFACE, &parameters), EFI_SUCCESS);
    EXPECT_EQ(Bs()->StartImage(h, nullptr, nullptr), EFI_SUCCESS);
    EXPECT_FALSE(Db().IsImage(h));
    ASSERT_EQ(violations.size(), appLeaves ? 1u : 0u);
    if (appLeaves) {
      EXPECT_NE(violations[0].find("left on its handle: 6f708192-0001-"), std::string::npos) << violations[0];
      // The message must name the application's protocol without listing the starter's beside it.
      EXPECT_EQ(violations[0].find("6f708192-0002-"), std::string::npos) << violations[0];
      Bs()->UninstallProtocolInterface(h, &kLeftBehind, nullptr);
    }
    EXPECT_EQ(Bs()->UninstallProtocolInterface(h, &kShared, &parameters), EFI_SUCCESS);
    // A handle exists as long as it carries a protocol. With the image ended and kShared removed
    // as the last one, it disappears.
    EXPECT_FALSE(Db().IsHandle(h));
    // Empties the list so that the next round counts its own messages alone.
    violations.clear();
  }
}

// Each call breaks one thing at a time: a parent that is no image, no place for the new handle,
// then neither a path nor a source buffer. The last call has valid arguments and is answered with
// EFI_UNSUPPORTED.
TEST_F(ImagesTest, LoadImageChecksItsArgumentsButLoadsNoFile) {
  EFI_HANDLE parent = Db().CreateImage(ReturningEntry);
  EFI_DEVICE_PATH_PROTOCOL end = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}};
  EFI_HANDLE image = nullptr;
  int local;
  EXPECT_EQ(Bs()->LoadImage(FALSE, &local, &end, nullptr, 0, &image), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs()->LoadImage(FALSE, parent, &end, nullptr, 0, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs()->LoadImage(FALSE, parent, nullptr, nullptr, 0, &image), EFI_NOT_FOUND);
  EXPECT_EQ(Bs()->LoadImage(FALSE, parent, &end, nullptr, 0, &image), EFI_UNSUPPORTED);
  // None of the calls may have stored a handle, including the one that passed the argument checks.
  EXPECT_EQ(image, nullptr);
}

}  // namespace
