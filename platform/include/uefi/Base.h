// UEFI base types, status codes and list links, written from the UEFI
// specification (2.10, section 2.3 and appendix D). Freestanding: included by
// system code on both builds, so it must not pull in any hosted header.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define IN
#define OUT
#define OPTIONAL
#define CONST const
#define EFIAPI

typedef uint8_t UINT8;
typedef uint16_t UINT16;
typedef uint32_t UINT32;
typedef uint64_t UINT64;
typedef int8_t INT8;
typedef int16_t INT16;
typedef int32_t INT32;
typedef int64_t INT64;
// Fixed at 64 bits instead of following the pointer size. UINTN and UINT64 are therefore the same
// type and cannot be told apart by overloads.
typedef uint64_t UINTN;
typedef int64_t INTN;
// A whole byte, not a C++ bool: it can hold values other than 0 and 1, and 2 is true in a
// condition yet unequal to TRUE. Storing an integer keeps the low 8 bits only, so 0x100 becomes
// FALSE.
typedef unsigned char BOOLEAN;
typedef char CHAR8;
typedef char16_t CHAR16;
typedef void VOID;

static_assert(sizeof(void *) == 8, "UINTN is 64-bit: only 64-bit targets are supported");

#define TRUE ((BOOLEAN)1)
#define FALSE ((BOOLEAN)0)

// These are plain aliases, so the compiler does not catch a status passed as a TPL, or an event
// passed as a handle.
typedef UINTN EFI_STATUS;
typedef VOID *EFI_HANDLE;
typedef VOID *EFI_EVENT;
typedef UINTN EFI_TPL;
typedef UINT64 EFI_LBA;
typedef UINT64 EFI_PHYSICAL_ADDRESS;
typedef UINT64 EFI_VIRTUAL_ADDRESS;

// Needs 4-byte alignment because of Data1. Packed records such as EFI_IFR_FORM_SET therefore carry
// a GUID as 16 raw bytes.
struct EFI_GUID {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
};
static_assert(sizeof(EFI_GUID) == 16);

// Compares by field, which keeps it usable in constant expressions, where memcmp is not.
inline constexpr bool EfiGuidEqual(const EFI_GUID &a, const EFI_GUID &b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i)
    if (a.Data4[i] != b.Data4[i]) return false;
  return true;
}

// Status codes (appendix D). Errors have the top bit set.
inline constexpr UINTN EFI_MAX_BIT = 0x8000000000000000ULL;
// EfiErr(14), for instance, gives 0x800000000000000E, the value of EFI_NOT_FOUND.
inline constexpr EFI_STATUS EfiErr(UINTN code) { return EFI_MAX_BIT | code; }
// Warnings leave the top bit clear and so count as no error here; code that needs complete success
// has to compare with EFI_SUCCESS.
inline constexpr bool EFI_ERROR(EFI_STATUS s) { return (s & EFI_MAX_BIT) != 0; }

inline constexpr EFI_STATUS EFI_SUCCESS = 0;
// Warnings reuse the low numbers of errors: 2 is EFI_WARN_DELETE_FAILURE, while
// EFI_INVALID_PARAMETER is 2 plus the top bit. A status cut to 32 bits would turn the error into
// the warning.
inline constexpr EFI_STATUS EFI_WARN_UNKNOWN_GLYPH = 1;
inline constexpr EFI_STATUS EFI_WARN_DELETE_FAILURE = 2;
inline constexpr EFI_STATUS EFI_WARN_WRITE_FAILURE = 3;
inline constexpr EFI_STATUS EFI_WARN_BUFFER_TOO_SMALL = 4;
inline constexpr EFI_STATUS EFI_WARN_STALE_DATA = 5;

inline constexpr EFI_STATUS EFI_LOAD_ERROR = EfiErr(1);
inline constexpr EFI_STATUS EFI_INVALID_PARAMETER = EfiErr(2);
inline constexpr EFI_STATUS EFI_UNSUPPORTED = EfiErr(3);
inline constexpr EFI_STATUS EFI_BAD_BUFFER_SIZE = EfiErr(4);
inline constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = EfiErr(5);
inline constexpr EFI_STATUS EFI_NOT_READY = EfiErr(6);
inline constexpr EFI_STATUS EFI_DEVICE_ERROR = EfiErr(7);
inline constexpr EFI_STATUS EFI_WRITE_PROTECTED = EfiErr(8);
inline constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = EfiErr(9);
inline constexpr EFI_STATUS EFI_VOLUME_CORRUPTED = EfiErr(10);
inline constexpr EFI_STATUS EFI_VOLUME_FULL = EfiErr(11);
inline constexpr EFI_STATUS EFI_NO_MEDIA = EfiErr(12);
inline constexpr EFI_STATUS EFI_MEDIA_CHANGED = EfiErr(13);
inline constexpr EFI_STATUS EFI_NOT_FOUND = EfiErr(14);
inline constexpr EFI_STATUS EFI_ACCESS_DENIED = EfiErr(15);
inline constexpr EFI_STATUS EFI_NO_RESPONSE = EfiErr(16);
inline constexpr EFI_STATUS EFI_NO_MAPPING = EfiErr(17);
inline constexpr EFI_STATUS EFI_TIMEOUT = EfiErr(18);
inline constexpr EFI_STATUS EFI_NOT_STARTED = EfiErr(19);
inline constexpr EFI_STATUS EFI_ALREADY_STARTED = EfiErr(20);
inline constexpr EFI_STATUS EFI_ABORTED = EfiErr(21);
inline constexpr EFI_STATUS EFI_ICMP_ERROR = EfiErr(22);
inline constexpr EFI_STATUS EFI_TFTP_ERROR = EfiErr(23);
inline constexpr EFI_STATUS EFI_PROTOCOL_ERROR = EfiErr(24);
inline constexpr EFI_STATUS EFI_INCOMPATIBLE_VERSION = EfiErr(25);
inline constexpr EFI_STATUS EFI_SECURITY_VIOLATION = EfiErr(26);
inline constexpr EFI_STATUS EFI_CRC_ERROR = EfiErr(27);
inline constexpr EFI_STATUS EFI_END_OF_MEDIA = EfiErr(28);
// The numbering jumps from 28 to 31 here, so a code cannot be derived from its position in the
// list.
inline constexpr EFI_STATUS EFI_END_OF_FILE = EfiErr(31);
inline constexpr EFI_STATUS EFI_INVALID_LANGUAGE = EfiErr(32);
inline constexpr EFI_STATUS EFI_COMPROMISED_DATA = EfiErr(33);
inline constexpr EFI_STATUS EFI_IP_ADDRESS_CONFLICT = EfiErr(34);
inline constexpr EFI_STATUS EFI_HTTP_ERROR = EfiErr(35);
// ICMP destination-unreachable reports of the network protocols.
inline constexpr EFI_STATUS EFI_NETWORK_UNREACHABLE = EfiErr(100);
inline constexpr EFI_STATUS EFI_HOST_UNREACHABLE = EfiErr(101);
inline constexpr EFI_STATUS EFI_PROTOCOL_UNREACHABLE = EfiErr(102);
inline constexpr EFI_STATUS EFI_PORT_UNREACHABLE = EfiErr(103);

