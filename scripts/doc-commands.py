#!/usr/bin/env python3
"""Runs every command that the technician's guide and the manual pages show.

The commands are taken from the documents as installed by the package:

  guide   the indented (or fenced) blocks of guide-ru.md, and the inline
          `code` that starts with a command;
  manual  the .EX/.EE examples of each page.

A line of a block that starts with one of COMMANDS is a command; a line
starting with "#" just above it says what the command shows (the guide's
rehearsals), and that is checked. Any other line of a block must be shown
output (Cyrillic text or the rule of hyphens); a line that looks like a
command of an unknown program fails, so that a new command cannot slip in
without a test.

Each command runs in a scratch folder with the package's programs first on
PATH, and with these stand-ins, because the machine that runs the tests has
no panel and must not be changed:

  /dev/ttyUSB0, /dev/ttyACM0, /dev/serial/by-id/..., /tmp/quendal-com1
        a link in the scratch folder to the simulated panel's line;
  sudo  runs the rest of the line as the current user;
  usermod
        checks its arguments (the group and the user exist) and changes
        nothing.

An updater command runs against a simulated panel started for it: the one
its block starts (the rehearsals), else a plain one. Its answer to the port
question comes on standard input unless the command gives it; it runs
without a controlling terminal (setsid), except in the Esc rehearsals,
which run it on a pseudo-terminal and press Esc there. An updater command
that names QUENDAL_LOG must leave that log, holding a frame for every frame
the simulated panel took and the completed update as its outcome. One with
an option (--help, --version, --ports) needs no panel and must end with
status 0 and what the option promises: the usage naming the options, the
log, the port mapping and the guide; the version; the list of ports, in
which a COMn given by a stand-in link (a panel is started for it) leads to
the panel's device. The Windows commands (.exe, C:\\) run under Wine when
--wine is given; cmd's `set "NAME=VALUE"` line runs with the command below
it.

  doc-commands.py --root UNPACKED_DEB --work DIR [--deb DEB] [--only linux|windows]
                  [--wine WINE --zip-dir UNPACKED_ZIP_FOLDER --wine-prefix DIR]

With --readme README.md the commands are the README's instead (its ```sh
blocks and its inline commands), run from the source tree that holds it:
one that CI runs itself must be, word for word, a line of .ci/run or of a
script that it runs, and is not run twice; the demo runs at a
pseudo-terminal and is answered there, the fault matrix and the
benchmark's short run (QUENDAL_BENCH_QUICK=1) in full, the updater's
examples against a simulated panel (and the device that a plain COMn
names, its open refused by strace), the packaging by hand in the build
folders with cmake --install into a staging folder (DESTDIR), apt only
simulated. A list of Debian packages ("Debian: `...`") must be what
scripts/install-deps.sh installs.

Prints PASS or FAIL for every command and ends with status 0 only when all
passed.
"""

import argparse
import glob
import gzip
import os
import pty
import re
import select
import shlex
import shutil
import signal
import subprocess
import sys
import time

# The source tree this script belongs to.
SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

COMMANDS = {
    "quendal-update", "quendal-image", "quendal-panel-sim",
    "quendal-update.exe", "quendal-image.exe",
    "cd", "echo", "iconv", "ls", "sudo", "apt", "man", "id",
}
# Inline `code` is a command when it starts with one of these and has an
# argument (or is one of the single words).
INLINE_COMMANDS = COMMANDS - {"cd", "echo", "ls", "sudo", "iconv"}
INLINE_SINGLE_WORDS = {"id"}

# What the documents call the line, and what stands in for it here.
DEVICE_NAMES = [
    re.compile(r"(?<![\w/.-])/dev/serial/by-id/[^\s]+"),
    re.compile(r"(?<![\w/.-])/dev/ttyUSB0"),
    re.compile(r"(?<![\w/.-])/dev/ttyACM0"),
    re.compile(r"(?<![\w/.-])/tmp/quendal-com1"),
]
BY_ID_DIR = re.compile(r"(?<![\w/.-])/dev/serial/by-id/(?=\s|$)")

# The updater's options, each the one argument; and the log of a run.
OPTIONS = {"--help", "-h", "/?", "--version", "--ports"}
LOG_VARIABLE = re.compile(r"QUENDAL_LOG=([^\s\"]+)")
LOG_RECORD = re.compile(r"^ *\d+  (\S+) +(.*)$")
FRAME_BYTES = 258

GREETING_ATTEMPT_MS = 16000  # one attempt to read the greeting
COMPLETION = "Обновление микрокода завершенно."
DEVICE_RULE = "-" * 38
DOTS = {"точку": 1, "две точки": 2, "пять точек": 5}
WAIT = 180  # upper bound of every run; none comes near it


class Command:
    def __init__(self, source, text, note=""):
        self.source = source  # "guide-ru.md:123"
        self.text = text
        self.note = note      # the "#" lines above it

    def words(self):
        w = self.text.split()
        while w and re.match(r"^[A-Z_][A-Z0-9_]*=", w[0]):
            w = w[1:]
        return w

    def program(self):
        w = self.words()
        return w[0] if w else ""

    def option(self):
        """The updater's option when it is the one argument (--help, --ports)."""
        w = self.words()
        if len(w) == 2 and w[0] in ("quendal-update", "quendal-update.exe") and w[1] in OPTIONS:
            return w[1]
        return None

    def runs_updater(self):
        """The Linux updater anywhere in the line (a pipeline's last part),
        for an update: not with an option."""
        return (self.program() != "man" and self.option() is None and
                re.search(r"(^|[\s|])quendal-update(\s|$)", self.text) is not None)


# ---------------------------------------------------------------- reading

