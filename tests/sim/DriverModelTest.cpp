// ConnectController and DisconnectController driving fake driver bindings,
// and the disconnects that uninstall, reinstall and exclusive opens cause.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DriverModelFakes.h"
#include "SimFixture.h"
#include "sim/SimProtocolDb.h"
#include "uefi/protocol/DevicePath.h"

namespace {

using fakes::FakeDriver;
using fakes::kChildIoGuid;
using Log = std::vector<std::string>;

// The tests put two protocols on one controller handle, install fake drivers that each want one
// protocol, and call the boot services that start and stop drivers. Each fake writes its
// Supported, Start and Stop calls to the shared log, so the expected logs spell out the order in
// which the firmware asked. The open records in the protocol database then show who still holds
// the controller. Tests set flags on a fake to make its Stop fail or claim too much, and often put
// them back so that a last disconnect can succeed.
constexpr EFI_GUID kBusIo = {0x4d5e6f70, 0x0001, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x21}};
constexpr EFI_GUID kOtherIo = {0x4d5e6f70, 0x0002, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x22}};
constexpr EFI_GUID kMarker = {0x4d5e6f70, 0x0003, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x23}};

class DriverModelTest : public SimFixture {
 protected:
  // The first install gets a null handle and so creates the controller, and the second adds to it.
  // With two protocols, two drivers can manage the same controller at once.
  void SetUp() override {
    SimFixture::SetUp();
    ASSERT_EQ(Bs()->InstallProtocolInterface(&controller_, &kBusIo, EFI_NATIVE_INTERFACE, &busIo_), EFI_SUCCESS);
    ASSERT_EQ(Bs()->InstallProtocolInterface(&controller_, &kOtherIo, EFI_NATIVE_INTERFACE, &otherIo_), EFI_SUCCESS);
  }
  // The firmware keeps the address of the binding inside the fake, so fakes are held by pointer
  // and do not move when the vector grows. The returned reference stays valid for the same reason.
  FakeDriver &Driver(std::string name, const EFI_GUID &consumes, UINT32 version) {
    drivers_.push_back(std::make_unique<FakeDriver>(std::move(name), &log_, consumes, version));
    drivers_.back()->Install();
    return *drivers_.back();
  }
  // Makes a fresh handle that carries nothing but a marker without an interface. It can stand for
  // an agent or a child, and no fake driver wants its protocol.
  EFI_HANDLE App() {
    EFI_HANDLE h = nullptr;
    EXPECT_EQ(Bs()->InstallProtocolInterface(&h, &kMarker, EFI_NATIVE_INTERFACE, nullptr), EFI_SUCCESS);
    return h;
  }
  // Looks for an open of the controller by this driver's handle with the BY_DRIVER bit set. A bus
  // driver's opens on behalf of its children carry another attribute and do not count.
  bool Holds(const FakeDriver &d, const EFI_GUID &guid) {
    for (const auto &r : Fw().Protocols().OpenRecords(controller_, guid))
      if (r.AgentHandle == d.Handle() && (r.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER)) return true;
    return false;
  }

  Log log_;
  std::vector<std::unique_ptr<FakeDriver>> drivers_;
  EFI_HANDLE controller_ = nullptr;
  int busIo_ = 1, otherIo_ = 2;
};

TEST_F(DriverModelTest, ConnectOffersTheControllerByVersionHighestFirstUntilNoneStarts) {
  Driver("low", kOtherIo, 0x10);
  Driver("high", kBusIo, 0x20);
  Driver("rival", kBusIo, 0x15);  // wants what "high" already holds
  EXPECT_EQ(Bs()->ConnectController(controller_, nullptr, nullptr, FALSE), EFI_SUCCESS);
  // Each successful Start begins the search again at the highest version not yet started. "high"
  // takes the bus, so "rival" is refused. "low" then starts on the other protocol, "rival" is
  // asked once more, and a round in which nobody starts ends the search.
  EXPECT_EQ(log_, (Log{"high.Supported", "high.Start", "rival.Supported", "low.Supported", "low.Start",
                       "rival.Supported"}));
}

