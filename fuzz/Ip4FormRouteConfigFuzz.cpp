// libFuzzer target for the form's RouteConfig: any configuration string,
// the input's bytes as UCS-2 characters, given half the time behind the
// form's own header so that it reaches the block conversion and the
// submission. One firmware with the driver on one controller serves every
// input; each input must leave the pool within what an applied
// configuration holds and the firmware without a
// violation. Pop-ups find a key waiting.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "corvane/Ip4Driver.h"
#include "runtime/BootServices.h"
#include "runtime/Containment.h"
#include "sim/SimConsole.h"
#include "sim/SimFirmware.h"
#include "sim/SimMemory.h"
#include "sim/SimProtocolDb.h"
#include "sim/hii/SimFormBrowser.h"
#include "sim/hii/SimHii.h"
#include "sim/hii/SimHiiConfigRouting.h"
#include "sim/net/SimNetController.h"

namespace {

struct Fixture {
  sim::Firmware *Fw;
  sim::SimHii *Hii;
  sim::SimHiiConfigRouting *Routing;
  std::unique_ptr<sim::SimNetController> Nic;
  IP4_CFG2_FORM *Form = nullptr;
  std::u16string Header;
};

Fixture &Get() {
  static Fixture *F = [] {
    auto *Fx = new Fixture;
    Fx->Fw = new sim::Firmware({});
    Fx->Fw->SetViolationHandler([](const std::string &) { std::abort(); });
    gBS = Fx->Fw->BootServices();
    gRT = Fx->Fw->RuntimeServices();
    Fx->Hii = new sim::SimHii(*Fx->Fw);
    Fx->Routing = new sim::SimHiiConfigRouting(*Fx->Fw);
    EFI_HANDLE Image = Fx->Fw->Protocols().CreateImage(Ip4DriverEntryPoint);
    if (Image == nullptr || EFI_ERROR(gBS->StartImage(Image, nullptr, nullptr))) std::abort();
    EFI_STATUS Status = EFI_SUCCESS;
    Fx->Nic = sim::SimNetController::Create(*Fx->Fw, {}, nullptr, &Status);
    if (!Fx->Nic || EFI_ERROR(gIp4DriverBinding.Start(&gIp4DriverBinding, Fx->Nic->ServiceHandle(), nullptr)))
      std::abort();
    EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
    gBS->HandleProtocol(Fx->Nic->ServiceHandle(), &gEfiIp4ServiceBindingProtocolGuid, reinterpret_cast<void **>(&Binding));
    Fx->Form = &CONTAINER_OF(Binding, IP4_SERVICE_DATA, Binding)->CfgContext.Form;
    if (Fx->Form->FormStatus != EFI_SUCCESS) std::abort();
    Fx->Header = sim::config::Header(gIp4Config2NvDataGuid, IP4_CONFIG2_VARSTORE_NAME, Fx->Form->FormDevicePath);
    return Fx;
  }();
  return *F;
}

// What one applied configuration may leave held beyond the form's values.
constexpr size_t kAppliedBlocks = 32;

size_t Held(const IP4_CFG2_FORM *Form) {
  return (Form->FormManualAddress != nullptr) + (Form->FormGateway != nullptr) + (Form->FormDnsServers != nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  Fixture &F = Get();
  if (Size == 0) return 0;
  std::u16string Config = (Data[0] & 1) ? F.Header : u"";
  for (size_t I = 1; I + 1 < Size; I += 2) {
    char16_t C = char16_t(Data[I] | Data[I + 1] << 8);
    if (C == 0) C = u'&';
    Config += C;
  }
  size_t Blocks = F.Fw->Memory().PoolBlocksOutstanding() - Held(F.Form);
  for (int I = 0; I < 8; ++I) F.Fw->Console().PushKey({0, u'\r'});
  EFI_STRING Progress = nullptr;
  EFI_HII_CONFIG_ACCESS_PROTOCOL *Access = &F.Form->ConfigAccess;
  Access->RouteConfig(Access, reinterpret_cast<EFI_STRING>(Config.data()), &Progress);
  if (Progress != nullptr &&
      (Progress < reinterpret_cast<EFI_STRING>(Config.data()) ||
       Progress > reinterpret_cast<EFI_STRING>(Config.data()) + Config.size()))
    std::abort();
  EFI_INPUT_KEY Key;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *ConIn = F.Fw->SystemTable()->ConIn;
  while (!EFI_ERROR(ConIn->ReadKeyStroke(ConIn, &Key))) {
  }
  F.Fw->Console().Clear();
  // A configuration applied holds its values (items, routes): bounded, and
  // nothing of the call itself stays.
  if (F.Fw->Memory().PoolBlocksOutstanding() - Held(F.Form) > Blocks + kAppliedBlocks) std::abort();
  return 0;
}
