// Connection along a device path: identity resolution of USB and hard-drive
// nodes, connect-everything with the dispatcher, and the resolved path.
#include "ImageLoadTestSupport.h"

namespace imgtest {
namespace {

// Checks how a boot path is matched to devices, by loading Image through it or by calling
// ImgLoadConnectDevicePath directly. Where a test offers several devices or partitions, each holds
// a file of its own length and pattern, so the loaded bytes tell which one was chosen. Drivers
// come from the fixture at once or are queued with the simulated dispatcher, which lets a test
// decide when a disk gains the next level of its path. The fixture owns all these objects and
// drops them before the base class tears down.
const std::vector<uint8_t> kSignature = {0x78, 0x56, 0x34, 0x12};

// A bus driver for one controller: its Start makes a child whose path is
// the controller's and one more node, with a file system holding Image.
class ChildDriver {
 public:
  ChildDriver(sim::Firmware &firmware, EFI_HANDLE controller, std::vector<uint8_t> childPath, std::vector<uint8_t> file)
      : binding_{Supported, Start, Stop, 0x10, nullptr, nullptr},
        firmware_(firmware),
        controller_(controller),
        childPath_(std::move(childPath)),
        file_(std::move(file)) {
    // A null handle asks the protocol database to create a new one, so the binding's own handle
    // fields can only be filled in after the install.
    EFI_HANDLE handle = nullptr;
    EXPECT_EQ(firmware_.Protocols().InstallProtocolInterface(&handle, &gEfiDriverBindingProtocolGuid,
                                                             EFI_NATIVE_INTERFACE, &binding_),
              EFI_SUCCESS);
    binding_.ImageHandle = handle;
    binding_.DriverBindingHandle = handle;
  }
  ~ChildDriver() {
    // The child goes first, while the binding is still installed. The uninstall then has to happen
    // before this object dies, because the database holds the address of binding_ inside it.
    child_.reset();
    firmware_.Protocols().UninstallProtocolInterface(binding_.DriverBindingHandle, &gEfiDriverBindingProtocolGuid,
                                                     &binding_);
  }
  // A copy would carry a second binding_ at an address that was never installed, and its
  // destructor would try to uninstall it.
  ChildDriver(const ChildDriver &) = delete;
  ChildDriver &operator=(const ChildDriver &) = delete;

 private:
  static ChildDriver *From(EFI_DRIVER_BINDING_PROTOCOL *This) { return reinterpret_cast<ChildDriver *>(This); }
  // Accepts the one controller it was built for, and only while no child exists, so connecting the
  // same controller again does not start the driver twice. After Stop the controller is accepted
  // again.
  static EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                     EFI_DEVICE_PATH_PROTOCOL *) {
    ChildDriver *self = From(This);
    return Controller == self->controller_ && !self->child_ ? EFI_SUCCESS : EFI_UNSUPPORTED;
  }
  // Creating the file system is what puts a handle with childPath_ into the database; a path walk
  // that had stopped at the controller can then go one level further.
  static EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL *) {
    ChildDriver *self = From(This);
    self->child_ = std::make_unique<sim::SimFileSystem>(self->firmware_, self->childPath_);
    self->child_->AddFile(u"Image", self->file_);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE, UINTN, EFI_HANDLE *) {
    From(This)->child_.reset();
    return EFI_SUCCESS;
  }

  EFI_DRIVER_BINDING_PROTOCOL binding_;  // first member: This recovers the driver
  sim::Firmware &firmware_;
  EFI_HANDLE controller_;
  std::vector<uint8_t> childPath_;
  std::vector<uint8_t> file_;
  std::unique_ptr<sim::SimFileSystem> child_;
};

