// The load options of Ip4Echo.efi:
//
//   ADDRESS/PREFIX PORT SECONDS            e.g. "10.88.0.2/24 7 60"
//   dhcp PORT SECONDS                      e.g. "dhcp 7 60"
//
//   ADDRESS  the child's station address, dotted decimal (four parts, 0-255)
//   dhcp     the child uses the service's default address instead, which
//            the driver obtains by its address configuration (DHCP by
//            default)
//   PREFIX   the subnet's prefix length, 1 to 32
//   PORT     the UDP echo port, 1 to 65535
//   SECONDS  how long to serve before the child is destroyed, 0 to 86400 (a
//            key pressed on the console ends it sooner)
//
// Fields are separated by spaces or tabs; blanks before and after are
// allowed, nothing else is. Numbers are decimal. The options arrive as
// UTF-16 text (U-Boot's bootargs, a boot option) or ASCII; they are
// untrusted and read only up to their stated size.
#pragma once

#include "uefi/Base.h"

// The longest options text taken, terminator included; longer is refused.
inline constexpr UINTN IP4_ECHO_OPTION_CHARS = 128;
inline constexpr UINT32 IP4_ECHO_MAX_SECONDS = 86400;

struct IP4_ECHO_OPTIONS {
  EFI_IPv4_ADDRESS Station;
  EFI_IPv4_ADDRESS SubnetMask;
  UINT8 PrefixLength;
  UINT16 Port;
  UINT32 Seconds;
  BOOLEAN UseDefaultAddress;  // "dhcp": Station, SubnetMask and PrefixLength are 0
};

// The load options as terminated ASCII in Text (Capacity characters,
// terminator included): UTF-16 is told from ASCII by a zero second byte,
// the text ends at a null character or the options' end, and characters
// above 0x7F become '?'. FALSE when the text does not fit (Text then holds
// what did).
BOOLEAN Ip4EchoOptionsText(IN const VOID *LoadOptions OPTIONAL, IN UINT32 LoadOptionsSize, OUT CHAR8 *Text,
                           IN UINTN Capacity);

// Parses Text; FALSE, with Options untouched, when it is not of the form
// above.
BOOLEAN Ip4EchoParseOptions(IN const CHAR8 *Text, OUT IP4_ECHO_OPTIONS *Options);
