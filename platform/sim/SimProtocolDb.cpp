// Handles, protocol interfaces, lookups, protocol notifies and the
// configuration table of the simulated firmware. Open records live in
// SimOpenProtocol.cpp, the driver model in SimDriverModel.cpp, images in
// SimImages.cpp.
#include "sim/SimProtocolDb.h"

#include <algorithm>
#include <cstring>

#include "sim/SimMemory.h"
#include "sim/SimProtocolDbImpl.h"

namespace sim {
namespace {

// Handle values: a counter in the top half of the address space, 16 apart.
// No host object lives there, so a handle never aliases a pointer and using
// one as memory faults at once.
constexpr uintptr_t kHandleBase = 0xEF00'0000'0000'0000ull;
// Spacing by shift leaves the low four bits of a handle zero: serial 3 gives 0xEF00000000000030,
// serial 4 gives 0xEF00000000000040.
constexpr unsigned kHandleShift = 4;

// Turns away other values before LocateHandle takes the lock, which is why its switch has no
// default case.
bool ValidSearchType(EFI_LOCATE_SEARCH_TYPE type) {
  return type == AllHandles || type == ByRegisterNotify || type == ByProtocol;
}

}  // namespace

// ---- Device path measuring --------------------------------------------------

namespace {
// Walks to the first end node (of the entire path, or of any subtype when
// instanceOnly); -1 when a node is shorter than its header or the walk
// passes the bound.
ptrdiff_t BytesToEndNode(const EFI_DEVICE_PATH_PROTOCOL *path, bool instanceOnly) {
  const auto *start = reinterpret_cast<const UINT8 *>(path);
  size_t offset = 0;
  for (;;) {
    // Checked before the header is read, so a path without an end node stops at the bound instead
    // of running on through memory.
    if (offset + sizeof(EFI_DEVICE_PATH_PROTOCOL) > kMaxDevicePathBytes) return -1;
    const auto *node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(start + offset);
    // The result leaves out the end node itself: nodes of 12 and 8 bytes followed by an end node
    // give 20, and a path that is only an end node gives 0.
    if (instanceOnly ? IsDevicePathEndType(node) : IsDevicePathEnd(node)) return ptrdiff_t(offset);
    UINT16 length = DevicePathNodeLength(node);
    // A length of zero would keep offset where it is and loop forever; 1 to 3 would step into the
    // middle of a header.
    if (length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return -1;
    offset += length;
  }
}
}  // namespace

// For a multi-instance path this counts through the ends between instances to the final end node,
// while the next function stops at the first of them.
ptrdiff_t DevicePathBytesToEnd(const EFI_DEVICE_PATH_PROTOCOL *path) { return BytesToEndNode(path, false); }
ptrdiff_t DevicePathBytesOfFirstInstance(const EFI_DEVICE_PATH_PROTOCOL *path) { return BytesToEndNode(path, true); }

// ---- Inner records ----------------------------------------------------------

HandleRecord *SimProtocolDb::Impl::FindHandle(EFI_HANDLE handle) {
  // The value is looked up as a number and never dereferenced, so null, stale or foreign handles
  // simply yield null. The record belongs to the map and its address holds until FreeHandle.
  auto it = Handles.find(reinterpret_cast<uintptr_t>(handle));
  return it == Handles.end() ? nullptr : it->second.get();
}

const HandleRecord *SimProtocolDb::Impl::FindHandle(EFI_HANDLE handle) const {
  auto it = Handles.find(reinterpret_cast<uintptr_t>(handle));
  return it == Handles.end() ? nullptr : it->second.get();
}

// Makes a handle without protocols; AddProtocol gives it its first one at once. Serials only count
// up, so the value of a freed handle is not given out again and a stale handle stays unknown.
HandleRecord *SimProtocolDb::Impl::CreateHandle() {
  uintptr_t value = kHandleBase | (NextHandleSerial++ << kHandleShift);
  auto record = std::make_unique<HandleRecord>();
  record->Value = reinterpret_cast<EFI_HANDLE>(value);
  HandleRecord *raw = record.get();
  Handles.emplace(value, std::move(record));
  return raw;
}

// Destroys the record together with the protocols it owns, so pointers from FindHandle and
// FindProtocol for this handle dangle afterwards.
void SimProtocolDb::Impl::FreeHandle(EFI_HANDLE handle) { Handles.erase(reinterpret_cast<uintptr_t>(handle)); }

// Keeps one copy per distinct GUID, so records do not depend on the caller's GUID staying alive.
// Each copy is its own heap object, hence its address survives growth of the vector and can be
// handed out by ProtocolsPerHandle.
const EFI_GUID *SimProtocolDb::Impl::InternGuid(const EFI_GUID &guid) {
  for (const auto &known : Guids)
    if (EfiGuidEqual(*known, guid)) return known.get();
  Guids.push_back(std::make_unique<EFI_GUID>(guid));
  return Guids.back().get();
}

// Null means either an unknown handle or a handle without this protocol. The pointer lasts until
// the protocol is removed, so callers look it up again after anything that may have run drivers.
ProtocolInterface *SimProtocolDb::Impl::FindProtocol(EFI_HANDLE handle, const EFI_GUID &guid) {
  HandleRecord *record = FindHandle(handle);
  if (record == nullptr) return nullptr;
  for (auto &protocol : record->Protocols)
    if (EfiGuidEqual(*protocol->Guid, guid)) return protocol.get();
  return nullptr;
}

const ProtocolInterface *SimProtocolDb::Impl::FindProtocol(EFI_HANDLE handle, const EFI_GUID &guid) const {
  const HandleRecord *record = FindHandle(handle);
  if (record == nullptr) return nullptr;
  for (const auto &protocol : record->Protocols)
    if (EfiGuidEqual(*protocol->Guid, guid)) return protocol.get();
  return nullptr;
}

// A null *handle asks for a new handle, whose value is written back; otherwise the protocol joins
// the given one. Both refusals come before anything is changed.
EFI_STATUS SimProtocolDb::Impl::AddProtocol(EFI_HANDLE *handle, const EFI_GUID &guid, void *interface) {
  HandleRecord *record;
  if (*handle != nullptr) {
    record = FindHandle(*handle);
    if (record == nullptr) return EFI_INVALID_PARAMETER;
    // A GUID appears at most once on a handle. FindProtocol and RemoveProtocol rely on this, as
    // they stop at the first match.
    if (FindProtocol(*handle, guid) != nullptr) return EFI_INVALID_PARAMETER;
  } else {
    record = CreateHandle();
  }
  auto protocol = std::make_unique<ProtocolInterface>();
  protocol->Guid = InternGuid(guid);
  protocol->Interface = interface;
  // The sequence number is the install order across all handles; HandlesByProtocol sorts by it and
  // LocateProtocol picks the lowest.
  protocol->Sequence = NextSequence++;
  // The installer is the image at the back of RunningImages, or null when no image is running.
  protocol->Installer = RunningImages.empty() ? nullptr : RunningImages.back();
  record->Protocols.push_back(std::move(protocol));
  // Makes every answer kept by RememberLocate stale, the "not found" ones included.
  ++Generation;
  *handle = record->Value;
  // Comes last, so that whoever is signalled finds the protocol in place and the caller's handle
  // already written.
  NotifyInstalled(record->Value, *record->Protocols.back());
  return EFI_SUCCESS;
}

// Drops the protocol without asking its users; uninstall calls DisconnectUsers first. A handle or
// protocol already gone is ignored, since drivers that ran in between may have removed it.
void SimProtocolDb::Impl::RemoveProtocol(EFI_HANDLE handle, const EFI_GUID &guid) {
  HandleRecord *record = FindHandle(handle);
  if (record == nullptr) return;
  auto &list = record->Protocols;
  auto it = std::find_if(list.begin(), list.end(), [&](const auto &p) { return EfiGuidEqual(*p->Guid, guid); });
  if (it == list.end()) return;
  // Saved before the erase destroys the record, because the pending entries below are matched by
  // handle and interface.
  void *interface = (*it)->Interface;
  list.erase(it);
  ++Generation;
  // Registrations must not hand out what is gone.
  for (auto &notify : Notifies) {
    if (!EfiGuidEqual(*notify->Guid, guid)) continue;
    auto &pending = notify->Pending;
    pending.erase(std::remove(pending.begin(), pending.end(), std::make_pair(handle, interface)), pending.end());
  }
  // A handle lives only as long as it has a protocol. After this line record and list may dangle,
  // and callers must ask IsHandle before using the handle again.
  if (list.empty()) FreeHandle(handle);
}

// Queues the new interface with each registration for its GUID, then signals that registration's
// event. The entry is queued first so that the notify function can already fetch it. A reinstall
// comes here too, so one handle can be queued more than once.
void SimProtocolDb::Impl::NotifyInstalled(EFI_HANDLE handle, const ProtocolInterface &protocol) {
  for (auto &notify : Notifies) {
    if (!EfiGuidEqual(*notify->Guid, *protocol.Guid)) continue;
    notify->Pending.emplace_back(handle, protocol.Interface);
    Fw.Events().SignalEvent(notify->Event);
  }
}

// Returns the handles in install order, not in the map's order. A reinstall renews the sequence:
// with A at 1 and B at 2, reinstalling A makes it 3 and the result becomes B, A.
std::vector<EFI_HANDLE> SimProtocolDb::Impl::HandlesByProtocol(const EFI_GUID &guid) const {
  std::vector<std::pair<UINT64, EFI_HANDLE>> found;
  for (const auto &[value, record] : Handles)
    for (const auto &protocol : record->Protocols)
      if (EfiGuidEqual(*protocol->Guid, guid)) found.emplace_back(protocol->Sequence, record->Value);
  std::sort(found.begin(), found.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
  std::vector<EFI_HANDLE> handles;
  handles.reserve(found.size());
  for (const auto &entry : found) handles.push_back(entry.second);
  return handles;
}

// An answer counts only while its Generation equals the current one, so changes need not clear the
// table. A result with Found false is a remembered miss; null means nothing is known and the
// handles must be searched.
const SimProtocolDb::Impl::LocateAnswer *SimProtocolDb::Impl::RememberedLocate(const EFI_GUID &guid) const {
  UINT64 key[2];
  // Copied into two 64-bit words so that a GUID compares in two steps, without assuming that the
  // caller's GUID is 8-byte aligned.
  std::memcpy(key, &guid, sizeof key);
  for (const LocateAnswer &answer : LocateAnswers)
    if (answer.Generation == Generation && answer.Guid[0] == key[0] && answer.Guid[1] == key[1]) return &answer;
  return nullptr;
}

// Overwrites the slots in turn, whatever they hold. An older entry for the same GUID may remain,
// but its Generation no longer matches.
void SimProtocolDb::Impl::RememberLocate(const EFI_GUID &guid, bool found, void *interface) {
  LocateAnswer &answer = LocateAnswers[NextLocateAnswer];
  NextLocateAnswer = (NextLocateAnswer + 1) % LocateAnswers.size();
  std::memcpy(answer.Guid, &guid, sizeof answer.Guid);
  answer.Generation = Generation;
  answer.Found = found;
  answer.Interface = interface;
}

// The key is the registration's own address. It is only compared, not dereferenced, so a foreign
// pointer gives null instead of a fault.
NotifyRegistration *SimProtocolDb::Impl::FindRegistration(const void *key) {
  for (auto &notify : Notifies)
    if (notify.get() == key) return notify.get();
  return nullptr;
}

// ---- Construction -----------------------------------------------------------

SimProtocolDb::SimProtocolDb(Firmware &firmware) : firmware_(firmware), impl_(new Impl(firmware)) {
  // The system table points straight into this vector. Up to 32 entries the array stays where it
  // is; beyond that it moves, and InstallConfigurationTable writes the new address into the system
  // table.
  impl_->ConfigTables.reserve(32);
}

SimProtocolDb::~SimProtocolDb() { delete impl_; }

// ---- Install, reinstall, uninstall -------------------------------------------

EFI_STATUS SimProtocolDb::InstallProtocolInterface(EFI_HANDLE *handle, const EFI_GUID *protocol,
                                                   EFI_INTERFACE_TYPE type, void *interface) {
  if (handle == nullptr || protocol == nullptr || type != EFI_NATIVE_INTERFACE) return EFI_INVALID_PARAMETER;
  DbLock lock(firmware_);
  return impl_->AddProtocol(handle, *protocol, interface);
}

// Swaps the interface in stages: users let go of the old one, the pointer changes under the lock,
// drivers are connected again, and only then are registrations signalled. If a user refuses, the
// old interface stays.
EFI_STATUS SimProtocolDb::ReinstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID *protocol,
                                                     void *oldInterface, void *newInterface) {
  if (protocol == nullptr || !IsHandle(handle)) return EFI_INVALID_PARAMETER;
  // Copied because drivers run below, and the caller's GUID may lie in memory that they release or
  // change.
  const EFI_GUID guid = *protocol;
  {
    // Checked before any driver is stopped, so a call with the wrong old interface disturbs
    // nobody.
    ProtocolInterface *p = impl_->FindProtocol(handle, guid);
    if (p == nullptr || p->Interface != oldInterface) return EFI_NOT_FOUND;
  }
  // Called without the lock, because it runs drivers' Stop code. The state seen above may
  // therefore have changed, and the protocol is looked up again.
  EFI_STATUS status = impl_->DisconnectUsers(handle, guid, oldInterface);
  if (EFI_ERROR(status)) return status;
  {
    DbLock lock(firmware_);
    ProtocolInterface *p = impl_->FindProtocol(handle, guid);
    if (p == nullptr || p->Interface != oldInterface) return EFI_NOT_FOUND;
    p->Interface = newInterface;
    // A new sequence number makes this the latest install, so LocateProtocol now prefers any other
    // handle's interface of the same protocol.
    p->Sequence = impl_->NextSequence++;
    ++impl_->Generation;
  }
  // Drivers that let go of the old interface get the chance to bind to the new one.
  ConnectController(handle, nullptr, nullptr, TRUE);
  // The connected drivers may have removed the protocol. In that case nobody is notified, and the
  // reinstall still counts as a success.
  DbLock lock(firmware_);
  ProtocolInterface *p = impl_->FindProtocol(handle, guid);
  if (p != nullptr) impl_->NotifyInstalled(handle, *p);
  return EFI_SUCCESS;
}

EFI_STATUS SimProtocolDb::UninstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID *protocol, void *interface) {
  if (protocol == nullptr || !IsHandle(handle)) return EFI_INVALID_PARAMETER;
  const EFI_GUID guid = *protocol;
  {
    ProtocolInterface *p = impl_->FindProtocol(handle, guid);
    if (p == nullptr || p->Interface != interface) return EFI_NOT_FOUND;
  }
  // A refusal leaves the interface installed. On success no open records are left on it, and
  // RemoveProtocol can drop it.
  EFI_STATUS status = impl_->DisconnectUsers(handle, guid, interface);
  if (EFI_ERROR(status)) return status;
  DbLock lock(firmware_);
  impl_->RemoveProtocol(handle, guid);
  return EFI_SUCCESS;
}

// Installs all pairs on one handle or none. The first install may create the handle, and later
// pairs then join it through the same *handle.
EFI_STATUS SimProtocolDb::InstallMultipleProtocolInterfaces(
    EFI_HANDLE *handle, const std::vector<std::pair<const EFI_GUID *, void *>> &pairs) {
  if (handle == nullptr) return EFI_INVALID_PARAMETER;
  // Held across the whole list: notifies run once everything is in place.
  DbLock lock(firmware_);
  // Needed for the undo: when a handle created here loses its last protocol it ceases to exist,
  // and the caller must get null back instead of its dead value.
  const EFI_HANDLE original = *handle;
  EFI_STATUS status = EFI_SUCCESS;
  size_t installed = 0;
  for (const auto &[guid, interface] : pairs) {
    if (EfiGuidEqual(*guid, gEfiDevicePathProtocolGuid) && interface != nullptr) {
      // One device, one handle: an identical path elsewhere means it is already there.
      auto *rest = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(interface);
      EFI_HANDLE existing = nullptr;
      // LocateDevicePath moves rest past the part that matched. Only if rest then stands at the
      // final end node was the whole path found; a parent device's shorter path also matches but
      // leaves nodes over, and does not count.
      if (LocateDevicePath(&gEfiDevicePathProtocolGuid, &rest, &existing) == EFI_SUCCESS && existing != nullptr &&
          IsDevicePathEnd(rest)) {
        status = EFI_ALREADY_STARTED;
        break;
      }
    }
    status = InstallProtocolInterface(handle, guid, EFI_NATIVE_INTERFACE, interface);
    if (EFI_ERROR(status)) break;
    ++installed;
  }
  if (EFI_ERROR(status)) {
    // Undoes in reverse order, only what this call installed: if the third pair fails, installed
    // is 2 and i runs 1, 0. The decrement in the condition keeps the unsigned index from wrapping.
    for (size_t i = installed; i-- > 0;) UninstallProtocolInterface(*handle, pairs[i].first, pairs[i].second);
    *handle = original;
  }
  return status;
}

EFI_STATUS SimProtocolDb::UninstallMultipleProtocolInterfaces(
    EFI_HANDLE handle, const std::vector<std::pair<const EFI_GUID *, void *>> &pairs) {
  if (!IsHandle(handle)) return EFI_INVALID_PARAMETER;
  // Everything named must be there before anything goes, so that a refusal
  // part-way can always put back what was removed on the same handle.
  for (const auto &[guid, interface] : pairs) {
    ProtocolInterface *p = impl_->FindProtocol(handle, *guid);
    if (p == nullptr || p->Interface != interface) return EFI_INVALID_PARAMETER;
  }
  size_t removed = 0;
  for (const auto &[guid, interface] : pairs) {
    // The first refusal ends the loop. The refused protocol is still installed, and those before
    // it are put back below.
    if (EFI_ERROR(UninstallProtocolInterface(handle, guid, interface))) break;
    ++removed;
  }
  // An empty list also ends here, as 0 equals 0.
  if (removed == pairs.size()) return EFI_SUCCESS;
  // Drivers that ran during the removals may have taken the handle's last protocol; then there is
  // nothing to put the others back on.
  if (IsHandle(handle)) {
    for (size_t i = 0; i < removed; ++i) {
      // Install takes a pointer and treats null as a request for a new handle. The filled-in copy
      // makes the protocol return to the same handle.
      EFI_HANDLE same = handle;
      // This is an ordinary install: the protocol gets a new sequence number, so it moves behind
      // others of its kind, and registrations are signalled again.
      InstallProtocolInterface(&same, pairs[i].first, EFI_NATIVE_INTERFACE, pairs[i].second);
    }
    // Drivers stopped for the removed interfaces come back.
    if (removed > 0) ConnectController(handle, nullptr, nullptr, TRUE);
  }
  return EFI_INVALID_PARAMETER;
}

// ---- Lookups ----------------------------------------------------------------

EFI_STATUS SimProtocolDb::HandleProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, void **interface) {
  // With no agent named, OpenProtocol keeps no record, so the caller has nothing to close.
  return OpenProtocol(handle, protocol, interface, nullptr, nullptr, EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL);
}