TEST_F(DriverModelTest, NamedDriverImagesComeBeforeTheVersionOrder) {
  FakeDriver &low = Driver("low", kBusIo, 0x10);
  Driver("high", kBusIo, 0x20);
  // The list ends at the null handle. Though its version is lower, "low" is offered the controller
  // first and takes the bus, so "high" gets no further than Supported.
  EFI_HANDLE order[] = {low.Handle(), nullptr};
  EXPECT_EQ(Bs()->ConnectController(controller_, order, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_EQ(log_, (Log{"low.Supported", "low.Start", "high.Supported"}));
}

TEST_F(DriverModelTest, ConnectWithNoDriverStartingIsNotFoundUnlessThePathIsAtItsEnd) {
  EXPECT_EQ(Bs()->ConnectController(controller_, nullptr, nullptr, FALSE), EFI_NOT_FOUND);  // no bindings at all
  Driver("other", kChildIoGuid, 1);
  EXPECT_EQ(Bs()->ConnectController(controller_, nullptr, nullptr, FALSE), EFI_NOT_FOUND);
  // A device path made of the end node alone. Its length is stored as two bytes, low byte first,
  // so {4, 0} is the four bytes of the node itself.
  EFI_DEVICE_PATH_PROTOCOL end = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}};
  EXPECT_EQ(Bs()->ConnectController(controller_, nullptr, &end, FALSE), EFI_SUCCESS);
  // The address of an ordinary variable is not in the handle database, so it serves as an invalid
  // handle.
  int local;
  EXPECT_EQ(Bs()->ConnectController(&local, nullptr, nullptr, FALSE), EFI_INVALID_PARAMETER);
}

TEST_F(DriverModelTest, RemainingDevicePathReachesStartUnchanged) {
  FakeDriver &d = Driver("d", kBusIo, 1);
  EFI_DEVICE_PATH_PROTOCOL end = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}};
  EXPECT_EQ(Bs()->ConnectController(controller_, nullptr, &end, FALSE), EFI_SUCCESS);
  ASSERT_EQ(d.RemainingSeen.size(), 1u);
  // Compares addresses: Start gets the caller's own pointer, not an equal copy.
  EXPECT_EQ(d.RemainingSeen[0], &end);
}

