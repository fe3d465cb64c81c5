#!/usr/bin/env python3
"""The host's side of the driver tests (started by tests/drivers/run.sh).

Boots the guest (Debian's kernel, an initramfs with busybox, the static
updater, the static simulated panel and the guest agent) in QEMU with three
lines: ttyS1 on the kernel's 8250 driver and ttyUSB0 on its ftdi_sio
driver, the host side of each a pseudo-terminal, and ttyACM0 on its cdc_acm
driver, whose far end is a USB gadget's serial port (g_serial over
dummy_hcd, ttyGS0) inside the guest. The cases below run on the lines side
by side: the host sends the agent commands on the console (ttyS0), starts
the simulated panel on the line's far end when the updater has opened the
port, and decides from the agent's reports, the panel's report, QEMU's
trace of the UART registers and FTDI requests, and the gadget's requests
as usbmon shows them in the guest. A second guest (two where the machine
has the cores) carries the USB serial chips technicians buy, each a USB
gadget with the chip's vendor and product (guest_chip.cpp, FunctionFS over
dummy_hcd) that the chip's own kernel driver takes as ttyUSBn: the same
cases run on each, judged from the chip's own record of the driver's
requests. One line per case: PASS or FAIL with what was wrong; at the end
"N passed, N failed" and the DTR/RTS width at open.
"""

import argparse
import ctypes
import dataclasses
import gzip
import os
import queue
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time
import tty

# --- what the updater shows ------------------------------------------------


def console(text):
    """The CP866 bytes with CR LF line ends that the updater writes."""
    return text.replace("\n", "\r\n").encode("cp866")


TITLE = console("Программа обновления ППКОП Quendal 5T16\n")
QUESTION = console("\nВыберите COM  порт(1-COM1,2-COM2,3-COM3...,9-COM9) ?")
IDENTIFIED = console("\n--------------------------------------\n"
                     "Серийный номер прибора .... 12345\n"
                     "Дата выпуска............... 15-3-17\n"
                     "Версия ПО ................. 2.07\n")
FIRMWARE = console("\nВыполняется обновление до версии 3.07\n")
EVENT_CODES = console("\nВыполняется обновление кодов событий")
COMPLETE = console("\nОбновление микрокода завершенно.\nДля завершения программы нажмите любую клавишу.")
NO_LOADER = console("Загрузчик не обнаружен.\nДля завершения программы нажмите любую клавишу.")
# On a terminal, as the agent runs it, the updater ends its last line as it
# ends, so that a shell's prompt would begin a line of its own.
LAST_LINE_END = b"\r\n"


def port_open(name):
    return console(f"\n{name} открыт. Включите питание прибора или нажмите любую клавишу для выхода.\n")


def port_busy(name):
    return console(f"Ошибка: {name} занят, неисправен или отсутствует.\n")


# The line after it when another program holds the port (by its process, or
# unknown), ending the output.
HELD_REASON = console("Причина: порт занят ")


# What the agent looks for in the output (/texts in the guest).
AGENT_TEXTS = {
    "open": console(" открыт."),
    "complete": console("Обновление микрокода завершенно."),
    "no-loader": console("Загрузчик не обнаружен."),
}

# --- the images --------------------------------------------------------------

PAGE = 256
MEMORY = 248 * PAGE
# name: kind, pages, first panel page
IMAGES = {
    "fw248": ("firmware", 248, 0),
    "ev56": ("events", 56, 192),
    "fw16": ("firmware", 16, 0),
    "fw3": ("firmware", 3, 0),
}

# --- bounds ------------------------------------------------------------------

BOOT_WITHIN = {"kvm": 10, "tcg": 90}  # seconds to the agent's "ready"
# The chips' guests, each chip on its own device controller: two guests
# where the machine has the cores for three guests side by side, else one.
CHIPS = ("ch341", "cp210x", "pl2303", "pl2303g")
CORES_FOR_THREE_GUESTS = 6
WHOLE_RUN_WITHIN = 270                # every case on both lines
REPORT_WITHIN = 170                   # one report of the agent (it ends a run at 150 s)
PANEL_ENDS_WITHIN = 10                # a session that ends by itself


def die_with_parent():
    """Run in a child before exec: the child is killed when we end."""
    pr_set_pdeathsig = 1
    ctypes.CDLL(None).prctl(pr_set_pdeathsig, signal.SIGKILL)


class Failed(Exception):
    """A case cannot go on; the message says why."""


# --- the guest -----------------------------------------------------------------


class Guest:
    """QEMU and the guest's console: commands in, reports routed by id."""

    def __init__(self, qemu_args, pid_file, monitor_path):
        self.chip_lines = {}  # an emulated chip's name: (its tty, its far end)
        self.pid_file = pid_file
        self.monitor_path = monitor_path
        self.proc = subprocess.Popen(qemu_args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, preexec_fn=die_with_parent)
        self.ptys = {}
        self.log = []
        self._reports = {}
        self._lock = threading.Lock()
        self._ids = 0
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _queue(self, rid):
        with self._lock:
            return self._reports.setdefault(rid, queue.Queue())

    def _read(self):
        for raw in self.proc.stdout:
            line = raw.decode("ascii", "replace").rstrip("\r\n")
            found = re.match(r"char device redirected to (\S+) \(label (\w+)\)", line)
            if found:
                self.ptys[found.group(2)] = found.group(1)
            elif line.startswith("@@ "):
                words = line.split()
                self._queue(words[1]).put((time.time(), words[2], dict(w.split("=", 1) for w in words[3:] if "=" in w)))
            else:
                self.log.append(line)
        self._queue("boot").put((time.time(), "gone", {}))

    def send(self, line):
        with self._lock:
            self.proc.stdin.write((line + "\n").encode())
            self.proc.stdin.flush()

    def new_id(self, tag):
        with self._lock:
            self._ids += 1
            return f"{tag}-{self._ids}"

    def expect(self, rid, words, within):
        """The next report of `rid` whose word is in `words`: (time, word, values)."""
        try:
            report = self._queue(rid).get(timeout=within)
        except queue.Empty:
            raise Failed(f"no report from the guest within {within} s (waited for {'/'.join(words)})") from None
        if report[1] not in words:
            raise Failed(f"the guest reported {report[1]} {report[2]}, not {'/'.join(words)}")
        return report

    def wait_ready(self, within):
        """None once the guest is up, else why it is not."""
        until = time.time() + within
        while True:
            try:
                _, word, values = self.expect("boot", ("ready", "failed", "gone", "line"),
                                              max(0.1, until - time.time()))
            except Failed:
                return f"not up within {within} s"
            if word != "line":
                break
            self.chip_lines[values.get("chip")] = (values.get("tty"), values.get("far"))
        if word == "ready":
            return None
        return "QEMU ended" if word == "gone" else f"its boot failed {values}"

    def monitor(self, command, within=10):
        """One command to QEMU's monitor; its answer."""
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(within)
            s.connect(self.monitor_path)
            answer = b""
            for text in (None, command):
                if text is not None:
                    s.sendall(text.encode() + b"\n")
                    answer = b""
                while not answer.endswith(b"(qemu) "):
                    chunk = s.recv(4096)
                    if not chunk:
                        break
                    answer += chunk
            return answer.decode("ascii", "replace")

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.send("quit")
                self.proc.wait(timeout=10)
            except (OSError, subprocess.TimeoutExpired):
                pass
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if os.path.exists(self.pid_file):
            os.remove(self.pid_file)