class ConnectTest : public ImageLoadTest {
 protected:
  // Everything here was built on the simulated firmware, so it is released before the base
  // teardown. childDriver_ comes first because its child sits on a handle that belongs to one of
  // the disks.
  void BeforeTeardown() override {
    childDriver_.reset();
    usb_.clear();
    disks_.clear();
    driver_.reset();
    dxe_.reset();
    ImageLoadTest::BeforeTeardown();
  }
  sim::SimUsbDevice &UsbDevice(uint8_t port, UINT16 vendor, UINT16 product, UINT8 cls, const std::u16string &serial,
                               std::vector<uint8_t> file) {
    // A USB device path carries both identities, as a bus driver that
    // publishes them would.
    auto path = sim::DevicePathBuilder()
                    .VenHw(kDiskGuid, {0xAA})
                    .Usb(port, 0)
                    .UsbClass(vendor, product, cls, 0x06, 0x50)
                    .UsbWwid(0, vendor, product, serial)
                    .End();
    // The vector holds pointers, so the device reference returned to a test stays valid when later
    // devices make the vector grow. Disk relies on the same thing.
    usb_.push_back(std::make_unique<sim::SimUsbDevice>(Fw(), path));
    usb_.back()->FileSystem().AddFile(u"Image", std::move(file));
    return *usb_.back();
  }
  sim::SimDisk &Disk(uint8_t tag, std::vector<sim::SimPartition> partitions) {
    disks_.push_back(std::make_unique<sim::SimDisk>(Fw(), VolumePath(tag), std::move(partitions)));
    return *disks_.back();
  }
  // The default signature is the one the hard-drive paths in these tests mostly ask for; a
  // partition meant not to match passes its own, or changes the returned structure before it goes
  // to Disk.
  static sim::SimPartition Partition(UINT32 number, std::vector<uint8_t> file, std::vector<uint8_t> sig = kSignature) {
    sim::SimPartition p{number, 0x800 * number, 0x1f800, std::move(sig)};
    p.Files[u"Image"] = std::move(file);
    return p;
  }
  // Copies the loaded bytes out before giving the pages back, so callers have nothing to release.
  // On failure *contents keeps its old value, and only the status may be checked.
  EFI_STATUS LoadAndFree(std::vector<uint8_t> path, std::vector<uint8_t> *contents) {
    EFI_PHYSICAL_ADDRESS image = 0;
    UINTN size = 0;
    EFI_STATUS status = ImgLoadImage(sim::AsPath(path), AllocateAnyPages, &image, &size);
    if (!EFI_ERROR(status)) {
      *contents = Bytes(image, size);
      Bs()->FreePages(image, EfiSizeToPages(size));
    }
    return status;
  }

  std::vector<std::unique_ptr<sim::SimUsbDevice>> usb_;
  std::vector<std::unique_ptr<sim::SimDisk>> disks_;
  std::unique_ptr<sim::SimPartitionDriver> driver_;
  std::unique_ptr<sim::SimDxeServices> dxe_;
  std::unique_ptr<ChildDriver> childDriver_;
};

TEST_F(ConnectTest, AUsbClassNodeWithWildcardsMatchesTheFirstMassStorageDevice) {
  UsbDevice(1, 0x046d, 0xc52b, 0x03, u"KBD", Pattern(10, 1));  // a keyboard
  UsbDevice(2, 0x0781, 0x5567, 0x08, u"A1", Pattern(20, 2));
  UsbDevice(3, 0x0951, 0x1666, 0x08, u"B2", Pattern(30, 3));
  // 0xFFFF for vendor and product and 0xFF for subclass and protocol match anything, which leaves
  // class 0x08 as the only test. The keyboard has class 0x03 and is passed over; ports 2 and 3
  // both match, and the earlier one wins.
  auto path = sim::DevicePathBuilder().UsbClass(0xFFFF, 0xFFFF, 0x08, 0xFF, 0xFF).File(u"Image").End();
  std::vector<uint8_t> contents;
  ASSERT_EQ(LoadAndFree(path, &contents), EFI_SUCCESS);
  EXPECT_EQ(contents, Pattern(20, 2));
}

TEST_F(ConnectTest, AUsbClassNodeComparesEveryFieldNotWildcarded) {
  UsbDevice(2, 0x0781, 0x5567, 0x08, u"A1", Pattern(20, 2));
  UsbDevice(3, 0x0951, 0x1666, 0x08, u"B2", Pattern(30, 3));
  // Only the product is a wildcard. Both devices agree on class, subclass and protocol, so the
  // vendor 0x0951 alone has to rule out the first one.
  auto path = sim::DevicePathBuilder().UsbClass(0x0951, 0xFFFF, 0x08, 0x06, 0x50).File(u"Image").End();
  std::vector<uint8_t> contents;
  ASSERT_EQ(LoadAndFree(path, &contents), EFI_SUCCESS);
  EXPECT_EQ(contents, Pattern(30, 3));
}