// Task priority levels.
inline constexpr EFI_TPL TPL_APPLICATION = 4;
inline constexpr EFI_TPL TPL_CALLBACK = 8;
inline constexpr EFI_TPL TPL_NOTIFY = 16;
// Being 31, the highest level still fits as a bit number in a UINT32, which the DPC queue's
// QueuedLevels mask relies on.
inline constexpr EFI_TPL TPL_HIGH_LEVEL = 31;

struct LIST_ENTRY {
  LIST_ENTRY *ForwardLink;
  LIST_ENTRY *BackLink;
};
static_assert(sizeof(LIST_ENTRY) == 16);

struct EFI_IPv4_ADDRESS {
  UINT8 Addr[4];
};
struct EFI_IPv6_ADDRESS {
  UINT8 Addr[16];
};
// Nothing records which member is in use. Writing v4 sets the first 4 bytes and leaves the other
// 12 as they were. The UINT32 array raises the alignment to 4, while v4 and v6 alone need only 1.
union EFI_IP_ADDRESS {
  UINT32 Addr[4];
  EFI_IPv4_ADDRESS v4;
  EFI_IPv6_ADDRESS v6;
};
// Sized for the longest hardware address; an Ethernet one fills 6 bytes. The length is not kept
// here, so comparing all 32 bytes works only if the unused ones match too.
struct EFI_MAC_ADDRESS {
  UINT8 Addr[32];
};
static_assert(sizeof(EFI_IPv4_ADDRESS) == 4 && alignof(EFI_IPv4_ADDRESS) == 1);
static_assert(sizeof(EFI_IP_ADDRESS) == 16);
static_assert(sizeof(EFI_MAC_ADDRESS) == 32);

struct EFI_TIME {
  UINT16 Year;
  UINT8 Month;
  UINT8 Day;
  UINT8 Hour;
  UINT8 Minute;
  UINT8 Second;
  // Makes the padding explicit: Year takes 2 bytes and the next five fields 5, so this eighth byte
  // puts Nanosecond at offset 8.
  UINT8 Pad1;
  UINT32 Nanosecond;
  // Signed minutes from -1440 to 1440, which leaves 0x07FF (2047) free as the marker for no stated
  // zone.
  INT16 TimeZone;
  UINT8 Daylight;
  UINT8 Pad2;
};
static_assert(sizeof(EFI_TIME) == 16 && offsetof(EFI_TIME, Nanosecond) == 8 && offsetof(EFI_TIME, TimeZone) == 12);

// EFI_TIME.TimeZone when the time is local time of no stated zone; Daylight bits.
inline constexpr INT16 EFI_UNSPECIFIED_TIMEZONE = 0x07FF;
inline constexpr UINT8 EFI_TIME_ADJUST_DAYLIGHT = 0x01;
inline constexpr UINT8 EFI_TIME_IN_DAYLIGHT = 0x02;

struct EFI_TIME_CAPABILITIES {
  UINT32 Resolution;
  UINT32 Accuracy;
  BOOLEAN SetsToZero;
};
// 4 + 4 + 1 bytes, then 3 of tail padding to keep the 4-byte alignment.
static_assert(sizeof(EFI_TIME_CAPABILITIES) == 12);

// A four-character record signature, first character in the lowest byte.
inline constexpr UINT32 SignatureOf(char a, char b, char c, char d) {
  // SignatureOf('D', 'P', 'C', 'Q') gives 0x51435044, which lies in little-endian memory as the
  // text DPCQ. The inner UINT8 cast stops a negative char from sign-extending over the other
  // characters; the UINT32 cast keeps the shift by 24 out of a signed int's sign bit.
  return (UINT32)(UINT8)a | ((UINT32)(UINT8)b << 8) | ((UINT32)(UINT8)c << 16) | ((UINT32)(UINT8)d << 24);
}
