"""Booting our UEFI images on real firmware: U-Boot's UEFI under
qemu-system-aarch64 (virt, cortex-a57), shared by every script that starts
QEMU: virt_command() builds the one command line they all use.

The images go on a FAT partition of a virtio-blk disk together with a
boot.scr that loads and starts each with bootefi (optionally with load
options, from bootargs) and then resets, which ends QEMU (-no-reboot). The
console decides: each image must be started, run and return without an
exception; bootefi reports an image's error status.
"""

import os
import re
import shutil
import struct
import subprocess
import threading
import time

UBOOT = "/usr/lib/u-boot/qemu_arm64/u-boot.bin"
# Exit status of a test that could not run here.
SKIP = 77
TOOLS = ("qemu-system-aarch64", "mkimage", "mformat", "mcopy")

# An exception in an image: nothing after it can be trusted.
CRASH = re.compile(rb"Synchronous Abort|SError|Unhandled exception")
# What fails every boot of Linux: an exception before it, its panic, and any
# fault it finds in what the firmware and its loader handed over ("[Firmware
# Bug]: Kernel image misaligned at boot..." and the like).
# A line counts once whole, so that the verdict quotes all of it.
LINUX_FATAL = rb"Synchronous Abort|SError|Unhandled exception|(?:Kernel panic|\[Firmware Bug\])[^\r\n]*[\r\n]"
# bootefi's report of an image that returned an error: the status without
# its top bit, in decimal.
RETURNED_ERROR = re.compile(rb"failed, r = (\d+)")
ERROR_NAMES = (None, "LOAD_ERROR", "INVALID_PARAMETER", "UNSUPPORTED", "BAD_BUFFER_SIZE", "BUFFER_TOO_SMALL",
               "NOT_READY", "DEVICE_ERROR", "WRITE_PROTECTED", "OUT_OF_RESOURCES", "VOLUME_CORRUPTED",
               "VOLUME_FULL", "NO_MEDIA", "MEDIA_CHANGED", "NOT_FOUND", "ACCESS_DENIED", "NO_RESPONSE",
               "NO_MAPPING", "TIMEOUT", "NOT_STARTED", "ALREADY_STARTED", "ABORTED", "ICMP_ERROR", "TFTP_ERROR",
               "PROTOCOL_ERROR", "INCOMPATIBLE_VERSION", "SECURITY_VIOLATION", "CRC_ERROR", "END_OF_MEDIA")

# Typed at the prompt, after autoboot is interrupted, so that neither the
# boot delay nor the scan of other boot devices costs time. The same
# boot.scr runs by itself if the keystroke comes too late.
PROMPT_COMMANDS = b"virtio scan; load virtio 0:1 ${scriptaddr} boot.scr && source ${scriptaddr}\n"

DISK_BYTES = 8 << 20
PARTITION_START_SECTOR = 2048
SECTOR = 512


class Image:
    """One image started with bootefi. It must be loaded, run and return to
    the firmware without an exception; with `succeed` it must return
    EFI_SUCCESS, and with `line` print a line matching it. Optional images
    are started only when built. `options` become its load options."""

    def __init__(self, name, line=None, succeed=True, required=True, options=None):
        self.name = name
        self.line = re.compile(line) if line else None
        self.succeed = succeed
        self.required = required
        self.options = options


def skip_or_fail(tool, message):
    """The exit status for a missing piece: skipped, or failed under CI=true."""
    if os.environ.get("CI") == "true":
        print(f"{tool}: FAILED: {message} (CI=true: nothing may be skipped)")
        return 1
    print(f"{tool}: SKIPPED: {message}")
    return SKIP


def missing_tools(extra=()):
    """What is absent of the tools and firmware a boot needs."""
    absent = [tool for tool in (*TOOLS, *extra) if shutil.which(tool) is None]
    return absent + ([] if os.path.isfile(UBOOT) else [UBOOT])


def run(command, **kwargs):
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, **kwargs)


def boot_script(images, tool):
    """boot.scr's text: start each image in turn, marked on the console.
    An image started again right after itself is not loaded again: bootefi
    copies the image out of the loaded file, which stays as it was, and
    U-Boot's `load` may refuse every address once drivers have split the
    firmware's memory map into many pieces ("Reading file would overwrite
    reserved memory"). bootefi leaves $? at 1 even when the image returns
    EFI_SUCCESS, so the script does not chain on it; the console is the
    verdict."""
    lines = []
    options_set = False
    previous = None
    for image in images:
        lines.append(f"echo {tool}: starting {image.name}")
        if image.name != previous:
            lines.append(f"load virtio 0:1 ${{kernel_addr_r}} {image.name}")
        previous = image.name
        # bootefi hands bootargs to the image as its load options; an image
        # without options of its own sees the firmware's, unless an earlier
        # image had some: then it gets none.
        if image.options is not None:
            lines.append(f"setenv bootargs '{image.options}'")
        elif options_set:
            lines.append("setenv bootargs")
        options_set = options_set or image.options is not None
        lines.append("bootefi ${kernel_addr_r}")
    lines += [f"echo {tool}: done", "reset"]
    return "\n".join(lines) + "\n"


