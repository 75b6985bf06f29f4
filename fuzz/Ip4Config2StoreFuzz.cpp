// libFuzzer target for the stored-configuration reader: the input's first
// byte picks the variable's attributes, the rest are its bytes. The reader
// runs on a fresh set of items; whatever it took must be a value its item
// may hold (checked with the items' own rules), a variable it refused must
// be gone, and what it took must come back unchanged through the writer
// and a second read. Nothing may stay allocated.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "corvane/Ip4Config2Impl.h"
#include "corvane/Ip4Config2Store.h"
#include "runtime/BootServices.h"
#include "sim/SimFirmware.h"
#include "sim/SimMemory.h"
#include "sim/SimRuntime.h"

namespace {

[[noreturn]] void Fail(const std::string &What) {
  std::fprintf(stderr, "ip4 config2 store fuzz: %s\n", What.c_str());
  std::abort();
}
#define CHECK(Condition) \
  do {                   \
    if (!(Condition)) Fail(#Condition); \
  } while (0)

CHAR16 kName[] = u"0200000000AB";
constexpr UINT32 kAttributes[] = {IP4_CFG2_VARIABLE_ATTRIBUTES, 0x7, 0x2, 0x1 | 0x2 | 0x4};

UINT32 ReadAddress(const UINT8 *At) {
  return (UINT32)At[0] << 24 | (UINT32)At[1] << 16 | (UINT32)At[2] << 8 | At[3];
}

VOID CheckItems(IP4_CFG2_CONTEXT *Context) {
  CHECK(Context->CurrentPolicy < Ip4Config2PolicyMax);
  for (UINT32 Type = 0; Type < IP4_CFG2_ITEM_COUNT; Type++) {
    IP4_CFG2_DATA_ITEM *Item = &Context->DataItem[Type];
    if (Type == Ip4Config2DataTypeInterfaceInfo || Type == Ip4Config2DataTypePolicy) {
      CHECK(Item->Status == EFI_SUCCESS);
      continue;
    }
    if (Item->Status != EFI_SUCCESS) {
      CHECK(Item->Status == EFI_NOT_FOUND && Item->Value == nullptr);
      continue;
    }
    CHECK(Item->Value != nullptr && Item->ValueSize != 0);
    const auto *Value = static_cast<const UINT8 *>(Item->Value);
    if (Type == Ip4Config2DataTypeManualAddress) {
      CHECK(Item->ValueSize % 8 == 0);
      CHECK(IpCfgStationAddressValid(ReadAddress(Value), ReadAddress(Value + 4)));
    } else {
      CHECK(Item->ValueSize % 4 == 0);
      CHECK(IpCfgAddressListValid(Value, Item->ValueSize));
    }
  }
}

bool SameItems(IP4_CFG2_CONTEXT *A, IP4_CFG2_CONTEXT *B) {
  if (A->CurrentPolicy != B->CurrentPolicy) return false;
  for (UINT32 Type = Ip4Config2DataTypeManualAddress; Type < IP4_CFG2_ITEM_COUNT; Type++) {
    IP4_CFG2_DATA_ITEM *X = &A->DataItem[Type];
    IP4_CFG2_DATA_ITEM *Y = &B->DataItem[Type];
    if (X->Status != Y->Status || X->ValueSize != Y->ValueSize) return false;
    if (X->ValueSize != 0 && std::memcmp(X->Value, Y->Value, X->ValueSize) != 0) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  static sim::Firmware *Fw = [] {
    sim::FirmwareOptions Options;
    Options.ReportLeaksAtTeardown = false;
    auto *F = new sim::Firmware(Options);
    F->SetViolationHandler([](const std::string &Message) { Fail("firmware violation: " + Message); });
    return F;
  }();
  gBS = Fw->BootServices();
  gRT = Fw->RuntimeServices();
  size_t Blocks = Fw->Memory().PoolBlocksOutstanding();

  auto *Guid = const_cast<EFI_GUID *>(&gEfiIp4Config2ProtocolGuid);
  gRT->SetVariable(kName, Guid, 0, 0, nullptr);
  if (Size > 1) gRT->SetVariable(kName, Guid, kAttributes[Data[0] % 4], Size - 1, const_cast<uint8_t *>(Data + 1));

  auto First = std::make_unique<IP4_CFG2_CONTEXT>();
  std::memset(First.get(), 0, sizeof(IP4_CFG2_CONTEXT));
  IpCfgInitItems(First.get());
  EFI_STATUS Status = IpCfgReadStored(kName, First.get());
  CHECK(Status == EFI_SUCCESS || Status == EFI_NOT_FOUND);
  CheckItems(First.get());
  UINTN Probe = 0;
  UINT32 Attributes = 0;
  EFI_STATUS Left = gRT->GetVariable(kName, Guid, &Attributes, &Probe, nullptr);
  if (Status == EFI_NOT_FOUND) CHECK(Left == EFI_NOT_FOUND);

  // What was taken survives a write and a second read unchanged.
  CHECK(IpCfgWriteStored(kName, First.get()) == EFI_SUCCESS);
  auto Second = std::make_unique<IP4_CFG2_CONTEXT>();
  std::memset(Second.get(), 0, sizeof(IP4_CFG2_CONTEXT));
  IpCfgInitItems(Second.get());
  CHECK(IpCfgReadStored(kName, Second.get()) == EFI_SUCCESS);
  CHECK(SameItems(First.get(), Second.get()));

  IpCfgCleanItems(First.get());
  IpCfgCleanItems(Second.get());
  CHECK(Fw->Memory().PoolBlocksOutstanding() == Blocks);
  return 0;
}
