// What the IPv4 configuration form is made of: the 608-byte buffer the
// page exchanges with the driver, the question and string identifiers, the
// GUIDs, and the package list (form and English strings) built at compile
// time in Ip4Config2NvPackage.cpp. The layout of the buffer and the bytes
// of both packages are an interface with every setup browser: they change
// only together with the tests that read them back with tools/ifr.
#pragma once

#include "uefi/Base.h"
#include "uefi/HiiIfr.h"
#include "uefi/protocol/HiiDatabase.h"

// The form set's GUID, which is also the package list's and the varstore's.
inline constexpr EFI_GUID gIp4Config2NvDataGuid = {
    0x9b942747, 0x154e, 0x4d29, {0xa4, 0x36, 0xbf, 0x71, 0x00, 0xc8, 0xb5, 0x3b}};
// The vendor node that tells the form's device path from the controller's.
inline constexpr EFI_GUID gIp4Config2FormNodeGuid = {
    0x9fb1a1f3, 0x3b71, 0x4324, {0xb3, 0x9a, 0x74, 0x5c, 0xbb, 0x01, 0x5f, 0xff}};

inline constexpr CHAR16 IP4_CONFIG2_VARSTORE_NAME[] = u"IP4_CONFIG2_IFR_NVDATA";
inline constexpr EFI_VARSTORE_ID IP4_CONFIG2_VARSTORE_ID = 1;
inline constexpr EFI_FORM_ID IP4_CONFIG2_FORM_ID = 1;

inline constexpr UINTN IP4_STR_MAX_SIZE = 16;       // an address field, terminator included
inline constexpr UINTN IP4_DNS_STR_MAX_SIZE = 255;  // the DNS field; may hold no terminator
inline constexpr UINT8 IP4_MIN_ADDRESS_CHARS = 7;   // the string questions' bounds
inline constexpr UINT8 IP4_MAX_ADDRESS_CHARS = 15;
inline constexpr UINT8 IP4_MAX_DNS_CHARS = 255;

#pragma pack(push, 1)
struct IP4_CONFIG2_IFR_NVDATA {
  UINT8 IfrConfigured;
  UINT8 IfrDhcpEnabled;
  CHAR16 IfrStationAddress[IP4_STR_MAX_SIZE];
  CHAR16 IfrSubnetMask[IP4_STR_MAX_SIZE];
  CHAR16 IfrGateway[IP4_STR_MAX_SIZE];
  CHAR16 IfrDnsServers[IP4_DNS_STR_MAX_SIZE];
};
#pragma pack(pop)
static_assert(sizeof(IP4_CONFIG2_IFR_NVDATA) == 608 && offsetof(IP4_CONFIG2_IFR_NVDATA, IfrDhcpEnabled) == 1 &&
              offsetof(IP4_CONFIG2_IFR_NVDATA, IfrStationAddress) == 2 &&
              offsetof(IP4_CONFIG2_IFR_NVDATA, IfrSubnetMask) == 34 &&
              offsetof(IP4_CONFIG2_IFR_NVDATA, IfrGateway) == 66 &&
              offsetof(IP4_CONFIG2_IFR_NVDATA, IfrDnsServers) == 98);
inline constexpr UINTN IP4_CONFIG2_NVDATA_SIZE = sizeof(IP4_CONFIG2_IFR_NVDATA);

// Questions.
inline constexpr EFI_QUESTION_ID KEY_ENABLE = 256;  // "Configured"
inline constexpr EFI_QUESTION_ID KEY_DHCP_ENABLE = 257;
inline constexpr EFI_QUESTION_ID KEY_LOCAL_IP = 258;
inline constexpr EFI_QUESTION_ID KEY_SUBNET_MASK = 259;
inline constexpr EFI_QUESTION_ID KEY_GATE_WAY = 260;
inline constexpr EFI_QUESTION_ID KEY_DNS = 261;
inline constexpr EFI_QUESTION_ID KEY_SAVE_CHANGES = 262;

// Strings, by id (the English package's order).
inline constexpr EFI_STRING_ID STR_LANGUAGE_NAME = 1;
inline constexpr EFI_STRING_ID STR_IP4_CONFIG2_FORM_TITLE = 2;
inline constexpr EFI_STRING_ID STR_IP4_CONFIG2_FORM_HELP = 3;
inline constexpr EFI_STRING_ID STR_IP4_CONFIG2_FORM_PAGE_TITLE = 4;
inline constexpr EFI_STRING_ID STR_IP4_CONFIG2_MAC = 5;
inline constexpr EFI_STRING_ID STR_IP4_CONFIGURE = 6;
inline constexpr EFI_STRING_ID STR_IP4_ENABLE_DHCP = 7;
inline constexpr EFI_STRING_ID STR_IP4_LOCAL_IP_ADDRESS = 8;
inline constexpr EFI_STRING_ID STR_IP4_LOCAL_IP_ADDRESS_HELP = 9;
inline constexpr EFI_STRING_ID STR_IP4_LOCAL_MASK = 10;
inline constexpr EFI_STRING_ID STR_IP4_LOCAL_MASK_HELP = 11;
inline constexpr EFI_STRING_ID STR_IP4_LOCAL_GATEWAY = 12;
inline constexpr EFI_STRING_ID STR_IP4_LOCAL_GATEWAY_HELP = 13;
inline constexpr EFI_STRING_ID STR_IP4_LOCAL_DNS = 14;
inline constexpr EFI_STRING_ID STR_IP4_LOCAL_DNS_HELP = 15;
inline constexpr EFI_STRING_ID STR_SAVE_CHANGES = 16;
inline constexpr EFI_STRING_ID STR_NULL = 17;
inline constexpr EFI_STRING_ID IP4_CONFIG2_STRING_COUNT = 17;

inline constexpr CHAR8 IP4_CONFIG2_LANGUAGE[] = "en-US";

// The package list: its header, the form package, the English string
// package and the end package, 8-byte aligned.
const EFI_HII_PACKAGE_LIST_HEADER *IpCfgFormPackageList();
UINTN IpCfgFormPackageListSize();