def make_disk(work, image_dir, images, tool):
    """A disk with an MBR and one FAT partition holding the images and boot.scr."""
    # An image started more than once is copied once.
    names = list(dict.fromkeys(image.name for image in images))
    return write_fat_disk(work, [os.path.join(image_dir, name) for name in names], boot_script(images, tool), tool)


def raw_partition_sectors(size):
    """Sectors a raw partition of `size` bytes takes: whole MiB."""
    return -(-size // (1 << 20)) * ((1 << 20) // SECTOR)


def write_fat_disk(work, files, script, tool, disk_bytes=DISK_BYTES, fat32=False, label="CORVANE",
                   raw_partitions=()):
    """work/disk.img: an MBR with one FAT partition from sector
    PARTITION_START_SECTOR to `disk_bytes`, holding `files` and boot.scr made
    from `script` (also kept as work/boot.cmd). FAT16 partitions are marked
    active (type 0x0e), FAT32 ones not (type 0x0c). Each of `raw_partitions`
    (file paths) follows as partition 2, 3, ... (type 0x83) of
    raw_partition_sectors() sectors, written as it is."""
    with open(os.path.join(work, "boot.cmd"), "w") as f:
        f.write(script)
    boot_scr = os.path.join(work, "boot.scr")
    run(["mkimage", "-A", "arm64", "-O", "linux", "-T", "script", "-C", "none", "-n", tool,
         "-d", os.path.join(work, "boot.cmd"), boot_scr])

    disk = os.path.join(work, "disk.img")
    sectors = disk_bytes // SECTOR - PARTITION_START_SECTOR
    mbr = bytearray(SECTOR)
    # Partition 1, LBA addressing; CHS fields unused.
    mbr[446:462] = struct.pack("<B3sB3sII", 0x00 if fat32 else 0x80, b"\xfe\xff\xff", 0x0c if fat32 else 0x0e,
                               b"\xfe\xff\xff", PARTITION_START_SECTOR, sectors)
    raw = []
    start = disk_bytes // SECTOR
    for index, path in enumerate(raw_partitions):
        count = raw_partition_sectors(os.path.getsize(path))
        entry = 446 + 16 * (index + 1)
        mbr[entry:entry + 16] = struct.pack("<B3sB3sII", 0, b"\xfe\xff\xff", 0x83, b"\xfe\xff\xff", start, count)
        raw.append((path, start))
        start += count
    mbr[510:512] = b"\x55\xaa"
    with open(disk, "wb") as f:
        f.write(mbr)
        f.truncate(start * SECTOR)
        for path, first in raw:
            f.seek(first * SECTOR)
            with open(path, "rb") as source:
                shutil.copyfileobj(source, f)
    partition = f"{disk}@@{PARTITION_START_SECTOR * SECTOR}"
    run(["mformat", "-i", partition, *(["-F"] if fat32 else []), "-T", str(sectors), "-H",
         str(PARTITION_START_SECTOR), "-h", "64", "-s", "32", "-v", label, "::"])
    run(["mcopy", "-i", partition, *files, boot_scr, "::"])
    return disk


def virt_command(disk=None, network=None, firmware=UBOOT, kernel=None, initrd=None, append=None,
                 memory=1024, cpus=1, extra=()):
    """The project's one QEMU command line: the virt board with a cortex-a57
    and its serial console on stdio, and no device but those asked for
    (-nodefaults: QEMU adds no network card, whose option ROM only a
    recommended package ships, nor any other default device).

    `disk`: a raw image on a virtio-blk device. `network`: QEMU's arguments
    for a network device (linuxpeer.Namespace.netdev()); without it the
    machine has no network card at all. `firmware`: the image at the reset
    vector (U-Boot); with `kernel` (and `initrd`, `append`) QEMU starts the
    kernel itself instead and there is no firmware."""
    command = ["qemu-system-aarch64", "-M", "virt", "-cpu", "cortex-a57", "-m", str(memory), "-smp", str(cpus),
               "-nodefaults", "-nographic", "-serial", "mon:stdio", "-no-reboot"]
    if kernel:
        command += ["-kernel", kernel]
        if initrd:
            command += ["-initrd", initrd]
        if append is not None:
            command += ["-append", append]
    else:
        command += ["-bios", firmware]
    if disk:
        command += ["-drive", f"if=none,file={disk},format=raw,id=hd0", "-device", "virtio-blk-device,drive=hd0"]
    command += list(network) if network else ["-nic", "none"]
    return command + list(extra)


class Console:
    """QEMU's serial output, read on a thread, with the arrival time of every
    chunk."""

    def __init__(self, process):
        self.process = process
        self.lock = threading.Lock()
        self.data = bytearray()
        self.stamps = []  # (offset, seconds since start)
        self.start = time.monotonic()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        while True:
            chunk = self.process.stdout.read1(4096)
            if not chunk:
                return
            with self.lock:
                self.stamps.append((len(self.data), time.monotonic() - self.start))
                self.data.extend(chunk)

    def text(self):
        with self.lock:
            return bytes(self.data)

    def time_of(self, pattern):
        """Seconds from QEMU's start to the first match of pattern, or None."""
        with self.lock:
            match = re.search(pattern, bytes(self.data))
            if not match:
                return None
            end = match.end()
            for index in range(len(self.stamps)):
                next_offset = self.stamps[index + 1][0] if index + 1 < len(self.stamps) else len(self.data)
                if next_offset >= end:
                    return self.stamps[index][1]
            return None


def run_console(command, timeout, log_path, done, fatal=None, ended=None, watch=None,
                prompt_commands=PROMPT_COMMANDS):
    """Runs QEMU (`command`) with U-Boot at the reset vector: interrupts
    autoboot and types `prompt_commands` at the prompt, then waits for
    `done` (a regular expression on the console), a match of `fatal` (its
    text becomes the verdict), a match of `ended` (a (pattern, verdict)
    pair: the run ended without `done`), QEMU's exit or the timeout.
    `watch(text)` sees the console after every read; bytes it returns are
    typed on the console. Returns (verdict,
    Console): verdict None when `done` was seen. The console goes to
    `log_path`."""
    qemu = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    console = Console(qemu)
    deadline = time.monotonic() + timeout
    interrupted = typed = False
    verdict = "timed out"
    try:
        while True:
            text = console.text()
            if not interrupted and b"Hit any key to stop autoboot" in text:
                qemu.stdin.write(b"\n")
                qemu.stdin.flush()
                interrupted = True
            if interrupted and not typed and text.endswith(b"=> "):
                qemu.stdin.write(prompt_commands)
                qemu.stdin.flush()
                typed = True
            if watch:
                keys = watch(text)
                if keys:
                    qemu.stdin.write(keys)
                    qemu.stdin.flush()
            if re.search(done, text):
                verdict = None
                break
            found = fatal.search(text) if fatal else None
            if found:
                verdict = found.group(0).decode(errors="replace").strip()
                break
            if ended and re.search(ended[0], text):
                verdict = ended[1]
                break
            if qemu.poll() is not None:
                verdict = f"QEMU exited (status {qemu.returncode}) before the run finished"
                break
            if time.monotonic() > deadline:
                break
            time.sleep(0.02)
    finally:
        # A boot script resets right after its last line and a Linux init
        # powers off; give QEMU a moment to leave by itself, then end it.
        try:
            qemu.wait(timeout=10 if verdict is None else 0.5)
        except subprocess.TimeoutExpired:
            qemu.kill()
            qemu.wait()
        console.thread.join(timeout=2)
        with open(log_path, "wb") as f:
            f.write(console.text())
    return verdict, console


def boot(command, timeout, log_path, tool, watch=None):
    """Runs QEMU (`command`) until the boot script's last marker, an
    exception, QEMU's exit or the timeout. Returns (verdict, console text):
    verdict None when the script ran to its end."""
    verdict, console = run_console(command, timeout, log_path, re.escape(f"{tool}: done".encode()), fatal=CRASH,
                                   watch=watch)
    if verdict is not None and CRASH.fullmatch(verdict.encode()):
        verdict = "an image raised an exception"
    return verdict, console.text()


def segments(text, images, tool):
    """The console output of each image's boot, marker to marker. An image
    started more than once has a segment per start, in order."""
    out = []
    searched = 0
    for i, image in enumerate(images):
        start = text.find(f"{tool}: starting {image.name}".encode(), searched)
        if start < 0:
            out.append(b"")
            continue
        searched = start + 1
        following = [f"{tool}: starting {later.name}".encode() for later in images[i + 1:]] + [f"{tool}: done".encode()]
        ends = [text.find(marker, start + 1) for marker in following]
        ends = [end for end in ends if end >= 0]
        out.append(text[start:min(ends) if ends else len(text)])
    return out


def returned_status(segment):
    """The status bootefi reports for an image: None for EFI_SUCCESS."""
    returned = RETURNED_ERROR.search(segment)
    if not returned:
        return None
    code = int(returned.group(1))
    return f"EFI_{ERROR_NAMES[code]}" if 0 < code < len(ERROR_NAMES) else f"error {code}"


def judge(image, segment):
    """Why an image's boot failed, or None when it passed."""
    if f"Booting /{image.name}".encode() not in segment:
        return "was not started"
    if CRASH.search(segment):
        return "raised an exception"
    if image.succeed and returned_status(segment):
        return f"returned {returned_status(segment)}"
    if image.line and not image.line.search(segment):
        return "did not print its line"
    return None


def console_tail(text, lines=40):
    tail = text.decode(errors="replace").splitlines()[-lines:]
    return "\n    ".join(tail)