# --- the simulated panel ----------------------------------------------------------


class Panel:
    """quendal-panel-sim on a line's host side, for one session."""

    def __init__(self, program, device, run_dir, rid, *options):
        self.memory_path = os.path.join(run_dir, f"memory-{rid}")
        zeros = os.path.join(run_dir, "zeros")
        self.proc = subprocess.Popen(
            [program, "--device", device, "--power-on-delay", "100", "--memory-in", zeros,
             "--memory-out", self.memory_path, *options],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, preexec_fn=die_with_parent)

    def finish(self, within):
        """(ended by itself, exit status, report text, memory or None)."""
        try:
            self.proc.wait(timeout=within)
            by_itself = True
        except subprocess.TimeoutExpired:
            by_itself = False
            self.proc.kill()
            self.proc.wait()
        text = self.proc.stdout.read().decode("utf-8", "replace")
        memory = None
        if by_itself and os.path.exists(self.memory_path):
            with open(self.memory_path, "rb") as f:
                memory = f.read()
        return by_itself, self.proc.returncode, text, memory


def memory_hash(memory):
    """FNV-1a, 64 bits, as the guest's agent reports a memory."""
    h = 14695981039346656037
    for byte in memory:
        h = ((h ^ byte) * 1099511628211) & 0xFFFFFFFFFFFFFFFF
    return f"{h:016x}"


class GuestPanel:
    """quendal-panel-sim inside the guest, on the USB gadget's side of a line,
    for one session; finish() as Panel's, the memory as its hash."""

    def __init__(self, guest, device, rid, *options):
        self.guest, self.rid = guest, f"{rid}-panel"
        guest.send(" ".join(["panel", self.rid, device, *options]))

    def finish(self, within):
        try:
            _, _, values = self.guest.expect(self.rid, ("panel",), within + 2)
        except Failed:
            self.guest.send(f"stop {self.rid}")
            _, _, values = self.guest.expect(self.rid, ("panel",), 10)
        by_itself = values.get("self") == "1"
        status = int(values["status"]) if values.get("status", "").isdigit() else -1
        text = bytes.fromhex(values.get("out", "")).decode("utf-8", "replace")
        return by_itself, status, text, values.get("memory")


# --- a line and its runs ------------------------------------------------------------


@dataclasses.dataclass
class RunResult:
    status: str
    output: bytes
    sent: str           # the UART's byte count at the final text / at the end
    window: tuple       # host times from the command to the report
    panel: tuple = None  # Panel.finish()


class Line:
    def __init__(self, guest, name, device, number, sysfs, pty, tools):
        self.guest, self.name, self.device, self.number, self.sysfs, self.pty = guest, name, device, number, sysfs, pty
        self.port = f"COM{number}"
        self.tools = tools
        self.settings = None  # case 4: its problems so far and its runs' times, for the trace
        self.host = None  # the host side, held open raw (main)
        self.gadget = None  # the far end inside the guest (the USB gadget's side), if any
        self.widths = []  # case 4 on the gadget's line: DTR/RTS up at open, from usbmon
        self.driver = None  # uart, ftdi, acm or chip
        self.chip = None  # the emulated chip's name, on a chip's line
        self.flow_widths = []  # case 4 on a chip: its own flow control on from the open

    def prepare(self):
        rid = self.guest.new_id(self.name)
        self.guest.send(f"prepare {rid} {self.device}")
        self.guest.expect(rid, ("prepared",), 30)

    def state(self):
        rid = self.guest.new_id(self.name)
        self.guest.send(f"state {rid} {self.device} {self.sysfs}")
        return self.guest.expect(rid, ("state",), 30)[2]

    def start(self, image, act="wait"):
        rid = self.guest.new_id(self.name)
        started = time.time()
        self.guest.send(f"run {rid} {self.device} {self.number} /images/{image}.dat {act}")
        return rid, started

    def panel(self, rid, *options):
        if self.gadget:
            return GuestPanel(self.guest, self.gadget, rid, *options)
        return Panel(self.tools["panel"], self.pty, self.tools["run"], rid, *options)

    def finish(self, rid, started, panel=None, panel_within=PANEL_ENDS_WITHIN):
        try:
            _, _, values = self.guest.expect(rid, ("done",), REPORT_WITHIN)
        except Failed:
            if panel:
                panel.finish(0)  # no panel stays on the line for the next case
            raise
        ended = time.time()
        return RunResult(values.get("status", "?"), bytes.fromhex(values.get("out", "")),
                         values.get("sent", ""), (started, ended),
                         panel.finish(panel_within) if panel else None)

    def run(self, image, act="wait", panel_options=None, panel_within=PANEL_ENDS_WITHIN):
        """One run of the updater; with panel options, a panel once the port is open."""
        rid, started = self.start(image, act)
        _, word, values = self.guest.expect(rid, ("open", "done"), 60)
        if word == "done":
            raise Failed(f"the updater ended before it opened the port: {values.get('status')}, "
                         f"{shown(bytes.fromhex(values.get('out', '')))!r}")
        panel = self.panel(rid, *panel_options) if panel_options is not None else None
        return self.finish(rid, started, panel, panel_within)

    def hold(self, kind):
        rid = self.guest.new_id(self.name)
        self.guest.send(f"hold {rid} {self.device} {kind}")
        self.guest.expect(rid, ("held",), 30)
        return rid

    def release(self, rid):
        self.guest.send(f"release {rid}")
        self.guest.expect(rid, ("released",), 30)


# --- the checks ------------------------------------------------------------------------


def expected_memory(images, image):
    """The panel's memory after the update: zeros before, the image's pages."""
    _, _, first = IMAGES[image]
    with open(os.path.join(images, f"{image}.dat"), "rb") as f:
        data = f.read()[16:]
    memory = bytearray(MEMORY)
    memory[first * PAGE:first * PAGE + len(data)] = data
    return bytes(memory)


def update_text(line, image):
    kind, pages, _ = IMAGES[image]
    announce = FIRMWARE if kind == "firmware" else EVENT_CODES
    return TITLE + QUESTION + port_open(line.port) + IDENTIFIED + announce + b"." * pages + COMPLETE + LAST_LINE_END


def shown(output):
    return output.decode("cp866", "replace").replace("\r\n", "\\n")


