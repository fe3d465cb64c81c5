#!/usr/bin/env python3
"""Key presses at the Windows console, under Wine.

The updater (through tests/wine/updater.sh) runs in a tmux pane, which is
its console; keys are typed into the pane with tmux send-keys. Its COM port
is a pseudo-terminal whose far end plays a loader that stays silent unless
told otherwise. Standard output goes to a file, so that the bytes are
checked exactly as the program wrote them, not as the screen shows them.

Wine's console swallows a lone Esc byte; two Esc bytes in one write arrive
as one Esc key, so that is how Esc is typed here. It reads keys only from a
terminal on standard input, so the port number is typed too, not piped.

Run by scripts/test-windows.sh, which prepares the Wine prefix (COM1..COM9
lead to --link) and keeps a wineserver running.
"""

import argparse
import os
import select
import shlex
import shutil
import subprocess
import sys
import tempfile
import termios
import time
import traceback


def console(text):
    """The CP866 bytes with CR LF line ends that the updater writes."""
    return text.replace("\n", "\r\n").encode("cp866")


TITLE = console("Программа обновления ППКОП Quendal 5T16\n")
QUESTION = console("\nВыберите COM  порт(1-COM1,2-COM2,3-COM3...,9-COM9) ?")
PORT_OPEN = console("\nCOM1 открыт. Включите питание прибора или нажмите любую клавишу для выхода.\n")
NO_LOADER = console("Загрузчик не обнаружен.\nДля завершения программы нажмите любую клавишу.")

NO_LOADER_GREETING = bytes(7)  # byte 6 is not 1: no loader

# Never reached: these runs end before the image is opened.
NO_IMAGE = "/nonexistent/update.dat"

WAIT = 30.0  # upper bound of every wait; none is expected to come near it

# One failed read attempt: a stray byte ends the program's read 2 s later;
# the rest leaves it time to look at the keyboard before the next byte.
ONE_FAILED_READ = 3.0


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def wait_until(predicate, what, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise Failure("gave up waiting for " + what)
        time.sleep(0.02)


class Line:
    """The serial line: a pseudo-terminal, its far end played here."""

    def __init__(self, link):
        self.master, self.slave = os.openpty()
        next_link = link + ".next"
        if os.path.lexists(next_link):
            os.unlink(next_link)
        os.symlink(os.ttyname(self.slave), next_link)
        os.rename(next_link, link)

    def close(self):
        os.close(self.master)
        os.close(self.slave)

    def configured(self):
        return not termios.tcgetattr(self.slave)[3] & termios.ICANON

    def send(self, data):
        os.write(self.master, data)

    def receive(self, count, timeout):
        got = b""
        deadline = time.monotonic() + timeout
        while len(got) < count:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.master], [], [], left)[0]:
                break
            got += os.read(self.master, count - len(got))
        return got

    def fail_one_read(self):
        """A stray byte, then silence: the program's read attempt ends, and
        it looks at the keyboard before the next one."""
        self.send(b"\x55")
        time.sleep(ONE_FAILED_READ)