// The array is a pool block that the caller frees with FreePool. Its entries point at the
// database's interned GUIDs, which must be neither freed nor written to.
EFI_STATUS SimProtocolDb::ProtocolsPerHandle(EFI_HANDLE handle, EFI_GUID ***protocols, UINTN *count) {
  if (protocols == nullptr || count == nullptr) return EFI_INVALID_PARAMETER;
  const HandleRecord *record = impl_->FindHandle(handle);
  if (record == nullptr) return EFI_INVALID_PARAMETER;
  const size_t n = record->Protocols.size();
  void *buffer = nullptr;
  if (EFI_ERROR(firmware_.Memory().AllocatePool(EfiBootServicesData, n * sizeof(EFI_GUID *), &buffer)))
    return EFI_OUT_OF_RESOURCES;
  auto **guids = static_cast<EFI_GUID **>(buffer);
  for (size_t i = 0; i < n; ++i) guids[i] = const_cast<EFI_GUID *>(record->Protocols[i]->Guid);
  *protocols = guids;
  *count = n;
  return EFI_SUCCESS;
}

// Only installs from now on are reported: Pending starts empty, and interfaces already present are
// not queued.
EFI_STATUS SimProtocolDb::RegisterProtocolNotify(const EFI_GUID *protocol, EFI_EVENT event, void **registration) {
  if (protocol == nullptr || event == nullptr || registration == nullptr) return EFI_INVALID_PARAMETER;
  if (!firmware_.Events().IsEvent(event)) return EFI_INVALID_PARAMETER;
  DbLock lock(firmware_);
  auto notify = std::make_unique<NotifyRegistration>();
  notify->Guid = impl_->InternGuid(*protocol);
  notify->Event = event;
  *registration = notify.get();
  // Moving the unique_ptr leaves the object where it is, so the key already handed to the caller
  // stays valid.
  impl_->Notifies.push_back(std::move(notify));
  return EFI_SUCCESS;
}