def check_update(line, result, image, problems):
    """A whole update: the text, the status, the panel's memory and verdict."""
    _, pages, first = IMAGES[image]
    if result.status != "exit:1":
        problems.append(f"the updater ended with {result.status}, not exit status 1")
    if result.output != update_text(line, image):
        problems.append(f"the console text differs: {shown(result.output)!r}")
    by_itself, status, text, memory = result.panel
    if not by_itself:
        problems.append("the simulated panel did not end by itself: it still waited for the updater "
                        "(a byte came after the closing frame, or a frame was cut short)")
        return
    if status != 0 or "Update complete: yes" not in text:
        problems.append("the panel's verdict is not complete: " + text.strip().replace("\n", "; "))
    expected = expected_memory(line.tools["images"], image)
    if memory != (memory_hash(expected) if line.gadget else expected):
        problems.append("the panel's memory differs from the image")
    closing_due = first + pages < 248
    wanted = "Session ended: closing frame received\n" if closing_due else "Session ended: page 247 written last"
    if wanted not in text:
        problems.append(f"the panel's report lacks {wanted.strip()!r}: " + text.strip().replace("\n", "; "))
    # On the UART: nothing of what the updater sent was still to go when
    # the completion text showed.
    if result.sent:
        at_text, at_end = result.sent.split("/")
        if at_text != at_end:
            problems.append(f"the UART had sent {at_text} bytes when the completion text showed, {at_end} in the end")


TERMIOS_FIELDS = ("c_iflag", "c_oflag", "c_cflag", "c_lflag", "input speed", "output speed") + tuple(
    f"c_cc[{n}]" for n in range(32))


def termios_change(before, after):
    """The fields of two termios (as the agent reports them) that differ."""
    pairs = zip(TERMIOS_FIELDS, before.split(":"), after.split(":"))
    return ", ".join(f"{name} {b} to {a}" for name, b, a in pairs if a != b) or f"{before} to {after}"


ECHO_FLAGS = 0o10 | 0o100  # ECHO, ECHONL


def without_echo(settings):
    """A termios as the agent reports it, with ECHO and ECHONL off."""
    fields = settings.split(":")
    if len(fields) > 3:
        fields[3] = format(int(fields[3], 16) & ~ECHO_FLAGS, "x")
    return ":".join(fields)


def check_left_behind(before, after, problems):
    names = {"sysfs": "the driver's low-latency flag (sysfs)", "lock": "the lock file", "excl": "the exclusive flag"}
    for key, name in names.items():
        if before.get(key) != after.get(key):
            problems.append(f"{name} changed: {before.get(key)} before, {after.get(key)} after")
    # Every setting comes back but the echo, which stays off: what the far
    # end sends while the device is still open must not go back to it.
    expected = without_echo(before.get("termios", ""))
    if expected != after.get("termios"):
        problems.append("the port's termios is not as it was, echo off (hexadecimal): " +
                        termios_change(expected, after.get("termios", "")))


def update(line, image):
    problems = []
    result = line.run(image, panel_options=())
    check_update(line, result, image, problems)
    return problems


def busy(line, holder):
    problems = []
    if holder == "updater":
        first, first_started = line.start("fw3")
        line.guest.expect(first, ("open",), 60)
    else:
        first = line.hold(holder)
    try:
        rid, started = line.start("fw3")
        _, word, values = line.guest.expect(rid, ("open", "done"), 60)
        if word == "open":
            problems.append("the second run opened the port")
            result = line.finish(rid, started, line.panel(rid, "--no-loader"), panel_within=2)
        else:
            result = RunResult(values.get("status"), bytes.fromhex(values.get("out", "")), "", ())
        start = TITLE + QUESTION + port_busy(line.port)
        reason = result.output[len(start):]
        if (not result.output.startswith(start) or not reason.startswith(HELD_REASON) or
                reason.count(b"\r\n") != 1 or not reason.endswith(b"\r\n") or result.status != "exit:1"):
            problems.append(f"not refused as busy: {result.status}, {shown(result.output)!r}")
    finally:
        if holder == "updater":
            # The first updater ends as a technician's would: no loader, a key.
            held = line.finish(first, first_started, line.panel(first, "--no-loader"), panel_within=2)
            if not held.output.endswith(NO_LOADER + LAST_LINE_END):
                problems.append(f"the first updater did not end as told: {shown(held.output)!r}")
        else:
            line.release(first)
    return problems


def ended(line, end):
    """Nothing left behind after a run that ends in `end`, and the next run opens the port."""
    problems = []
    before = line.state()
    if end == "normal":
        result = line.run("fw3", panel_options=())
        check_update(line, result, "fw3", problems)
    elif end == "esc":
        result = line.run("fw3", act="esc")
        if result.status != "exit:1" or result.output != TITLE + QUESTION + port_open(line.port):
            problems.append(f"Esc did not end the wait: {result.status}, {shown(result.output)!r}")
    else:
        number, at = end.split("@")
        # Cut off midway, the panel's session never ends: it is ended here.
        result = line.run("fw248", act=end, panel_options=() if at == "dots" else None, panel_within=1)
        if result.status != f"signal:{number}":
            problems.append(f"the updater ended with {result.status}, not by signal {number}")
    check_left_behind(before, line.state(), problems)
    following = line.run("fw3", panel_options=())
    if following.output != update_text(line, "fw3"):
        problems.append(f"the next run did not update: {shown(following.output)!r}")
    return problems


# Case 6's runs, each after a byte sent to the closed port.
BYTE_BEFORE_RUNS = 4
BYTE_BEFORE_SETTLES = 0.3  # seconds for the byte to reach the device's side


def byte_before(line):
    """A byte that reached the port before the updater opened it (the answer
    to a frame in flight when the last run was stopped) is dropped, never
    taken for the start of the greeting."""
    problems = []
    for run in range(BYTE_BEFORE_RUNS):
        # The loader answers the closing frame after the updater has closed
        # the port: on the UART that answer waits in the receive register,
        # and QEMU holds the next byte back in the line until the register
        # is read, that is until the next open, where it came after the
        # updater's flush on two loaded cores. An open and close of the port
        # takes the answer first, so that only the byte below is there.
        if run > 0:
            line.prepare()
        if line.gadget:
            rid = line.guest.new_id(line.name)
            line.guest.send(f"poke {rid} {line.gadget}")
            line.guest.expect(rid, ("poked",), 30)
        else:
            os.write(line.host, b"\x06")
        time.sleep(BYTE_BEFORE_SETTLES)
        result = line.run("fw3", panel_options=())
        check_update(line, result, "fw3", problems)
    return list(dict.fromkeys(problems))


# Case 7: the FTDI adapter as QEMU plugs it, and its runs.
# A serial number of its own, as a real adapter's EEPROM holds one: QEMU's
# would be made from the USB port it sits in, and the updater opens again
# only the adapter it first opened.
FTDI_DEVICE = "usb-serial,id=ftdi0,chardev=ftdi,always-plugged=on,serial=QD5T16A1"
PUT_BACK_RUNS = 3
PULLED_FOR = 1.0        # seconds between pulling the adapter out and putting it back
OPENED_AGAIN_WITHIN = 20


