/*
 * Plays the server end of a DHCP exchange in raw Ethernet frames and manages the children and
 * events a test creates. The idle hook set in SetUp runs PumpServer, which takes the client's
 * frames off the wire, decodes them with ReadClientFrame, records them in Seen and passes them to
 * Script. A script answers by filling in a Reply, whose Build makes the frame to inject. Callback
 * logs the client's events beside this. Teardown undoes SetUp in reverse: hook, events, children,
 * then the controller.
 */
#include "Dhcp4Fixture.h"

#include "sim/SimEvents.h"
#include "sim/SimFirmware.h"

namespace dhcp4test {

// The smallest frame accepted is 14 + 20 + 8 + 240 = 282 bytes: Ethernet, IPv4 without options,
// UDP, then the fixed DHCP part with its cookie. A wrong checksum does not reject the frame; it is
// only recorded in the two Ok flags, so a test can assert on it.
std::optional<ClientMessage> ReadClientFrame(const Bytes &frame) {
  if (frame.size() < 14 + 20 + 8 + 240 || Be16(&frame[12]) != 0x0800) return std::nullopt;
  ClientMessage m;
  m.Frame = frame;
  std::memcpy(m.EtherDestination.data(), frame.data(), 6);
  const uint8_t *ip = frame.data() + 14;
  const size_t ihl = (ip[0] & 15) * 4;
  if (ip[9] != 17 || ihl != 20) return std::nullopt;
  // The IP total length may be less than the frame holds, since Ethernet pads short frames, but
  // not more.
  const size_t total = Be16(ip + 2);
  if (total + 14 > frame.size()) return std::nullopt;
  // Checksum returns the folded sum without complementing it, so a header summed together with its
  // own correct checksum gives 0xffff.
  m.IpChecksumOk = Checksum(ip, 20) == 0xffff;
  m.IpSource = Be32(ip + 12);
  m.IpDestination = Be32(ip + 16);
  const uint8_t *udp = ip + 20;
  m.SourcePort = Be16(udp);
  m.DestinationPort = Be16(udp + 2);
  const size_t udpLength = Be16(udp + 4);
  if (m.DestinationPort != 67 || udpLength > total - 20) return std::nullopt;
  const uint32_t pseudo = Be16(ip + 12) + Be16(ip + 14) + Be16(ip + 16) + Be16(ip + 18) + 17 + uint32_t(udpLength);
  // A zero checksum field means "not computed" in UDP over IPv4; here it counts as not ok, so the
  // client is held to sending one.
  m.UdpChecksumOk = Be16(udp + 6) != 0 && Checksum(udp, udpLength, pseudo) == 0xffff;
  m.Dhcp.assign(udp + 8, udp + udpLength);
  if (m.Dhcp.size() < 240) return std::nullopt;
  m.Xid = Be32(&m.Dhcp[4]);
  m.Ciaddr = Be32(&m.Dhcp[12]);
  // Options start at 240, after 236 fixed bytes and the 4-byte cookie. Pad (0) is a lone byte
  // without a length. An option running past the end stops the walk, and those read before it are
  // kept.
  for (size_t pos = 240; pos < m.Dhcp.size();) {
    const uint8_t tag = m.Dhcp[pos];
    if (tag == 0) {
      pos++;
      continue;
    }
    if (tag == 255 || pos + 1 >= m.Dhcp.size()) break;
    const size_t len = m.Dhcp[pos + 1];
    if (pos + 2 + len > m.Dhcp.size()) break;
    m.Options.push_back({tag, Bytes(m.Dhcp.begin() + long(pos) + 2, m.Dhcp.begin() + long(pos + 2 + len))});
    pos += 2 + len;
  }
  // Type stays 0 when option 53 is missing or is not exactly one byte long.
  if (const Option *type = m.Find(53); type != nullptr && type->Data.size() == 1) m.Type = type->Data[0];
  return m;
}

// Works from the inside out, because each outer header needs the length of what it carries. The
// message type always comes first, ahead of Options. An option's data must fit the one-byte
// length, so 255 bytes at most.
Bytes Reply::Build() const {
  Bytes dhcp(236, 0);
  dhcp[0] = 2;
  dhcp[1] = 1;
  dhcp[2] = 6;
  for (int i = 0; i < 4; i++) dhcp[4 + i] = uint8_t(Xid >> (24 - 8 * i));
  for (int i = 0; i < 4; i++) dhcp[16 + i] = uint8_t(Yiaddr >> (24 - 8 * i));
  for (int i = 0; i < 4; i++) dhcp[20 + i] = uint8_t(kServerIp >> (24 - 8 * i));
  std::memcpy(&dhcp[28], Chaddr.data(), 6);
  dhcp.insert(dhcp.end(), {99, 130, 83, 99});
  dhcp.insert(dhcp.end(), {53, 1, Type});
  for (const Option &o : Options) {
    dhcp.push_back(o.Tag);
    dhcp.push_back(uint8_t(o.Data.size()));
    dhcp.insert(dhcp.end(), o.Data.begin(), o.Data.end());
  }
  if (!NoEnd) dhcp.push_back(255);
  dhcp.insert(dhcp.end(), Raw.begin(), Raw.end());

  Bytes udp;
  PutBe16(udp, 67);
  PutBe16(udp, 68);
  PutBe16(udp, uint16_t(8 + dhcp.size()));
  // The checksum field has to be zero while the sum is taken; bytes 6 and 7 are filled in
  // afterwards.
  PutBe16(udp, 0);
  udp.insert(udp.end(), dhcp.begin(), dhcp.end());
  Bytes ip = {0x45, 0};
  PutBe16(ip, uint16_t(20 + udp.size()));
  PutBe32(ip, 0);
  ip.insert(ip.end(), {64, 17, 0, 0});
  PutBe32(ip, kServerIp);
  PutBe32(ip, IpDestination);
  const uint16_t ipSum = uint16_t(~Checksum(ip.data(), 20));
  ip[10] = uint8_t(ipSum >> 8);
  // Flipping the lowest bit is enough to make the header sum wrong while the rest of the frame
  // stays valid.
  ip[11] = uint8_t(ipSum ^ (BadIpChecksum ? 1 : 0));
  const uint32_t pseudo = (kServerIp >> 16) + (kServerIp & 0xffff) + (IpDestination >> 16) +
                          (IpDestination & 0xffff) + 17 + uint32_t(udp.size());
  uint16_t udpSum = uint16_t(~Checksum(udp.data(), udp.size(), pseudo));
  // A computed zero is sent as 0xffff, since zero on the wire would mean no checksum.
  if (udpSum == 0) udpSum = 0xffff;
  if (BadUdpChecksum) udpSum ^= 0x5555;
  udp[6] = uint8_t(udpSum >> 8);
  udp[7] = uint8_t(udpSum);
  ip.insert(ip.end(), udp.begin(), udp.end());

  Bytes frame(EtherDestination.begin(), EtherDestination.end());
  frame.insert(frame.end(), kServerMac.begin(), kServerMac.end());
  frame.insert(frame.end(), {0x08, 0x00});
  frame.insert(frame.end(), ip.begin(), ip.end());
  return frame;
}

std::vector<Option> LeaseOptions(uint32_t lease, uint32_t server) {
  // Addr serves for the lease time too, as that is also a big-endian 32-bit value: 3600 becomes 00
  // 00 0e 10.
  return {{54, Addr(server)}, {51, Addr(lease)}, {1, Addr(0xffffff00)}, {3, Addr(kRouterIp)}, {6, Addr(kDnsIp)}};
}

void Dhcp4Test::SetUp() {
  SimFixture::SetUp();
  EFI_STATUS status = EFI_SUCCESS;
  nic_ = sim::SimNetController::Create(Fw(), {.Mac = kClientMac}, nullptr, &status);
  ASSERT_EQ(status, EFI_SUCCESS);
  ASSERT_EQ(nic_->AddDhcp4(ServiceFromPool()), EFI_SUCCESS);
  ASSERT_NE(Binding(), nullptr);
  hook_ = Fw().Events().AddIdleHook([this] { PumpServer(); });
}

void Dhcp4Test::BeforeTeardown() {
  // The hook goes first so that nothing sent while the children are destroyed reaches a script. It
  // is still -1 if SetUp stopped before adding it.
  if (hook_ >= 0) Fw().Events().RemoveIdleHook(hook_);
  // Events first: their counters may have been the test body's locals.
  for (EFI_EVENT event : events_) Bs()->CloseEvent(event);
  events_.clear();
  for (EFI_HANDLE handle : children_) EXPECT_EQ(Binding()->DestroyChild(Binding(), handle), EFI_SUCCESS);
  children_.clear();
  if (nic_) EXPECT_EQ(nic_->Destroy(), EFI_SUCCESS);
  nic_.reset();
}

EFI_DHCP4_PROTOCOL *Dhcp4Test::NewChild(EFI_HANDLE *handle) {
  EFI_HANDLE child = nullptr;
  EXPECT_EQ(Binding()->CreateChild(Binding(), &child), EFI_SUCCESS);
  void *interface = nullptr;
  EXPECT_EQ(Bs()->HandleProtocol(child, &gEfiDhcp4ProtocolGuid, &interface), EFI_SUCCESS);
  children_.push_back(child);
  if (handle != nullptr) *handle = child;
  return static_cast<EFI_DHCP4_PROTOCOL *>(interface);
}

void Dhcp4Test::DestroyChild(EFI_HANDLE handle) {
  for (auto it = children_.begin(); it != children_.end(); ++it) {
    if (*it == handle) {
      // Taken off the list before it is destroyed, so teardown does not destroy it again. The
      // erase invalidates the iterator, hence the return straight after.
      children_.erase(it);
      EXPECT_EQ(Binding()->DestroyChild(Binding(), handle), EFI_SUCCESS);
      return;
    }
  }
  ADD_FAILURE() << "not a child of this test";
}

EFI_STATUS Dhcp4Test::Configure(EFI_DHCP4_PROTOCOL *dhcp4, std::vector<uint32_t> discover,
                                std::vector<uint32_t> request, uint32_t clientAddress) {
  discoverTimeouts_ = std::move(discover);
  requestTimeouts_ = std::move(request);
  // One option record in wire form: tag 55, length 3, then the codes 1, 3 and 6.
  requestListBytes_ = {55, 3, 1, 3, 6};
  requestList_ = reinterpret_cast<EFI_DHCP4_PACKET_OPTION *>(requestListBytes_.data());
  EFI_DHCP4_CONFIG_DATA config{};
  config.DiscoverTryCount = uint32_t(discoverTimeouts_.size());
  config.DiscoverTimeout = discoverTimeouts_.empty() ? nullptr : discoverTimeouts_.data();
  config.RequestTryCount = uint32_t(requestTimeouts_.size());
  config.RequestTimeout = requestTimeouts_.empty() ? nullptr : requestTimeouts_.data();
  config.ClientAddress = Ip(clientAddress);
  config.Dhcp4Callback = Callback;
  config.CallbackContext = this;
  config.OptionCount = 1;
  config.OptionList = &requestList_;
  return dhcp4->Configure(dhcp4, &config);
}

EFI_STATUS EFIAPI Dhcp4Test::Callback(EFI_DHCP4_PROTOCOL *, VOID *Context, EFI_DHCP4_STATE State,
                                      EFI_DHCP4_EVENT Event, EFI_DHCP4_PACKET *, EFI_DHCP4_PACKET **NewPacket) {
  auto *self = static_cast<Dhcp4Test *>(Context);
  EXPECT_EQ(NewPacket, nullptr);
  // Logged before OnCall runs, so OnCall finds its own event last in Calls. The answer is looked
  // up afterwards, so OnCall can still change it.
  self->Calls.push_back({State, Event, self->Fw().Events().Now()});
  if (self->OnCall) self->OnCall(Event);
  auto it = self->Answers.find(Event);
  return it != self->Answers.end() ? it->second : EFI_SUCCESS;
}

void Dhcp4Test::ServeNormally(uint32_t lease) {
  Script = [this, lease](const ClientMessage &m) {
    Reply reply;
    reply.Xid = m.Xid;
    reply.Options = LeaseOptions(lease);
    if (m.Type == 1) {
      reply.Type = 2;
    } else if (m.Type == 3) {
      reply.Type = 5;
      // A client that fills in ciaddr already uses its address, so the ACK confirms that address
      // and goes to it by unicast. Without ciaddr the broadcast defaults of Reply apply.
      if (m.Ciaddr != 0) {
        reply.Yiaddr = m.Ciaddr;
        reply.IpDestination = m.Ciaddr;
        reply.EtherDestination = kClientMac;
      }
    } else {
      return;
    }
    Inject(reply);
  };
}

void Dhcp4Test::PumpServer() {
  // A script that runs the firmware can come back here through the idle hook; serving_ makes that
  // inner call return at once.
  if (serving_ || !nic_) return;
  serving_ = true;
  for (auto &frame : Wire().TakeSent()) {
    auto message = ReadClientFrame(frame.Bytes);
    if (!message) continue;
    message->SeenAt = Fw().Events().Now();
    Seen.push_back(*message);
    if (Script) Script(*message);
  }
  serving_ = false;
}

EFI_DHCP4_MODE_DATA Dhcp4Test::Mode(EFI_DHCP4_PROTOCOL *dhcp4) {
  EFI_DHCP4_MODE_DATA mode{};
  EXPECT_EQ(dhcp4->GetModeData(dhcp4, &mode), EFI_SUCCESS);
  return mode;
}

namespace {
VOID EFIAPI CountNotify(EFI_EVENT, VOID *context) { ++*static_cast<int *>(context); }
}  // namespace

// The notification increments *count, so the int must live until teardown closes the event or no
// signal can follow.
EFI_EVENT Dhcp4Test::NewEvent(int *count) {
  EFI_EVENT event = nullptr;
  EXPECT_EQ(Bs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, count, &event), EFI_SUCCESS);
  events_.push_back(event);
  return event;
}

EFI_HANDLE Dhcp4Test::HandleOf(EFI_DHCP4_PROTOCOL *dhcp4) {
  for (EFI_HANDLE handle : children_) {
    void *interface = nullptr;
    if (!EFI_ERROR(Bs()->HandleProtocol(handle, &gEfiDhcp4ProtocolGuid, &interface)) && interface == dhcp4)
      return handle;
  }
  return nullptr;
}

}  // namespace dhcp4test
