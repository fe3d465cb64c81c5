"""What every check of the documents shares: the commands as read, the
scratch folder they run in with the package's programs first on PATH, the
stand-ins for what this machine must not touch, the simulated panel that
answers an updater command, and what a command's note promises.

The stand-ins, because the machine that runs the checks has no panel and
must not be changed:

  /dev/ttyUSB0, /dev/ttyACM0, /dev/serial/by-id/..., /tmp/quendal-com1
        a link in the scratch folder to the simulated panel's line;
  sudo  runs the rest of the line as the current user, and refuses a
        package tool (apt, apt-get, dpkg) that does not only simulate;
  usermod
        checks its arguments (the group and the user exist) and changes
        nothing.

An updater command runs against a simulated panel started for it. Its
answer to the port question comes on standard input unless the command
gives it; it runs without a controlling terminal (setsid), except in the
Esc rehearsals, which run it on a pseudo-terminal and press Esc there. One
that names QUENDAL_LOG must leave that log, holding a frame for every frame
the simulated panel took and the completed update as its outcome. One with
an option (--help, --version, --ports) needs no panel and must end with
status 0 and what the option promises: the usage naming the options, the
log, the port mapping and the guide; the version; the list of ports, in
which a COMn given by a stand-in link (a panel is started for it) leads to
the panel's device. One with --identify runs against a simulated panel too,
and must show the device information and end with status 0, the panel
having received nothing but the information request.

Each check prints PASS or FAIL for every command and ends with status 0
only when all passed.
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

# The source tree these checks belong to.
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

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
IDENTIFY = "--identify"  # the one argument: the panel asked, nothing written
SERIAL_LINE = "Серийный номер прибора"
LOG_VARIABLE = re.compile(r"QUENDAL_LOG=([^\s\"]+)")
LOG_RECORD = re.compile(r"^ *\d+  \d+  (\S+) +(.*)$")
FRAME_BYTES = 258

GREETING_ATTEMPT_MS = 16000  # one attempt to read the greeting
COMPLETION = "Обновление микрокода завершенно."
IMAGE_FILE = "Файл:             "  # the image tool's report: its first line, and its verdict
IMAGE_VERDICT = "Итог:             загрузится"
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

    def installs_package(self):
        """apt, as the user or through sudo: only ever simulated here."""
        w = self.words()
        return w[1:2] == ["apt"] if w[:1] == ["sudo"] else w[:1] == ["apt"]

    def option(self):
        """The updater's option when it is the one argument (--help, --ports)."""
        w = self.words()
        if len(w) == 2 and w[0] in ("quendal-update", "quendal-update.exe") and w[1] in OPTIONS:
            return w[1]
        return None

    def identifies(self):
        """The updater with --identify as the one argument."""
        w = self.words()
        return len(w) == 2 and w[0] in ("quendal-update", "quendal-update.exe") and w[1] == IDENTIFY

    def runs_updater(self):
        """The Linux updater anywhere in the line (a pipeline's last part),
        for an update: not with an option, nor only to ask the panel."""
        return (self.program() != "man" and self.option() is None and not self.identifies() and
                re.search(r"(^|[\s|])quendal-update(\s|$)", self.text) is not None)


def read(path, mode="r"):
    """A whole file: text (UTF-8), or bytes with mode "rb"."""
    with open(path, mode, **({} if "b" in mode else {"encoding": "utf-8"})) as f:
        return f.read()


def document_text(path):
    """A document as installed: gzip-compressed (.gz) or plain, and for
    Windows with a byte-order mark and CR LF line ends."""
    with (gzip.open(path) if path.endswith(".gz") else open(path, "rb")) as f:
        raw = f.read()
    return raw.decode("utf-8-sig").replace("\r\n", "\n")


def russian_locale(work):
    """The environment of a Russian locale, ru_RU.UTF-8: where this machine
    lacks it, made in `work` from the locales package's sources, for these
    runs only."""
    env = {"LANG": "ru_RU.UTF-8"}
    installed = subprocess.run(["locale", "-a"], capture_output=True, text=True).stdout.split()
    if not any(name.lower().replace("-", "") == "ru_ru.utf8" for name in installed):
        locales = os.path.join(work, "locales")
        if not os.path.isdir(os.path.join(locales, "ru_RU.UTF-8")):
            os.makedirs(locales, exist_ok=True)
            subprocess.run(["localedef", "-i", "ru_RU", "-f", "UTF-8", os.path.join(locales, "ru_RU.UTF-8")],
                           check=True, capture_output=True)
        env["LOCPATH"] = locales
    return env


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