def put_back(line):
    """The adapter pulled out in the wait for the greeting and put back (the
    FTDI adapter by QEMU's device_del and device_add, the USB gadget by
    unloading and loading its module, an emulated chip by unbinding its
    gadget from the device controller and binding it again): the updater gives the dead port back,
    so that the adapter comes back under the same name, opens it again and
    updates; the panel is switched on once the port carries the updater's
    lock again."""
    problems = []
    for _ in range(PUT_BACK_RUNS):
        rid, started = line.start("fw3")
        line.guest.expect(rid, ("open",), 60)
        if line.driver == "chip":
            rebind = line.guest.new_id(line.name)
            line.guest.send(f"rebind {rebind} {line.chip}")
            _, word, values = line.guest.expect(rebind, ("rebound", "rebind-failed"), 30)
            if word != "rebound":
                problems.append(f"the chip's gadget was not unbound and bound again: {values}")
        elif line.gadget:
            replug = line.guest.new_id(line.name)
            line.guest.send(f"replug {replug}")
            _, word, values = line.guest.expect(replug, ("replugged", "replug-failed"), 30)
            if word != "replugged":
                problems.append(f"the gadget's module was not unloaded and loaded again: {values}")
        else:
            line.guest.monitor("device_del ftdi0")
            time.sleep(PULLED_FOR)
            answer = line.guest.monitor("device_add " + FTDI_DEVICE)
            if "rror" in answer:
                problems.append(f"QEMU did not put the adapter back: {answer.strip()!r}")
        until = time.time() + OPENED_AGAIN_WITHIN
        while line.state().get("lock", "-") == "-" and time.time() < until:
            time.sleep(0.3)
        panel = line.panel(rid)
        result = line.finish(rid, started, panel)
        check_update(line, result, "fw3", problems)
    return list(dict.fromkeys(problems))


# Case 4's runs: one shows the settings, each its DTR/RTS width at open.
SETTINGS_RUNS = 3


def line_settings(line, image):
    """Case 4: the runs here; their trace is judged once QEMU has ended, the
    gadget's requests (usbmon, in the guest) after each run."""
    problems = []
    windows = []
    for _ in range(SETTINGS_RUNS):
        if line.driver in ("acm", "chip"):
            watch = line.guest.new_id(line.name)
            if line.driver == "acm":
                line.guest.send(f"usbmon {watch} {line.device}")
            else:
                line.guest.send(f"watch {watch} {line.chip}")
            line.guest.expect(watch, ("watching",), 30)
        result = line.run(image, panel_options=())
        check_update(line, result, image, problems)
        windows.append(result.window)
        if line.driver == "acm":
            line.guest.send(f"stop {watch}")
            _, _, values = line.guest.expect(watch, ("usbmon",), 30)
            seen, width = judge(acm_line(values.get("events", "")))
        elif line.driver == "chip":
            line.guest.send(f"stop {watch}")
            _, _, values = line.guest.expect(watch, ("record",), 30)
            record = values.get("events", "")
            # Kept for reading: one request a line.
            with open(os.path.join(line.tools["run"], f"record-{line.chip}-{len(windows)}.txt"), "w") as f:
                f.write(record.replace(",", "\n") + "\n")
            seen, width = judge_chip(line, record)
        if line.driver in ("acm", "chip"):
            problems += [p for p in seen if p not in problems]
            if width is not None:
                line.widths.append(width)
    line.settings = (problems, windows)
    return problems


# --- the trace -----------------------------------------------------------------------------

TRACE_LINE = re.compile(r"^\d+@(\d+\.\d+):(\w+) (.*)$")
DTR, RTS = 0x01, 0x02          # modem control register bits, and FTDI's
MCR_AFE = 0x20                 # auto flow control
IER_MSI = 0x08                 # modem status interrupt: the kernel watches CTS


def fixed_line():
    """(baud, parity, data bits, stop bits) of the loader's line, as the
    program's fixed values name them (src/protocol/fixed_values.h)."""
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src", "protocol", "fixed_values.h")
    with open(path, encoding="utf-8") as f:
        text = f.read()
    value = {name: int(re.search(rf"\b{name} = (\d+);", text).group(1))
             for name in ("kBaudRate", "kDataBits", "kStopBits")}
    return (value["kBaudRate"], "N", value["kDataBits"], value["kStopBits"])


LINE_SETTINGS = fixed_line()
LINE_NAME = f"{LINE_SETTINGS[0]} {LINE_SETTINGS[2]}{LINE_SETTINGS[1]}{LINE_SETTINGS[3]}"   # "9600 8N1"


def read_trace(path):
    events = []
    with open(path, encoding="ascii", errors="replace") as f:
        for text in f:
            found = TRACE_LINE.match(text.strip())
            if found:
                events.append((float(found.group(1)), found.group(2), found.group(3)))
    events.sort(key=lambda e: e[0])
    return events


def uart_line(events):
    """The UART's events as the line sees them: (time, "lines", DTR or RTS
    up, the register's value) for each write to the modem control register,
    (time, "sent", what was wrong or None) for each byte sent. The console's
    own writes go to the same kind of UART and show in the same trace: the
    case runs while the console is quiet but for the agent's report that
    the port is open, and what comes after the close (the last write to the
    modem control register) is not looked at."""
    registers = []
    for t, name, args in events:
        if name == "serial_write":
            found = re.match(r"write addr 0x(\w+) val 0x(\w+)", args)
            registers.append((t, int(found.group(1), 16), int(found.group(2), 16)))
        elif name == "serial_update_parameters":
            found = re.match(r"baudrate=(\d+) parity='(\w)' data=(\d+) stop=(\d+)", args)
            registers.append((t, "params", (int(found.group(1)), found.group(2), int(found.group(3)),
                                            int(found.group(4)))))
    closes = [n for n, (_, what, _) in enumerate(registers) if what == 4]
    dlab = False
    mcr = ier = params = None
    for t, what, value in registers[:closes[-1] + 1] if closes else []:
        if what == "params":
            params = value
        elif what == 3:
            dlab = bool(value & 0x80)
        elif what == 4:
            mcr = value
            yield t, "lines", bool(value & (DTR | RTS)), f"MCR 0x{value:02x}"
        elif what == 1 and not dlab:
            ier = value
        elif what == 0 and not dlab:
            if params != LINE_SETTINGS:
                yield t, "sent", f"at {params}, not {LINE_NAME}"
            elif mcr & MCR_AFE or (ier or 0) & IER_MSI:
                yield t, "sent", "with flow control on (auto flow control, or the driver watching CTS)"
            else:
                yield t, "sent", None