// Drops the closed event's registrations with their pending entries, so that NotifyInstalled does
// not signal an event that no longer exists. Their keys are unknown from then on.
void SimProtocolDb::OnEventClosed(EFI_EVENT event) {
  auto &list = impl_->Notifies;
  list.erase(std::remove_if(list.begin(), list.end(), [&](const auto &n) { return n->Event == event; }), list.end());
}

EFI_STATUS SimProtocolDb::LocateHandle(EFI_LOCATE_SEARCH_TYPE searchType, const EFI_GUID *protocol, void *searchKey,
                                       UINTN *bufferSize, EFI_HANDLE *buffer) {
  // A size of zero with a null buffer is allowed: that is how a caller asks for the size needed.
  if (bufferSize == nullptr || (*bufferSize > 0 && buffer == nullptr)) return EFI_INVALID_PARAMETER;
  if (!ValidSearchType(searchType)) return EFI_INVALID_PARAMETER;
  DbLock lock(firmware_);
  std::vector<EFI_HANDLE> found;
  NotifyRegistration *notify = nullptr;
  switch (searchType) {
    case AllHandles:
      for (const auto &[value, record] : impl_->Handles) found.push_back(record->Value);
      break;
    case ByProtocol:
      if (protocol == nullptr) return EFI_INVALID_PARAMETER;
      found = impl_->HandlesByProtocol(*protocol);
      break;
    case ByRegisterNotify:
      if (searchKey == nullptr) return EFI_INVALID_PARAMETER;
      notify = impl_->FindRegistration(searchKey);
      if (notify == nullptr) return EFI_NOT_FOUND;
      // One new handle per call, in install order.
      if (!notify->Pending.empty()) found.push_back(notify->Pending.front().first);
      break;
  }
  if (found.empty()) return EFI_NOT_FOUND;
  const UINTN needed = found.size() * sizeof(EFI_HANDLE);
  // Returns before the pending entry is consumed, so a caller that retries with a larger buffer
  // gets the same handle. Two handles need 16 bytes; a size of 8 is answered with 16.
  if (*bufferSize < needed) {
    *bufferSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(buffer, found.data(), needed);
  *bufferSize = needed;
  // Removed only once the handle has been copied out, so that the next call reports the next
  // install.
  if (notify != nullptr) notify->Pending.pop_front();
  return EFI_SUCCESS;
}

EFI_STATUS SimProtocolDb::LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE searchType, const EFI_GUID *protocol,
                                             void *searchKey, UINTN *count, EFI_HANDLE **buffer) {
  if (count == nullptr || buffer == nullptr) return EFI_INVALID_PARAMETER;
  *count = 0;
  *buffer = nullptr;
  // Held over both LocateHandle calls, so the size learned from the first still fits the second.
  DbLock lock(firmware_);
  UINTN size = 0;
  EFI_STATUS status = LocateHandle(searchType, protocol, searchKey, &size, nullptr);
  // With a size of zero, "too small" is the answer that means handles were found. Of the others
  // only the invalid parameter is passed on.
  if (status != EFI_BUFFER_TOO_SMALL) return status == EFI_INVALID_PARAMETER ? status : EFI_NOT_FOUND;
  void *block = nullptr;
  if (EFI_ERROR(firmware_.Memory().AllocatePool(EfiBootServicesData, size, &block))) return EFI_OUT_OF_RESOURCES;
  status = LocateHandle(searchType, protocol, searchKey, &size, static_cast<EFI_HANDLE *>(block));
  if (EFI_ERROR(status)) {
    firmware_.Memory().FreePool(block);
    return status;
  }
  *buffer = static_cast<EFI_HANDLE *>(block);
  *count = size / sizeof(EFI_HANDLE);
  return EFI_SUCCESS;
}

