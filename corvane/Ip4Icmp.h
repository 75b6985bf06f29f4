// ICMP (RFC 792) on the receive side of a service: echo requests are
// answered by the service itself, redirects rewrite the children's cached
// next hops, and every other acceptable query and every error report goes
// to the children through the receive path's demultiplexing (errors with
// the receive token's Status EFI_ICMP_ERROR). The driver sends no ICMP
// message of its own other than echo replies; malformed messages are
// dropped without a word.
//
// The message is untrusted and may be split anywhere (a reassembled or
// IPsec-processed datagram): its fields are read from contiguous copies,
// and an echo reply is built in a copy of its own.
//
// Hardening beyond the message checks: no echo reply goes to a source that
// is 0.0.0.0, multicast or a broadcast address (the host would be a
// reflector); a redirect changes nothing unless it comes from the router
// the cached answer names and names a unicast gateway on the interface's
// subnet that is not one of the host's own addresses.
//
// Runs in the receive path's deferred procedure at TPL_CALLBACK.
#pragma once

#include "corvane/Ip4Header.h"
#include "netbuf/NetBuffer.h"

struct IP4_SERVICE_DATA;

inline constexpr UINT8 ICMP_ECHO_REPLY = 0;
inline constexpr UINT8 ICMP_DEST_UNREACHABLE = 3;
inline constexpr UINT8 ICMP_SOURCE_QUENCH = 4;
inline constexpr UINT8 ICMP_REDIRECT = 5;
inline constexpr UINT8 ICMP_ECHO_REQUEST = 8;
inline constexpr UINT8 ICMP_TIME_EXCEEDED = 11;
inline constexpr UINT8 ICMP_PARAMETER_PROBLEM = 12;
inline constexpr UINT8 ICMP_TIMESTAMP = 13;
inline constexpr UINT8 ICMP_INFO_REQUEST = 15;
inline constexpr UINT8 ICMP_INFO_REPLY = 16;
inline constexpr UINT8 ICMP_TYPE_MAX = 16;  // higher types are not accepted

// Message sizes: every message starts with type, code and checksum; a
// query's header has the identifier and sequence number after them; an
// error quotes the offending IPv4 header behind its 8-byte header.
inline constexpr UINT32 ICMP_MIN_LEN = 4;
inline constexpr UINT32 ICMP_QUERY_HEADER_LEN = 8;
inline constexpr UINT32 ICMP_ERROR_MIN_LEN = ICMP_QUERY_HEADER_LEN + IP4_MIN_HEADER_LEN;

// Time to live of an echo reply.
inline constexpr UINT8 ICMP_REPLY_TTL = 64;

enum ICMP_CLASS : UINT8 { ICMP_INVALID_MESSAGE, ICMP_QUERY_MESSAGE, ICMP_ERROR_MESSAGE };

// The class of an ICMP type (ICMP_INVALID_MESSAGE above ICMP_TYPE_MAX).
ICMP_CLASS IpIcmpClassOf(UINT8 Type);

// Handles one ICMP message: Head is the datagram's checked header (host
// order), Packet the message with that header stripped. Always consumes
// Packet. EFI_INVALID_PARAMETER for a message dropped as malformed or of
// the invalid class; otherwise the status of what it was handed to.
EFI_STATUS IpIcmpInput(IN IP4_SERVICE_DATA *Service, IN IP4_HEADER *Head, IN NBUF *Packet);
