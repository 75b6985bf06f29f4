// A started IPv4 service with its EFI_IP4_CONFIG2_PROTOCOL used the way a
// platform uses it, the controller's (scripted) DHCP4 service, the stored
// variable read back as bytes, and notify events that log their order.
#pragma once

#include <string>
#include <vector>

#include "Ip4InstanceTestSupport.h"
#include "corvane/Ip4Config2Impl.h"
#include "corvane/Ip4Config2Store.h"
#include "sim/SimRuntime.h"

namespace insttest {

class Config2Fixture : public Ip4InstanceFixture {
 protected:
  void SetUp() override {
    Ip4InstanceFixture::SetUp();
    Config2 = &Service->CfgContext.Config2;
  }
  void BeforeTeardown() override {
    for (EFI_EVENT Event : Logged) Bs()->CloseEvent(Event);
    Logged.clear();
    Ip4InstanceFixture::BeforeTeardown();
  }

  IP4_CFG2_CONTEXT *Context() { return &Service->CfgContext; }

  EFI_STATUS Set(EFI_IP4_CONFIG2_DATA_TYPE Type, const Bytes &Value) {
    return Config2->SetData(Config2, Type, Value.size(), const_cast<UINT8 *>(Value.data()));
  }
  EFI_STATUS SetPolicy(EFI_IP4_CONFIG2_POLICY Policy) {
    return Config2->SetData(Config2, Ip4Config2DataTypePolicy, sizeof(Policy), &Policy);
  }
  EFI_STATUS SetManual(const char *Station, const char *Mask) {
    return Set(Ip4Config2DataTypeManualAddress, Concat({Station, Mask}));
  }
  // GetData into a buffer of exactly the size it asks for.
  EFI_STATUS Get(EFI_IP4_CONFIG2_DATA_TYPE Type, Bytes *Out) {
    UINTN Size = 0;
    EFI_STATUS Status = Config2->GetData(Config2, Type, &Size, nullptr);
    if (Status != EFI_BUFFER_TOO_SMALL) return Status;
    Out->assign(Size, 0);
    return Config2->GetData(Config2, Type, &Size, Out->data());
  }
  EFI_IP4_CONFIG2_POLICY Policy() {
    EFI_IP4_CONFIG2_POLICY Policy = Ip4Config2PolicyMax;
    UINTN Size = sizeof(Policy);
    EXPECT_EQ(Config2->GetData(Config2, Ip4Config2DataTypePolicy, &Size, &Policy), EFI_SUCCESS);
    return Policy;
  }

  // Addresses in network order, one after the other.
  static Bytes Concat(std::initializer_list<const char *> Addresses) {
    Bytes Out;
    for (const char *Text : Addresses) {
      EFI_IPv4_ADDRESS A = Addr(Text);
      Out.insert(Out.end(), A.Addr, A.Addr + 4);
    }
    return Out;
  }

  // An event whose notify appends Name to Log; registered for Type.
  EFI_EVENT LogEvent(const std::string &Name, EFI_IP4_CONFIG2_DATA_TYPE Type) {
    Names.push_back(std::make_unique<Entry>(Entry{Name, this}));
    EFI_EVENT Event = nullptr;
    EXPECT_EQ(Bs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, LogNotify, Names.back().get(), &Event), EFI_SUCCESS);
    Logged.push_back(Event);
    EXPECT_EQ(Config2->RegisterDataNotify(Config2, Type, Event), EFI_SUCCESS);
    return Event;
  }

  // The stored variable of the controller; empty when there is none.
  Bytes Stored() {
    UINTN Size = 0;
    UINT32 Attributes = 0;
    EFI_STATUS Status = Rt()->GetVariable(Service->MacString, const_cast<EFI_GUID *>(&gEfiIp4Config2ProtocolGuid),
                                          &Attributes, &Size, nullptr);
    if (Status != EFI_BUFFER_TOO_SMALL) return {};
    Bytes Out(Size);
    EXPECT_EQ(Rt()->GetVariable(Service->MacString, const_cast<EFI_GUID *>(&gEfiIp4Config2ProtocolGuid), &Attributes,
                                &Size, Out.data()),
              EFI_SUCCESS);
    EXPECT_EQ(Attributes, IP4_CFG2_VARIABLE_ATTRIBUTES);
    return Out;
  }
  void DeleteStored() {
    Rt()->SetVariable(Service->MacString, const_cast<EFI_GUID *>(&gEfiIp4Config2ProtocolGuid),
                      IP4_CFG2_VARIABLE_ATTRIBUTES, 0, nullptr);
  }

  // A child configured on the default address.
  Child DefaultChild(EFI_STATUS Expected) {
    Child C = NewChild();
    EFI_IP4_CONFIG_DATA Config = DefaultConfig();
    EXPECT_EQ(C.Ip4->Configure(C.Ip4, &Config), Expected);
    return C;
  }

  EFI_IP4_CONFIG2_PROTOCOL *Config2 = nullptr;
  std::vector<std::string> Log;

 private:
  struct Entry {
    std::string Name;
    Config2Fixture *Self;
  };
  static VOID EFIAPI LogNotify(EFI_EVENT, VOID *Context) {
    auto *E = static_cast<Entry *>(Context);
    E->Self->Log.push_back(E->Name);
  }
  std::vector<std::unique_ptr<Entry>> Names;
  std::vector<EFI_EVENT> Logged;
};

}  // namespace insttest