// Without a registration this gives the earliest installed interface, from memory when nothing has
// changed since the last search. With one it consumes that registration's next pending entry, from
// the same queue as LocateHandle, so each install is reported through one of the two.
EFI_STATUS SimProtocolDb::LocateProtocol(const EFI_GUID *protocol, void *registration, void **interface) {
  if (protocol == nullptr || interface == nullptr) return EFI_INVALID_PARAMETER;
  *interface = nullptr;
  if (registration == nullptr) {
    // Nothing is signalled here, so a remembered answer needs no lock.
    if (const Impl::LocateAnswer *answer = impl_->RememberedLocate(*protocol)) {
      *interface = answer->Interface;
      return answer->Found ? EFI_SUCCESS : EFI_NOT_FOUND;
    }
  }
  DbLock lock(firmware_);
  if (registration == nullptr) {
    // The interface installed first among those of this protocol.
    const ProtocolInterface *first = nullptr;
    // Finds the same interface as the first entry of HandlesByProtocol would, without building and
    // sorting a list.
    for (const auto &[value, record] : impl_->Handles)
      for (const auto &p : record->Protocols)
        if (EfiGuidEqual(*p->Guid, *protocol) && (first == nullptr || p->Sequence < first->Sequence)) first = p.get();
    // Misses are remembered too, so repeated searches for an absent protocol stay cheap; the next
    // install changes Generation and ends that.
    impl_->RememberLocate(*protocol, first != nullptr, first != nullptr ? first->Interface : nullptr);
    if (first == nullptr) return EFI_NOT_FOUND;
    *interface = first->Interface;
    return EFI_SUCCESS;
  }
  NotifyRegistration *notify = impl_->FindRegistration(registration);
  if (notify == nullptr || !EfiGuidEqual(*notify->Guid, *protocol) || notify->Pending.empty()) return EFI_NOT_FOUND;
  *interface = notify->Pending.front().second;
  notify->Pending.pop_front();
  return EFI_SUCCESS;
}

