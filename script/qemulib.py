"""Booting our UEFI images on real firmware: U-Boot's UEFI under
qemu-system-aarch64 (virt, cortex-a57), shared by script/qemu-smoke,
script/qemu-net and script/qemu-ip4.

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
    with open(os.path.join(work, "boot.cmd"), "w") as f:
        f.write(boot_script(images, tool))
    boot_scr = os.path.join(work, "boot.scr")
    run(["mkimage", "-A", "arm64", "-O", "linux", "-T", "script", "-C", "none", "-n", tool,
         "-d", os.path.join(work, "boot.cmd"), boot_scr])

    disk = os.path.join(work, "disk.img")
    sectors = DISK_BYTES // SECTOR - PARTITION_START_SECTOR
    mbr = bytearray(SECTOR)
    # Partition 1: active, FAT16 with LBA addressing (0x0e); CHS fields unused.
    mbr[446:462] = struct.pack("<B3sB3sII", 0x80, b"\xfe\xff\xff", 0x0e, b"\xfe\xff\xff",
                               PARTITION_START_SECTOR, sectors)
    mbr[510:512] = b"\x55\xaa"
    with open(disk, "wb") as f:
        f.write(mbr)
        f.truncate(DISK_BYTES)
    partition = f"{disk}@@{PARTITION_START_SECTOR * SECTOR}"
    run(["mformat", "-i", partition, "-T", str(sectors), "-H", str(PARTITION_START_SECTOR),
         "-h", "64", "-s", "32", "-v", "CORVANE", "::"])
    # An image started more than once is copied once.
    names = list(dict.fromkeys(image.name for image in images))
    run(["mcopy", "-i", partition, *[os.path.join(image_dir, name) for name in names], boot_scr, "::"])
    return disk


def qemu_command(disk, extra=()):
    return ["qemu-system-aarch64", "-M", "virt", "-cpu", "cortex-a57", "-m", "1024", "-nographic",
            "-no-reboot", "-bios", UBOOT,
            "-drive", f"if=none,file={disk},format=raw,id=hd0", "-device", "virtio-blk-device,drive=hd0", *extra]


def boot(command, timeout, log_path, tool, watch=None):
    """Runs QEMU (`command`) until the boot script's last marker, an
    exception, QEMU's exit or the timeout. `watch(text)` sees the console
    after every read. Returns (verdict, console): verdict None when the
    script ran to its end."""
    qemu = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    console = bytearray()
    lock = threading.Lock()

    def reader():
        while True:
            chunk = qemu.stdout.read1(4096)
            if not chunk:
                return
            with lock:
                console.extend(chunk)

    thread = threading.Thread(target=reader, daemon=True)
    thread.start()

    done_marker = f"{tool}: done".encode()
    deadline = time.monotonic() + timeout
    interrupted = False
    typed = False
    verdict = "timed out"
    try:
        while True:
            with lock:
                text = bytes(console)
            if not interrupted and b"Hit any key to stop autoboot" in text:
                qemu.stdin.write(b"\n")
                qemu.stdin.flush()
                interrupted = True
            if interrupted and not typed and text.endswith(b"=> "):
                qemu.stdin.write(PROMPT_COMMANDS)
                qemu.stdin.flush()
                typed = True
            if watch:
                watch(text)
            if done_marker in text:
                verdict = None
                break
            if CRASH.search(text):
                verdict = "an image raised an exception"
                break
            if qemu.poll() is not None:
                verdict = f"QEMU exited (status {qemu.returncode}) before the boot script finished"
                break
            if time.monotonic() > deadline:
                break
            time.sleep(0.02)
    finally:
        # The script resets right after its last line; give QEMU a moment to
        # leave by itself, then end it.
        try:
            qemu.wait(timeout=5 if verdict is None else 0.5)
        except subprocess.TimeoutExpired:
            qemu.kill()
            qemu.wait()
        thread.join(timeout=2)
    with lock:
        text = bytes(console)
    with open(log_path, "wb") as f:
        f.write(text)
    return verdict, text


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
