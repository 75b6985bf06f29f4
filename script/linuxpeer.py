"""The Linux side of the network tests on real firmware (script/qemu-net,
script/qemu-ip4, script/bench-net-rtt, script/demo): a network namespace of
its own holding one TAP device with Linux's address on it, QEMU's virtio-net
device on that TAP, and Linux's ping and UDP sockets at the guest from
inside the namespace.

Namespaces are named after the process that made them, so that leftovers of
a run that was killed can be recognised and removed; a namespace is always
removed when its `with` block ends. Needs root.
"""

import ctypes
import os
import re
import socket
import statistics
import subprocess
import threading
import time

GUEST_MAC = "52:54:00:12:34:56"
NAMESPACE_PREFIX = "corvane-qnet-"
CLONE_NEWNET = 0x40000000
# Linux's per-socket option for path MTU discovery, and its "never set
# don't-fragment" value (linux/in.h).
IP_MTU_DISCOVER = 10
IP_PMTUDISC_DONT = 0

PING_REPLY = re.compile(r"bytes from ([0-9.]+): icmp_seq=(\d+) ttl=\d+ time=([0-9.]+) ms")


def sh(command, check=True):
    """Runs a command; its output (stdout and stderr)."""
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if check and done.returncode != 0:
        raise RuntimeError(f"{' '.join(command)}: {done.stdout.strip()}")
    return done.stdout


def remove_stale_namespaces():
    """Removes the namespaces of runs whose process is gone."""
    for line in sh(["ip", "netns", "list"], check=False).splitlines():
        name = line.split()[0] if line.split() else ""
        if not name.startswith(NAMESPACE_PREFIX):
            continue
        pid = name[len(NAMESPACE_PREFIX):]
        if pid.isdigit() and not os.path.exists(f"/proc/{pid}"):
            sh(["ip", "netns", "del", name], check=False)


class Namespace:
    """A network namespace holding one TAP device with Linux's address
    (`address`, "A.B.C.D/P") on it. The TAP is up from the start: the guest
    sees a carrier as soon as QEMU opens it."""

    def __init__(self, address):
        self.name = f"{NAMESPACE_PREFIX}{os.getpid()}"
        self.tap = f"cvq{os.getpid()}"[:15]
        self.address = address
        self.made = False
        self.mac = None

    def __enter__(self):
        sh(["ip", "netns", "add", self.name])
        self.made = True
        try:
            sh(self.inside("ip", "tuntap", "add", "dev", self.tap, "mode", "tap"))
            # No IPv6 chatter on the link: only the frames the test is about.
            sh(self.inside("sysctl", "-qw", f"net.ipv6.conf.{self.tap}.disable_ipv6=1"))
            sh(self.inside("ip", "addr", "add", self.address, "dev", self.tap))
            sh(self.inside("ip", "link", "set", self.tap, "up"))
            self.mac = sh(self.inside("cat", f"/sys/class/net/{self.tap}/address")).strip().lower()
        except BaseException:
            self.__exit__()
            raise
        return self

    def __exit__(self, *exc):
        if self.made:
            sh(["ip", "netns", "del", self.name], check=False)
            self.made = False

    def pace(self, rate):
        """Gives Linux's side of the TAP a line rate (tc's notation, e.g.
        "10mbit"): frames towards the guest leave one at a time at that rate
        instead of as fast as the host copies them. A queue of a second's
        worth holds the largest datagram's fragments."""
        sh(self.inside("tc", "qdisc", "replace", "dev", self.tap, "root", "tbf", "rate", rate, "burst", "1600",
                       "latency", "1s"))

    def unpace(self):
        """Takes the line rate away again."""
        sh(self.inside("tc", "qdisc", "del", "dev", self.tap, "root"), check=False)

    def inside(self, *command):
        """`command` run inside the namespace."""
        return ["ip", "netns", "exec", self.name, *command]

    def netdev(self, mac=GUEST_MAC):
        """QEMU's arguments for a virtio-net device on the TAP."""
        return ["-netdev", f"tap,id=n0,ifname={self.tap},script=no,downscript=no",
                "-device", f"virtio-net-device,netdev=n0,mac={mac}"]

    def udp_socket(self, timeout=3.0):
        """A UDP socket of the namespace that never sets don't-fragment, so
        that datagrams larger than the link are fragmented. Made in a thread
        of its own that enters the namespace: the socket stays in it, the
        process does not."""
        made = {}

        def make():
            try:
                libc = ctypes.CDLL(None, use_errno=True)
                with open(f"/run/netns/{self.name}") as ns:
                    if libc.setns(ns.fileno(), CLONE_NEWNET) != 0:
                        raise OSError(ctypes.get_errno(), f"setns into {self.name}")
                sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                sock.setsockopt(socket.IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_DONT)
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
                sock.settimeout(timeout)
                made["socket"] = sock
            except BaseException as error:  # handed to the caller's thread
                made["error"] = error

        thread = threading.Thread(target=make)
        thread.start()
        thread.join()
        if "error" in made:
            raise made["error"]
        return made["socket"]


def udp_echo(sock, target, port, payload):
    """Sends `payload` to target:port and waits for one datagram back from
    there: (reply bytes or None on timeout, round trip in ms)."""
    start = time.perf_counter()
    sock.sendto(payload, (target, port))
    while True:
        try:
            reply, source = sock.recvfrom(70000)
        except socket.timeout:
            return None, None
        if source == (target, port):
            return reply, (time.perf_counter() - start) * 1000


def ping(namespace, target, size, count, interval=0.05, deadline=None):
    """Linux's ping from the namespace with `size` bytes of ICMP data:
    (round trips in ms of the replies received, ping's output)."""
    deadline = deadline or count * interval + 3
    output = sh(namespace.inside("ping", "-n", "-c", str(count), "-i", str(interval), "-s", str(size),
                                 "-w", str(int(deadline) + 1), target), check=False)
    return [float(ms) for source, _, ms in PING_REPLY.findall(output) if source == target], output


def summary(times):
    """"min / median / max" of round trips in ms, or "none"."""
    if not times:
        return "none"
    return f"{min(times):.3f} / {statistics.median(times):.3f} / {max(times):.3f} ms"