// Finds the handle whose device path is the longest whole-node prefix of the given one and moves
// *devicePath to what is left. For a 30-byte path with candidates of 12 and 20 matching bytes, the
// second wins and the pointer advances by 20. On failure both outputs stay untouched.
EFI_STATUS SimProtocolDb::LocateDevicePath(const EFI_GUID *protocol, EFI_DEVICE_PATH_PROTOCOL **devicePath,
                                           EFI_HANDLE *device) {
  if (protocol == nullptr || devicePath == nullptr || *devicePath == nullptr || device == nullptr)
    return EFI_INVALID_PARAMETER;
  auto *source = reinterpret_cast<UINT8 *>(*devicePath);
  // Only the first instance of a multi-instance path is matched.
  const ptrdiff_t sourceBytes = DevicePathBytesOfFirstInstance(*devicePath);
  if (sourceBytes < 0) return EFI_INVALID_PARAMETER;
  DbLock lock(firmware_);
  // Starts below zero so that an installed path consisting only of an end node, 0 bytes long, can
  // still match when nothing better does.
  ptrdiff_t best = -1;
  EFI_HANDLE bestHandle = nullptr;
  for (EFI_HANDLE handle : impl_->HandlesByProtocol(*protocol)) {
    const ProtocolInterface *path = impl_->FindProtocol(handle, gEfiDevicePathProtocolGuid);
    if (path == nullptr || path->Interface == nullptr) continue;
    const ptrdiff_t bytes = DevicePathBytesToEnd(static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(path->Interface));
    // The upper limit keeps the comparison inside the source path. Rejecting equal lengths means
    // that, of two identical paths, the one whose protocol was installed first is returned.
    if (bytes < 0 || bytes > sourceBytes || bytes <= best) continue;
    // Node headers are compared too, so a byte prefix is a whole-node prefix.
    if (std::memcmp(source, path->Interface, size_t(bytes)) != 0) continue;
    best = bytes;
    bestHandle = handle;
  }
  if (bestHandle == nullptr) return EFI_NOT_FOUND;
  *device = bestHandle;
  *devicePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(source + best);
  return EFI_SUCCESS;
}

