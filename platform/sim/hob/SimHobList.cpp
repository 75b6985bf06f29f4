/*
 * Packs HOBs back to back into one growing buffer and publishes its address as a UEFI
 * configuration table. Construction writes the first block, chained calls add more through Append,
 * and Install closes and publishes the list. The table points into the list's own storage, so
 * blocks belong before Install and the object must outlive its readers.
 */
#include "sim/hob/SimHobList.h"

#include <cstring>

#include "sim/SimProtocolDb.h"

namespace sim {
namespace {

struct HandoffHob {
  EFI_HOB_GENERIC_HEADER Header;
  uint32_t Version;
  uint32_t BootMode;
  uint64_t MemoryTop, MemoryBottom, FreeMemoryTop, FreeMemoryBottom, EndOfHobList;
};
static_assert(sizeof(HandoffHob) == 56);

}  // namespace

SimHobList::SimHobList() {
  HandoffHob handoff{};
  handoff.Header = {EFI_HOB_TYPE_HANDOFF, uint16_t(sizeof(handoff)), 0};
  handoff.Version = 9;
  Append(&handoff, sizeof(handoff));
}

SimHobList::~SimHobList() { Uninstall(); }

// Rounds the storage up to whole words while bytes_ keeps the exact length: 56 bytes plus a
// 48-byte descriptor make 104 bytes in 13 words.
void SimHobList::Append(const void *hob, size_t length) {
  // Exactly the HOB's bytes: a test that gives a HOB a length that is not a
  // multiple of eight gets the misaligned list it asked for.
  words_.resize((bytes_ + length + 7) / 8);
  std::memcpy(reinterpret_cast<uint8_t *>(words_.data()) + bytes_, hob, length);
  bytes_ += length;
}

SimHobList &SimHobList::Resource(EFI_RESOURCE_TYPE type, uint64_t start, uint64_t length) {
  EFI_HOB_RESOURCE_DESCRIPTOR hob{};
  hob.Header = {EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, uint16_t(sizeof(hob)), 0};
  hob.ResourceType = type;
  hob.ResourceAttribute = EFI_RESOURCE_ATTRIBUTE_PRESENT | EFI_RESOURCE_ATTRIBUTE_INITIALIZED;
  hob.PhysicalStart = start;
  hob.ResourceLength = length;
  Append(&hob, sizeof(hob));
  return *this;
}

SimHobList &SimHobList::Raw(uint16_t type, uint16_t length) {
  // A length below the header size still gets a full header's storage, but the header records the
  // length as asked.
  std::vector<uint8_t> hob(std::max<size_t>(length, sizeof(EFI_HOB_GENERIC_HEADER)), 0);
  EFI_HOB_GENERIC_HEADER header{type, length, 0};
  std::memcpy(hob.data(), &header, sizeof(header));
  Append(hob.data(), hob.size());
  return *this;
}

EFI_STATUS SimHobList::Install(Firmware &firmware, bool terminate) {
  if (terminate) {
    EFI_HOB_GENERIC_HEADER end{EFI_HOB_TYPE_END_OF_HOB_LIST, uint16_t(sizeof(end)), 0};
    Append(&end, sizeof(end));
  }
  EFI_STATUS status = firmware.Protocols().InstallConfigurationTable(&gEfiHobListGuid, words_.data());
  if (!EFI_ERROR(status)) installedIn_ = &firmware;
  return status;
}

void SimHobList::Uninstall() {
  // Withdraws the table only from the firmware instance that received it, which may have gone or
  // been replaced since.
  if (installedIn_ != nullptr && Firmware::Exists() && &Firmware::Current() == installedIn_)
    installedIn_->Protocols().InstallConfigurationTable(&gEfiHobListGuid, nullptr);
  installedIn_ = nullptr;
}

}  // namespace sim