def ftdi_line(events):
    """The FTDI adapter's events as the line sees them, as uart_line's: its
    modem control requests and the packets of data it took."""
    dtr = rts = False
    settings = {}
    for t, name, args in events:
        if name == "usb_serial_handle_control":
            found = re.search(r"control 0x(\w+), value 0x(\w+)", args)
            if found and int(found.group(1), 16) == 0x4001:
                value = int(found.group(2), 16)
                mask, levels = value >> 8, value & 0xFF
                dtr = bool(levels & DTR) if mask & DTR else dtr
                rts = bool(levels & RTS) if mask & RTS else rts
                yield t, "lines", dtr or rts, f"request value 0x{value:04x}"
        elif name == "usb_serial_set_baud":
            settings["baud"] = int(args.split()[-1])
        elif name == "usb_serial_set_data":
            found = re.search(r"parity (\w), data bits (\d+), stop bits (\d+)", args)
            settings["data"] = (found.group(1), int(found.group(2)), int(found.group(3)))
        elif name == "usb_serial_set_flow_control":
            settings["flow"] = int(args.split()[-1])
        elif name == "usb_packet_state_change" and ", ep 2," in args and args.endswith("-> complete"):
            right = (settings.get("baud"), settings.get("data"), settings.get("flow")) == (LINE_SETTINGS[0], LINE_SETTINGS[1:], 0)
            yield t, "sent", None if right else f"at {settings}, not {LINE_NAME} without flow control"


ACM_SET_LINE_CODING, ACM_SET_CONTROL_LINE_STATE = 0x20, 0x22


def acm_line(events):
    """The gadget's class requests and the data sent to it, as usbmon showed
    them in the guest, as uart_line's: SET_CONTROL_LINE_STATE for the modem
    lines, SET_LINE_CODING for the settings, each URB of data sent out."""
    settings = None
    for event in filter(None, events.split(",")):
        kind, fields = event[0], event[1:].split(":")
        t = int(fields[0]) / 1e6
        if kind == "c" and int(fields[1], 16) == ACM_SET_CONTROL_LINE_STATE:
            value = int(fields[2], 16)
            yield t, "lines", bool(value & (DTR | RTS)), f"request value 0x{value:04x}"
        elif kind == "c" and int(fields[1], 16) == ACM_SET_LINE_CODING and len(fields[3]) >= 14:
            coding = bytes.fromhex(fields[3][:14])
            settings = (int.from_bytes(coding[:4], "little"), "NOEMS"[coding[5]] if coding[5] < 5 else "?",
                        coding[6], {0: 1, 1: 1.5, 2: 2}.get(coding[4]))
        elif kind == "b":
            yield t, "sent", None if settings == LINE_SETTINGS else f"at {settings}, not 9600 8N1"


def judge(line_events):
    """Problems, and how long DTR/RTS stayed up at open (None when not seen):
    both are raised by the kernel at open and must be lowered before the
    first byte goes out and stay low to the close; every byte goes out at
    the updater's settings."""
    problems = []
    raised = lowered = None
    sent = 0
    for t, what, value, *more in line_events:
        if what == "lines":
            if value and raised is None:
                raised = t
            elif value and lowered is not None:
                problems.append(f"DTR/RTS raised again ({more[0]}) after the updater lowered them")
            elif not value and raised is not None and lowered is None:
                lowered = t
        elif raised is not None:
            if lowered is None:
                problems.append("a byte went out while DTR/RTS were still up")
            elif value:
                problems.append(f"a byte went out {value}")
            sent += 1
    if raised is None or lowered is None:
        return problems + ["DTR/RTS raised at open and then lowered: not seen"], None
    if sent == 0:
        problems.append("no byte seen going out")
    return list(dict.fromkeys(problems)), lowered - raised


# --- the emulated chips' records --------------------------------------------------------

# The port as each case leaves it before the updater opens it (the agent's
# "prepare"): what the chip must be set to again once the updater closed it.
PREPARED = ((19200, "E", 7, 1), "RTS/CTS")
PARITIES = "NOEMS"  # none, odd, even, mark, space: the chips' own numbering
STOP_BITS = {0: 1, 1: 1.5, 2: 2}
# A chip's divisors give the rates near the one asked for: ch341's nearest
# to 9600 is 9615 (48 MHz / (64 x 78)).
RATE_TOLERANCE = 0.01


def chip_events(chip, record):
    """An emulated chip's record (guest_chip.cpp) as what it did to the line:
    (time, "lines", (DTR, RTS), request), (time, "settings", (baud, parity,
    data bits, stop bits), request), (time, "flow", "none", "RTS/CTS",
    "XON/XOFF" or both joined by "+", request) and (time, "data", length, "") for a packet from
    the driver. Each request is decoded as that chip encodes it."""
    registers = {}       # ch341's registers; pl2303's vendor registers
    cp210x = {}          # cp210x: each SET_ request's value or data
    dtr = rts = False
    for event in filter(None, record.split(",")):
        kind, fields = event[0], event[1:].split(":")
        t = int(fields[0]) / 1e6
        if kind == "b":
            yield t, "data", int(fields[1]), ""
            continue
        if kind != "c" or len(fields) < 6:
            continue
        rtype, request, value, index = (int(f, 16) for f in fields[1:5])
        data = bytes.fromhex(fields[5]) if fields[5] != "-" else b""
        what = f"request 0x{rtype:02x} 0x{request:02x} value 0x{value:04x} index 0x{index:04x} data {fields[5]}"
        if rtype & 0x80:
            continue  # the driver asked, the chip answered
        lines = settings = flow = None
        if chip == "ch341":
            if request == 0xa4:  # modem control: the lines' bits inverted
                lines = (not value & 0x20, not value & 0x40)
            elif request == 0x9a:  # two registers written
                registers[value & 0xff], registers[value >> 8] = index & 0xff, index >> 8
                if value in (0x1312, 0x2518) and 0x12 in registers and 0x18 in registers:
                    prescaler, factor = registers[0x12] & 3, (registers[0x12] >> 2) & 1
                    baud = 48e6 / ((1 << (12 - 3 * prescaler - factor)) * (256 - registers.get(0x13, 0)))
                    lcr = registers[0x18]
                    parity = "N" if not lcr & 0x08 else "OEMS"[(lcr >> 4) & 3]
                    settings = (baud, parity, 5 + (lcr & 3), 2 if lcr & 0x04 else 1)
                elif value == 0x2727:  # hardware flow control
                    flow = "RTS/CTS" if index & 0x0101 else "none"
        elif chip == "cp210x":
            if request == 0x07:  # SET_MHS: the lines whose mask bit is set
                dtr = bool(value & 0x01) if value & 0x0100 else dtr
                rts = bool(value & 0x02) if value & 0x0200 else rts
                lines = (dtr, rts)
            elif request in (0x03, 0x1e):  # SET_LINE_CTL, SET_BAUDRATE
                cp210x[request] = value if request == 0x03 else int.from_bytes(data[:4], "little")
                if 0x03 in cp210x and 0x1e in cp210x:
                    ctl = cp210x[0x03]
                    parity = PARITIES[(ctl >> 4) & 0x0f] if (ctl >> 4) & 0x0f < 5 else "?"
                    settings = (cp210x[0x1e], parity, ctl >> 8, STOP_BITS.get(ctl & 0x0f))
            elif request == 0x13 and len(data) >= 8:  # SET_FLOW, with DTR and RTS under RTS/CTS
                handshake, replace = int.from_bytes(data[:4], "little"), int.from_bytes(data[4:8], "little")
                flow = "+".join(name for name, on in (("RTS/CTS", handshake & 0x08), ("XON/XOFF", replace & 0x03))
                                if on) or "none"
                dtr, rts = handshake & 0x03 == 0x01, (replace >> 6) & 0x03 != 0  # active, or flow control
                lines = (dtr, rts)
        else:
            if rtype == 0x21 and request == 0x22:  # SET_CONTROL_REQUEST
                lines = (bool(value & 0x01), bool(value & 0x02))
            elif rtype == 0x21 and request == 0x20 and len(data) >= 7:  # SET_LINE_REQUEST
                baud = int.from_bytes(data[:4], "little")
                parity = PARITIES[data[5]] if data[5] < 5 else "?"
                settings = (baud, parity, data[6], STOP_BITS.get(data[4]))
            elif rtype == 0x40 and request == 0x01 and value == 0:  # the flow control register
                flow = {0x00: "none", 0x40: "RTS/CTS", 0x60: "RTS/CTS", 0xc0: "XON/XOFF"}.get(index & 0xf0, "?")
            elif rtype == 0x40 and request == 0x80 and value == 0x0a:  # the G type's
                flow = {0x1c: "none", 0x18: "RTS/CTS", 0x0c: "XON/XOFF"}.get(index & 0x1c, "?")
        if lines is not None:
            yield t, "lines", lines, what
        if settings is not None:
            yield t, "settings", settings, what
        if flow is not None:
            yield t, "flow", flow, what