// ---- Configuration table ------------------------------------------------------

EFI_STATUS SimProtocolDb::InstallConfigurationTable(const EFI_GUID *guid, void *table) {
  if (guid == nullptr) return EFI_INVALID_PARAMETER;
  auto &tables = impl_->ConfigTables;
  {
    DbLock lock(firmware_);
    auto it = std::find_if(tables.begin(), tables.end(),
                           [&](const EFI_CONFIGURATION_TABLE &t) { return EfiGuidEqual(t.VendorGuid, *guid); });
    if (it != tables.end()) {
      // A null table is a request to remove the entry; any other pointer replaces the one stored
      // under this GUID.
      if (table != nullptr) {
        it->VendorTable = table;
      } else {
        tables.erase(it);
      }
    } else {
      if (table == nullptr) return EFI_NOT_FOUND;
      tables.push_back({*guid, table});
    }
    EFI_SYSTEM_TABLE *st = firmware_.SystemTable();
    // Rewritten after each change because adding may move the array and removing changes the
    // count. The table's CRC covers both fields, so it is recomputed after them.
    st->NumberOfTableEntries = tables.size();
    st->ConfigurationTable = tables.empty() ? nullptr : tables.data();
    firmware_.UpdateTableCrcs();
  }
  // Whoever created an event in the table's group hears of the change.
  firmware_.Events().SignalGroup(*guid);
  return EFI_SUCCESS;
}