TEST_F(ConnectTest, AUsbWwidNodeComparesTheSerialNumberButNotTheInterface) {
  UsbDevice(2, 0x0781, 0x5567, 0x08, u"SERIAL-1", Pattern(20, 2));
  UsbDevice(3, 0x0781, 0x5567, 0x08, u"SERIAL-2", Pattern(30, 3));
  // The path asks for interface 7 while both devices publish interface 0, and vendor and product
  // are the same on both. The serial number is all that can decide.
  auto path = sim::DevicePathBuilder().UsbWwid(7, 0x0781, 0x5567, u"SERIAL-2").File(u"Image").End();
  std::vector<uint8_t> contents;
  ASSERT_EQ(LoadAndFree(path, &contents), EFI_SUCCESS);
  EXPECT_EQ(contents, Pattern(30, 3));
}

TEST_F(ConnectTest, AUsbWwidSerialNumberMustHaveTheSameLength) {
  // The wanted serial is a prefix of the first device's: no match there.
  UsbDevice(2, 0x0781, 0x5567, 0x08, u"SERIAL-10", Pattern(20, 2));
  UsbDevice(3, 0x0781, 0x5567, 0x08, u"SERIAL-1", Pattern(30, 3));
  auto path = sim::DevicePathBuilder().UsbWwid(0, 0x0781, 0x5567, u"SERIAL-1").File(u"Image").End();
  std::vector<uint8_t> contents;
  ASSERT_EQ(LoadAndFree(path, &contents), EFI_SUCCESS);
  EXPECT_EQ(contents, Pattern(30, 3));
  // Nor the other way round: a longer wanted serial never reads past a
  // shorter candidate's node.
  auto longer = sim::DevicePathBuilder().UsbWwid(0, 0x0781, 0x5567, u"SERIAL-100").File(u"Image").End();
  // "SERIAL-100" has ten characters against nine and eight on the devices, and it begins with both
  // of their serials, so comparing only the shorter length would wrongly match.
  EXPECT_EQ(LoadAndFree(longer, &contents), EFI_NOT_FOUND);
}

TEST_F(ConnectTest, TheResolvedPathReplacesTheCallersPointerAndKeepsWhatFollowedTheNode) {
  sim::SimUsbDevice &device = UsbDevice(2, 0x0781, 0x5567, 0x08, u"A1", Pattern(20, 2));
  auto path = sim::DevicePathBuilder().UsbWwid(0, 0x0781, 0x5567, u"A1").File(u"Image").End();
  EFI_DEVICE_PATH_PROTOCOL *devicePath = sim::AsPath(path);
  EFI_HANDLE handle = nullptr;
  EFI_DEVICE_PATH_PROTOCOL *remaining = nullptr;
  ASSERT_EQ(ImgLoadConnectDevicePath(&devicePath, &handle, &remaining), EFI_SUCCESS);
  // This has to be an assertion that stops the test: if the pointer were unchanged, the FreePool
  // at the end would be handed the vector's storage.
  ASSERT_NE(devicePath, sim::AsPath(path));
  EXPECT_EQ(handle, device.Handle());
  // The short path named only the identity node. The resolved one has the device's whole path in
  // its place, followed by the file node that came after it.
  auto expected = sim::DevicePathBuilder()
                      .VenHw(kDiskGuid, {0xAA})
                      .Usb(2, 0)
                      .UsbClass(0x0781, 0x5567, 0x08, 0x06, 0x50)
                      .UsbWwid(0, 0x0781, 0x5567, u"A1")
                      .File(u"Image")
                      .End();
  EXPECT_EQ(Bytes(reinterpret_cast<EFI_PHYSICAL_ADDRESS>(devicePath), expected.size()), expected);
  EXPECT_EQ(remaining->SubType, MEDIA_FILEPATH_DP);
  Bs()->FreePool(devicePath);
}

TEST_F(ConnectTest, AHardDriveNodeOfADiskNotYetConnectedIsFoundAfterConnectingEverything) {
  driver_ = std::make_unique<sim::SimPartitionDriver>(Fw());
  Disk(0, {Partition(1, Pattern(40, 4), {0x11, 0x22, 0x33, 0x44})});
  sim::SimDisk &disk = Disk(1, {Partition(1, Pattern(50, 5)), Partition(2, Pattern(60, 6))});
  // No partition handle exists yet, so a first search for the hard-drive node cannot succeed.
  ASSERT_EQ(driver_->Started(), 0u);
  // Partition start and size differ from the disk's: they are not compared.
  auto path = sim::DevicePathBuilder().Hd(2, 0, 0, kSignature).File(u"Image").End();
  std::vector<uint8_t> contents;
  ASSERT_EQ(LoadAndFree(path, &contents), EFI_SUCCESS);
  EXPECT_EQ(contents, Pattern(60, 6));
  EXPECT_EQ(driver_->Started(), 2u) << "both disks connected by the connect-everything pass";
  EXPECT_NE(driver_->PartitionHandle(disk, 2), nullptr);
  EXPECT_NE(std::find(CallLog().begin(), CallLog().end(), "ConnectController(recursive)"), CallLog().end());
}

