// Validation of an IPv4 option list (RFC 791), for received headers and for
// the options a child asks to send.
#pragma once

#include "uefi/Base.h"

inline constexpr UINT8 IP4_OPTION_EOP = 0;     // end of list
inline constexpr UINT8 IP4_OPTION_NOP = 1;     // no operation
inline constexpr UINT8 IP4_OPTION_RR = 7;      // record route
inline constexpr UINT8 IP4_OPTION_LSRR = 131;  // loose source route
inline constexpr UINT8 IP4_OPTION_SSRR = 137;  // strict source route

// Names for the Received argument.
inline constexpr BOOLEAN IP4_OPTIONS_RECEIVED = TRUE;
inline constexpr BOOLEAN IP4_OPTIONS_TO_SEND = FALSE;

// Whether the Length bytes at Options form a well-formed list. Options are
// untrusted: no byte at or beyond Length is read, and a multi-byte option
// whose length (or route pointer) byte would lie there makes the list
// invalid. Received lists must have their source routes used up; lists to
// send must not have started theirs. An end-of-list option ends the check.
BOOLEAN IpInstOptionIsValid(IN const UINT8 *Options, IN UINT32 Length, IN BOOLEAN Received);
