"""Network boot of Linux by Vantrel on real firmware, shared by
script/qemu-tftp, script/bench-tftp and script/demo: U-Boot under QEMU with
a virtio-net device on a TAP in a network namespace of its own, where
Debian's dnsmasq answers DHCP and Debian's tftpd-hpa serves the kernel and
the initramfs.

U-Boot starts the network stack as drivers -- Dpc.efi, SnpNet.efi,
Dhcp4.efi, Corvane.efi, Udp4.efi, Mtftp4.efi -- and DevicePathFromText.efi,
then Vantrel.efi (qemu-virt profile) in boot-option mode with the kernel and
the initrd named through the network controller's device path with an
IPv4(...) node. The file name the loader asks for is the text of the path
after that node, "\\Image": tftpd-hpa's remap rules turn its backslashes
into slashes, so the name is served as sent.

Needs root (the namespace and the TAP).
"""

import os
import re
import shutil
import signal
import subprocess
import time

import linuxpeer
import qemulib

LINUX_IP = "10.89.0.1"
PREFIX = 24
GUEST_STATIC_IP = "10.89.0.2"
DHCP_RANGE = ("10.89.0.50", "10.89.0.99")
NETMASK = "255.255.255.0"

# The virtio-net controller exactly as U-Boot 2023.01 prints it (seen by
# tests/images/DevicePathProbe.efi): U-Boot's root and the MAC node.
CONTROLLER_PATH = "/VenHw(e61d73b9-a384-4acc-aeab-82e828f3628b)/MAC(525400123456,0x1)"

DRIVERS = ("Dpc.efi", "SnpNet.efi", "Dhcp4.efi", "Corvane.efi", "Udp4.efi", "Mtftp4.efi", "DevicePathFromText.efi")
TOOLS = ("in.tftpd", "dnsmasq", "ip")

# Backslashes, as a UEFI file path has them, become slashes.
MAP_FILE = "rg \\\\ /\n"

# One frame of the loader's progress bar: the bar and the counter.
BAR_FRAME = re.compile(rb"\[(=*)(>?)( *)\] +(\d+) Kb")


def ipv4_node(static):
    """The IPv4(...) node of a request: the server, and the guest's own
    address when static."""
    if static:
        return f"IPv4({LINUX_IP},UDP,Static,{GUEST_STATIC_IP},{LINUX_IP},{NETMASK})"
    return f"IPv4({LINUX_IP})"


def file_path(name, static):
    return f"{CONTROLLER_PATH}/{ipv4_node(static)}/\\{name}"


def missing_pieces(image_dir, vantrel_dir):
    """Images and tools that are not there."""
    absent = [name for name in DRIVERS if not os.path.isfile(os.path.join(image_dir, name))]
    if not os.path.isfile(os.path.join(vantrel_dir, "Vantrel.efi")):
        absent.append(os.path.join(vantrel_dir, "Vantrel.efi"))
    return absent + qemulib.missing_tools(TOOLS)


def driver_script(tool):
    """boot.scr lines that start every driver; each stays resident."""
    lines = []
    for name in DRIVERS:
        lines += [f"echo {tool}: starting {name}", f"load virtio 0:1 ${{kernel_addr_r}} {name}",
                  "bootefi ${kernel_addr_r}"]
    return lines


def vantrel_script(tool, request):
    # U-Boot's shell drops a backslash even inside single quotes, unless
    # it is doubled.
    quoted = request.replace("\\", "\\\\")
    return [f"setenv bootargs '{quoted}'", f"echo {tool}: starting Vantrel.efi",
            "load virtio 0:1 ${kernel_addr_r} Vantrel.efi", "bootefi ${kernel_addr_r}",
            f"echo {tool}: Vantrel.efi returned", "reset"]


def make_disk(work, image_dir, vantrel_dir, script, tool):
    files = [os.path.join(image_dir, name) for name in DRIVERS] + [os.path.join(vantrel_dir, "Vantrel.efi")]
    return qemulib.write_fat_disk(work, files, "\n".join(script) + "\n", tool)


class Servers:
    """dnsmasq (DHCP only: no DNS, a lease file in the work directory) and
    tftpd-hpa (in the foreground, chrooted to `root`, with the remap file)
    inside the namespace; both are ended when the block ends."""

    def __init__(self, namespace, work, root, capture=None):
        self.namespace = namespace
        # Absolute: tftpd changes into its root before it reads the map file.
        self.work = os.path.abspath(work)
        self.root = os.path.abspath(root)
        self.capture = capture  # a pcap file for what crosses the TAP (tshark), or None
        self.processes = []

    def __enter__(self):
        try:
            map_file = os.path.join(self.work, "tftp.map")
            with open(map_file, "w") as f:
                f.write(MAP_FILE)
            # tftpd drops to its own user: the tree must be readable by it.
            for path in (self.work, self.root):
                os.chmod(path, 0o755)
            if self.capture:
                self.start("tshark", ["tshark", "-i", self.namespace.tap, "-n", "-q", "-w", self.capture])
            self.start("tftpd", ["in.tftpd", "--foreground", "--address", f"{LINUX_IP}:69", "--secure",
                                 "--map-file", map_file, "--user", "tftp", "--blocksize", "65464", self.root])
            self.start("dnsmasq", ["dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts", "--port=0",
                                   f"--interface={self.namespace.tap}", "--bind-interfaces", "--user=root",
                                   f"--dhcp-range={DHCP_RANGE[0]},{DHCP_RANGE[1]},{NETMASK},1h",
                                   f"--dhcp-option=3,{LINUX_IP}", "--dhcp-authoritative",
                                   f"--dhcp-leasefile={os.path.join(self.work, 'dnsmasq.leases')}",
                                   "--pid-file=", "--log-dhcp", "--log-facility=-"])
            time.sleep(0.3)
            for name, process, _ in self.processes:
                if process.poll() is not None:
                    raise RuntimeError(f"{name} exited at once: see {self.log(name)}")
        except BaseException:
            self.__exit__()
            raise
        return self

    def log(self, name):
        return os.path.join(self.work, f"{name}.log")

    def start(self, name, command):
        log = open(self.log(name), "wb")
        process = subprocess.Popen(self.namespace.inside(*command), stdout=log, stderr=subprocess.STDOUT)
        self.processes.append((name, process, log))

    def __exit__(self, *exc):
        for _, process, log in reversed(self.processes):
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
                try:
                    process.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
            log.close()
        self.processes = []


def tftp_root(work, files):
    """work/tftp holding `files` ((name, source path) pairs), readable by tftpd."""
    root = os.path.join(work, "tftp")
    os.makedirs(root, exist_ok=True)
    for name, source in files:
        target = os.path.join(root, name)
        shutil.copyfile(source, target)
        os.chmod(target, 0o644)
    return root


def bar_frames(segment):
    """The progress bar's frames in order: (bar length, Kb)."""
    return [(len(m.group(1)) + len(m.group(2)), int(m.group(4))) for m in BAR_FRAME.finditer(segment)]


def download_segments(text):
    """Each download's console output, from "Downloading the file" to the
    line after the bar: {name: bytes}."""
    out = {}
    for match in re.finditer(rb"Downloading the file <([^>\r\n]*)> from the TFTP server", text):
        end = text.find(b"\n", text.find(b"\n", match.end()) + 1)
        out[match.group(1).decode(errors="replace")] = text[match.start():end if end > 0 else len(text)]
    return out
