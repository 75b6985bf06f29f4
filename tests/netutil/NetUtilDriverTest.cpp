// Service children, the random seed, the default unload and the DPC
// wrapper.
#include <string>
#include <vector>

#include "NetUtilTestSupport.h"
#include "netbuf/NetUtilDriver.h"
#include "netbuf/NetUtilServiceChild.h"
#include "uefi/protocol/DriverBinding.h"

namespace {

using netutiltest::FakeServiceBinding;
using netutiltest::NetUtilFixture;

// Runs the driver helpers against simulated firmware and checks both their answers and what they
// leave behind in it. Service children go through the fake binding, whose records show what was
// created and destroyed. The seed is compared with a value computed by hand from a fixed clock.
// Unload is driven with a small real driver binding: controllers are connected first, so that
// disconnecting them calls its Stop. The DPC tests queue a procedure and dispatch it, with DPC
// initialisation coming first.
constexpr EFI_GUID kFakeServiceBindingGuid = {0x2a3b4c5d, 0x1111, 0x4222, {0x80, 0, 0, 0, 0, 0, 0x5b, 0x01}};
// UnloadDriver supports exactly the handles that carry this protocol, so installing it on a handle
// turns that handle into a controller the driver can manage.
constexpr EFI_GUID kControllerIoGuid = {0x2a3b4c5d, 0x1111, 0x4222, {0x80, 0, 0, 0, 0, 0, 0x10, 0x01}};

using NetUtilServiceChildTest = NetUtilFixture;

TEST_F(NetUtilServiceChildTest, CreateAndDestroyGoThroughTheControllersBinding) {
  FakeServiceBinding Binding;
  EFI_HANDLE Controller = NewHandle(kFakeServiceBindingGuid, &Binding);
  int ImageMarker;
  EFI_HANDLE Image = NewHandle(FakeServiceBinding::kMarkerGuid, &ImageMarker);

  EFI_HANDLE Child = nullptr;
  ASSERT_EQ(NetUtilCreateServiceChild(Controller, Image, &kFakeServiceBindingGuid, &Child), EFI_SUCCESS);
  ASSERT_NE(Child, nullptr);
  EXPECT_EQ(Binding.Alive, std::vector<EFI_HANDLE>{Child});
  // The open made by the helper leaves a record naming its agent and controller. This shows that
  // Image is passed as the agent and Controller as the controller, and not the other way round.
  auto Opens = Fw().Protocols().OpenRecords(Controller, kFakeServiceBindingGuid);
  ASSERT_FALSE(Opens.empty());
  EXPECT_EQ(Opens[0].AgentHandle, Image);
  EXPECT_EQ(Opens[0].ControllerHandle, Controller);
  EXPECT_EQ(Opens[0].Attributes, EFI_OPEN_PROTOCOL_GET_PROTOCOL);

  ASSERT_EQ(NetUtilDestroyServiceChild(Controller, Image, &kFakeServiceBindingGuid, Child), EFI_SUCCESS);
  EXPECT_TRUE(Binding.Alive.empty());
}

TEST_F(NetUtilServiceChildTest, StatusesComeBackUnchanged) {
  FakeServiceBinding Binding;
  EFI_HANDLE Controller = NewHandle(kFakeServiceBindingGuid, &Binding);
  int Marker;
  EFI_HANDLE Plain = NewHandle(kControllerIoGuid, &Marker);
  EFI_HANDLE Child = nullptr;

  // Plain has no service binding, so both calls fail when opening it and the fake is never
  // reached; the create count below stays 0.
  EXPECT_EQ(NetUtilCreateServiceChild(Plain, Plain, &kFakeServiceBindingGuid, &Child), EFI_UNSUPPORTED);
  EXPECT_EQ(NetUtilDestroyServiceChild(Plain, Plain, &kFakeServiceBindingGuid, Plain), EFI_UNSUPPORTED);
  EXPECT_EQ(Binding.CreateCalls, 0);

  Binding.CreateStatus = EFI_OUT_OF_RESOURCES;
  EXPECT_EQ(NetUtilCreateServiceChild(Controller, Plain, &kFakeServiceBindingGuid, &Child), EFI_OUT_OF_RESOURCES);
  // The fake returns DestroyStatus before it looks for the child, so Plain can stand in here
  // although it was never created as one.
  Binding.DestroyStatus = EFI_ACCESS_DENIED;
  EXPECT_EQ(NetUtilDestroyServiceChild(Controller, Plain, &kFakeServiceBindingGuid, Plain), EFI_ACCESS_DENIED);
}

// The seed over a runtime-services table whose clock the test sets.
class NetUtilSeedTest : public NetUtilFixture {
 protected:
  // GetTime receives no context pointer, so the time it reports has to be static.
  static inline EFI_TIME Clock{};
  static EFI_STATUS EFIAPI FixedTime(EFI_TIME *Time, EFI_TIME_CAPABILITIES *) {
    *Time = Clock;
    return EFI_SUCCESS;
  }
  void SetUp() override {
    // The base must run first, because it creates the firmware and sets gRT. The table is then
    // copied and only GetTime replaced, so the other runtime services keep working; gRT must point
    // at the copy for the fixed clock to be seen.
    NetUtilFixture::SetUp();
    Runtime = *Rt();
    Runtime.GetTime = FixedTime;
    gRT = &Runtime;
  }
  EFI_RUNTIME_SERVICES Runtime;
};

TEST_F(NetUtilSeedTest, SeedMixesTheClockAndTheMonotonicCount) {
  // Clock is static and keeps its value between tests, so it is cleared before the fields are set.
  Clock = {};
  Clock.Year = 2026;
  Clock.Day = 22;
  Clock.Hour = 13;
  Clock.Minute = 32;
  Clock.Second = 11;
  Clock.Nanosecond = 123456789;
  UINT64 Count = 0;
  ASSERT_EQ(Bs()->GetNextMonotonicCount(&Count), EFI_SUCCESS);
  // With these values the first part is 0xF216200B (~13 gives the top byte F2, then 22, 32 and
  // 11). The second is 0x075BCD15 ^ 0x0003F500 = 0x07583815. Together they give 0xF54E181E, before
  // the count is added.
  UINT32 Expected = ((((UINT32)~13u) << 24) | (22u << 16) | (32u << 8) | 11u) ^ (123456789u ^ (2026u << 7));
  Expected += (UINT32)(Count + 1);  // the seed takes the next count
  EXPECT_EQ(NetUtilRandomInitSeed(), Expected);
  // The clock stands still, so only the monotonic count can make two seeds differ.
  EXPECT_NE(NetUtilRandomInitSeed(), Expected) << "the count moves on";
}

// A driver whose binding and names live on its image handle; Stop fails on
// the controller named in FailOn.
struct UnloadDriver {
  // Must stay the first member: From turns the This pointer back into the driver with a plain
  // cast.
  EFI_DRIVER_BINDING_PROTOCOL Binding;
  EFI_COMPONENT_NAME_PROTOCOL Name{};
  EFI_COMPONENT_NAME2_PROTOCOL Name2{};
  // Null matches no controller, so by default every Stop succeeds.
  EFI_HANDLE FailOn = nullptr;
  std::vector<EFI_HANDLE> Stopped;

