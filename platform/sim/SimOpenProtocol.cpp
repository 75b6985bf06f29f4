// Open records: OpenProtocol with its attribute rules, CloseProtocol,
// OpenProtocolInformation, and the release of an interface's users before it
// is uninstalled or reinstalled.
//
// Rules, per the UEFI specification's OpenProtocol table:
// - BY_HANDLE_PROTOCOL, GET_PROTOCOL, TEST_PROTOCOL: never refused while the
//   protocol is there; a record is kept only when an agent is named.
// - BY_CHILD_CONTROLLER: a child (Controller) of Handle uses it; never refused.
// - BY_DRIVER: refused while another agent holds it BY_DRIVER or anyone holds
//   it EXCLUSIVE; the same agent and controller get EFI_ALREADY_STARTED with
//   the interface.
// - EXCLUSIVE, BY_DRIVER|EXCLUSIVE: refused while anyone holds it EXCLUSIVE,
//   the same agent and controller included (BY_DRIVER|EXCLUSIVE again by
//   them: EFI_ALREADY_STARTED with the interface); BY_DRIVER holders are
//   disconnected first, and if one will not go the answer is
//   EFI_ACCESS_DENIED.
// Any other identical (agent, controller, attributes) open only counts up
// OpenCount.
#include <algorithm>

#include "sim/SimMemory.h"
#include "sim/SimProtocolDbImpl.h"

namespace sim {
namespace {

constexpr UINT32 kByDriverExclusive = EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE;
// Records that an uninstall simply drops: they promise nothing to the holder.
constexpr UINT32 kDroppableOpens =
    EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL | EFI_OPEN_PROTOCOL_GET_PROTOCOL | EFI_OPEN_PROTOCOL_TEST_PROTOCOL;

}  // namespace

EFI_STATUS SimProtocolDb::OpenProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, void **interface,
                                       EFI_HANDLE agent, EFI_HANDLE controller, UINT32 attributes) {
  if (protocol == nullptr) return EFI_INVALID_PARAMETER;
  if (attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) {
    if (interface == nullptr) return EFI_INVALID_PARAMETER;
    *interface = nullptr;
  }
  if (!IsHandle(handle)) return EFI_INVALID_PARAMETER;
  switch (attributes) {
    case EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER:
      if (!IsHandle(agent) || !IsHandle(controller) || handle == controller) return EFI_INVALID_PARAMETER;
      break;
    case EFI_OPEN_PROTOCOL_BY_DRIVER:
    case kByDriverExclusive:
      if (!IsHandle(agent) || !IsHandle(controller)) return EFI_INVALID_PARAMETER;
      break;
    case EFI_OPEN_PROTOCOL_EXCLUSIVE:
      if (!IsHandle(agent)) return EFI_INVALID_PARAMETER;
      break;
    case EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL:
    case EFI_OPEN_PROTOCOL_GET_PROTOCOL:
    case EFI_OPEN_PROTOCOL_TEST_PROTOCOL:
      break;
    default:
      return EFI_INVALID_PARAMETER;
  }
  const EFI_GUID guid = *protocol;

  DbLock lock(firmware_);
  ProtocolInterface *p = impl_->FindProtocol(handle, guid);
  if (p == nullptr) return EFI_UNSUPPORTED;

  bool heldByDriver = false;
  bool heldExclusive = false;
  for (OpenRecord &open : p->Opens) {
    const bool same = open.Agent == agent && open.Controller == controller && open.Attributes == attributes;
    if (open.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) {
      heldByDriver = true;
      if (same) {
        if (interface != nullptr) *interface = p->Interface;
        return EFI_ALREADY_STARTED;
      }
    }
    if (open.Attributes & EFI_OPEN_PROTOCOL_EXCLUSIVE) heldExclusive = true;
    if (same && attributes == EFI_OPEN_PROTOCOL_EXCLUSIVE) return EFI_ACCESS_DENIED;
    if (same) {
      ++open.OpenCount;
      if (attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) *interface = p->Interface;
      return EFI_SUCCESS;
    }
  }

  switch (attributes) {
    case EFI_OPEN_PROTOCOL_BY_DRIVER:
      if (heldExclusive || heldByDriver) return EFI_ACCESS_DENIED;
      break;
    case kByDriverExclusive:
    case EFI_OPEN_PROTOCOL_EXCLUSIVE: {
      if (heldExclusive) return EFI_ACCESS_DENIED;
      if (!heldByDriver) break;
      // Ask every BY_DRIVER holder to let go; the first that will not makes
      // this open fail. Drivers run outside the lock.
      lock.Release();
      std::vector<EFI_HANDLE> asked;
      for (;;) {
        p = impl_->FindProtocol(handle, guid);
        if (p == nullptr) return EFI_UNSUPPORTED;
        auto holder = std::find_if(p->Opens.begin(), p->Opens.end(),
                                   [](const OpenRecord &o) { return (o.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0; });
        if (holder == p->Opens.end()) break;
        EFI_HANDLE holderAgent = holder->Agent;
        if (std::find(asked.begin(), asked.end(), holderAgent) != asked.end()) return EFI_ACCESS_DENIED;
        asked.push_back(holderAgent);
        if (EFI_ERROR(DisconnectController(handle, holderAgent, nullptr))) return EFI_ACCESS_DENIED;
      }
      DbLock relock(firmware_);
      // The disconnects ran drivers: look again before taking it.
      p = impl_->FindProtocol(handle, guid);
      if (p == nullptr) return EFI_UNSUPPORTED;
      for (const OpenRecord &open : p->Opens)
        if (open.Attributes & (EFI_OPEN_PROTOCOL_EXCLUSIVE | EFI_OPEN_PROTOCOL_BY_DRIVER)) return EFI_ACCESS_DENIED;
      p->Opens.push_back({agent, controller, attributes, 1});
      *interface = p->Interface;
      return EFI_SUCCESS;
    }
    default:
      break;
  }

  if (agent != nullptr) p->Opens.push_back({agent, controller, attributes, 1});
  if (attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) *interface = p->Interface;
  return EFI_SUCCESS;
}

EFI_STATUS SimProtocolDb::CloseProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, EFI_HANDLE agent,
                                        EFI_HANDLE controller) {
  if (protocol == nullptr || !IsHandle(handle) || !IsHandle(agent)) return EFI_INVALID_PARAMETER;
  if (controller != nullptr && !IsHandle(controller)) return EFI_INVALID_PARAMETER;
  DbLock lock(firmware_);
  ProtocolInterface *p = impl_->FindProtocol(handle, *protocol);
  if (p == nullptr) return EFI_NOT_FOUND;
  // Every record of this agent and controller goes, whatever its attributes.
  auto &opens = p->Opens;
  auto end = std::remove_if(opens.begin(), opens.end(),
                            [&](const OpenRecord &o) { return o.Agent == agent && o.Controller == controller; });
  if (end == opens.end()) return EFI_NOT_FOUND;
  opens.erase(end, opens.end());
  return EFI_SUCCESS;
}

