#!/usr/bin/env python3
"""Frames sent from Linux's side of corvane-sim's TAP, with a raw packet
socket (standard library only; run inside the namespace, as root):

  frames.py query IFACE SRC MAXRESP [GROUP]
      one IGMP membership query (a general one without GROUP) to 224.0.0.1,
      TTL 1, with the Router Alert option
  frames.py barrage IFACE OUR_MAC SRC DST [ROUNDS]
      malformed and hostile IPv4 frames to OUR_MAC: bad checksums, header
      lengths beyond the frame, truncated and tiny frames, overlapping and
      tiny fragments, a fragment flood, bad options, ICMP and IGMP junk
  frames.py flood-echo IFACE OUR_MAC DST PORT RATE COUNT SIZE
      while a thread sends RATE frames a second to OUR_MAC, each the first
      fragment (1480 bytes, more to come) of a datagram that never
      completes, from a spoofed source of its own, sends COUNT UDP echoes
      of SIZE bytes to DST:PORT through Linux's stack one after another and
      compares each reply byte for byte; prints "echoes SENT EQUAL LOST
      CORRUPT flood FRAMES SECONDS"

It prints the number of frames sent.
"""
import os
import random
import socket
import struct
import sys
import threading
import time


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def addr(text):
    return socket.inet_aton(text)


def ipv4(src, dst, proto, payload, ident=1, frag=0, ttl=64, options=b"", total=None, ihl=None,
         version=4, good_checksum=True):
    head_len = 20 + len(options)
    words = ihl if ihl is not None else head_len // 4
    length = total if total is not None else head_len + len(payload)
    head = struct.pack("!BBHHHBBH4s4s", (version << 4) | words, 0, length & 0xFFFF, ident, frag, ttl, proto, 0,
                       addr(src), addr(dst)) + options
    sum_ = checksum(head)
    if not good_checksum:
        sum_ ^= 0x5A5A
    return head[:10] + struct.pack("!H", sum_) + head[12:] + payload


def icmp(kind, code, word, data, good_checksum=True):
    message = struct.pack("!BBHI", kind, code, 0, word) + data
    sum_ = checksum(message) ^ (0 if good_checksum else 0x1111)
    return message[:2] + struct.pack("!H", sum_) + message[4:]


def igmp(kind, max_resp, group, good_checksum=True):
    message = struct.pack("!BBH4s", kind, max_resp, 0, addr(group))
    sum_ = checksum(message) ^ (0 if good_checksum else 0x2222)
    return message[:2] + struct.pack("!H", sum_) + message[4:]


def mac(text):
    return bytes(int(part, 16) for part in text.split(":"))


class Link:
    def __init__(self, iface):
        self.sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
        self.sock.bind((iface, 0))
        with open("/sys/class/net/%s/address" % iface) as f:
            self.mac = mac(f.read().strip())
        self.sent = 0

    def send(self, dst_mac, packet):
        frame = dst_mac + self.mac + struct.pack("!H", 0x0800) + packet
        try:
            self.sock.send(frame)
            self.sent += 1
        except OSError:
            pass  # a full queue drops the frame, as a busy link would


ROUTER_ALERT = b"\x94\x04\x00\x00"


def query(iface, src, max_resp, group="0.0.0.0"):
    link = Link(iface)
    link.send(mac("01:00:5e:00:00:01"),
              ipv4(src, "224.0.0.1", 2, igmp(0x11, max_resp, group), ttl=1, options=ROUTER_ALERT))
    return link.sent