TEST_F(ConnectTest, AHardDriveNodeComparesSignatureTypeAndSignature) {
  driver_ = std::make_unique<sim::SimPartitionDriver>(Fw());
  // The partition keeps kSignature and changes only its type, so the first path below differs from
  // it in signature type alone. The second path has the right type and differs in the signature
  // bytes.
  sim::SimPartition gpt = Partition(1, Pattern(40, 4));
  gpt.SignatureType = SIGNATURE_TYPE_GUID;
  Disk(0, {gpt});
  auto path = sim::DevicePathBuilder().Hd(1, 0x800, 0x1f800, kSignature).File(u"Image").End();
  std::vector<uint8_t> contents;
  EXPECT_EQ(LoadAndFree(path, &contents), EFI_NOT_FOUND) << "MBR signature type asked, GPT present";
  auto other = sim::DevicePathBuilder().Hd(1, 0x800, 0x1f800, {9, 9, 9, 9}, MBR_TYPE_EFI_PARTITION_TABLE_HEADER,
                                          SIGNATURE_TYPE_GUID)
                   .File(u"Image")
                   .End();
  EXPECT_EQ(LoadAndFree(other, &contents), EFI_NOT_FOUND) << "signature differs";
}

TEST_F(ConnectTest, AnIdentityNodeNothingMatchesIsNotFound) {
  UsbDevice(2, 0x0781, 0x5567, 0x08, u"A1", Pattern(20, 2));
  // The vendor is the one field that is not a wildcard, so it alone causes the miss.
  auto path = sim::DevicePathBuilder().UsbClass(0x1234, 0xFFFF, 0xFF, 0xFF, 0xFF).File(u"Image").End();
  EFI_DEVICE_PATH_PROTOCOL *devicePath = sim::AsPath(path);
  EFI_HANDLE handle = nullptr;
  EXPECT_EQ(ImgLoadConnectDevicePath(&devicePath, &handle, nullptr), EFI_NOT_FOUND);
  // On failure the caller's pointer is left as it was, so there is no new path to free.
  EXPECT_EQ(devicePath, sim::AsPath(path));
}

TEST_F(ConnectTest, TheDispatcherLoadsADriverThatTheConnectionThenUses) {
  dxe_ = std::make_unique<sim::SimDxeServices>(Fw());
  sim::SimDisk &disk = Disk(1, {Partition(1, Pattern(50, 5))});
  // The queued function runs when the dispatcher is called, not here. Until then no driver can
  // start on the disk.
  dxe_->QueueDriver([this] { driver_ = std::make_unique<sim::SimPartitionDriver>(Fw()); });
  // The full path, partition node included: no driver yet turns the disk
  // into partitions, so the walk stops at the disk.
  auto path = sim::DevicePathBuilder()
                  .Append(disk.DevicePath())
                  .Hd(1, 0x800, 0x1f800, kSignature)
                  .File(u"Image")
                  .End();
  std::vector<uint8_t> contents;
  ASSERT_EQ(LoadAndFree(path, &contents), EFI_SUCCESS);
  EXPECT_EQ(contents, Pattern(50, 5));
  // One call loads the queued driver, and at least one more is needed to learn that nothing is
  // left.
  EXPECT_GE(dxe_->DispatchCalls(), 2u) << "dispatch until it reports nothing more";
}

TEST_F(ConnectTest, ALevelThatConnectsNothingNewRunsTheDispatcherAndConnectsAgain) {
  // The disk's partition driver starts but makes nothing the path names;
  // only the driver the dispatcher loads makes the next level. No node of
  // the path names a device by identity, so nothing else dispatches.
  driver_ = std::make_unique<sim::SimPartitionDriver>(Fw());
  dxe_ = std::make_unique<sim::SimDxeServices>(Fw());
  // With no partitions the disk gives the partition driver something to start on but no children
  // to make. Locating the path again therefore returns the same disk, and that lack of progress is
  // what has to trigger the dispatcher.
  sim::SimDisk &disk = Disk(7, {});
  auto childPath = sim::DevicePathBuilder().Append(disk.DevicePath()).VenHw(kVolumeGuid).End();
  // The disk is captured by reference, which holds because disks_ keeps it alive until teardown;
  // the path is captured by value.
  dxe_->QueueDriver([this, &disk, childPath] {
    childDriver_ = std::make_unique<ChildDriver>(Fw(), disk.Handle(), childPath, Pattern(70, 7));
  });
  auto path = sim::DevicePathBuilder().Append(disk.DevicePath()).VenHw(kVolumeGuid).File(u"Image").End();
  std::vector<uint8_t> contents;
  ASSERT_EQ(LoadAndFree(path, &contents), EFI_SUCCESS);
  EXPECT_EQ(contents, Pattern(70, 7));
  EXPECT_EQ(driver_->Started(), 1u);
  EXPECT_EQ(dxe_->DispatchCalls(), 1u) << "once, when the disk came back a second time";
}