def same_settings(settings, wanted):
    return (settings is not None and abs(settings[0] - wanted[0]) <= wanted[0] * RATE_TOLERANCE and
            tuple(settings[1:]) == tuple(wanted[1:]))


def settings_name(settings):
    baud, parity, data, stop = settings
    return f"{baud:.0f} {data}{parity}{stop}"


def judge_chip(line, record):
    """judge()'s problems and DTR/RTS width on an emulated chip's record; and
    after the updater's close, the chip set as the port was before (the
    line's earlier speed, character and flow control); the time the chip's
    own flow control was on from the open to the updater's settings is kept."""
    events = list(chip_events(line.chip, record))
    settings, flow = None, "none"

    def as_judged():
        nonlocal settings, flow
        for t, what, value, request in events:
            if what == "lines":
                yield t, "lines", value[0] or value[1], request
            elif what == "settings":
                settings = value
            elif what == "flow":
                flow = value
            else:
                wrong = None
                if not same_settings(settings, LINE_SETTINGS):
                    wrong = f"at {settings_name(settings) if settings else 'settings not seen'}, not {LINE_NAME}"
                elif flow != "none":
                    wrong = f"with the chip's own {flow} flow control on"
                yield t, "sent", wrong

    problems, width = judge(as_judged())
    last_data = max((t for t, what, *_ in events if what == "data"), default=None)
    after = [(what, value) for t, what, value, _ in events if last_data is not None and t > last_data]
    restored = [value for what, value in after if what == "settings"]
    if not restored or not same_settings(restored[-1], PREPARED[0]):
        problems.append("the settings from before the run not put back at close: "
                        f"{settings_name(restored[-1]) if restored else 'no settings'} after the last byte, "
                        f"not {settings_name(PREPARED[0])}")
    # (ch341's driver sends no flow control at all.)
    flows = [value for what, value in after if what == "flow"]
    if any(what == "flow" for _, what, *_ in events) and (not flows or PREPARED[1] not in flows[-1]):
        problems.append(f"the flow control from before not put back at close: {flows[-1] if flows else 'not set'}, "
                        f"not {PREPARED[1]}")
    # The chip's own flow control, on from the open (the port's earlier
    # settings) until the updater's.
    on = off = None
    for t, what, value, _ in events:
        if what == "flow" and value != "none" and on is None:
            on = t
        elif what == "flow" and value == "none" and on is not None:
            off = t
            break
    if on is not None and off is not None:
        line.flow_widths.append(off - on)
    return problems, width


LINE_EVENTS = {"uart": uart_line, "ftdi": ftdi_line}


# --- the table of cases ---------------------------------------------------------------------------

@dataclasses.dataclass
class Case:
    number: str
    name: str
    kind: object
    args: dict


SIGNALS = (("SIGINT", signal.SIGINT), ("SIGTERM", signal.SIGTERM), ("SIGHUP", signal.SIGHUP))
CASES = [
    Case("1", "a whole firmware update, 248 pages", update, {"image": "fw248"}),
    Case("1", "a whole event-code update, 56 pages", update, {"image": "ev56"}),
    Case("2", "busy: a second updater", busy, {"holder": "updater"}),
    Case("2", "busy: a holder with flock only", busy, {"holder": "flock"}),
    Case("2", "busy: a holder with TIOCEXCL only", busy, {"holder": "excl"}),
    Case("2", "busy: a lock file of a live process", busy, {"holder": "lockfile"}),
    Case("3", "nothing left behind: a normal end", ended, {"end": "normal"}),
    Case("3", "nothing left behind: Esc in the greeting wait", ended, {"end": "esc"}),
    *(Case("3", f"nothing left behind: {name} in the {where}", ended, {"end": f"{int(number)}@{at}"})
      for at, where in (("open", "greeting wait"), ("dots", "transfer")) for name, number in SIGNALS),
    Case("4", f"the line as the hardware sees it: {LINE_NAME}, no flow control, DTR/RTS low", line_settings,
         {"image": "fw16"}),
    Case("5", "the closing frame whole, the completion text after it left", update, {"image": "fw3"}),
    Case("6", f"a byte on the line before the open, dropped ({BYTE_BEFORE_RUNS} runs)", byte_before, {}),
    Case("7", f"the adapter pulled out in the greeting wait and put back ({PUT_BACK_RUNS} runs)", put_back, {}),
]


SETTINGS_CASE = next(case for case in CASES if case.kind is line_settings)


class Results:
    def __init__(self):
        self.lock = threading.Lock()
        self.passed = self.failed = 0

    def record(self, line, case, problems, seconds=None):
        with self.lock:
            took = f" ({seconds:.1f} s)" if seconds is not None else ""
            if problems:
                self.failed += 1
                print(f"FAIL  {line.name:8} {case.number} {case.name}{took}: " + "; ".join(problems), flush=True)
            else:
                self.passed += 1
                print(f"PASS  {line.name:8} {case.number} {case.name}{took}", flush=True)


class Turns:
    """The console is shared: a case that reads the UART's trace runs while
    no other case runs (once it waits, no other case starts), the others
    side by side."""

    def __init__(self):
        self.cond = threading.Condition()
        self.running = 0
        self.waiting_alone = 0
        self.alone = False

    def begin(self, alone):
        with self.cond:
            if alone:
                self.waiting_alone += 1
                self.cond.wait_for(lambda: self.running == 0, WHOLE_RUN_WITHIN)
                self.waiting_alone -= 1
            else:
                self.cond.wait_for(lambda: not self.alone and self.waiting_alone == 0, WHOLE_RUN_WITHIN)
            self.running += 1
            self.alone = alone

    def end(self):
        with self.cond:
            self.running -= 1
            self.alone = False
            self.cond.notify_all()


