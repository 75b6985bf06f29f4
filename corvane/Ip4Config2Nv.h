// The IPv4 configuration form: one setup page per IPv4 service, an HII
// package list registered for a child handle of the controller, and the
// EFI_HII_CONFIG_ACCESS_PROTOCOL on that handle through which the setup
// browser and the configuration routing read and change the page's
// 608-byte buffer (Ip4Config2NvData.h).
//
// The form keeps no configuration of its own: it reads through GetData and
// applies what is submitted through SetData of the service's own
// EFI_IP4_CONFIG2_PROTOCOL, so every effect and every stored change
// follows from those calls.
//
// Everything the browser hands in is untrusted: configuration strings may
// name any offset and width, and text fields need not be terminated within
// their field (the DNS question allows 255 characters in 255): parsers
// take the field's length and never read past it.
//
// A firmware whose HII database refuses the package list (or that has
// none) still gets a working service, only without its page: the refusal is
// kept in FormStatus and written once to the console.
#pragma once

#include "corvane/Ip4Config2NvData.h"
#include "uefi/Base.h"
#include "uefi/protocol/DevicePath.h"
#include "uefi/protocol/HiiConfigAccess.h"
#include "uefi/protocol/Ip4Config2.h"

struct IP4_CFG2_CONTEXT;

inline constexpr UINT32 IP4_FORM_CALLBACK_INFO_SIGNATURE = SignatureOf('I', 'F', 'C', 'I');

// The form's part of the address-configuration context.
struct IP4_CFG2_FORM {
  UINT32 FormSignature;
  EFI_HANDLE FormChildHandle;  // carries FormDevicePath and ConfigAccess
  EFI_HII_CONFIG_ACCESS_PROTOCOL ConfigAccess;  // the form is found from this pointer
  EFI_DEVICE_PATH_PROTOCOL *FormDevicePath;     // pool: the controller's path and the vendor node
  EFI_HII_HANDLE FormHiiHandle;
  // EFI_SUCCESS while the page is registered; otherwise why there is none
  // (EFI_NOT_STARTED before IpCfgFormInit, the firmware's refusal after).
  EFI_STATUS FormStatus;
  BOOLEAN ManagedNetworkOpened;  // the child-controller open of IpCfgFormInit
  // The values last submitted, kept until the next submission or unload.
  UINT32 FormPolicy;
  EFI_IP4_CONFIG2_MANUAL_ADDRESS *FormManualAddress;
  UINT32 FormManualAddressCount;
  EFI_IPv4_ADDRESS *FormGateway;
  UINT32 FormGatewayCount;
  EFI_IPv4_ADDRESS *FormDnsServers;
  UINT32 FormDnsServerCount;
};

// ---- Life with the context ----------------------------------------------------

// Builds the form's handle, device path and access protocol and registers
// the package list. A refused registration (or no HII database) leaves the
// service without a page: FormStatus says why and the answer is
// EFI_SUCCESS. Other failures (no device path, no memory for it, the
// handle's protocols) unload what was built and are the answer.
EFI_STATUS IpCfgFormInit(IN OUT IP4_CFG2_CONTEXT *Context);
// Releases everything IpCfgFormInit built; a second call does nothing.
VOID IpCfgFormUnload(IN OUT IP4_CFG2_CONTEXT *Context);

// ---- The access protocol --------------------------------------------------------

EFI_STATUS EFIAPI IpCfgFormExtractConfig(IN const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, IN const EFI_STRING Request,
                                         OUT EFI_STRING *Progress, OUT EFI_STRING *Results);
EFI_STATUS EFIAPI IpCfgFormRouteConfig(IN const EFI_HII_CONFIG_ACCESS_PROTOCOL *This,
                                       IN const EFI_STRING Configuration, OUT EFI_STRING *Progress);
EFI_STATUS EFIAPI IpCfgFormCallback(IN const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, IN EFI_BROWSER_ACTION Action,
                                    IN EFI_QUESTION_ID QuestionId, IN UINT8 Type, IN OUT EFI_IFR_TYPE_VALUE *Value,
                                    OUT EFI_BROWSER_ACTION_REQUEST *ActionRequest);

// ---- Buffer conversions -----------------------------------------------------------

// The configuration as the page shows it, into a zeroed buffer.
VOID IpCfgFormFill(IN IP4_CFG2_CONTEXT *Context, OUT IP4_CONFIG2_IFR_NVDATA *Buffer);
// A submitted buffer as SetData calls (pop-ups for invalid fields).
EFI_STATUS IpCfgFormApply(IN const IP4_CONFIG2_IFR_NVDATA *Buffer, IN IP4_CFG2_CONTEXT *Context);

// ---- Text conversions ---------------------------------------------------------------

// "%d.%d.%d.%d" of a network-order address into a field of 16 characters.
VOID IpCfgIpToText(IN const EFI_IPv4_ADDRESS *Ip, OUT CHAR16 Text[IP4_STR_MAX_SIZE]);
// The addresses separated by single spaces into a field of FieldChars
// characters, terminated. Only whole addresses are written: those that do
// not fit (with the terminator) are left out. No addresses: the field is
// left as it is.
VOID IpCfgIpListToText(IN const EFI_IPv4_ADDRESS *Ips, IN UINTN Count, OUT CHAR16 *Text, IN UINTN FieldChars);
// Dotted decimal within the first MaxChars characters of Text (a NUL ends
// it earlier) into a network-order address: exactly four numbers of at
// most 255 (an empty number is 0) separated by dots, one trailing dot
// allowed. EFI_INVALID_PARAMETER otherwise.
EFI_STATUS IpCfgTextToIp(IN const CHAR16 *Text, IN UINTN MaxChars, OUT EFI_IPv4_ADDRESS *Ip);
// Space-separated addresses within MaxChars characters into a new pool
// array (*Ips null and *Count 0 when there are none, or on failure).
// EFI_INVALID_PARAMETER: a token does not parse; EFI_OUT_OF_RESOURCES.
EFI_STATUS IpCfgTextToIpList(IN const CHAR16 *Text OPTIONAL, IN UINTN MaxChars, OUT EFI_IPv4_ADDRESS **Ips,
                             OUT UINTN *Count);
// The prefix length of a contiguous host-order mask; 0 for one that is not.
UINTN IpCfgMaskPrefixLength(IN UINT32 Mask);

// ---- Pop-ups -------------------------------------------------------------------------

// The message in a box, light grey on blue, until a key is pressed.
VOID IpCfgFormPopUp(IN const CHAR16 *Message);