// An identity node behind other nodes of what is left of the path: a node
// of a controller that is not there (a boot option from before the hardware
// moved), after the disk's own nodes or at the very start.
struct NodeAheadCase {
  const char *Name;
  bool DiskNodesFirst;
};

class ConnectNodeAheadTest : public ConnectTest, public ::testing::WithParamInterface<NodeAheadCase> {};

TEST_P(ConnectNodeAheadTest, AHardDriveNodeBehindANodeNoHandleHasIsStillResolved) {
  driver_ = std::make_unique<sim::SimPartitionDriver>(Fw());
  sim::SimDisk &disk = Disk(1, {Partition(1, Pattern(50, 5))});
  sim::DevicePathBuilder builder;
  // With the disk's nodes in front, the walk reaches the disk and is left with the unknown node
  // ahead of the hard-drive node. Without them, no handle matches even the beginning of the path.
  // Both must go on to find the partition by its signature.
  if (GetParam().DiskNodesFirst) builder.Append(disk.DevicePath());
  auto path = builder.VenHw(kNicGuid).Hd(1, 0x800, 0x1f800, kSignature).File(u"Image").End();
  std::vector<uint8_t> contents;
  ASSERT_EQ(LoadAndFree(path, &contents), EFI_SUCCESS);
  EXPECT_EQ(contents, Pattern(50, 5));
}

INSTANTIATE_TEST_SUITE_P(Cases, ConnectNodeAheadTest,
                         ::testing::Values(NodeAheadCase{"AfterTheDisksNodes", true},
                                           NodeAheadCase{"AtTheStart", false}),
                         [](const auto &info) { return std::string(info.param.Name); });

TEST_F(ConnectTest, ConnectAllEndsWhenTheDispatcherHasNothingMore) {
  dxe_ = std::make_unique<sim::SimDxeServices>(Fw());
  EXPECT_EQ(ImgLoadConnectAll(), EFI_SUCCESS);
  EXPECT_EQ(dxe_->DispatchCalls(), 1u);
  // Without a DXE services table the dispatcher counts as having failed.
  dxe_.reset();
  EXPECT_EQ(ImgLoadDispatch(), EFI_NOT_FOUND);
  // A failing dispatcher ends the connect loop in the same way as one with nothing to load, and
  // the failure is not passed on to the caller.
  EXPECT_EQ(ImgLoadConnectAll(), EFI_SUCCESS);
}

TEST_F(ConnectTest, HandlerSupportChecksTheNodeLength) {
  // Both raw nodes have the right type and subtype but claim 8 bytes, where a USB class node takes
  // 11 and a hard-drive node 42. Accepting them would mean reading fields beyond the node.
  auto shortClass = sim::DevicePathBuilder().Raw({MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP, 8, 0, 1, 2, 3, 4}).End();
  EXPECT_FALSE(ImgLoadUsbSupport(sim::AsPath(shortClass)));
  auto shortHd = sim::DevicePathBuilder().Raw({MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, 8, 0, 1, 0, 0, 0}).End();
  EXPECT_FALSE(ImgLoadHdSupport(sim::AsPath(shortHd)));
  auto hd = sim::DevicePathBuilder().Hd(1, 0, 0, kSignature).End();
  EXPECT_TRUE(ImgLoadHdSupport(sim::AsPath(hd)));
  // An empty serial number leaves just the 10 bytes of fixed fields, the shortest WWID node that
  // is still valid.
  auto wwid = sim::DevicePathBuilder().UsbWwid(0, 1, 2, u"").End();
  EXPECT_TRUE(ImgLoadUsbSupport(sim::AsPath(wwid)));
}

}  // namespace
}  // namespace imgtest
