// A network controller for the TFTP loader's tests: a handle with a device
// path and the DHCP4 and MTFTP4 service bindings, whose children stand in
// for a DHCP server and a TFTP server holding named files. Every call the
// loader makes is logged; results can be forced per call. The MTFTP4 child
// hands the token's CheckPacket each DATA packet (512-byte blocks) as it
// lies on the wire, stops with EFI_BUFFER_TOO_SMALL when a block no longer
// fits, and answers GetInfo with an OACK in pool memory (the caller frees
// it), ParseOptions with a pool option list pointing into that packet.
#pragma once

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "sim/SimFirmware.h"
#include "sim/SimProtocolDb.h"
#include "uefi/protocol/DevicePath.h"
#include "uefi/protocol/Dhcp4.h"
#include "uefi/protocol/Mtftp4.h"
#include "uefi/protocol/ServiceBinding.h"

namespace tftptest {

// Tests set the public answer fields before a load and read the record fields after it. The
// protocol functions are static, as the firmware interface demands, and find their way back to
// this object through the Owner pointer stored behind each protocol structure. The object must
// outlive any use of its handle, because the installed interfaces point into it.
class FakeNetwork {
 public:
  FakeNetwork(sim::Firmware &fw, std::vector<uint8_t> devicePath) : fw_(fw), devicePath_(std::move(devicePath)) {
    dhcpBinding_ = {{Dhcp4Create, Dhcp4Destroy}, this};
    mtftpBinding_ = {{Mtftp4Create, Mtftp4Destroy}, this};
    // handle_ is still null here, so the firmware creates a new handle. The database keeps the
    // address of the path's bytes and of both bindings, so devicePath_ must not be resized or
    // reassigned afterwards.
    fw_.Protocols().InstallMultipleProtocolInterfaces(&handle_, {{&gEfiDevicePathProtocolGuid, devicePath_.data()},
                                                                 {&gEfiDhcp4ServiceBindingProtocolGuid, &dhcpBinding_},
                                                                 {&gEfiMtftp4ServiceBindingProtocolGuid, &mtftpBinding_}});
  }
  ~FakeNetwork() {
    // The order matters: if the simulated firmware is already gone, fw_ refers to a dead object
    // and must not be touched, so its existence is tested before the handle is looked up.
    if (!sim::Firmware::Exists() || !fw_.Protocols().IsHandle(handle_)) return;
    // The interface pointers have to be the ones given at installation, since the firmware finds
    // each entry by GUID and pointer together.
    fw_.Protocols().UninstallMultipleProtocolInterfaces(handle_, {{&gEfiDevicePathProtocolGuid, devicePath_.data()},
                                                                  {&gEfiDhcp4ServiceBindingProtocolGuid, &dhcpBinding_},
                                                                  {&gEfiMtftp4ServiceBindingProtocolGuid, &mtftpBinding_}});
  }
  // A copy would share the handle, while the installed protocols would still lead to the first
  // object.
  FakeNetwork(const FakeNetwork &) = delete;
  FakeNetwork &operator=(const FakeNetwork &) = delete;

  EFI_HANDLE Handle() const { return handle_; }

  // The TFTP server.
  std::map<std::string, std::vector<uint8_t>> Files;
  bool AnnounceSize = true;  // the OACK carries "tsize"
  std::string TsizeText;     // non-empty: announced instead of the file's size
  // Sent as the option's name in the OACK, so a test can announce the size under another spelling.
  std::string TsizeName = "tsize";
  // A forced error is returned after the call and its options are recorded but before Files is
  // searched, so it wins over a missing file.
  EFI_STATUS GetInfoStatus = EFI_SUCCESS;
  EFI_STATUS ParseStatus = EFI_SUCCESS;
  EFI_STATUS Mtftp4ConfigureStatus = EFI_SUCCESS;
  EFI_STATUS Mtftp4CreateStatus = EFI_SUCCESS;
  // Data bytes per DATA packet. It must not be zero, because Mtftp4ReadFile ends at the first
  // block shorter than this. The blksize text in the OACK does not follow it.
  UINT16 BlockSize = 512;