def guide_commands(path):
    lines = open(path, encoding="utf-8").read().split("\n")
    commands = []
    unknown = []
    note = []
    in_fence = False
    # cmd's `set "NAME=VALUE"` holds for the command on the next line: the
    # two run together.
    setting = ""
    for n, line in enumerate(lines, 1):
        where = f"{os.path.basename(path)}:{n}"
        stripped = line.strip()
        if stripped.startswith("```"):
            in_fence = not in_fence
            note = []
            continue
        # List items continue with 2 or 3 blanks; a block is indented by 4
        # more than its context.
        indented = re.match(r"^ {4,}\S", line) and not re.match(r"^ *([-*]|\d+\.) ", line)
        if in_fence or indented:
            if stripped.startswith("#"):
                note.append(stripped.lstrip("#").strip())
                continue
            if re.match(r'^set "[A-Z_][A-Z0-9_]*=[^"]*"$', stripped):
                setting = stripped + " & "
                continue
            if Command(where, stripped).program() in COMMANDS:
                commands.append(Command(where, setting + stripped, " ".join(note)))
                setting = ""
            elif re.match(r"^[a-z][\w.-]*( |$)", stripped):
                unknown.append(f"{where}: {stripped}")
            note = []
            continue
        note = []
        for span in re.findall(r"`([^`]+)`", line):
            words = span.split()
            if words and words[0] in INLINE_COMMANDS and (len(words) > 1 or words[0] in INLINE_SINGLE_WORDS):
                commands.append(Command(where + " (inline)", span))
    return commands, unknown


def man_text(path):
    if path.endswith(".gz"):
        return gzip.open(path, "rt", encoding="utf-8").read()
    return open(path, encoding="utf-8").read()


def unescape_troff(line):
    line = line.replace(r"\-", "-").replace(r"\(aq", "'").replace(r"\(rs", "\\")
    return line.replace(r"\e", "\\").replace(r"\&", "")


def man_commands(path):
    commands = []
    inside = False
    for n, line in enumerate(man_text(path).split("\n"), 1):
        if line.startswith(".EX"):
            inside = True
            continue
        if line.startswith(".EE"):
            inside = False
            continue
        if inside and not line.startswith("."):
            commands.append(Command(f"{os.path.basename(path)}:{n}", unescape_troff(line).strip()))
    return commands


def converse(text, cwd, env, answers, wait=WAIT):
    """Runs the shell line text on a pseudo-terminal of its own, as at a
    technician's terminal: each (prompt, reply) of answers in turn, the reply
    typed once the prompt has shown. Returns (output, exit status, replies
    typed)."""
    pid, fd = pty.fork()
    if pid == 0:
        os.chdir(cwd)
        os.execvpe("bash", ["bash", "-c", text], env)
    out = b""
    answered = 0
    deadline = time.monotonic() + wait
    while time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], 0.2)
        if ready:
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                break
            if not chunk:
                break
            out += chunk
        if answered < len(answers) and answers[answered][0] in out:
            os.write(fd, answers[answered][1])
            answered += 1
    else:
        os.kill(pid, signal.SIGKILL)
    _, wait_status = os.waitpid(pid, 0)
    os.close(fd)
    return out, os.waitstatus_to_exitcode(wait_status), answered


# ---------------------------------------------------------------- running