def run_cases(line, results, turns, deadline):
    for case in CASES:
        if time.time() > deadline:
            results.record(line, case, ["not run: the whole run's time was up"])
            continue
        if case.kind is put_back and line.driver == "uart":
            continue  # only an adapter can be pulled out
        # The UART's trace, and a chip pulled out: a chip's tty may come
        # back under another's name if both are out at once.
        turns.begin(alone=(case.kind is line_settings and line.driver == "uart") or
                    (case.kind is put_back and line.driver == "chip"))
        began = time.time()
        try:
            line.prepare()
            problems = case.kind(line, **case.args)
        except Failed as failure:
            problems = [str(failure)]
        finally:
            turns.end()
        if case.kind is line_settings and line.driver in LINE_EVENTS:
            if line.settings is None:
                line.settings = (problems, [])
            continue  # judged with the trace
        results.record(line, case, problems, time.time() - began)


# --- the guest's file system ----------------------------------------------------------------------------


def make_initramfs(args, images, stage, path):
    if os.path.exists(stage):
        shutil.rmtree(stage)
    for d in ("bin", "dev", "proc", "sys", "tmp", "run/lock", "var", "modules", "texts", "images"):
        os.makedirs(os.path.join(stage, d))
    os.symlink("../run/lock", os.path.join(stage, "var/lock"))
    shutil.copy(args.busybox, os.path.join(stage, "bin/busybox"))
    for applet in ("sh", "mount", "mkdir", "stty", "insmod", "sleep", "cat"):
        os.symlink("busybox", os.path.join(stage, "bin", applet))
    shutil.copy(args.updater, os.path.join(stage, "bin/quendal-update"))
    shutil.copy(args.guest_panel, os.path.join(stage, "bin/quendal-panel-sim"))
    with open(os.path.join(stage, "images", "zeros"), "wb") as f:
        f.write(bytes(MEMORY))
    shutil.copy(args.agent, os.path.join(stage, "bin/guest-agent"))
    shutil.copy(args.chip, os.path.join(stage, "bin/guest-chip"))
    shutil.copy(args.init, os.path.join(stage, "init"))
    os.chmod(os.path.join(stage, "init"), 0o755)
    for name in os.listdir(args.modules):
        shutil.copy(os.path.join(args.modules, name), os.path.join(stage, "modules", name))
    for name, text in AGENT_TEXTS.items():
        with open(os.path.join(stage, "texts", name), "wb") as f:
            f.write(text)
    for name, (kind, pages, _) in IMAGES.items():
        made = os.path.join(images, f"{name}.dat")
        subprocess.run([args.image_tool, "make", "--kind", kind, "--version", "3.07", "--pages", str(pages),
                        "--seed", str(pages), "-o", made], check=True, stdout=subprocess.DEVNULL)
        shutil.copy(made, os.path.join(stage, "images"))
    names = []
    for top, dirs, files in os.walk(stage):
        for entry in sorted(dirs + files):
            names.append(os.path.relpath(os.path.join(top, entry), stage))
    listing = subprocess.run(["cpio", "--quiet", "-o", "-H", "newc"], cwd=stage, check=True,
                             input="\n".join(["."] + names).encode(), stdout=subprocess.PIPE).stdout
    with gzip.open(path, "wb", compresslevel=1) as f:
        f.write(listing)


def qemu_args(args, accel, initrd, trace, monitor, chips=None, paced=False):
    """The serial guest (the UART, the FTDI adapter, the ACM gadget, QEMU's
    trace), or with `chips` a chips' guest."""
    append = "console=ttyS0,115200 quiet loglevel=1 panic=-1"
    if chips:
        # Unknown words of the command line reach the guest's init as its environment.
        append += " chips=" + ",".join(chips) + (" paced=1" if paced else "")
    command = [
        "qemu-system-x86_64", "-nodefaults", "-machine", "pc", "-accel", accel, "-m", "256", "-smp", "2",
        "-display", "none", "-vga", "none", "-no-reboot", "-monitor", f"unix:{monitor},server=on,wait=off",
        "-kernel", args.kernel, "-initrd", initrd, "-append", append,
        "-chardev", "stdio,id=console,signal=off", "-serial", "chardev:console",
    ]
    if chips:
        return command
    return command + [
        "-chardev", "pty,id=uart", "-device", "isa-serial,chardev=uart",
        "-device", "qemu-xhci", "-chardev", "pty,id=ftdi", "-device", FTDI_DEVICE,
        "-msg", "timestamp=on", "-D", trace,
        "-trace", "serial_write", "-trace", "serial_update_parameters", "-trace", "usb_serial_*",
        "-trace", "usb_packet_state_change",
    ]


def kvm_usable():
    """KVM is tried where /dev/kvm is ours and the processor shows hardware
    virtualisation (vmx, svm): a /dev/kvm without it (a paravirtual KVM of
    some cloud machines) takes QEMU's guest but never runs a stock kernel,
    and trying it would cost its whole bound on every run."""
    if not os.access("/dev/kvm", os.R_OK | os.W_OK):
        return False
    with open("/proc/cpuinfo", encoding="ascii", errors="replace") as f:
        for text in f:
            if text.startswith("flags"):
                return bool({"vmx", "svm"} & set(text.split()))
    return False


def boot(args, name, initrd, trace, chips=None, paced=False):
    """A guest up, with KVM if it boots here briefly, else with TCG."""
    accels = (["kvm"] if kvm_usable() else []) + ["tcg"]
    for accel in accels:
        pid_file = os.path.join(args.work, f"qemu-{name}.pid")
        monitor = os.path.join(args.work, "run", f"monitor-{name}")
        guest = Guest(qemu_args(args, accel, initrd, trace, monitor, chips, paced), pid_file, monitor)
        with open(pid_file, "w") as f:
            f.write(str(guest.proc.pid))
        why = guest.wait_ready(BOOT_WITHIN[accel])
        if why is None:
            print(f"guest {name} up under {accel.upper()}", flush=True)
            return guest
        guest.stop()
        if accel == "kvm":
            print(f"KVM did not boot the guest {name} here ({why}); TCG instead", flush=True)
        else:
            raise Failed(f"the guest {name} did not come up under TCG ({why}):\n" + "\n".join(guest.log[-30:]))
    raise Failed("no accelerator")


def chip_groups():
    """The chips, one list per guest."""
    if len(os.sched_getaffinity(0)) >= CORES_FOR_THREE_GUESTS:
        return [list(CHIPS[:2]), list(CHIPS[2:])]
    return [list(CHIPS)]


