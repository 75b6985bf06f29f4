#include "corvane/Ip4Config2Impl.h"

namespace {

EFI_STATUS EFIAPI IpCfgSetData(EFI_IP4_CONFIG2_PROTOCOL *, EFI_IP4_CONFIG2_DATA_TYPE, UINTN, VOID *) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI IpCfgGetData(EFI_IP4_CONFIG2_PROTOCOL *, EFI_IP4_CONFIG2_DATA_TYPE, UINTN *, VOID *) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI IpCfgRegisterDataNotify(EFI_IP4_CONFIG2_PROTOCOL *, EFI_IP4_CONFIG2_DATA_TYPE, EFI_EVENT) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI IpCfgUnregisterDataNotify(EFI_IP4_CONFIG2_PROTOCOL *, EFI_IP4_CONFIG2_DATA_TYPE, EFI_EVENT) {
  return EFI_UNSUPPORTED;
}

}  // namespace

EFI_STATUS IpCfgInitContext(IP4_CFG2_CONTEXT *Context) {
  Context->Signature = IP4_CFG2_CONTEXT_SIGNATURE;
  Context->Config2 = {IpCfgSetData, IpCfgGetData, IpCfgRegisterDataNotify, IpCfgUnregisterDataNotify};
  Context->Initialized = TRUE;
  return IpCfgFormInit(Context);
}

VOID IpCfgCleanContext(IP4_CFG2_CONTEXT *Context) {
  if (!Context->Initialized) return;
  IpCfgFormUnload(Context);
  Context->Initialized = FALSE;
}

EFI_STATUS IpCfgStartDhcp(IP4_CFG2_CONTEXT *Context) { return EFI_SUCCESS; }