  static UnloadDriver *From(EFI_DRIVER_BINDING_PROTOCOL *This) { return reinterpret_cast<UnloadDriver *>(This); }
  static EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                     EFI_DEVICE_PATH_PROTOCOL *) {
    return gBS->OpenProtocol(Controller, &kControllerIoGuid, nullptr, This->DriverBindingHandle, Controller,
                             EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
  }
  // The BY_DRIVER open is all the state Start creates. Its record marks the controller as managed
  // by this driver, and disconnecting relies on it to find the driver to stop.
  static EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                 EFI_DEVICE_PATH_PROTOCOL *) {
    void *Io = nullptr;
    return gBS->OpenProtocol(Controller, &kControllerIoGuid, &Io, This->DriverBindingHandle, Controller,
                             EFI_OPEN_PROTOCOL_BY_DRIVER);
  }
  static EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN, EFI_HANDLE *) {
    UnloadDriver *Self = From(This);
    // The error is returned before the protocol is closed, so the controller stays managed and a
    // later disconnect can try again.
    if (Controller == Self->FailOn) return EFI_DEVICE_ERROR;
    Self->Stopped.push_back(Controller);
    return gBS->CloseProtocol(Controller, &kControllerIoGuid, This->DriverBindingHandle, Controller);
  }

  UnloadDriver() : Binding{Supported, Start, Stop, 0x10, nullptr, nullptr} {}
  // Gives CreateImage an entry point; the protocols are put on the image by Install instead.
  static EFI_STATUS EFIAPI Entry(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; }

  void Install(EFI_HANDLE Image) {
    // Both handles are set to the image. The unload can then recognise the binding as belonging to
    // that image, and the opens in Start and Stop use the image as their agent.
    Binding.ImageHandle = Image;
    Binding.DriverBindingHandle = Image;
    ASSERT_EQ(gBS->InstallMultipleProtocolInterfaces(&Image, &gEfiDriverBindingProtocolGuid, &Binding,
                                                     &gEfiComponentNameProtocolGuid, &Name,
                                                     &gEfiComponentName2ProtocolGuid, &Name2, nullptr),
              EFI_SUCCESS);
  }
};

