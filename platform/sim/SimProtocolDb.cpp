// Placeholder until the protocol database lands: every call fails.
#include "sim/SimProtocolDb.h"

namespace sim {
struct SimProtocolDb::Impl {};
SimProtocolDb::SimProtocolDb(Firmware &firmware) : firmware_(firmware), impl_(new Impl) {}
SimProtocolDb::~SimProtocolDb() { delete impl_; }
EFI_STATUS SimProtocolDb::InstallProtocolInterface(EFI_HANDLE *, const EFI_GUID *, EFI_INTERFACE_TYPE, void *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS SimProtocolDb::ReinstallProtocolInterface(EFI_HANDLE, const EFI_GUID *, void *, void *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS SimProtocolDb::UninstallProtocolInterface(EFI_HANDLE, const EFI_GUID *, void *) { return EFI_UNSUPPORTED; }
EFI_STATUS SimProtocolDb::InstallMultipleProtocolInterfaces(EFI_HANDLE *,
                                                            const std::vector<std::pair<const EFI_GUID *, void *>> &) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS SimProtocolDb::UninstallMultipleProtocolInterfaces(EFI_HANDLE,
                                                              const std::vector<std::pair<const EFI_GUID *, void *>> &) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS SimProtocolDb::HandleProtocol(EFI_HANDLE, const EFI_GUID *, void **) { return EFI_UNSUPPORTED; }
EFI_STATUS SimProtocolDb::RegisterProtocolNotify(const EFI_GUID *, EFI_EVENT, void **) { return EFI_UNSUPPORTED; }
EFI_STATUS SimProtocolDb::LocateHandle(EFI_LOCATE_SEARCH_TYPE, const EFI_GUID *, void *, UINTN *, EFI_HANDLE *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS SimProtocolDb::LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE, const EFI_GUID *, void *, UINTN *,
                                             EFI_HANDLE **) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS SimProtocolDb::LocateDevicePath(const EFI_GUID *, EFI_DEVICE_PATH_PROTOCOL **, EFI_HANDLE *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS SimProtocolDb::LocateProtocol(const EFI_GUID *, void *, void **) { return EFI_UNSUPPORTED; }
EFI_STATUS SimProtocolDb::InstallConfigurationTable(const EFI_GUID *, void *) { return EFI_UNSUPPORTED; }
EFI_STATUS SimProtocolDb::OpenProtocol(EFI_HANDLE, const EFI_GUID *, void **, EFI_HANDLE, EFI_HANDLE, UINT32) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS SimProtocolDb::CloseProtocol(EFI_HANDLE, const EFI_GUID *, EFI_HANDLE, EFI_HANDLE) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS SimProtocolDb::OpenProtocolInformation(EFI_HANDLE, const EFI_GUID *, EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **,
                                                  UINTN *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS SimProtocolDb::ProtocolsPerHandle(EFI_HANDLE, EFI_GUID ***, UINTN *) { return EFI_UNSUPPORTED; }
EFI_STATUS SimProtocolDb::ConnectController(EFI_HANDLE, EFI_HANDLE *, EFI_DEVICE_PATH_PROTOCOL *, BOOLEAN) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS SimProtocolDb::DisconnectController(EFI_HANDLE, EFI_HANDLE, EFI_HANDLE) { return EFI_UNSUPPORTED; }
EFI_STATUS SimProtocolDb::LoadImage(BOOLEAN, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL *, void *, UINTN, EFI_HANDLE *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS SimProtocolDb::StartImage(EFI_HANDLE, UINTN *, CHAR16 **) { return EFI_UNSUPPORTED; }
EFI_STATUS SimProtocolDb::Exit(EFI_HANDLE, EFI_STATUS, UINTN, CHAR16 *) { return EFI_UNSUPPORTED; }
EFI_STATUS SimProtocolDb::UnloadImage(EFI_HANDLE) { return EFI_UNSUPPORTED; }
EFI_HANDLE SimProtocolDb::CreateImage(EFI_IMAGE_ENTRY_POINT, const void *, UINT32, EFI_SYSTEM_TABLE *) {
  return nullptr;
}
bool SimProtocolDb::IsHandle(EFI_HANDLE) const { return false; }
size_t SimProtocolDb::HandleCount() const { return 0; }
std::vector<EFI_GUID> SimProtocolDb::ProtocolsOn(EFI_HANDLE) const { return {}; }
std::vector<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY> SimProtocolDb::OpenRecords(EFI_HANDLE, const EFI_GUID &) const {
  return {};
}
void SimProtocolDb::OnEventClosed(EFI_EVENT) {}
}  // namespace sim