TEST_F(DriverModelTest, RecursiveConnectReachesTheChildrenAndPlainConnectDoesNot) {
  FakeDriver &bus = Driver("bus", kBusIo, 2);
  bus.ChildrenToMake = 2;
  FakeDriver &leaf = Driver("leaf", kChildIoGuid, 1);
  ASSERT_EQ(Bs()->ConnectController(controller_, nullptr, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_TRUE(leaf.InterfacesSeen.empty());
  // The bus driver has to be stopped first, because only a new Start makes children, and the
  // recursive connect must meet them fresh.
  ASSERT_EQ(Bs()->DisconnectController(controller_, nullptr, nullptr), EFI_SUCCESS);
  ASSERT_EQ(Bs()->ConnectController(controller_, nullptr, nullptr, TRUE), EFI_SUCCESS);
  EXPECT_EQ(leaf.InterfacesSeen.size(), 2u);
  EXPECT_EQ(Bs()->DisconnectController(controller_, nullptr, nullptr), EFI_SUCCESS);
}

TEST_F(DriverModelTest, DisconnectStopsChildrenFirstThenTheController) {
  FakeDriver &bus = Driver("bus", kBusIo, 2);
  bus.ChildrenToMake = 2;
  Driver("leaf", kChildIoGuid, 1);
  ASSERT_EQ(Bs()->ConnectController(controller_, nullptr, nullptr, TRUE), EFI_SUCCESS);
  // A copy, since Stop removes the children from the fake's own list and their handles are still
  // needed afterwards.
  std::vector<EFI_HANDLE> children = bus.Children[controller_];
  ASSERT_EQ(children.size(), 2u);
  log_.clear();
  EXPECT_EQ(Bs()->DisconnectController(controller_, nullptr, nullptr), EFI_SUCCESS);
  // Removing each child's protocol stops the leaf driver on it first.
  EXPECT_EQ(log_, (Log{"bus.Stop(2)", "leaf.Stop(0)", "leaf.Stop(0)", "bus.Stop(0)"}));
  EXPECT_FALSE(Holds(bus, kBusIo));
  for (EFI_HANDLE child : children) EXPECT_FALSE(Fw().Protocols().IsHandle(child));
}

// Where firmware cores differ (FirmwareOptions::DisconnectLikeCores), each
// flavour is tested on its own; the other tests run under both (ctest runs
// this suite under SIM_FIRMWARE=core-disconnect too).
template <bool LikeCores>
class DisconnectFlavourTest : public DriverModelTest {
 protected:
  sim::FirmwareOptions Options() override {
    sim::FirmwareOptions options;
    options.DisconnectLikeCores = LikeCores;
    return options;
  }
};
using PlainDisconnectTest = DisconnectFlavourTest<false>;
using CoreDisconnectTest = DisconnectFlavourTest<true>;

TEST_F(PlainDisconnectTest, DisconnectOfOneChildStopsOnlyThatChild) {
  FakeDriver &bus = Driver("bus", kBusIo, 1);
  bus.ChildrenToMake = 2;
  ASSERT_EQ(Bs()->ConnectController(controller_, nullptr, nullptr, FALSE), EFI_SUCCESS);
  EFI_HANDLE first = bus.Children[controller_][0];
  EFI_HANDLE second = bus.Children[controller_][1];
  log_.clear();
  // One child remains afterwards, so the bus driver keeps running and keeps its open.
  EXPECT_EQ(Bs()->DisconnectController(controller_, bus.Handle(), first), EFI_SUCCESS);
  EXPECT_EQ(log_, (Log{"bus.Stop(1)"}));
  EXPECT_FALSE(Fw().Protocols().IsHandle(first));
  EXPECT_TRUE(Fw().Protocols().IsHandle(second));
  EXPECT_TRUE(Holds(bus, kBusIo));
  EXPECT_EQ(Bs()->DisconnectController(controller_, nullptr, nullptr), EFI_SUCCESS);
}

TEST_F(DriverModelTest, StopErrorsAreReturnedAndTheDriverStays) {
  FakeDriver &bus = Driver("bus", kBusIo, 1);
  bus.ChildrenToMake = 1;
  ASSERT_EQ(Bs()->ConnectController(controller_, nullptr, nullptr, FALSE), EFI_SUCCESS);
  bus.ChildStopError = EFI_DEVICE_ERROR;
  log_.clear();
  EXPECT_EQ(Bs()->DisconnectController(controller_, nullptr, nullptr), EFI_DEVICE_ERROR);
  EXPECT_EQ(log_, (Log{"bus.Stop(1)"}));  // never asked to stop the controller with children left
  bus.ChildStopError = EFI_SUCCESS;
  bus.StopError = EFI_DEVICE_ERROR;
  // This time the child is stopped successfully and the failure comes from the second step, the
  // Stop for the controller itself. The driver keeps its open and can be stopped later.
  EXPECT_EQ(Bs()->DisconnectController(controller_, nullptr, nullptr), EFI_DEVICE_ERROR);
  EXPECT_TRUE(Holds(bus, kBusIo));
  bus.StopError = EFI_SUCCESS;
  EXPECT_EQ(Bs()->DisconnectController(controller_, nullptr, nullptr), EFI_SUCCESS);
}

TEST_F(PlainDisconnectTest, TheControllerIsNotStoppedWhileChildrenOutliveTheirStop) {
  FakeDriver &bus = Driver("bus", kBusIo, 1);
  bus.ChildrenToMake = 1;
  ASSERT_EQ(Bs()->ConnectController(controller_, nullptr, nullptr, FALSE), EFI_SUCCESS);
  bus.ChildrenOutliveStop = true;
  log_.clear();
  // Stop reported success, but the child is still there, and this flavour looks at that instead of
  // trusting the status: it gives an error and never sends Stop(0).
  EXPECT_EQ(Bs()->DisconnectController(controller_, nullptr, nullptr), EFI_DEVICE_ERROR);
  EXPECT_EQ(log_, (Log{"bus.Stop(1)"}));
  bus.ChildrenOutliveStop = false;
  EXPECT_EQ(Bs()->DisconnectController(controller_, nullptr, nullptr), EFI_SUCCESS);
}

TEST_F(CoreDisconnectTest, NamingTheLastChildStopsTheControllerToo) {
  FakeDriver &bus = Driver("bus", kBusIo, 1);
  bus.ChildrenToMake = 2;
  ASSERT_EQ(Bs()->ConnectController(controller_, nullptr, nullptr, FALSE), EFI_SUCCESS);
  EFI_HANDLE first = bus.Children[controller_][0];
  EFI_HANDLE second = bus.Children[controller_][1];
  log_.clear();
  EXPECT_EQ(Bs()->DisconnectController(controller_, bus.Handle(), first), EFI_SUCCESS);
  EXPECT_EQ(log_, (Log{"bus.Stop(1)"}));
  EXPECT_TRUE(Holds(bus, kBusIo));
  EXPECT_EQ(Bs()->DisconnectController(controller_, bus.Handle(), second), EFI_SUCCESS);
  // The log still holds the entry for the first child. Naming the second leaves no children, so in
  // this flavour Stop(1) is followed by Stop(0).
  EXPECT_EQ(log_, (Log{"bus.Stop(1)", "bus.Stop(1)", "bus.Stop(0)"}));
  EXPECT_FALSE(Holds(bus, kBusIo));
  EXPECT_FALSE(Fw().Protocols().IsHandle(second));
}

TEST_F(CoreDisconnectTest, TheControllerIsStoppedOnceStopOfTheChildrenSucceededEvenIfTheyRemain) {
  FakeDriver &bus = Driver("bus", kBusIo, 1);
  bus.ChildrenToMake = 1;
  ASSERT_EQ(Bs()->ConnectController(controller_, nullptr, nullptr, FALSE), EFI_SUCCESS);
  EFI_HANDLE child = bus.Children[controller_][0];
  bus.ChildrenOutliveStop = true;
  log_.clear();
  EXPECT_EQ(Bs()->DisconnectController(controller_, nullptr, nullptr), EFI_SUCCESS);
  // Here the status of the first Stop is enough, so the controller is released while the child's
  // handle lives on.
  EXPECT_EQ(log_, (Log{"bus.Stop(1)", "bus.Stop(0)"}));
  EXPECT_FALSE(Holds(bus, kBusIo));
  EXPECT_TRUE(Fw().Protocols().IsHandle(child));
  // A failing Stop of the children still keeps the controller going.
  bus.ChildStopError = EFI_DEVICE_ERROR;
  bus.ChildrenOutliveStop = false;
  ASSERT_EQ(Bs()->ConnectController(controller_, nullptr, nullptr, FALSE), EFI_SUCCESS);
  log_.clear();
  EXPECT_EQ(Bs()->DisconnectController(controller_, nullptr, nullptr), EFI_DEVICE_ERROR);
  // Two children: the one that outlived the earlier Stop still has its open record, and the
  // reconnect made another.
  EXPECT_EQ(log_, (Log{"bus.Stop(2)"}));
  EXPECT_TRUE(Holds(bus, kBusIo));
  bus.ChildStopError = EFI_SUCCESS;
  EXPECT_EQ(Bs()->DisconnectController(controller_, nullptr, nullptr), EFI_SUCCESS);
}

TEST_F(DriverModelTest, NamedDriverIsTheOnlyOneStopped) {
  FakeDriver &first = Driver("first", kBusIo, 1);
  FakeDriver &second = Driver("second", kOtherIo, 1);
  ASSERT_EQ(Bs()->ConnectController(controller_, nullptr, nullptr, FALSE), EFI_SUCCESS);
  log_.clear();
  // Both drivers run on this controller through different protocols, so the first one must notice
  // nothing.
  EXPECT_EQ(Bs()->DisconnectController(controller_, second.Handle(), nullptr), EFI_SUCCESS);
  EXPECT_EQ(log_, (Log{"second.Stop(0)"}));
  EXPECT_TRUE(Holds(first, kBusIo));
  EXPECT_FALSE(Holds(second, kOtherIo));
  EXPECT_EQ(Bs()->DisconnectController(controller_, nullptr, nullptr), EFI_SUCCESS);
}

TEST_F(DriverModelTest, AStopThatClaimsSuccessButKeepsItsOpenIsAViolation) {
  FakeDriver &d = Driver("d", kBusIo, 1);
  ASSERT_EQ(Bs()->ConnectController(controller_, nullptr, nullptr, FALSE), EFI_SUCCESS);
  d.KeepsOpenOnStop = true;
  std::vector<std::string> violations;
  Fw().SetViolationHandler([&](const std::string &m) { violations.push_back(m); });
  // Real firmware would ask the driver again and again.
  EXPECT_EQ(Bs()->UninstallProtocolInterface(controller_, &kBusIo, &busIo_), EFI_ACCESS_DENIED);
  EXPECT_EQ(violations.size(), 1u);
  // The collecting handler refers to a local vector, so one that turns violations into test
  // failures takes over before the test ends.
  Fw().SetViolationHandler([](const std::string &m) { ADD_FAILURE() << "firmware violation: " << m; });
}

TEST_F(DriverModelTest, DisconnectWithNothingToStopSucceeds) {
  FakeDriver &d = Driver("d", kBusIo, 1);
  // The driver is installed but was never connected. Having nothing to stop counts as success, and
  // the empty log shows that its Stop was not called.
  EXPECT_EQ(Bs()->DisconnectController(controller_, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Bs()->DisconnectController(controller_, d.Handle(), nullptr), EFI_SUCCESS);
  EXPECT_TRUE(log_.empty());
  int local;
  EXPECT_EQ(Bs()->DisconnectController(&local, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs()->DisconnectController(controller_, &local, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs()->DisconnectController(controller_, nullptr, &local), EFI_INVALID_PARAMETER);
}

TEST_F(DriverModelTest, UninstallDisconnectsTheDriverHoldingItByDriver) {
  FakeDriver &d = Driver("d", kBusIo, 1);
  ASSERT_EQ(Bs()->ConnectController(controller_, nullptr, nullptr, FALSE), EFI_SUCCESS);
  log_.clear();
  EXPECT_EQ(Bs()->UninstallProtocolInterface(controller_, &kBusIo, &busIo_), EFI_SUCCESS);
  EXPECT_EQ(log_, (Log{"d.Stop(0)"}));
  EXPECT_FALSE(Holds(d, kBusIo));
}

TEST_F(DriverModelTest, UninstallRefusedWhileHeldBringsTheStoppedDriverBack) {
  FakeDriver &d = Driver("d", kBusIo, 1);
  ASSERT_EQ(Bs()->ConnectController(controller_, nullptr, nullptr, FALSE), EFI_SUCCESS);
  // Another agent uses the protocol for a child of its own: it cannot be asked to let go.
  EFI_HANDLE agent = App(), child = App();
  void *io;
  ASSERT_EQ(Bs()->OpenProtocol(controller_, &kBusIo, &io, agent, child, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER),
            EFI_SUCCESS);
  log_.clear();
  EXPECT_EQ(Bs()->UninstallProtocolInterface(controller_, &kBusIo, &busIo_), EFI_ACCESS_DENIED);
  // The reconnect is recursive: the other agent's child is offered to the driver too.
  EXPECT_EQ(log_, (Log{"d.Stop(0)", "d.Supported", "d.Start", "d.Supported"}));
  EXPECT_TRUE(Holds(d, kBusIo));
  ASSERT_EQ(Bs()->CloseProtocol(controller_, &kBusIo, agent, child), EFI_SUCCESS);
  EXPECT_EQ(Bs()->UninstallProtocolInterface(controller_, &kBusIo, &busIo_), EFI_SUCCESS);
}

TEST_F(DriverModelTest, UninstallRefusedWhenTheDriverWillNotStop) {
  FakeDriver &d = Driver("d", kBusIo, 1);
  ASSERT_EQ(Bs()->ConnectController(controller_, nullptr, nullptr, FALSE), EFI_SUCCESS);
  d.StopError = EFI_DEVICE_ERROR;
  EXPECT_EQ(Bs()->UninstallProtocolInterface(controller_, &kBusIo, &busIo_), EFI_ACCESS_DENIED);
  void *io = nullptr;
  // The refused uninstall leaves the protocol in place and usable.
  EXPECT_EQ(Bs()->HandleProtocol(controller_, &kBusIo, &io), EFI_SUCCESS);
  EXPECT_TRUE(Holds(d, kBusIo));
  d.StopError = EFI_SUCCESS;
  EXPECT_EQ(Bs()->DisconnectController(controller_, nullptr, nullptr), EFI_SUCCESS);
}

TEST_F(DriverModelTest, ReinstallMovesTheDriverToTheNewInterface) {
  FakeDriver &d = Driver("d", kBusIo, 1);
  ASSERT_EQ(Bs()->ConnectController(controller_, nullptr, nullptr, FALSE), EFI_SUCCESS);
  int replacement = 9;
  log_.clear();
  EXPECT_EQ(Bs()->ReinstallProtocolInterface(controller_, &kBusIo, &busIo_, &replacement), EFI_SUCCESS);
  // The driver is stopped on the old interface and then offered the controller again, so its
  // second Start sees the replacement.
  EXPECT_EQ(log_, (Log{"d.Stop(0)", "d.Supported", "d.Start"}));
  ASSERT_EQ(d.InterfacesSeen.size(), 2u);
  EXPECT_EQ(d.InterfacesSeen[1], &replacement);
  // The old interface is no longer the installed one, so there is nothing to replace.
  EXPECT_EQ(Bs()->ReinstallProtocolInterface(controller_, &kBusIo, &busIo_, &replacement), EFI_NOT_FOUND);
  EXPECT_EQ(Bs()->DisconnectController(controller_, nullptr, nullptr), EFI_SUCCESS);
}

TEST_F(DriverModelTest, ReinstallRefusedWhileAnApplicationHoldsItExclusively) {
  EFI_HANDLE app = App();
  void *io;
  ASSERT_EQ(Bs()->OpenProtocol(controller_, &kBusIo, &io, app, nullptr, EFI_OPEN_PROTOCOL_EXCLUSIVE), EFI_SUCCESS);
  int replacement = 9;
  // The holder is an application, not a driver the firmware could stop, so the reinstall is
  // refused and the old interface stays.
  EXPECT_EQ(Bs()->ReinstallProtocolInterface(controller_, &kBusIo, &busIo_, &replacement), EFI_ACCESS_DENIED);
  EXPECT_EQ(Bs()->HandleProtocol(controller_, &kBusIo, &io), EFI_SUCCESS);
  EXPECT_EQ(io, &busIo_);
}

TEST_F(DriverModelTest, ExclusiveOpenStopsTheDriverOrIsDeniedWhenItWillNotStop) {
  FakeDriver &d = Driver("d", kBusIo, 1);
  ASSERT_EQ(Bs()->ConnectController(controller_, nullptr, nullptr, FALSE), EFI_SUCCESS);
  EFI_HANDLE app = App();
  void *io = nullptr;
  d.StopError = EFI_DEVICE_ERROR;
  // An exclusive open first has the current driver stopped. As that Stop fails, the open is denied
  // and io keeps its null.
  EXPECT_EQ(Bs()->OpenProtocol(controller_, &kBusIo, &io, app, controller_, EFI_OPEN_PROTOCOL_BY_DRIVER |
                                                                                 EFI_OPEN_PROTOCOL_EXCLUSIVE),
            EFI_ACCESS_DENIED);
  EXPECT_EQ(io, nullptr);
  d.StopError = EFI_SUCCESS;
  EXPECT_EQ(Bs()->OpenProtocol(controller_, &kBusIo, &io, app, nullptr, EFI_OPEN_PROTOCOL_EXCLUSIVE), EFI_SUCCESS);
  EXPECT_EQ(io, &busIo_);
  EXPECT_FALSE(Holds(d, kBusIo));
  // While the application holds it, the driver cannot come back.
  EXPECT_EQ(Bs()->ConnectController(controller_, nullptr, nullptr, FALSE), EFI_NOT_FOUND);
}

}  // namespace