  // The DHCP server and the driver's answers.
  EFI_STATUS Dhcp4CreateStatus = EFI_SUCCESS;
  EFI_STATUS Dhcp4ConfigureStatus = EFI_SUCCESS;
  EFI_STATUS Dhcp4StartStatus = EFI_SUCCESS;
  EFI_STATUS Dhcp4ModeStatus = EFI_SUCCESS;
  // Reported as it stands: neither Dhcp4Start nor Dhcp4Stop changes it, so a test sets the state
  // it wants the loader to see.
  EFI_DHCP4_STATE Dhcp4State = Dhcp4Bound;
  EFI_IPv4_ADDRESS ClientAddress = {{10, 0, 2, 15}};
  EFI_IPv4_ADDRESS SubnetMask = {{255, 255, 255, 0}};
  EFI_IPv4_ADDRESS Router = {{10, 0, 2, 2}};

  // What the loader did.
  std::vector<std::string> Calls;
  std::vector<uint8_t> DhcpOptions;  // the configured options, each as OpCode, Length, Data
  // The last non-null configuration. A call with null leaves it alone, so it can still be
  // inspected after the loader has reset its child.
  EFI_MTFTP4_CONFIG_DATA Mtftp4Config = {};
  std::vector<std::string> GetInfoOptions;  // "name=value"
  std::vector<std::string> ReadNames;
  // The sizes the loader offered, noted on entry because a successful read overwrites the token's
  // field with the file's size.
  std::vector<uint64_t> ReadBufferSizes;
  // Successful creations minus successful destructions; zero after a load means that no child was
  // left behind.
  int LiveChildren = 0;

 private:
  struct Binding {
    EFI_SERVICE_BINDING_PROTOCOL Sb;  // first member: This recovers the network
    FakeNetwork *Owner;
  };
  // Proto has to stay the first member: Of and DestroyChild cast the protocol's address straight
  // back to the child. The same holds for Mtftp4Child.
  struct Dhcp4Child {
    EFI_DHCP4_PROTOCOL Proto;
    FakeNetwork *Owner;
  };
  struct Mtftp4Child {
    EFI_MTFTP4_PROTOCOL Proto;
    FakeNetwork *Owner;
  };

  static FakeNetwork *Of(EFI_SERVICE_BINDING_PROTOCOL *This) { return reinterpret_cast<Binding *>(This)->Owner; }