def note_widths(line, widths, what="DTR/RTS up at open"):
    print(f"note  {line.name:8} {what} for {statistics.median(widths) * 1000:.1f} ms "
          f"(median of {len(widths)} runs, {min(widths) * 1000:.1f} to {max(widths) * 1000:.1f} ms)", flush=True)


def open_host_side(path):
    """Holds the line's host side open, raw, so that QEMU keeps it connected."""
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    tty.setraw(fd)
    return fd


def paced_update(line, results):
    """A whole 248-page update, timed from the command to the updater's end;
    on a chip, then a 3-page one whose closing frame must leave the chip's
    buffer at the updater's settings, before the close sets the chip anew."""
    problems = []
    try:
        line.prepare()
        result = line.run("fw248", panel_options=(), panel_within=30)
        check_update(line, result, "fw248", problems)
        seconds = result.window[1] - result.window[0]
    except Failed as failure:
        problems, seconds = [str(failure)], None
    results.record(line, PACED_CASES[0], problems, seconds)
    if line.driver != "chip":
        return
    problems = []
    try:
        line.prepare()
        watch = line.guest.new_id(line.name)
        line.guest.send(f"watch {watch} {line.chip}")
        line.guest.expect(watch, ("watching",), 30)
        result = line.run("fw3", panel_options=())
        check_update(line, result, "fw3", problems)
        line.guest.send(f"stop {watch}")
        _, _, values = line.guest.expect(watch, ("record",), 30)
        late = sum(int(event[1:].split(":")[1]) for event in values.get("events", "").split(",")
                   if event.startswith("x"))
        if late:
            problems.append(f"{late} bytes of the closing frame were still in the chip's buffer when the close "
                            "set the chip to the port's earlier settings, and left at those")
    except Failed as failure:
        problems = [str(failure)]
    results.record(line, PACED_CASES[1], problems)


PACED_CASES = (
    Case("1", "a whole firmware update, 248 pages, timed (a chip's transmitter paced at the line's rate)",
         paced_update, {}),
    Case("5", "the closing frame whole at the updater's settings, paced", paced_update, {}),
)


def serial_lines(guest, tools):
    lines = [
        Line(guest, "ttyS1", "/dev/ttyS1", "2", "/sys/class/tty/ttyS1/flags", guest.ptys["uart"], tools),
        Line(guest, "ttyUSB0", "/dev/ttyUSB0", "1", "/sys/bus/usb-serial/devices/ttyUSB0/latency_timer",
             guest.ptys["ftdi"], tools),
        Line(guest, "ttyACM0", "/dev/ttyACM0", "3", "/sys/class/tty/ttyACM0/dev", None, tools),
    ]
    lines[0].driver, lines[1].driver = "uart", "ftdi"
    lines[2].driver, lines[2].gadget = "acm", "/dev/ttyGS0"
    for line in lines[:2]:
        line.host = open_host_side(line.pty)
    return lines


def chip_lines(guest, chips, tools):
    """Each chip as the updater's COM1, COM2, ... of its guest."""
    lines = []
    for number, chip in enumerate(chips, 1):
        device, far = guest.chip_lines.get(chip, (None, None))
        if not device or not far:
            raise Failed(f"the chip {chip} did not come up in its guest")
        name = os.path.basename(device)
        line = Line(guest, chip, device, str(number), f"/sys/class/tty/{name}/dev", None, tools)
        line.driver, line.chip, line.gadget = "chip", chip, far
        lines.append(line)
    return lines


def main():
    parser = argparse.ArgumentParser()
    for name in ("work", "kernel", "modules", "busybox", "updater", "agent", "chip", "init", "panel", "guest_panel",
                 "image_tool"):
        parser.add_argument("--" + name.replace("_", "-"), required=True)
    parser.add_argument("--mode", choices=("table", "paced"), default="table")
    args = parser.parse_args()
    paced = args.mode == "paced"
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("driver tests: stopped by SIGTERM"))
    deadline = time.time() + WHOLE_RUN_WITHIN
    # This run's files: images, the guest's file system, the panels'
    # memories, QEMU's trace.
    run_dir = os.path.join(args.work, "run")
    if os.path.exists(run_dir):
        shutil.rmtree(run_dir)
    images = os.path.join(run_dir, "images")
    os.makedirs(images)
    with open(os.path.join(run_dir, "zeros"), "wb") as f:
        f.write(bytes(MEMORY))
    initrd = os.path.join(run_dir, "initramfs.cpio.gz")
    make_initramfs(args, images, os.path.join(run_dir, "initramfs"), initrd)
    trace = os.path.join(run_dir, "trace.log")

    guests = {}
    results = Results()
    # The guests boot side by side, each started by a thread of its own that
    # lives to the end: QEMU is killed when the thread that started it ends.
    finished = threading.Event()
    try:
        plan = {"serial": None, **{f"chips{n}": chips for n, chips in enumerate(chip_groups(), 1)}}
        failures = []
        up = threading.Semaphore(0)

        def boot_one(name, chips):
            try:
                guests[name] = boot(args, name, initrd, trace, chips, paced)
            except Failed as failure:
                failures.append(str(failure))
            up.release()
            finished.wait()

        for item in plan.items():
            threading.Thread(target=boot_one, args=item, daemon=True).start()
        for _ in plan:
            up.acquire()
        if failures:
            raise Failed("; ".join(failures))
        tools = {"panel": args.panel, "run": run_dir, "images": images}
        lines = serial_lines(guests["serial"], tools)
        for name, chips in plan.items():
            if chips:
                lines += chip_lines(guests[name], chips, tools)
        if paced:
            lines = [line for line in lines if line.driver in ("acm", "chip")]
            workers = [threading.Thread(target=paced_update, args=(line, results)) for line in lines]
        else:
            turns = {id(guest): Turns() for guest in guests.values()}  # each guest's console its own
            workers = [threading.Thread(target=run_cases, args=(line, results, turns[id(line.guest)], deadline))
                       for line in lines]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        for guest in guests.values():
            guest.stop()
        for line in lines:
            if line.host is not None:
                os.close(line.host)
        events = read_trace(trace) if not paced else []
        for line in lines if not paced else []:
            widths = line.widths
            if line.driver in LINE_EVENTS:
                problems, windows = line.settings or (["not run"], [])
                for window in windows:
                    seen, width = judge(LINE_EVENTS[line.driver](e for e in events if window[0] <= e[0] <= window[1]))
                    problems = problems + [p for p in seen if p not in problems]
                    if width is not None:
                        widths.append(width)
                results.record(line, SETTINGS_CASE, problems)
            if widths:
                note_widths(line, widths)
            if line.flow_widths:
                note_widths(line, line.flow_widths, "the chip's own flow control on from the open")
    except Failed as failure:
        print(f"driver tests: {failure}", flush=True)
        results.failed += 1
    finally:
        for guest in list(guests.values()):
            guest.stop()
        finished.set()
    print(f"{results.passed} passed, {results.failed} failed", flush=True)
    return 0 if results.failed == 0 and results.passed > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