class Runner:
    """The scratch folder, the stand-ins and the runs that every check of
    the documents makes, and the tally of what passed."""

    def __init__(self, root, work):
        self.root = os.path.abspath(root)
        self.bin = os.path.join(self.root, "usr/bin")
        self.work = os.path.abspath(work)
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
            # The rest of the line as the current user; a package tool only
            # when it simulates, so that no command of a document changes
            # this machine's packages.
            "sudo": (
                "#!/bin/sh\n"
                'case "$1" in apt|apt-get|dpkg)\n'
                '  case " $* " in *" --simulate "*) ;; *) echo "sudo stand-in: $1 runs only simulated" >&2; exit 2 ;; esac ;;\n'
                "esac\n"
                'exec "$@"\n'
            ),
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
        env.pop("LC_CTYPE", None)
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
        return read(path, "rb") if os.path.exists(path) else b""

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
        transcript = out.decode("utf-8", "replace")  # the locale's codeset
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
        it names the image with its SHA-256, it holds a frame for every frame
        the simulated panel took, and its last outcome is the completed
        update, with the port."""
        if not os.path.exists(path):
            return [f"no log {path}"]
        lines = [line for line in read(path, "rb").decode("utf-8", "replace").lstrip("\ufeff").split("\r\n") if line]
        records = [LOG_RECORD.match(line) for line in lines]
        problems = [f"not a record of the log: {line}" for line, r in zip(lines, records) if r is None]
        records = [r for r in records if r]
        if not records or records[0].group(1) != "начало" or "quendal-update" not in records[0].group(2):
            problems.append("the log does not begin with the program's start")
        frames = [r for r in records if r.group(1) == "->" and len(r.group(2).split()) == FRAME_BYTES]
        taken = re.search(r"^Frames received: (\d+)", report, re.M)
        if not taken or len(frames) != int(taken.group(1)):
            problems.append(f"the log holds {len(frames)} frames; the simulated panel: "
                            f"{taken.group(0) if taken else 'no count'}")
        if not any(r.group(1) == "образ" and re.search(r", SHA-256 [0-9a-f]{64}$", r.group(2)) for r in records):
            problems.append("the log does not name the image with its SHA-256")
        outcomes = [r.group(2) for r in records if r.group(1) == "итог"]
        if not outcomes or not outcomes[-1].startswith("обновление завершено") or ", порт COM" not in outcomes[-1]:
            problems.append(f"the log's outcome: {outcomes[-1:] or 'none'}")
        return problems

    @staticmethod
    def check_option(option, out, status, text="", line=None):
        """What an option promises: the usage naming the options, the log,
        the port mapping (Linux) and the guide, in the system's own words
        (a command of the .exe is Windows'); the version; the list of ports,
        with the device that a COMn given by a link leads to."""
        problems = [] if status == 0 else [f"exit status {status}, not 0"]
        if option in ("--help", "-h", "/?") and ".exe" in text:
            problems += [f"the usage does not name {n}" for n in ("--ports", 'set "QUENDAL_LOG=', "guide-ru.txt")
                         if n not in out]
            problems += [f"the Windows usage names {n}" for n in ("Linux", "/dev/", "/usr/", "man ") if n in out]
        elif option in ("--help", "-h", "/?"):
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

    @staticmethod
    def check_identify(out, status, report):
        """What --identify promises: the device information shown, status 0,
        and the simulated panel given the information request alone (no
        frame, one byte)."""
        problems = [] if status == 0 else [f"exit status {status}, not 0"]
        if DEVICE_RULE not in out or SERIAL_LINE not in out:
            problems.append("no device information")
        if (not re.search(r"^Frames received: 0,", report, re.M) or
                not re.search(r"\b1 bytes received\b", report)):
            problems.append(f"the simulated panel got more than the information request:\n{report}")
        return problems

    def run_identify(self, command):
        """--identify against a plain simulated panel, the port's answer on
        standard input, no controlling terminal."""
        def run(line):
            text = self.substitute(command.text, line)
            env = self.env(None if "QUENDAL_COM" in command.text else line)
            return self.shell(f"setsid -w bash -c {shlex.quote(text)}", env, b"1\n")
        ended = self.with_panel(command, None, run)
        if ended is None:
            return
        run, _, report = ended
        out = run.stdout.decode("utf-8", "replace")  # the codeset LANG names
        problems = self.check_identify(out, run.returncode, report)
        self.result(not problems, command, "; ".join(problems) + "\n" + out)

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
        out = run.stdout.decode("utf-8", "replace")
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
        env["LANG"] = "ru_RU.CP866"  # CP866 on the terminal too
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
        # Every text in the locale's codeset, the image tool's as the updater's.
        out = run.stdout.decode("utf-8", "replace") + run.stderr.decode("utf-8", "replace")
        ok = run.returncode == 0
        if program == "quendal-image" and " info " in f" {text} ":
            ok = run.returncode == 0 and IMAGE_VERDICT in out
        elif program == "sudo" and "dmesg" in text:
            # The kernel's log may hold no tty line, or be closed to this user.
            ok = run.returncode in (0, 1) and "not found" not in out
        elif program == "iconv":
            ok = run.returncode == 0 and ("grep -q" in text or "Программа обновления" in out)
        elif program == "grep":
            ok = run.returncode == 0  # the saved output holds what it looks for
        self.result(ok, command, f"exit status {run.returncode}\n{out}")

    def run_apt(self, command, cwd=None):
        """apt install of the package, simulated: the package and its
        dependencies resolve, nothing is installed."""
        debs = [f for w in command.words() if w.endswith(".deb") for f in glob.glob(os.path.join(cwd or self.files, w))]
        text = command.text.replace("apt install", "apt-get install --simulate", 1)
        run = self.shell(text, self.env(), cwd=cwd)
        out = (run.stdout + run.stderr).decode("utf-8", "replace")
        self.result(run.returncode == 0 and "quendal-update" in out and debs, command, out)


def arguments(description):
    """The arguments of every check: the unpacked .deb, whose programs run
    the commands, and the scratch folder."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--root", required=True, help="the unpacked .deb")
    parser.add_argument("--work", required=True, help="the scratch folder, made anew")
    return parser


def finish(runner):
    print(f"\ndocument commands: {runner.passed} passed, {len(runner.failed)} failed")
    for f in runner.failed:
        print(f"   failed: {f}")
    sys.exit(0 if not runner.failed else 1)