def barrage(iface, our_mac, src, dst, rounds=1):
    link = Link(iface)
    to = mac(our_mac)
    broadcast = b"\xff" * 6
    subnet_broadcast = ".".join(dst.split(".")[:3] + ["255"])
    echo = icmp(8, 0, 0x77770001, b"x" * 56)
    for round_ in range(rounds):
        base = 1000 + round_ * 5000
        # Header checks, each failing in turn.
        for i in range(50):
            link.send(to, ipv4(src, dst, 1, echo, ident=base + i, good_checksum=False))
        link.send(to, ipv4(src, dst, 1, echo, ihl=15)[:34])                 # header length beyond the frame
        link.send(to, ipv4(src, dst, 1, echo, ihl=4))                       # header length below 20
        link.send(to, ipv4(src, dst, 1, echo, total=1000)[:60])             # truncated
        link.send(to, ipv4(src, dst, 1, echo, total=12))                    # total below the header
        link.send(to, ipv4(src, dst, 1, echo, version=6))
        for length in range(1, 20):
            link.send(to, ipv4(src, dst, 1, echo)[:length])                 # shorter than a header
        link.send(to, ipv4(src, dst, 1, echo, options=b"\x94\x00\x00\x00"))  # option length 0
        link.send(to, ipv4(src, dst, 1, echo, options=b"\x44\xff\x05\x00"))  # option past the list
        link.send(to, ipv4(src, dst, 17, b""))                             # no payload at all
        # Fragments: overlapping, tiny, malformed, and a flood.
        data = bytes(range(256)) * 2
        for start, end in ((0, 24), (8, 40), (16, 48), (0, 8), (8, 16), (40, 64)):
            link.send(to, ipv4(src, dst, 17, data[start:end], ident=base + 100, frag=0x2000 | start // 8))
        for offset in range(0, 4000, 8):                                    # 500 fragments of 8 bytes
            more = 0x2000 if offset + 8 < 4000 else 0
            link.send(to, ipv4(src, dst, 17, data[:8], ident=base + 200, frag=more | offset // 8))
        link.send(to, ipv4(src, dst, 17, data[:16], ident=base + 300, frag=0x6000))   # don't-fragment and more
        link.send(to, ipv4(src, dst, 17, data[:13], ident=base + 301, frag=0x2000))   # not a multiple of 8
        link.send(to, ipv4(src, dst, 17, data[:100], ident=base + 302, frag=0x1FFF))  # beyond 65535
        for i in range(300):                                                # a flood of first fragments
            link.send(to, ipv4(src, dst, 17, data * 2 + data[:456], ident=base + 1000 + i, frag=0x2000))
        # ICMP and IGMP that must be dropped or must change nothing.
        link.send(to, ipv4(src, dst, 1, icmp(8, 0, 1, b"y" * 40, good_checksum=False)))
        link.send(to, ipv4(src, dst, 1, icmp(17, 0, 0, b"z" * 24)))
        link.send(to, ipv4(src, dst, 1, b"\x08\x00\xf7"))                 # three bytes
        link.send(to, ipv4("255.255.255.255", dst, 1, echo))              # reflector bait
        link.send(to, ipv4("224.0.0.5", dst, 1, echo))
        link.send(broadcast, ipv4(subnet_broadcast, subnet_broadcast, 1, echo))
        quoted = ipv4(dst, src, 17, b"q" * 8)
        link.send(to, ipv4(src, dst, 1, icmp(5, 1, struct.unpack("!I", addr(dst))[0], quoted)))  # redirect to us
        link.send(to, ipv4(src, dst, 1, icmp(3, 3, 0, quoted[:10])))     # error too short
        link.send(to, ipv4(src, "224.0.0.1", 2, igmp(0x11, 100, "0.0.0.0", good_checksum=False), ttl=1))
        link.send(to, ipv4(src, "224.0.0.1", 2, b"\x11\x64\x00"))
        link.send(to, ipv4(src, dst, 2, igmp(0x16, 0, "239.9.9.9")))
    return link.sent


def flood_echo(iface, our_mac, dst, port, rate, count, size):
    link = Link(iface)
    target = mac(our_mac)
    stop = threading.Event()
    rng = random.Random(7)
    payload = bytes(1480)

    def flood():
        ident = 0
        batch = max(1, rate // 100)
        next_time = time.monotonic()
        while not stop.is_set():
            for _ in range(batch):
                ident = (ident + 1) & 0xFFFF
                src = "198.%d.%d.%d" % (rng.randrange(18, 20), rng.randrange(256), rng.randrange(1, 255))
                link.send(target, ipv4(src, dst, 17, payload, ident=ident, frag=0x2000))
            next_time += batch / rate
            delay = next_time - time.monotonic()
            if delay > 0:
                time.sleep(delay)

    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    # Linux fragments the echoes; never don't-fragment.
    sock.setsockopt(socket.IPPROTO_IP, 10, 0)  # IP_MTU_DISCOVER = IP_PMTUDISC_DONT
    # Generous: a reply that comes late on a loaded machine is not lost.
    sock.settimeout(3.0)
    thread = threading.Thread(target=flood, daemon=True)
    started = time.monotonic()
    thread.start()
    time.sleep(0.5)  # the table is full of the flood's entries before the first echo
    equal = lost = corrupt = 0
    for index in range(count):
        data = os.urandom(size)
        sock.sendto(data, (dst, port))
        try:
            while True:
                reply, _ = sock.recvfrom(65536)
                # A late reply to an earlier echo is not this one's.
                if len(reply) == size and reply[:16] == data[:16]:
                    break
        except socket.timeout:
            lost += 1
            continue
        if reply == data:
            equal += 1
        else:
            corrupt += 1
    stop.set()
    thread.join()
    seconds = time.monotonic() - started
    print("echoes %d %d %d %d flood %d %.1f" % (count, equal, lost, corrupt, link.sent, seconds))
    return None


def main(argv):
    if len(argv) >= 9 and argv[1] == "flood-echo":
        flood_echo(argv[2], argv[3], argv[4], int(argv[5]), int(argv[6]), int(argv[7]), int(argv[8]))
        return 0
    if len(argv) >= 5 and argv[1] == "query":
        sent = query(argv[2], argv[3], int(argv[4]), argv[5] if len(argv) > 5 else "0.0.0.0")
    elif len(argv) >= 6 and argv[1] == "barrage":
        sent = barrage(argv[2], argv[3], argv[4], argv[5], int(argv[6]) if len(argv) > 6 else 1)
    else:
        sys.stderr.write(__doc__)
        return 2
    print(sent)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