class Runner:
    def __init__(self, args):
        self.root = os.path.abspath(args.root)
        self.bin = os.path.join(self.root, "usr/bin")
        self.work = os.path.abspath(args.work)
        self.wine = args.wine
        self.zip_dir = args.zip_dir
        self.passed = 0
        self.failed = []
        shutil.rmtree(self.work, ignore_errors=True)
        os.makedirs(self.work)
        self.files = os.path.join(self.work, "files")  # where the commands run
        os.makedirs(self.files)
        self.stubs = os.path.join(self.work, "stubs")
        os.makedirs(self.stubs)
        self.make_stubs()
        self.expected_of_image = {}  # image name -> what the updater shows with it
        self.runs = 0

    def result(self, ok, command, detail=""):
        text = f"{command.source}: {command.text}"
        if ok:
            self.passed += 1
            print(f"PASS  {text}")
        else:
            self.failed.append(text)
            print(f"FAIL  {text}")
            if detail:
                print("      " + detail.rstrip().replace("\n", "\n      "))

    def make_stubs(self):
        stub = {
            "sudo": '#!/bin/sh\nexec "$@"\n',
            "usermod": (
                "#!/bin/sh\n"
                "# Checks the arguments of: usermod -aG GROUP USER\n"
                '[ "$#" -eq 3 ] && [ "$1" = -aG ] || { echo "usermod stand-in: unexpected arguments: $*" >&2; exit 2; }\n'
                'getent group "$2" >/dev/null || { echo "usermod: group $2 does not exist" >&2; exit 6; }\n'
                'id "$3" >/dev/null 2>&1 || { echo "usermod: user $3 does not exist" >&2; exit 6; }\n'
            ),
        }
        for name, text in stub.items():
            path = os.path.join(self.stubs, name)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, 0o755)

    def env(self, line=None):
        env = dict(os.environ)
        env["PATH"] = f"{self.stubs}:{self.bin}:{env.get('PATH', '/usr/bin:/bin')}"
        env["MANPATH"] = os.path.join(self.root, "usr/share/man")
        env["MANPAGER"] = "cat"
        env["PAGER"] = "cat"
        env["LANG"] = "C.UTF-8"
        env.pop("LC_ALL", None)
        env.setdefault("USER", subprocess.run(["id", "-un"], capture_output=True, text=True).stdout.strip())
        for k in [k for k in env if k.startswith("QUENDAL_COM")]:
            del env[k]
        if line:
            env["QUENDAL_COM1"] = line
        return env

    def substitute(self, text, line):
        """The documents' device names, pointed at the simulated panel's line."""
        for pattern in DEVICE_NAMES:
            for name in set(pattern.findall(text)):
                stand_in = os.path.join(self.work, "dev", name.lstrip("/"))
                os.makedirs(os.path.dirname(stand_in), exist_ok=True)
                if os.path.lexists(stand_in):
                    os.unlink(stand_in)
                if line:
                    os.symlink(line, stand_in)
                text = pattern.sub(stand_in, text)
        if BY_ID_DIR.search(text):
            by_id = os.path.join(self.work, "dev", "dev/serial/by-id")
            os.makedirs(by_id, exist_ok=True)
            if not os.listdir(by_id):
                os.symlink("../../ttyUSB0", os.path.join(by_id, "usb-Adapter_USB_Serial_A1B2C3D4-if00-port0"))
            text = BY_ID_DIR.sub(by_id + "/", text)
        return text

    def shell(self, text, env, stdin=b"", timeout=WAIT, cwd=None):
        return subprocess.run(["bash", "-c", text], cwd=cwd or self.files, env=env, input=stdin,
                              capture_output=True, timeout=timeout)

    # -- the simulated panel

    def start_panel(self, command_text=None):
        """Starts the simulated panel of a document's command (or a plain one)
        on a link of its own; returns (process, link)."""
        self.runs += 1
        link = os.path.join(self.work, f"line{self.runs}")
        if command_text:
            words = shlex.split(command_text.rstrip("&").strip())
            if "--link" in words:
                words[words.index("--link") + 1] = link
            else:
                words += ["--link", link]
        else:
            words = ["quendal-panel-sim", "--link", link]
        words[0] = os.path.join(self.bin, words[0])
        out = open(os.path.join(self.work, f"panel{self.runs}.out"), "w+b")
        process = subprocess.Popen(words, cwd=self.files, stdout=out, stderr=subprocess.STDOUT,
                                   env=self.env(), start_new_session=True)
        process.report = out
        deadline = time.monotonic() + 10
        while not os.path.islink(link) and process.poll() is None and time.monotonic() < deadline:
            time.sleep(0.05)
        return process, link

    def with_panel(self, command, panel_command, run):
        """run(line) against a simulated panel started for it; returns the
        run with the panel's exit status and report, or None (and a failure)
        when the run did not end."""
        panel, line = self.start_panel(panel_command)
        try:
            result = run(line)
        except subprocess.TimeoutExpired:
            panel.kill()
            self.stop_panel(panel)
            self.result(False, command, "did not end")
            return None
        status, report = self.stop_panel(panel)
        return result, status, report

    @staticmethod
    def output(run, text, folder):
        """What the command wrote: its standard output, or the file it sent
        that to."""
        redirected = re.search(r">\s*(\S+)\s*$", text)
        if not redirected:
            return run.stdout
        path = os.path.join(folder, redirected.group(1))
        return open(path, "rb").read() if os.path.exists(path) else b""

    def stop_panel(self, process, grace=10):
        try:
            process.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
        process.report.seek(0)
        return process.returncode, process.report.read().decode("utf-8", "replace")

    # -- what the documents' notes promise

    def image_pages(self, name):
        return self.image_pages_in(self.files, name)

    @staticmethod
    def image_pages_in(folder, name):
        path = os.path.join(folder, name)
        if not os.path.exists(path):
            return None
        return max(0, (os.path.getsize(path) - 16) // 256)

    def ensure_image(self, name, folder=None):
        """A 20-page firmware image `name` in `folder` (the scratch files by default)."""
        folder = folder or self.files
        if not os.path.exists(os.path.join(folder, name)):
            subprocess.run([os.path.join(self.bin, "quendal-image"), "make", "--kind", "firmware",
                            "--version", "3.05", "--pages", "20", "-o", name],
                           cwd=folder, check=True, capture_output=True)

    @staticmethod
    def promised(note, pages):
        """(dots, texts) from a note such as «две точки и «Ошибка(01)-...»»:
        the texts in «» are the updater's, or lines of the simulated panel's
        report."""
        messages = re.findall(r"«([^»]+)»", note)
        dots = None
        for words, n in DOTS.items():
            if note.startswith(words):
                dots = n
        if note.startswith("все точки"):
            dots = pages
        return dots, messages

    def check_transcript(self, text, dots, messages, report=""):
        problems = []
        for message in messages:
            if message not in text and message not in report:
                problems.append(f"no «{message}»")
        if dots is not None:
            got = 0
            if DEVICE_RULE in text:
                after = text.split(DEVICE_RULE, 1)[1]
                lines = after.replace("\r", "").split("\n")
                got = sum(len(re.match(r"\.*", line.strip()).group()) for line in lines
                          if re.fullmatch(r"\.+(Ошибка.*)?", line.strip()))
            if got != dots:
                problems.append(f"{got} dots where {dots} were promised")
        return problems

    # -- the commands

    def image_name(self, command):
        for w in shlex.split(command.text.replace("\\", "\\\\")):
            if w.endswith(".dat"):
                return w
        return None

    def run_updater(self, command, panel_command=None, note="", image_note=None):
        """One update: the panel of panel_command (or a plain one) and the
        document's updater command."""
        image = self.image_name(command)
        if image:
            self.ensure_image(image)
        log = LOG_VARIABLE.search(command.text)
        if log and os.path.exists(os.path.join(self.files, log.group(1))):
            os.unlink(os.path.join(self.files, log.group(1)))
        def run(line):
            text = self.substitute(command.text, line)
            env = self.env(None if "QUENDAL_COM" in command.text else line)
            stdin = b"" if command.text.startswith("echo ") else b"1\n"
            if "setsid" not in text:
                text = f"setsid -w bash -c {shlex.quote(text)}"
            return self.shell(text, env, stdin)
        ended = self.with_panel(command, panel_command, run)
        if ended is None:
            return
        run, status, report = ended
        out = self.output(run, command.text, self.files)
        transcript = out.decode("cp866", "replace")
        pages = self.image_pages(image) if image else None
        if image_note is None and image in self.expected_of_image:
            image_note = self.expected_of_image[image]
        promised = note or image_note or ""
        dots, messages = self.promised(promised, pages)
        if not promised:
            dots, messages = pages, [COMPLETION]
        problems = self.check_transcript(transcript, dots, messages, report)
        if COMPLETION in messages and pages is not None:
            if not re.search(rf"^Pages written: {pages}\b", report, re.M):
                problems.append(f"the simulated panel did not take the {pages} pages:\n{report}")
            if not promised and "Update complete: yes" not in report:
                problems.append(f"the simulated panel's report does not say the update is complete:\n{report}")
        if run.returncode != 1 and "echo обновлено" not in command.text:
            problems.append(f"exit status {run.returncode}, not 1")
        if log:
            problems += self.check_log(os.path.join(self.files, log.group(1)), report)
        label = command if not panel_command else Command(command.source, f"{panel_command}  +  {command.text}")
        self.result(not problems, label, "; ".join(problems) + "\n" + transcript)

    @staticmethod
    def check_log(path, report):
        """The log of a completed update: its first record names the program,
        it holds a frame for every frame the simulated panel took, and its
        last outcome is the completed update."""
        if not os.path.exists(path):
            return [f"no log {path}"]
        text = open(path, "rb").read().decode("utf-8", "replace").lstrip("\ufeff")
        records = [LOG_RECORD.match(line) for line in text.split("\r\n") if line]
        problems = [f"not a record of the log: {line}" for line, r in zip(text.split("\r\n"), records) if r is None]
        records = [r for r in records if r]
        if not records or records[0].group(1) != "начало" or "quendal-update" not in records[0].group(2):
            problems.append("the log does not begin with the program's start")
        frames = [r for r in records if r.group(1) == "->" and len(r.group(2).split()) == FRAME_BYTES]
        taken = re.search(r"^Frames received: (\d+)", report, re.M)
        if not taken or len(frames) != int(taken.group(1)):
            problems.append(f"the log holds {len(frames)} frames; the simulated panel: "
                            f"{taken.group(0) if taken else 'no count'}")
        outcomes = [r.group(2) for r in records if r.group(1) == "итог"]
        if not outcomes or not outcomes[-1].startswith("обновление завершено"):
            problems.append(f"the log's outcome: {outcomes[-1:] or 'none'}")
        return problems

    @staticmethod
    def check_option(option, out, status, text="", line=None):
        """What an option promises: the usage naming the options, the log,
        the port mapping and the guide; the version; the list of ports, with
        the device that a COMn given by a link leads to."""
        problems = [] if status == 0 else [f"exit status {status}, not 0"]
        if option in ("--help", "-h", "/?"):
            problems += [f"the usage does not name {n}" for n in ("--ports", "QUENDAL_LOG", "QUENDAL_COMn", "guide-ru")
                         if n not in out]
        elif option == "--version":
            if not re.search(r"^quendal-update \d+\.\d+\.\d+\r$", out, re.M):
                problems.append("no version line")
        elif option == "--ports":
            if not re.search(r"^(Порты программы|COM-порты системы)", out, re.M):
                problems.append("not the list of ports")
            for n, value in re.findall(r"QUENDAL_COM(\d)=(\S+)", text):
                if line and f"COM{n}  {value} -> {os.path.realpath(line)}:" not in out:
                    problems.append(f"COM{n} is not shown as {value} -> {os.path.realpath(line)}")
        return problems

    def run_option(self, command):
        """--help, --version, --ports: no panel is needed, but a COMn given
        for --ports leads to a simulated panel's line, whose device the list
        must name."""
        option = command.option()
        panel, line = None, None
        if option == "--ports" and "QUENDAL_COM" in command.text:
            panel, line = self.start_panel()
        text = self.substitute(command.text, line or os.path.join(self.work, "no-line"))
        run = self.shell(text, self.env())
        if panel:
            panel.kill()
            self.stop_panel(panel, grace=0)
        out = run.stdout.decode("cp866", "replace")
        problems = self.check_option(option, out, run.returncode, text, line)
        self.result(not problems, command, "; ".join(problems) + "\n" + out + run.stderr.decode("utf-8", "replace"))

    def run_esc_rehearsal(self, panel_command, updater):
        """The updater on a pseudo-terminal, Esc pressed as soon as it asks for
        the power: with a power-on delay beyond the first attempt it ends
        before the greeting, else the update goes through and the Esc ends
        the final wait."""
        delay = int(re.search(r"--power-on-delay (\d+)", panel_command).group(1))
        image = self.image_name(updater)
        self.ensure_image(image)
        panel, line = self.start_panel(panel_command)
        text = self.substitute(updater.text, line)
        env = self.env(None if "QUENDAL_COM" in updater.text else line)
        env["LANG"] = "C"  # CP866 on the terminal too
        out, status, answered = converse(text, self.files, env,
                                         [("COM9) ?".encode("cp866"), b"1\r"), ("открыт".encode("cp866"), b"\x1b")])
        sent_esc = answered == 2
        panel.kill()
        self.stop_panel(panel, grace=0)
        transcript = out.decode("cp866", "replace")
        problems = []
        if not sent_esc:
            problems.append("the updater never asked for the power")
        if delay > GREETING_ATTEMPT_MS:
            if DEVICE_RULE in transcript:
                problems.append("Esc did not end the wait before the greeting")
        elif COMPLETION not in transcript:
            problems.append("the update did not go through")
        if status != 1:
            problems.append(f"exit status {status}")
        self.result(not problems, Command(updater.source, f"{panel_command}  +  {updater.text}  +  Esc"),
                    "; ".join(problems) + "\n" + transcript)

    def run_plain(self, command, cwd=None):
        """A command that needs no panel: the image tool, the manual, the
        stand-ins for the system's commands, iconv over a saved log."""
        text = self.substitute(command.text, os.path.join(self.work, "no-line"))
        run = self.shell(text, self.env(), cwd=cwd)
        program = command.program()
        out = run.stdout.decode("utf-8", "replace") + run.stderr.decode("utf-8", "replace")
        ok = run.returncode == 0
        if program == "quendal-image" and " info " in f" {text} ":
            ok = run.returncode == 0 and "Verdict:" in out
        elif program == "sudo" and "dmesg" in text:
            # The kernel's log may hold no tty line, or be closed to this user.
            ok = run.returncode in (0, 1) and "not found" not in out
        elif program == "apt":
            ok = run.returncode == 0
        elif program == "iconv":
            ok = run.returncode == 0 and ("grep -q" in text or "Программа обновления" in out)
        self.result(ok, command, f"exit status {run.returncode}\n{out}")

    def run_apt(self, command, cwd=None):
        """apt install of the package, simulated: the package and its
        dependencies resolve, nothing is installed."""
        debs = [f for w in command.words() if w.endswith(".deb") for f in glob.glob(os.path.join(cwd or self.files, w))]
        text = command.text.replace("apt install", "apt-get install --simulate", 1)
        run = self.shell(text, self.env(), cwd=cwd)
        out = (run.stdout + run.stderr).decode("utf-8", "replace")
        self.result(run.returncode == 0 and "quendal-update" in out and debs, command, out)


class WindowsRunner:
    """The Windows commands, under Wine: the unpacked zip is C:\\quendal, and
    COM1 to COM9 of the Wine prefix lead to one link that each run points at
    the simulated panel (the Linux one) started for it. The locale is
    Russian, as on the technician's laptop: Wine then uses code pages 1251
    and 866 as a Russian Windows does. Each command runs from a batch file
    in code page 866, as typed at cmd's prompt."""

    def __init__(self, runner, wine, zip_dir, prefix):
        self.runner = runner
        self.wine = wine
        self.prefix = os.path.abspath(prefix)
        self.quendal = os.path.join(self.prefix, "drive_c", "quendal")
        self.link = os.path.join(runner.work, "wine-com")
        self.env = dict(os.environ, WINEPREFIX=self.prefix, WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=", LANG="ru_RU.UTF-8")
        self.env.pop("LC_ALL", None)
        installed = subprocess.run(["locale", "-a"], capture_output=True, text=True).stdout.split()
        if not any(name.lower().replace("-", "") == "ru_ru.utf8" for name in installed):
            # Made here from the locales package's sources, for this run only.
            locales = os.path.join(runner.work, "locales")
            os.makedirs(locales, exist_ok=True)
            subprocess.run(["localedef", "-i", "ru_RU", "-f", "UTF-8", os.path.join(locales, "ru_RU.UTF-8")],
                           check=True, capture_output=True)
            self.env["LOCPATH"] = locales
        # The prefix made once, COM1 to COM9 leading to the link, and a
        # wineserver of this session's left running until close().
        prepared = subprocess.run([os.path.join(SOURCE, "tests", "wine", "prefix.sh"), wine, self.link],
                                  env=self.env)
        if prepared.returncode != 0:
            raise RuntimeError("the Wine prefix is not ready (tests/wine/prefix.sh)")
        shutil.rmtree(self.quendal, ignore_errors=True)
        shutil.copytree(zip_dir, self.quendal)

    def close(self):
        subprocess.run(["wineserver", "-k"], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(["wineserver", "-w"], env=self.env)

    def cmd(self, line, stdin=b""):
        with open(os.path.join(self.quendal, "doc-command.bat"), "wb") as f:
            f.write(f"@cd /d C:\\quendal\r\n{line}\r\n".encode("cp866"))
        return self.wine_run(["cmd", "/c", "C:\\quendal\\doc-command.bat"], stdin)

    def wine_run(self, args, stdin=b""):
        """Through files, not pipes: Wine's own background processes inherit
        the descriptors and would hold a pipe open long after the run."""
        names = [os.path.join(self.runner.work, f"wine.{n}") for n in ("in", "out", "err")]
        with open(names[0], "wb") as f:
            f.write(stdin)
        with open(names[0], "rb") as i, open(names[1], "wb") as o, open(names[2], "wb") as e:
            status = subprocess.run([self.wine] + args, env=self.env, stdin=i, stdout=o, stderr=e,
                                    timeout=WAIT).returncode
        out, err = (open(n, "rb").read() for n in names[1:])
        return subprocess.CompletedProcess(args, status, out, err)

    def point_link(self, line):
        tmp = self.link + ".next"
        if os.path.lexists(tmp):
            os.unlink(tmp)
        os.symlink(line, tmp)
        os.replace(tmp, self.link)

    def run(self, command):
        r = self.runner
        text = command.text
        if text.startswith("cd C:"):
            run = self.cmd(text)
            r.result(run.returncode == 0, command, run.stderr.decode("utf-8", "replace"))
            return
        if command.option():
            run = self.cmd(text)
            out = run.stdout.decode("cp866", "replace")
            problems = r.check_option(command.option(), out, run.returncode)
            r.result(not problems, command, "; ".join(problems) + "\n" + out)
            return
        image = r.image_name(command)
        if image:
            r.ensure_image(image, self.quendal)
        log = LOG_VARIABLE.search(text)
        if log and os.path.exists(os.path.join(self.quendal, log.group(1))):
            os.unlink(os.path.join(self.quendal, log.group(1)))
        if "quendal-image.exe" in text:
            run = self.cmd(text)
            out = run.stdout.decode("utf-8", "replace")
            r.result(run.returncode == 0 and "Verdict:" in out, command, out)
            return
        def run(line):
            self.point_link(line)
            return self.cmd(text, b"" if text.startswith("echo ") else b"1\r\n")
        ended = r.with_panel(command, None, run)
        if ended is None:
            return
        run, status, report = ended
        out = r.output(run, text, self.quendal)
        transcript = out.decode("cp866", "replace")
        problems = r.check_transcript(transcript, image and r.image_pages_in(self.quendal, image), [COMPLETION])
        if not re.search(r"^Update complete: yes", report, re.M):
            problems.append(f"the simulated panel's report:\n{report}")
        if run.returncode != 1:
            problems.append(f"exit status {run.returncode}, not 1")
        if log:
            problems += r.check_log(os.path.join(self.quendal, log.group(1)), report)
        r.result(not problems, command, "; ".join(problems) + "\n" + transcript)

# ---------------------------------------------------------------- the README
#
# The README's commands: the lines of its ```sh blocks and the inline `code`
# that starts with a program and has an argument. A command that CI itself
# runs (the same words on a line of .ci/run or of a script that it runs,
# the scripts' literal variables put in, a job count -jN aside) is checked
# to be that line and not run again; the others run here.

# Inline code that names a program but is no whole command: why it stays.
README_NOT_COMMANDS = {
    "setsid -w": "how a script starts the updater; every updater command here runs so",
}
README_PROGRAMS = {
    "bash", "cmake", "ctest", "(cd", "dpkg", "quendal-update", "quendal-update.exe",
    "man", "ls", "sudo", "apt",
}


def without_comment(line):
    """(command, comment) of a block's line: "cmd   # what it does"."""
    m = re.search(r"\s+#\s", line)
    return (line[:m.start()].strip(), line[m.end():].strip()) if m else (line.strip(), "")


def readme_commands(path):
    """(commands, package lists, unknown lines) of the README."""
    name = os.path.basename(path)
    lines = open(path, encoding="utf-8").read().split("\n")
    commands, packages, unknown = [], [], []
    fence = None
    prose = []  # (line number, text) outside the blocks
    for n, line in enumerate(lines, 1):
        stripped = line.strip()
        if stripped.startswith("```"):
            fence = stripped[3:].strip() if fence is None else None
            continue
        if fence is None:
            prose.append((n, line))
            continue
        if fence != "sh" or not stripped:
            continue
        text, comment = without_comment(stripped)
        command = Command(f"{name}:{n}", text, comment)
        if command.program() in README_PROGRAMS:
            commands.append(command)
        else:
            unknown.append(f"{name}:{n}: {stripped}")
    # Inline code may run over a line's end.
    text = "\n".join(line for _, line in prose)
    starts = []
    offset = 0
    for n, line in prose:
        starts.append((offset, n))
        offset += len(line) + 1
    for m in re.finditer(r"`([^`]+)`", text):
        n = max(line for start, line in starts if start <= m.start())
        span = " ".join(m.group(1).split())
        command = Command(f"{name}:{n} (inline)", span)
        words = command.words()
        if len(words) < 2 or span in README_NOT_COMMANDS:
            continue
        if text[:m.start()].endswith("Debian: "):
            packages.append(command)
        elif command.program() in README_PROGRAMS:
            commands.append(command)
        elif shutil.which(command.program()) or command.program() in COMMANDS:
            unknown.append(f"{command.source}: {span}")
    return commands, packages, unknown


def shell_words(text):
    """A command's words, the job count (-j, -jN) aside; None when it is not
    plain words."""
    try:
        words = shlex.split(text)
    except ValueError:
        return None
    return tuple(w for w in words if not w.startswith("-j"))


def ci_commands(source):
    """{words: where} of every command on a line of .ci/run and of the scripts
    it runs (bash scripts/NAME.sh, followed), each script's variables that
    are set to a plain word put in."""
    found = {}
    todo, seen = [".ci/run"], set()
    while todo:
        rel = todo.pop(0)
        if rel in seen or not os.path.exists(os.path.join(source, rel)):
            continue
        seen.add(rel)
        script = open(os.path.join(source, rel), encoding="utf-8").read()
        values = {}
        for m in re.finditer(r"(?:^|[\s;(])(\w+)=(\"?)([\w./+-]+)\2(?=[\s;)]|$)", script, re.M):
            values.setdefault(m.group(1), set()).add(m.group(3))
        for n, line in enumerate(script.split("\n"), 1):
            if line.lstrip().startswith("#"):
                continue
            for part in re.split(r"\s*(?:;|&&|\|\||\|)\s*", line.split(" #")[0]):
                part = part.strip()
                while re.match(r"^(if|then|else|elif|while|until|do|!|\{|\()\s", part):
                    part = part.split(None, 1)[1] if " " in part else ""
                for variant in expand_variables(part, values):
                    words = shell_words(variant)
                    if words:
                        found.setdefault(words, f"{rel}:{n}")
                m = re.match(r"bash (scripts/[\w.-]+\.sh)\b", part)
                if m:
                    todo.append(m.group(1))
    return found


def expand_variables(text, values):
    m = next((m for m in re.finditer(r"\"?\$\{?(\w+)\}?\"?", text) if m.group(1) in values), None)
    if not m:
        return [text]
    return [v for value in sorted(values[m.group(1)])
            for v in expand_variables(text[:m.start()] + value + text[m.end():], values)]


class ReadmeRunner:
    """The README's commands, from the source tree: those that CI runs are
    found in what CI runs; the demo, the fault matrix, the benchmark, the
    updater's examples, the packaging by hand and the system commands run
    here."""

    def __init__(self, runner, source, windows=None):
        self.r = runner
        self.source = os.path.abspath(source)
        self.windows = windows
        self.ci = ci_commands(self.source)

    def env(self):
        env = self.r.env()
        env["PATH"] = env["PATH"].split(":", 2)[2]  # the system's programs, not the package's
        return env

    def run_by_ci(self, command):
        """The command's parts (a && b) each on a line that CI runs."""
        where = []
        for part in command.text.split("&&"):
            words = shell_words(part.strip())
            if words not in self.ci:
                return False
            where.append(self.ci[words])
        self.r.result(True, Command(command.source, f"{command.text}  (run by CI: {', '.join(where)})"))
        return True

    def run(self, command):
        if self.run_by_ci(command):
            return
        text = command.text
        words = command.words()
        if text == "bash scripts/demo.sh":
            self.demo(command)
        elif text == "bash scripts/fault-matrix.sh":
            self.fault_matrix(command)
        elif text == "bash bench/run.sh":
            self.bench(command)
        elif ".exe" in text:
            if self.windows:
                self.windows.run(command)
            else:
                print(f"SKIP  {command.source}: {text} (Windows: no --wine)")
        elif command.option():
            self.r.run_option(command)
        elif command.runs_updater():
            self.r.run_updater(Command(command.source, text))
            if re.fullmatch(r"COM\d is /dev/\S+", command.note):
                self.default_device(command)
        elif words[0] == "apt":
            self.r.run_apt(command, cwd=self.source)
        elif words[0] in ("man", "ls", "sudo"):
            self.plain(command)
        elif words[0] in ("cmake", "(cd"):
            self.by_hand(command)
        else:
            self.r.result(False, command, "a command that no test knows how to run")

    def plain(self, command):
        run = self.r.shell(self.r.substitute(command.text, os.path.join(self.r.work, "no-line")),
                           self.r.env(), cwd=self.source)
        out = (run.stdout + run.stderr).decode("utf-8", "replace")
        ok = run.returncode == 0
        if command.program() == "man":
            ok = ok and "quendal-update" in out and "NAME" in out
        self.r.result(ok, command, f"exit status {run.returncode}\n{out}")

    def script(self, command, env=None):
        run = self.r.shell(command.text, env or self.env(), cwd=self.source, timeout=900)
        return run.returncode, (run.stdout + run.stderr).decode("utf-8", "replace")

    def demo(self, command):
        """The demo as a technician runs it at a terminal: 1 and Enter at the
        port question, a key at the end."""
        env = self.env()
        env["LANG"] = "C.UTF-8"
        out, status, answered = converse(command.text, self.source, env,
                                         [(b"COM9) ?", b"1\r"), ("Для завершения программы".encode(), b" ")],
                                         wait=900)
        transcript = out.decode("utf-8", "replace")
        ok = status == 0 and answered == 2 and "RESULT: the panel's memory equals the image" in transcript
        self.r.result(ok, command, f"exit status {status}\n{transcript[-3000:]}")

    def default_device(self, command):
        """"COMn is /dev/NAME": without QUENDAL_COMn the updater opens that
        device. strace refuses the open (ENOENT), so that no real port of
        this machine is touched, and shows its name."""
        n, device = re.fullmatch(r"COM(\d) is (/dev/\S+)", command.note).groups()
        self.r.ensure_image(self.r.image_name(command))
        trace = os.path.join(self.r.work, "open.trace")
        run = self.r.shell(f"setsid -w strace -f -qq -P {device} -e trace=open,openat "
                           f"-e inject=open,openat:error=ENOENT -o {trace} {command.text}",
                           self.r.env(), stdin=f"{n}\n".encode())
        traced = open(trace).read() if os.path.exists(trace) else ""
        out = run.stdout.decode("cp866", "replace")
        ok = (run.returncode == 1 and f'"{device}"' in traced and "INJECTED" in traced and
              f"Ошибка: COM{n} занят, неисправен или отсутствует." in out)
        self.r.result(ok, Command(command.source, f"{command.text}  (COM{n} opens {device})"),
                      f"exit status {run.returncode}\n{traced}\n{out}{run.stderr.decode('utf-8', 'replace')}")

    def fault_matrix(self, command):
        status, out = self.script(command)
        rows = [line for line in out.split("\n") if line.startswith("| ") and not line.startswith("| Fault ")]
        ok = status == 0 and "| Fault |" in out and rows and re.search(r"^100% tests passed", out, re.M)
        self.r.result(ok, command, f"exit status {status}\n{out[-3000:]}")

    def bench(self, command):
        """The benchmark's short run: every part of it runs and its table shows.
        A target missed (status 1) is a timing, and no test judges a timing;
        status 2 is an update that went wrong."""
        env = self.env()
        env["QUENDAL_BENCH_QUICK"] = "1"
        status, out = self.script(command, env)
        ok = (status in (0, 1) and "quendal-update timing:" in out and
              re.search(r"^(every target met|some targets MISSED)$", out, re.M) and "BM_" in out)
        self.r.result(ok, Command(command.source, f"QUENDAL_BENCH_QUICK=1 {command.text}"),
                      f"exit status {status}\n{out[-3000:]}")

    def by_hand(self, command):
        """The packaging by hand, in the build folders that the package checks
        made: cmake --install into a staging folder (DESTDIR), not the system."""
        env = self.env()
        stage = os.path.join(self.r.work, "stage")
        env["DESTDIR"] = stage
        status, out = self.script(command, env)
        ok = status == 0
        if "--install" in command.words():
            prefix = command.words()[command.words().index("--prefix") + 1]
            for f in ("bin/quendal-update", "bin/quendal-panel-sim", "bin/quendal-image",
                      "share/man/man1/quendal-update.1.gz"):
                if not os.path.exists(os.path.join(stage + prefix, f)):
                    ok = False
                    out += f"\nnot installed: {prefix}/{f}"
        if "cpack" in command.words():
            ok = ok and re.search(r"CPack: - package: .* generated", out) is not None
        self.r.result(ok, command, f"exit status {status}\n{out[-3000:]}")

    def packages(self, command):
        """A list of Debian packages: each one installed by scripts/install-deps.sh."""
        listed = open(os.path.join(self.source, "scripts/install-deps.sh"), encoding="utf-8").read()
        missing = [p for p in command.text.split() if not re.search(rf"(?<![\w:.+-]){re.escape(p)}(?![\w:.+-])", listed)]
        self.r.result(not missing, Command(command.source, f"Debian: {command.text}"),
                      f"not in scripts/install-deps.sh: {' '.join(missing)}")


def run_readme(runner, args):
    windows = WindowsRunner(runner, args.wine, args.zip_dir, args.wine_prefix) if args.wine else None
    readme = ReadmeRunner(runner, os.path.dirname(os.path.abspath(args.readme)), windows)
    commands, packages, unknown = readme_commands(args.readme)
    for u in unknown:
        runner.failed.append(u)
        print(f"FAIL  {u} (a command of a program that no test knows how to run)")
    try:
        for p in packages:
            readme.packages(p)
        for c in commands:
            readme.run(c)
    finally:
        if windows:
            windows.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True, help="the unpacked .deb")
    parser.add_argument("--readme", help="the README of the source tree: run its commands instead")
    parser.add_argument("--work", required=True)
    parser.add_argument("--deb", help="the .deb, for apt install")
    parser.add_argument("--wine")
    parser.add_argument("--zip-dir", help="the unpacked zip's folder")
    parser.add_argument("--wine-prefix")
    parser.add_argument("--only", choices=["linux", "windows"], help="run only these commands")
    args = parser.parse_args()
    runner = Runner(args)
    if args.deb:
        shutil.copy(args.deb, runner.files)
    if args.readme:
        run_readme(runner, args)
        finish(runner)

    guide = os.path.join(runner.root, "usr/share/doc/quendal-update/guide-ru.md")
    man_dir = os.path.join(runner.root, "usr/share/man/man1")
    commands, unknown = guide_commands(guide)
    for page in sorted(os.listdir(man_dir)):
        commands += man_commands(os.path.join(man_dir, page))
    for u in unknown:
        runner.failed.append(u)
        print(f"FAIL  {u} (a command of a program that no test knows how to run)")

    windows = [c for c in commands if ".exe" in c.text or c.text.startswith("cd C:")]
    linux = [c for c in commands if c not in windows]
    if args.only == "windows":
        linux = []
    if args.only == "linux":
        windows = []

    # Pair the simulated panels with the updater commands: the one of their
    # block, else the first one that names the same line.
    updaters = [c for c in linux if c.runs_updater()]
    panels = [c for c in linux if c.program() == "quendal-panel-sim" and "--help" not in c.text]
    rehearsal = next((u for u in updaters if "/tmp/quendal-com1" in u.text), None)
    image_notes = {}
    later = []

    # The image tool first: it makes the files the updater commands load.
    for c in linux:
        if c.program() == "quendal-image":
            runner.run_plain(c)
            if c.note and " -o " in c.text:
                runner.expected_of_image[c.text.split(" -o ")[1].split()[0]] = c.note
    paired = set()
    for p in panels:
        src_file, src_line = p.source.split(":")[0], int(p.source.split(":")[1].split()[0])
        # An updater command right after it in the same document (the manual
        # pages' "panel & updater" examples).
        follower = next((u for u in updaters if u.source.split(":")[0] == src_file and
                         0 < int(u.source.split(":")[1].split()[0]) - src_line <= 2), None)
        target = follower or rehearsal
        if target is None:
            runner.result(False, p, "no updater command to run it with")
            continue
        if follower:
            paired.add(id(follower))
        if "--power-on-delay" in p.text:
            runner.run_esc_rehearsal(p.text, target)
        else:
            runner.run_updater(target, p.text, p.note)
    # Updater commands with a plain panel; the rehearsal's own command runs
    # here too, with the panel of its step.
    for u in updaters:
        if id(u) in paired:
            continue
        runner.run_updater(u)
    # The image errors of the rehearsal, each with the rehearsal's command.
    if rehearsal:
        for image, note in runner.expected_of_image.items():
            runner.run_updater(Command(rehearsal.source, rehearsal.text.replace("проба.dat", image)), None, note)
    for c in linux:
        program = c.program()
        if c.runs_updater() or program == "quendal-image" or c in panels:
            continue
        if c.option():
            runner.run_option(c)
        elif program == "apt":
            runner.run_apt(c)
        elif program == "iconv":
            later.append(c)
        else:
            runner.run_plain(c)
    for c in later:
        runner.run_plain(c)
    if args.wine:
        win = WindowsRunner(runner, args.wine, args.zip_dir, args.wine_prefix)
        try:
            for c in windows:
                win.run(c)
        finally:
            win.close()
    else:
        for c in windows:
            print(f"SKIP  {c.source}: {c.text} (Windows: no --wine)")

    finish(runner)


def finish(runner):
    print(f"\ndocument commands: {runner.passed} passed, {len(runner.failed)} failed")
    for f in runner.failed:
        print(f"   failed: {f}")
    sys.exit(0 if not runner.failed else 1)


if __name__ == "__main__":
    main()