EFI_STATUS SimProtocolDb::OpenProtocolInformation(EFI_HANDLE handle, const EFI_GUID *protocol,
                                                  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **entries, UINTN *count) {
  if (protocol == nullptr || entries == nullptr || count == nullptr) return EFI_INVALID_PARAMETER;
  if (!IsHandle(handle)) return EFI_INVALID_PARAMETER;
  DbLock lock(firmware_);
  const ProtocolInterface *p = impl_->FindProtocol(handle, *protocol);
  if (p == nullptr) return EFI_NOT_FOUND;
  const size_t n = p->Opens.size();
  // At least one entry's room, so that an empty list is still a block to free.
  void *block = nullptr;
  if (EFI_ERROR(firmware_.Memory().AllocatePool(
          EfiBootServicesData, std::max<size_t>(n, 1) * sizeof(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY), &block)))
    return EFI_OUT_OF_RESOURCES;
  auto *out = static_cast<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *>(block);
  for (size_t i = 0; i < n; ++i) {
    const OpenRecord &open = p->Opens[i];
    out[i] = {open.Agent, open.Controller, open.Attributes, open.OpenCount};
  }
  *entries = out;
  *count = n;
  return EFI_SUCCESS;
}

EFI_STATUS SimProtocolDb::Impl::DisconnectUsers(EFI_HANDLE handle, const EFI_GUID &guid, void *interface) {
  SimProtocolDb &db = Fw.Protocols();
  std::vector<EFI_HANDLE> asked;
  bool refused = false;
  for (;;) {
    ProtocolInterface *p = FindProtocol(handle, guid);
    if (p == nullptr || p->Interface != interface) return EFI_NOT_FOUND;
    auto holder = std::find_if(p->Opens.begin(), p->Opens.end(),
                               [](const OpenRecord &o) { return (o.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0; });
    if (holder == p->Opens.end()) break;
    EFI_HANDLE agent = holder->Agent;
    if (std::find(asked.begin(), asked.end(), agent) != asked.end()) {
      // Real firmware would ask it again forever.
      Fw.Violation("driver %p returned from Stop with success but still holds a protocol BY_DRIVER on handle %p",
                   agent, handle);
      refused = true;
      break;
    }
    asked.push_back(agent);
    if (EFI_ERROR(db.DisconnectController(handle, agent, nullptr))) {
      refused = true;
      break;
    }
  }
  {
    DbLock lock(Fw);
    ProtocolInterface *p = FindProtocol(handle, guid);
    if (p == nullptr || p->Interface != interface) return EFI_NOT_FOUND;
    if (!refused) {
      auto &opens = p->Opens;
      opens.erase(std::remove_if(opens.begin(), opens.end(),
                                 [](const OpenRecord &o) { return (o.Attributes & kDroppableOpens) != 0; }),
                  opens.end());
      if (opens.empty()) return EFI_SUCCESS;
    }
  }
  // Someone keeps using it: put back the drivers that were stopped.
  db.ConnectController(handle, nullptr, nullptr, TRUE);
  return EFI_ACCESS_DENIED;
}

}  // namespace sim