  // Puts a new child's protocol on a new handle; the child goes if that fails.
  template <typename ChildT>
  EFI_STATUS InstallChild(ChildT *child, const EFI_GUID *guid, EFI_HANDLE *handle) {
    // Once this succeeds, the protocol database holds the only pointer to the child, and
    // DestroyChild is what gets it back and frees it.
    EFI_STATUS status = fw_.Protocols().InstallProtocolInterface(handle, guid, EFI_NATIVE_INTERFACE, &child->Proto);
    if (EFI_ERROR(status)) {
      delete child;
      return status;
    }
    ++LiveChildren;
    return EFI_SUCCESS;
  }
  template <typename ChildT>
  EFI_STATUS DestroyChild(EFI_HANDLE handle, const EFI_GUID *guid) {
    void *proto = nullptr;
    // The child is found through its protocol on the handle. A handle without that protocol ends
    // here with an error, and the count stays as it was.
    EFI_STATUS status = fw_.BootServices()->HandleProtocol(handle, guid, &proto);
    if (EFI_ERROR(status)) return status;
    status = fw_.Protocols().UninstallProtocolInterface(handle, guid, proto);
    // If the firmware refuses to remove the protocol, the child must stay alive, because the
    // database still points at it.
    if (EFI_ERROR(status)) return status;
    delete reinterpret_cast<ChildT *>(proto);
    --LiveChildren;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI Dhcp4Create(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *Child) {
    FakeNetwork *self = Of(This);
    self->Calls.push_back("Dhcp4.CreateChild");
    // The call is logged before this, so a refused creation still shows in Calls, and the caller's
    // handle is left unwritten.
    if (EFI_ERROR(self->Dhcp4CreateStatus)) return self->Dhcp4CreateStatus;
    // The braces zero the whole structure, so protocol members not set below are null and a loader
    // that calls one crashes at once.
    auto *child = new Dhcp4Child{};
    child->Owner = self;
    child->Proto.GetModeData = Dhcp4GetModeData;
    child->Proto.Configure = Dhcp4Configure;
    child->Proto.Start = Dhcp4Start;
    child->Proto.Stop = Dhcp4Stop;
    return self->InstallChild(child, &gEfiDhcp4ProtocolGuid, Child);
  }
  static EFI_STATUS EFIAPI Dhcp4Destroy(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE Child) {
    FakeNetwork *self = Of(This);
    self->Calls.push_back("Dhcp4.DestroyChild");
    // The type and the GUID must belong together, since DestroyChild casts whatever interface it
    // finds to that type.
    return self->DestroyChild<Dhcp4Child>(Child, &gEfiDhcp4ProtocolGuid);
  }
  static EFI_STATUS EFIAPI Mtftp4Create(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *Child) {
    FakeNetwork *self = Of(This);
    self->Calls.push_back("Mtftp4.CreateChild");
    if (EFI_ERROR(self->Mtftp4CreateStatus)) return self->Mtftp4CreateStatus;
    auto *child = new Mtftp4Child{};
    child->Owner = self;
    child->Proto.Configure = Mtftp4Configure;
    child->Proto.GetInfo = Mtftp4GetInfo;
    child->Proto.ParseOptions = Mtftp4ParseOptions;
    child->Proto.ReadFile = Mtftp4ReadFile;
    return self->InstallChild(child, &gEfiMtftp4ProtocolGuid, Child);
  }
  static EFI_STATUS EFIAPI Mtftp4Destroy(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE Child) {
    FakeNetwork *self = Of(This);
    self->Calls.push_back("Mtftp4.DestroyChild");
    return self->DestroyChild<Mtftp4Child>(Child, &gEfiMtftp4ProtocolGuid);
  }

  static FakeNetwork *Of(EFI_DHCP4_PROTOCOL *This) { return reinterpret_cast<Dhcp4Child *>(This)->Owner; }
  static FakeNetwork *Of(EFI_MTFTP4_PROTOCOL *This) { return reinterpret_cast<Mtftp4Child *>(This)->Owner; }

  static EFI_STATUS EFIAPI Dhcp4Configure(EFI_DHCP4_PROTOCOL *This, EFI_DHCP4_CONFIG_DATA *Config) {
    FakeNetwork *self = Of(This);
    self->Calls.push_back("Dhcp4.Configure");
    // Cleared first, so the record shows the last Configure only; a null configuration leaves it
    // empty.
    self->DhcpOptions.clear();
    if (Config != nullptr) {
      for (UINT32 i = 0; i < Config->OptionCount; ++i) {
        const EFI_DHCP4_PACKET_OPTION *option = Config->OptionList[i];
        // Options are laid end to end. One with OpCode 55, Length 2 and data 1, 3 is recorded as
        // 55, 2, 1, 3.
        self->DhcpOptions.push_back(option->OpCode);
        self->DhcpOptions.push_back(option->Length);
        self->DhcpOptions.insert(self->DhcpOptions.end(), option->Data, option->Data + option->Length);
      }
    }
    return self->Dhcp4ConfigureStatus;
  }
  static EFI_STATUS EFIAPI Dhcp4Start(EFI_DHCP4_PROTOCOL *This, EFI_EVENT Event) {
    FakeNetwork *self = Of(This);
    // Without an event, the protocol's Start blocks until it is done; with one, it returns early
    // and signals later. The log keeps the two apart, but this fake returns at once in both cases
    // and does not signal the event.
    self->Calls.push_back(Event == nullptr ? "Dhcp4.Start" : "Dhcp4.Start(event)");
    return self->Dhcp4StartStatus;
  }
  static EFI_STATUS EFIAPI Dhcp4GetModeData(EFI_DHCP4_PROTOCOL *This, EFI_DHCP4_MODE_DATA *Mode) {
    FakeNetwork *self = Of(This);
    self->Calls.push_back("Dhcp4.GetModeData");
    if (EFI_ERROR(self->Dhcp4ModeStatus)) return self->Dhcp4ModeStatus;
    *Mode = {};
    Mode->State = self->Dhcp4State;
    Mode->ClientAddress = self->ClientAddress;
    Mode->SubnetMask = self->SubnetMask;
    Mode->RouterAddress = self->Router;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Dhcp4Stop(EFI_DHCP4_PROTOCOL *This) {
    Of(This)->Calls.push_back("Dhcp4.Stop");
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI Mtftp4Configure(EFI_MTFTP4_PROTOCOL *This, EFI_MTFTP4_CONFIG_DATA *Config) {
    FakeNetwork *self = Of(This);
    self->Calls.push_back("Mtftp4.Configure");
    if (Config != nullptr) self->Mtftp4Config = *Config;
    return self->Mtftp4ConfigureStatus;
  }

  static void *Pool(FakeNetwork *self, size_t bytes) {
    void *buffer = nullptr;
    // Taken from the firmware's pool, not with new, so that the loader can release it with
    // FreePool and the simulator's count of outstanding blocks includes it.
    if (EFI_ERROR(self->fw_.BootServices()->AllocatePool(EfiBootServicesData, bytes, &buffer))) return nullptr;
    return buffer;
  }

  static EFI_STATUS EFIAPI Mtftp4GetInfo(EFI_MTFTP4_PROTOCOL *This, EFI_MTFTP4_OVERRIDE_DATA *, UINT8 *Filename,
                                         UINT8 *, UINT8 OptionCount, EFI_MTFTP4_OPTION *OptionList,
                                         UINT32 *PacketLength, EFI_MTFTP4_PACKET **Packet) {
    FakeNetwork *self = Of(This);
    self->Calls.push_back(std::string("Mtftp4.GetInfo ") + reinterpret_cast<const char *>(Filename));
    for (UINT8 i = 0; i < OptionCount; ++i)
      self->GetInfoOptions.push_back(std::string(reinterpret_cast<const char *>(OptionList[i].OptionStr)) + "=" +
                                     reinterpret_cast<const char *>(OptionList[i].ValueStr));
    if (EFI_ERROR(self->GetInfoStatus)) return self->GetInfoStatus;
    auto file = self->Files.find(reinterpret_cast<const char *>(Filename));
    if (file == self->Files.end()) return EFI_TFTP_ERROR;
    // An OACK is a two-byte opcode followed by name and value strings, each ending in a zero byte.
    // For a file of 1000 bytes with the default answers that makes 2 + 8 + 5 + 6 + 5 = 26 bytes.
    std::vector<uint8_t> oack = {0, EFI_MTFTP4_OPCODE_OACK};
    auto add = [&](const std::string &text) {
      oack.insert(oack.end(), text.begin(), text.end());
      oack.push_back(0);
    };
    // This option comes first, so a loader cannot take the first entry for the size but has to
    // search by name.
    add("blksize");
    add("1468");
    if (self->AnnounceSize) {
      add(self->TsizeName);
      add(self->TsizeText.empty() ? std::to_string(file->second.size()) : self->TsizeText);
    }
    // The vector dies on return, so the packet handed out is a pool copy.
    auto *copy = static_cast<uint8_t *>(Pool(self, oack.size()));
    if (copy == nullptr) return EFI_OUT_OF_RESOURCES;
    std::memcpy(copy, oack.data(), oack.size());
    *PacketLength = UINT32(oack.size());
    *Packet = reinterpret_cast<EFI_MTFTP4_PACKET *>(copy);
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI Mtftp4ParseOptions(EFI_MTFTP4_PROTOCOL *This, UINT32 PacketLen, EFI_MTFTP4_PACKET *Packet,
                                              UINT32 *OptionCount, EFI_MTFTP4_OPTION **OptionList) {
    FakeNetwork *self = Of(This);
    self->Calls.push_back("Mtftp4.ParseOptions");
    if (EFI_ERROR(self->ParseStatus)) return self->ParseStatus;
    auto *bytes = reinterpret_cast<uint8_t *>(Packet);
    std::vector<EFI_MTFTP4_OPTION> options;
    // The walk starts behind the opcode and expects complete pairs of terminated strings, as
    // GetInfo builds them. In the 26-byte example the names lie at 2 and 15 and the values at 10
    // and 21, and the walk stops at 26.
    for (UINT32 at = 2; at < PacketLen;) {
      uint8_t *name = bytes + at;
      at += UINT32(std::strlen(reinterpret_cast<char *>(name))) + 1;
      uint8_t *value = bytes + at;
      at += UINT32(std::strlen(reinterpret_cast<char *>(value))) + 1;
      // Only pointers are stored, so the list is usable just as long as the packet it was parsed
      // from.
      options.push_back({name, value});
    }
    auto *list = static_cast<EFI_MTFTP4_OPTION *>(Pool(self, options.size() * sizeof(EFI_MTFTP4_OPTION)));
    if (list == nullptr) return EFI_OUT_OF_RESOURCES;
    std::memcpy(list, options.data(), options.size() * sizeof(EFI_MTFTP4_OPTION));
    *OptionCount = UINT32(options.size());
    *OptionList = list;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI Mtftp4ReadFile(EFI_MTFTP4_PROTOCOL *This, EFI_MTFTP4_TOKEN *Token) {
    FakeNetwork *self = Of(This);
    const std::string name = reinterpret_cast<const char *>(Token->Filename);
    self->Calls.push_back("Mtftp4.ReadFile " + name);
    self->ReadNames.push_back(name);
    self->ReadBufferSizes.push_back(Token->BufferSize);
    auto file = self->Files.find(name);
    if (file == self->Files.end()) {
      // An ERROR packet: two bytes of opcode, two of error code (1, file not found) and a
      // terminated message. What the callback returns is ignored, as the read fails anyway.
      std::vector<uint8_t> error = {0, EFI_MTFTP4_OPCODE_ERROR, 0, 1, 'n', 'o', 0};
      if (Token->CheckPacket != nullptr)
        Token->CheckPacket(This, Token, UINT16(error.size()), reinterpret_cast<EFI_MTFTP4_PACKET *>(error.data()));
      return EFI_TFTP_ERROR;
    }
    const std::vector<uint8_t> &data = file->second;
    // Four bytes of header, opcode and block number, come before the data. The same buffer is
    // refilled for each block, so a callback must not keep a pointer into it.
    std::vector<uint8_t> packet(4 + self->BlockSize);
    // Sixteen bits, as on the wire: after block 65535, at 33,553,920 bytes with 512-byte blocks,
    // the number wraps to 0 while offset keeps growing.
    UINT16 block = 1;
    for (size_t offset = 0;; offset += self->BlockSize, ++block) {
      const size_t length = std::min<size_t>(self->BlockSize, data.size() - offset);
      // Checked before the callback, so a block that does not fit is never shown to it. With 1000
      // bytes of data and a buffer of 600, block 1 is delivered and copied, then 512 + 488 exceeds
      // 600 and the read stops.
      if (offset + length > Token->BufferSize) return EFI_BUFFER_TOO_SMALL;
      packet[0] = 0;
      packet[1] = EFI_MTFTP4_OPCODE_DATA;
      // The block number goes out high byte first: block 258 becomes 1, 2.
      packet[2] = uint8_t(block >> 8);
      packet[3] = uint8_t(block);
      std::memcpy(packet.data() + 4, data.data() + offset, length);
      if (Token->CheckPacket != nullptr) {
        EFI_STATUS status = Token->CheckPacket(This, Token, UINT16(4 + length),
                                               reinterpret_cast<EFI_MTFTP4_PACKET *>(packet.data()));
        // Whatever error the callback gives, the caller sees EFI_ABORTED, and the refused block is
        // not copied to the buffer.
        if (EFI_ERROR(status)) return EFI_ABORTED;
      }
      std::memcpy(static_cast<uint8_t *>(Token->Buffer) + offset, data.data() + offset, length);
      // A short block marks the end. 1000 bytes go as 512 and 488; 1024 bytes need a third, empty
      // block; an empty file is one packet without data.
      if (length < self->BlockSize) break;
    }
    // Only a complete read reports the size; on the error returns the field keeps the caller's
    // value.
    Token->BufferSize = data.size();
    return EFI_SUCCESS;
  }

  sim::Firmware &fw_;
  std::vector<uint8_t> devicePath_;
  Binding dhcpBinding_;
  Binding mtftpBinding_;
  EFI_HANDLE handle_ = nullptr;
};

}  // namespace tftptest