class NetUtilUnloadTest : public NetUtilFixture {
 protected:
  EFI_HANDLE Image() {
    // The image is created on first use, and later calls return the same handle, so tests can call
    // Image() freely.
    if (Image_ == nullptr) Image_ = Fw().Protocols().CreateImage(UnloadDriver::Entry);
    return Image_;
  }
  bool Has(EFI_HANDLE Handle, const EFI_GUID &Guid) {
    void *Interface = nullptr;
    return !EFI_ERROR(Bs()->HandleProtocol(Handle, &Guid, &Interface));
  }
  void BeforeTeardown() override {
    // A test may never have created the image, and its handle may already be gone, so both are
    // checked before unloading.
    if (Image_ != nullptr && Fw().Protocols().IsHandle(Image_)) Bs()->UnloadImage(Image_);
  }
  EFI_HANDLE Image_ = nullptr;
};

TEST_F(NetUtilUnloadTest, DisconnectsEveryControllerAndWithdrawsBindingAndNames) {
  UnloadDriver Driver;
  Driver.Install(Image());
  int IoA, IoB;
  EFI_HANDLE A = NewHandle(kControllerIoGuid, &IoA);
  EFI_HANDLE B = NewHandle(kControllerIoGuid, &IoB);
  ASSERT_EQ(Bs()->ConnectController(A, nullptr, nullptr, FALSE), EFI_SUCCESS);
  ASSERT_EQ(Bs()->ConnectController(B, nullptr, nullptr, FALSE), EFI_SUCCESS);

  // Taken once both controllers are connected, so the comparison covers only what the unload
  // allocates.
  size_t Blocks = Fw().Memory().PoolBlocksOutstanding();
  EXPECT_EQ(NetUtilDefaultUnload(Image()), EFI_SUCCESS);
  // Stop has to run once for each controller, in the order the handles were made.
  EXPECT_EQ(Driver.Stopped, (std::vector<EFI_HANDLE>{A, B}));
  EXPECT_FALSE(Has(Image(), gEfiDriverBindingProtocolGuid));
  EXPECT_FALSE(Has(Image(), gEfiComponentNameProtocolGuid));
  EXPECT_FALSE(Has(Image(), gEfiComponentName2ProtocolGuid));
  EXPECT_EQ(Fw().Memory().PoolBlocksOutstanding(), Blocks) << "the handle list is freed";
}

