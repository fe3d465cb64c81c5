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
which run it on a pseudo-terminal and press Esc there. The Windows commands
(.exe, C:\\) run under Wine when --wine is given.

  doc-commands.py --root UNPACKED_DEB --work DIR [--deb DEB] [--only linux|windows]
                  [--wine WINE --zip-dir UNPACKED_ZIP_FOLDER --wine-prefix DIR]

Prints PASS or FAIL for every command and ends with status 0 only when all
passed.
"""

import argparse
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

    def runs_updater(self):
        """The Linux updater anywhere in the line (a pipeline's last part)."""
        return self.program() != "man" and re.search(r"(^|[\s|])quendal-update(\s|$)", self.text) is not None


# ---------------------------------------------------------------- reading

def guide_commands(path):
    lines = open(path, encoding="utf-8").read().split("\n")
    commands = []
    unknown = []
    note = []
    in_fence = False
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
            if Command(where, stripped).program() in COMMANDS:
                commands.append(Command(where, stripped, " ".join(note)))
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

    def shell(self, text, env, stdin=b"", timeout=WAIT):
        return subprocess.run(["bash", "-c", text], cwd=self.files, env=env, input=stdin,
                              capture_output=True, timeout=timeout)

    # -- the simulated panel

    def start_panel(self, command_text=None):
        """Starts the simulated panel of a document's command (or a plain one)
        on a link of its own; returns (process, link)."""
        self.runs += 1
        link = os.path.join(self.work, f"line{self.runs}")
        if command_text:
            words = shlex.split(command_text.rstrip("&").strip())
            words = [w for w in words]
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

    def ensure_image(self, name):
        if not os.path.exists(os.path.join(self.files, name)):
            subprocess.run([os.path.join(self.bin, "quendal-image"), "make", "--kind", "firmware",
                            "--version", "3.05", "--pages", "20", "-o", name],
                           cwd=self.files, check=True, capture_output=True)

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
        label = command if not panel_command else Command(command.source, f"{panel_command}  +  {command.text}")
        self.result(not problems, label, "; ".join(problems) + "\n" + transcript)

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
        pid, fd = pty.fork()
        if pid == 0:
            os.chdir(self.files)
            env = self.env(None if "QUENDAL_COM" in updater.text else line)
            env["LANG"] = "C"  # CP866 on the terminal too
            os.execvpe("bash", ["bash", "-c", text], env)
        out = b""
        sent_port = sent_esc = False
        deadline = time.monotonic() + WAIT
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
            if not sent_port and "COM9) ?".encode("cp866") in out:
                os.write(fd, b"1\r")
                sent_port = True
            if not sent_esc and "открыт".encode("cp866") in out:
                os.write(fd, b"\x1b")
                sent_esc = True
        _, wait_status = os.waitpid(pid, 0)
        os.close(fd)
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
        if os.waitstatus_to_exitcode(wait_status) != 1:
            problems.append(f"exit status {os.waitstatus_to_exitcode(wait_status)}")
        self.result(not problems, Command(updater.source, f"{panel_command}  +  {updater.text}  +  Esc"),
                    "; ".join(problems) + "\n" + transcript)

    def run_plain(self, command):
        """A command that needs no panel: the image tool, the manual, the
        stand-ins for the system's commands, iconv over a saved log."""
        text = self.substitute(command.text, os.path.join(self.work, "no-line"))
        run = self.shell(text, self.env())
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

    def run_apt(self, command):
        """apt install of the package, simulated: the package and its
        dependencies resolve, nothing is installed."""
        debs = [f for f in os.listdir(self.files) if f.endswith(".deb")]
        text = command.text.replace("apt install", "apt-get install --simulate", 1)
        run = self.shell(text, self.env())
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
        server = shutil.which("wineserver") or "/usr/lib/wine/wineserver64"
        self.server_program = server
        if not os.path.exists(os.path.join(self.prefix, "system.reg")):
            os.makedirs(self.prefix, exist_ok=True)
            subprocess.run([wine, "wineboot", "-i"], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            subprocess.run([server, "-w"], env=self.env)
        ports = os.path.join(runner.work, "ports.reg")
        with open(ports, "w") as f:
            f.write("REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Wine\\Ports]\n")
            for n in range(1, 10):
                f.write(f'"COM{n}"="{self.link}"\n')
        subprocess.run([wine, "regedit", "/S", ports], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run([server, "-k"], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run([server, "-w"], env=self.env)
        # A server in the foreground of this session: one that daemonizes
        # takes the first pseudo-terminal it opens as its controlling
        # terminal and dies when that line closes.
        self.server = subprocess.Popen([server, "-f", "-p"], env=self.env,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.5)
        shutil.rmtree(self.quendal, ignore_errors=True)
        shutil.copytree(zip_dir, self.quendal)
        self.cmd("exit")  # Wine's services start here, not inside a check

    def close(self):
        subprocess.run([self.server_program, "-k"], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.server.wait()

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
        image = r.image_name(command)
        if image and not os.path.exists(os.path.join(self.quendal, image)):
            subprocess.run([os.path.join(r.bin, "quendal-image"), "make", "--kind", "firmware", "--version", "3.05",
                            "--pages", "20", "-o", os.path.join(self.quendal, image)], check=True, capture_output=True)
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
        r.result(not problems, command, "; ".join(problems) + "\n" + transcript)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True, help="the unpacked .deb")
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
        if program == "apt":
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

    print(f"\ndocument commands: {runner.passed} passed, {len(runner.failed)} failed")
    for f in runner.failed:
        print(f"   failed: {f}")
    sys.exit(0 if not runner.failed else 1)


if __name__ == "__main__":
    main()
