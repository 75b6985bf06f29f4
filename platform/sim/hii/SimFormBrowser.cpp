/*
 * Answers a driver's BrowserCallback from a map of configuration strings, one per varstore. The
 * host fills the map with SetData; a driver's call passes through BrowserCallbackThunk, which
 * recovers the object from the protocol pointer, and then reads or replaces an entry. Data lets
 * the host see the outcome. A driver can change only what SetData has put there before.
 */
#include "sim/hii/SimFormBrowser.h"

#include <cstring>

#include "sim/SimProtocolDb.h"

namespace sim {
namespace {

EFI_STATUS EFIAPI SendFormThunk(const EFI_FORM_BROWSER2_PROTOCOL *, EFI_HII_HANDLE *, UINTN, EFI_GUID *, EFI_FORM_ID,
                                const EFI_SCREEN_DESCRIPTOR *, EFI_BROWSER_ACTION_REQUEST *) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI BrowserCallbackThunk(const EFI_FORM_BROWSER2_PROTOCOL *This, UINTN *Size, EFI_STRING Results,
                                       BOOLEAN Retrieve, const EFI_GUID *Guid, const CHAR16 *Name) {
  // The cast relies on Protocol being the first member of Record, so both share one address.
  return reinterpret_cast<const SimFormBrowser::Record *>(This)->Owner->BrowserCallback(Size, Results, Retrieve, Guid,
                                                                                        Name);
}

}  // namespace

SimFormBrowser::SimFormBrowser(Firmware &firmware) : firmware_(firmware) {
  record_.Owner = this;
  record_.Protocol = {SendFormThunk, BrowserCallbackThunk};
  EFI_STATUS status = firmware_.Protocols().InstallMultipleProtocolInterfaces(
      &handle_, {{&gEfiFormBrowser2ProtocolGuid, &record_.Protocol}});
  if (EFI_ERROR(status)) firmware_.Violation("SimFormBrowser: installing failed (%#llx)", (unsigned long long)status);
}

SimFormBrowser::~SimFormBrowser() {
  if (handle_ != nullptr)
    firmware_.Protocols().UninstallMultipleProtocolInterfaces(handle_,
                                                              {{&gEfiFormBrowser2ProtocolGuid, &record_.Protocol}});
}

// The GUID's raw bytes have a fixed length, so the name starts at a known place and two different
// pairs cannot give the same key. Names match exactly, case included.
std::string SimFormBrowser::Key(const EFI_GUID &guid, const std::u16string &name) {
  std::string key(reinterpret_cast<const char *>(&guid), sizeof(guid));
  key.append(reinterpret_cast<const char *>(name.data()), name.size() * sizeof(char16_t));
  return key;
}

void SimFormBrowser::SetData(const EFI_GUID &guid, const std::u16string &name, const std::u16string &elements) {
  data_[Key(guid, name)] = elements;
}

std::u16string SimFormBrowser::Data(const EFI_GUID &guid, const std::u16string &name) const {
  auto it = data_.find(Key(guid, name));
  return it == data_.end() ? std::u16string() : it->second;
}

EFI_STATUS SimFormBrowser::BrowserCallback(UINTN *size, EFI_STRING results, BOOLEAN retrieve, const EFI_GUID *guid,
                                           const CHAR16 *name) {
  if (size == nullptr || guid == nullptr || name == nullptr) return EFI_INVALID_PARAMETER;
  std::u16string key16(reinterpret_cast<const char16_t *>(name));
  auto it = data_.find(Key(*guid, key16));
  // Writing back ignores size and reads results up to its terminator. An unknown varstore is
  // refused, not created.
  if (!retrieve) {
    if (results == nullptr) return EFI_INVALID_PARAMETER;
    if (it == data_.end()) return EFI_NOT_FOUND;
    it->second = std::u16string(reinterpret_cast<const char16_t *>(results));
    return EFI_SUCCESS;
  }
  if (it == data_.end()) return EFI_NOT_FOUND;
  // Sizes are in bytes with the terminator: 5 characters need 12. A null results gets the needed
  // size whatever *size says.
  UINTN needed = (it->second.size() + 1) * sizeof(CHAR16);
  if (*size < needed || results == nullptr) {
    *size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(results, it->second.c_str(), needed);
  *size = needed;
  return EFI_SUCCESS;
}

}  // namespace sim