class Pane:
    """The updater in a tmux pane; standard output and status into files."""

    def __init__(self, tmux, name, workdir, program_command):
        self.tmux = tmux
        self.name = name
        self.out = os.path.join(workdir, name + ".out")
        self.status_file = os.path.join(workdir, name + ".status")
        self.err = os.path.join(workdir, name + ".err")
        for path in (self.out, self.status_file, self.err):
            if os.path.exists(path):
                os.unlink(path)
        shell = "{} >{} 2>{}; echo $? >{}.part; mv {}.part {}".format(
            program_command,
            shlex.quote(self.out),
            shlex.quote(self.err),
            shlex.quote(self.status_file),
            shlex.quote(self.status_file),
            shlex.quote(self.status_file),
        )
        self.tmux("new-session", "-d", "-s", name, "-x", "120", "-y", "40", "sh", "-c", shell)

    def wait_for_console(self):
        """Wine's console takes the pane's terminal (raw, no echo) a moment
        after the program starts; keys typed before that would be read by
        the terminal's line editing instead (Enter turning into Ctrl+J)."""
        tty = self.tmux("display-message", "-p", "-t", self.name, "#{pane_tty}").strip()
        fd = os.open(tty, os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            wait_until(lambda: not termios.tcgetattr(fd)[3] & termios.ICANON, "the console to take the terminal")
        finally:
            os.close(fd)

    def keys(self, *keys):
        self.tmux("send-keys", "-t", self.name, *keys)

    def bytes(self, *hex_bytes):
        """Raw bytes to the pane's terminal, in one write."""
        self.tmux("send-keys", "-t", self.name, "-H", *hex_bytes)

    def output(self):
        try:
            with open(self.out, "rb") as f:
                return f.read()
        except FileNotFoundError:
            return b""

    def errors(self):
        try:
            with open(self.err, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def running(self):
        return not os.path.exists(self.status_file)

    def wait_for_output(self, expected):
        wait_until(lambda: self.output().endswith(expected), "the program to write " + repr(expected[-20:]))

    def status(self):
        wait_until(lambda: not self.running(), "the program to end")
        with open(self.status_file) as f:
            return int(f.read().strip())

    def screen(self):
        return self.tmux("capture-pane", "-p", "-t", self.name, check=False)

    def close(self):
        self.tmux("kill-session", "-t", self.name, check=False)


class Harness:
    def __init__(self, args):
        self.updater = args.updater
        self.link = args.link
        self.workdir = tempfile.mkdtemp(prefix="keys-", dir=args.workdir)
        self.socket = os.path.join(self.workdir, "tmux.socket")
        self.count = 0
        self.opened = []  # this case's lines and panes, closed after it

    def tmux(self, *args, check=True):
        result = subprocess.run(
            ["tmux", "-S", self.socket, "-f", "/dev/null", *args],
            stdin=subprocess.DEVNULL,
            capture_output=True,
            text=True,
        )
        if check and result.returncode != 0:
            raise Failure("tmux {} failed: {}".format(args[0], result.stderr.strip()))
        return result.stdout

    def start(self):
        """The updater in a new pane, on a new line. Now and then Wine
        fails to start a program at all (it ends at once, having written
        nothing, and says why on standard error); that is Wine's doing,
        not the program's, and the start is tried again."""
        command = shlex.quote(self.updater) + " " + shlex.quote(NO_IMAGE)
        why = ""
        for _ in range(3):
            self.count += 1
            line = Line(self.link)
            self.opened.append(line)
            pane = Pane(self.tmux, "run{}".format(self.count), self.workdir, command)
            self.opened.append(pane)
            wait_until(lambda: pane.output() or not pane.running(), "the program to start")
            if pane.output():
                return line, pane
            why = pane.errors()
            print("  Wine did not start the program, again: " + why.strip()[-300:], flush=True)
        raise Failure("Wine did not start the program: " + why.strip()[-300:])

    def close_all(self):
        for thing in reversed(self.opened):
            thing.close()
        self.opened = []

    def screens(self):
        return [thing.screen() for thing in self.opened if isinstance(thing, Pane)]

    def stop(self):
        self.tmux("kill-server", check=False)


def answer_port(pane):
    pane.wait_for_output(TITLE + QUESTION)
    pane.wait_for_console()
    pane.keys("1", "Enter")


def typed_esc(pane):
    pane.bytes("1b", "1b")


# Each case takes the harness; what it starts is closed after it.


def letters_and_arrows_do_not_end_the_wait(h):
    line, pane = h.start()
    answer_port(pane)
    wait_until(line.configured, "the program to configure the line")
    # Four key presses, one read attempt for each: an arrow's two codes
    # are one key press, so nothing is left over afterwards.
    pane.keys("Up", "a", "Left", "b")
    for _ in range(4):
        line.fail_one_read()
    check(pane.running(), "the program ended while waiting for the loader")
    line.send(NO_LOADER_GREETING)
    pane.wait_for_output(NO_LOADER)
    # The last wait is for a new key; a code left over would end it at once.
    time.sleep(1.0)
    check(pane.running(), "the program ended without a new key press")
    pane.keys("x")
    check(pane.status() == 1, "exit status is not 1")
    expected = TITLE + QUESTION + PORT_OPEN + NO_LOADER
    check(pane.output() == expected, "output {!r}, expected {!r}".format(pane.output(), expected))


# The table: keys typed while the first read attempt is still waiting,
# then one failed read attempt after another. One waiting key press is
# taken per failed attempt, oldest first; only Esc ends the wait. Each row:
# what is typed, how (tmux key names, or raw bytes in one write), and the
# failed attempt after which the wait ends (0: it does not end).
ATTEMPTS = 4


def typed(*names):
    return ("keys", names)


def raw(*hex_bytes):
    return ("bytes", hex_bytes)


ESC = raw("1b", "1b")  # one Esc key: Wine swallows a lone Esc byte

# Where Wine's console cannot hand over a key as Windows would, the row
# says so and expects what Wine does.
KEY_TABLE = [
    ("a letter", [typed("a")], 0),
    ("Esc", [ESC], 1),
    ("Esc Esc", [ESC, ESC], 1),
    ("Esc, then a letter", [ESC, typed("a")], 1),
    ("two letters, then Esc", [typed("a", "b"), ESC], 3),
    ("an arrow, then Esc", [typed("Up"), ESC], 2),
    ("F1 as xterm sends it, then Esc", [raw("1b", "4f", "50"), ESC], 2),
    # Wine: its console does not know the Linux console's form of F1 and
    # hands it over as three key presses, so Esc comes two attempts later.
    # (A Windows keyboard has no such form; its F1 is the row above.)
    ("F1 as the Linux console sends it, then Esc", [raw("1b", "5b", "5b", "41"), ESC], 4),
    ("\"р\", then Esc", [typed("р"), ESC], 2),
]

# Not run here: Ctrl+C in the final wait. Wine's console leaves the
# terminal's ISIG on, so the terminal turns Ctrl+C into SIGINT for the
# whole pane before Wine sees it: it cannot be typed as a key under Wine.
# The Linux test OnTerminal.CtrlCIsAKeyInTheFinalWait holds that row.
SKIPPED = [
    ("CtrlCIsAKeyInTheFinalWait", "Wine's console cannot be handed Ctrl+C as a key through a terminal"),
]


def greeting_wait_ends_at_the_attempt_that_takes_esc(h):
    runs = []
    for what, steps, ends_at in KEY_TABLE:
        line, pane = h.start()
        answer_port(pane)
        wait_until(line.configured, "the program to configure the line")
        runs.append({"what": what, "steps": steps, "expected": ends_at, "line": line, "pane": pane, "ended": 0})
    for run in runs:
        for how, what in run["steps"]:
            if how == "keys":
                run["pane"].keys(*what)
            else:
                run["pane"].bytes(*what)
    for attempt in range(1, ATTEMPTS + 1):
        for run in runs:
            if not run["ended"]:
                run["line"].send(b"\x55")
        time.sleep(ONE_FAILED_READ)
        for run in runs:
            if not run["ended"] and not run["pane"].running():
                run["ended"] = attempt
    wrong = []
    for run in runs:
        if run["ended"] != run["expected"]:
            wrong.append("{}: ended after attempt {}, expected {}".format(run["what"], run["ended"], run["expected"]))
            continue
        if run["ended"]:
            if run["pane"].status() != 1:
                wrong.append(run["what"] + ": exit status is not 1")
            if run["pane"].output() != TITLE + QUESTION + PORT_OPEN:
                wrong.append("{}: output {!r}".format(run["what"], run["pane"].output()))
            if run["line"].receive(1, 0.2) != b"":
                wrong.append(run["what"] + ": something was sent to the loader")
    check(not wrong, "; ".join(wrong))


CASES = [
    ("LettersAndArrowsDoNotEndTheWait", letters_and_arrows_do_not_end_the_wait),
    ("GreetingWaitEndsAtTheAttemptThatTakesEsc", greeting_wait_ends_at_the_attempt_that_takes_esc),
]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--updater", required=True, help="the wrapper that runs quendal-update.exe under Wine")
    parser.add_argument("--link", required=True, help="the link behind COM1..COM9 in the Wine prefix")
    parser.add_argument("--workdir", required=True, help="a folder for the panes' output")
    args = parser.parse_args()

    h = Harness(args)
    passed = failed = 0
    for name, reason in SKIPPED:
        print("[  SKIP  ] Keys.{}: {}".format(name, reason), flush=True)
    try:
        for name, case in CASES:
            try:
                case(h)
                print("[  PASS  ] Keys." + name, flush=True)
                passed += 1
            except Exception as e:  # a failed check, or the harness itself
                print("[  FAIL  ] Keys.{}: {}".format(name, e), flush=True)
                if not isinstance(e, Failure):
                    traceback.print_exc()
                for screen in h.screens():
                    print("  screen:\n" + screen, flush=True)
                failed += 1
            finally:
                h.close_all()
    finally:
        h.stop()
    if not failed:
        shutil.rmtree(h.workdir, ignore_errors=True)  # kept for a look when something failed
    print("key tests: {} passed, {} failed".format(passed, failed), flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