TEST_F(NetUtilUnloadTest, FirstDisconnectErrorIsAnsweredAndTheBindingStays) {
  UnloadDriver Driver;
  Driver.Install(Image());
  int IoA, IoB;
  EFI_HANDLE A = NewHandle(kControllerIoGuid, &IoA);
  EFI_HANDLE B = NewHandle(kControllerIoGuid, &IoB);
  ASSERT_EQ(Bs()->ConnectController(A, nullptr, nullptr, FALSE), EFI_SUCCESS);
  ASSERT_EQ(Bs()->ConnectController(B, nullptr, nullptr, FALSE), EFI_SUCCESS);
  // Set after connecting, since it only affects Stop. The unload then fails while disconnecting A,
  // and must leave all three protocols installed so that the driver remains usable.
  Driver.FailOn = A;

  EXPECT_EQ(NetUtilDefaultUnload(Image()), EFI_DEVICE_ERROR);
  EXPECT_TRUE(Has(Image(), gEfiDriverBindingProtocolGuid));
  EXPECT_TRUE(Has(Image(), gEfiComponentNameProtocolGuid));
  EXPECT_TRUE(Has(Image(), gEfiComponentName2ProtocolGuid));

  // With the fault removed, the same call completes without any reconnecting, because the failed
  // attempt left the binding in place.
  Driver.FailOn = nullptr;
  EXPECT_EQ(NetUtilDefaultUnload(Image()), EFI_SUCCESS);
  EXPECT_FALSE(Has(Image(), gEfiDriverBindingProtocolGuid));
}

TEST_F(NetUtilUnloadTest, OtherImagesBindingsAreLeftAlone) {
  UnloadDriver Mine, Theirs;
  Mine.Install(Image());
  EFI_HANDLE Other = Fw().Protocols().CreateImage(UnloadDriver::Entry);
  Theirs.Install(Other);
  // Two bindings are installed at this point, so the unload has to pick the one whose image handle
  // matches its argument.
  EXPECT_EQ(NetUtilDefaultUnload(Image()), EFI_SUCCESS);
  EXPECT_FALSE(Has(Image(), gEfiDriverBindingProtocolGuid));
  EXPECT_TRUE(Has(Other, gEfiDriverBindingProtocolGuid));
  EXPECT_EQ(NetUtilDefaultUnload(Other), EFI_SUCCESS);
  // The fixture's teardown hook unloads only Image_, so the second image has to be unloaded here.
  Bs()->UnloadImage(Other);
}

// DPC: what is queued runs inside the dispatch, at its TPL.
struct DpcProbe {
  std::vector<EFI_TPL> RanAt;
  static VOID EFIAPI Procedure(VOID *Context) {
    static_cast<DpcProbe *>(Context)->RanAt.push_back(sim::Firmware::Current().Events().CurrentTpl());
  }
};

using NetUtilDpcTest = NetUtilFixture;

TEST_F(NetUtilDpcTest, QueuedProceduresRunInsideDispatch) {
  ASSERT_EQ(NetUtilDpcInit(), EFI_SUCCESS);
  DpcProbe Probe;
  // Queueing happens at a higher TPL than the procedure asks for. Restoring the old level
  // afterwards shows that lowering the TPL alone does not run it.
  EFI_TPL Old = Bs()->RaiseTPL(TPL_NOTIFY);
  EXPECT_EQ(NetUtilQueueDpc(TPL_CALLBACK, DpcProbe::Procedure, &Probe), EFI_SUCCESS);
  Bs()->RestoreTPL(Old);
  EXPECT_TRUE(Probe.RanAt.empty()) << "nothing runs before a dispatch";
  EXPECT_EQ(NetUtilDispatchDpc(), EFI_SUCCESS);
  // One entry means it ran once, and the recorded level is the one given when queueing, not the
  // level of the dispatching caller.
  EXPECT_EQ(Probe.RanAt, std::vector<EFI_TPL>{TPL_CALLBACK});
}

class NetUtilNoDpcTest : public NetUtilFixture {
  sim::FirmwareOptions Options() override {
    sim::FirmwareOptions Options;
    // The firmware starts without the DPC protocol, so initialisation has nothing to locate.
    Options.InstallDpc = false;
    return Options;
  }
};

TEST_F(NetUtilNoDpcTest, InitFailsWithoutTheProtocol) { EXPECT_EQ(NetUtilDpcInit(), EFI_NOT_FOUND); }

}  // namespace