// ---- Test control -------------------------------------------------------------

bool SimProtocolDb::IsHandle(EFI_HANDLE handle) const { return impl_->FindHandle(handle) != nullptr; }

size_t SimProtocolDb::HandleCount() const { return impl_->Handles.size(); }

std::vector<EFI_HANDLE> SimProtocolDb::ListHandles() const {
  std::vector<EFI_HANDLE> handles;
  for (const auto &[value, record] : impl_->Handles) handles.push_back(record->Value);
  return handles;
}

// An unknown handle gives an empty list, not an error.
std::vector<EFI_GUID> SimProtocolDb::ProtocolsOn(EFI_HANDLE handle) const {
  std::vector<EFI_GUID> guids;
  if (const HandleRecord *record = impl_->FindHandle(handle))
    for (const auto &protocol : record->Protocols) guids.push_back(*protocol->Guid);
  return guids;
}

// Unlike OpenProtocolInformation this copies into host memory, so looking at the records changes
// neither the simulated pool nor the map key.
std::vector<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY> SimProtocolDb::OpenRecords(EFI_HANDLE handle,
                                                                            const EFI_GUID &protocol) const {
  std::vector<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY> entries;
  if (const ProtocolInterface *p = impl_->FindProtocol(handle, protocol))
    for (const OpenRecord &open : p->Opens)
      entries.push_back({open.Agent, open.Controller, open.Attributes, open.OpenCount});
  return entries;
}

}  // namespace sim
