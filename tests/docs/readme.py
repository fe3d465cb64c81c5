#!/usr/bin/env python3
"""Runs every command that README.md and the documents that took its
sections show: the lines of their ```sh blocks and the inline `code` that
starts with a program and has an argument, run from the source tree that
holds the README. A document named as PATH#HEADING is read from that
heading to its end (the sections moved there), the rest of it aside.

A command that CI itself runs (the same words on a line of .ci/run or of a
script that it runs, the scripts' literal variables put in, a job count -jN
aside) is found there, word for word, and not run twice. The others run
here: the demo at a pseudo-terminal, answered there; the fault matrix and
the benchmark's short run (QUENDAL_BENCH_QUICK=1) in full; the updater's
examples against a simulated panel (and the device that a plain COMn names,
its open refused by strace); the packaging by hand in the build folders,
with cmake --install into a staging folder (DESTDIR); apt only simulated;
the Windows example under Wine (windows.py). A list of Debian packages
("Debian: `...`") must be what scripts/install-deps.sh installs.

  readme.py --root UNPACKED_DEB --work DIR --readme README.md
            [--readme docs/NAME.md[#HEADING] ...] [--wine WINE --zip ZIP --wine-prefix DIR]
"""

import os
import re
import shlex
import shutil

from common import Command, Runner, arguments, converse, finish, read
from guide_and_manuals import COMMANDS
from windows import WindowsRunner, windows_arguments

# Inline code that names a program but is no whole command: why it stays.
README_NOT_COMMANDS = {
    "setsid -w": "how a script starts the updater; every updater command here runs so",
    "quendal-image info": "the image tool's command named; the guide's examples run it",
}
README_PROGRAMS = {
    "bash", "cmake", "ctest", "(cd", "dpkg", "quendal-update", "quendal-update.exe",
    "man", "ls", "sudo", "apt", "dpkg-buildpackage",
}


def without_comment(line):
    """(command, comment) of a block's line: "cmd   # what it does"."""
    m = re.search(r"\s+#\s", line)
    return (line[:m.start()].strip(), line[m.end():].strip()) if m else (line.strip(), "")


def from_heading(text, heading):
    """The text from the line `heading` on, the lines before it left empty
    so that each keeps its number; all of it when `heading` is None."""
    if heading is None:
        return text
    lines = text.split("\n")
    at = lines.index(heading)
    return "\n" * at + "\n".join(lines[at:])


def readme_commands(text, name):
    """(commands, package lists, unknown lines) of a README's text; `name`
    labels them."""
    lines = text.split("\n")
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
        script = read(os.path.join(source, rel))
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
        elif command.identifies():
            self.r.run_identify(command)
        elif command.runs_updater():
            self.r.run_updater(Command(command.source, text))
            if re.fullmatch(r"COM\d is /dev/\S+", command.note):
                self.default_device(command)
        elif command.installs_package():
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
            ok = ok and "quendal-update" in out and re.search(r"^(NAME|ИМЯ)$", out, re.M) is not None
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
        """"COMn is /dev/NAME": without QUENDAL_COMn the updater takes that
        device, as its log names it. In a mount namespace of its own the
        name holds /dev/null, which the updater refuses without opening, so
        that no real port of this machine (nor its kernel console) is
        touched."""
        n, device = re.fullmatch(r"COM(\d) is (/dev/\S+)", command.note).groups()
        self.r.ensure_image(self.r.image_name(command))
        log = os.path.join(self.r.work, "default-device.log")
        if os.path.exists(log):
            os.remove(log)
        env = self.r.env()
        env["QUENDAL_LOG"] = log
        inner = (f"if [ -e {device} ]; then mount --bind /dev/null {device} || exit 99; fi; "
                 f"exec {command.text}")
        run = self.r.shell(f"setsid -w unshare -m bash -c {shlex.quote(inner)}", env, stdin=f"{n}\n".encode())
        logged = read(log) if os.path.exists(log) else ""
        out = run.stdout.decode("utf-8", "replace")
        ok = (run.returncode == 1 and f"COM{n} = {device}" in logged and
              f"Ошибка: COM{n} занят, неисправен или отсутствует." in out)
        self.r.result(ok, Command(command.source, f"{command.text}  (COM{n} is {device})"),
                      f"exit status {run.returncode}\n{logged}\n{out}{run.stderr.decode('utf-8', 'replace')}")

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
                      "share/man/man1/quendal-update.1.gz", "share/man/ru/man1/quendal-update.1.gz"):
                if not os.path.exists(os.path.join(stage + prefix, f)):
                    ok = False
                    out += f"\nnot installed: {prefix}/{f}"
        if "cpack" in command.words():
            ok = ok and re.search(r"CPack: - package: .* generated", out) is not None
        self.r.result(ok, command, f"exit status {status}\n{out[-3000:]}")

    def packages(self, command):
        """A list of Debian packages: each one installed by scripts/install-deps.sh."""
        listed = read(os.path.join(self.source, "scripts/install-deps.sh"))
        missing = [p for p in command.text.split() if not re.search(rf"(?<![\w:.+-]){re.escape(p)}(?![\w:.+-])", listed)]
        self.r.result(not missing, Command(command.source, f"Debian: {command.text}"),
                      f"not in scripts/install-deps.sh: {' '.join(missing)}")


def main():
    parser = arguments("Runs every command of the README, or finds it in what CI runs.")
    parser.add_argument("--readme", required=True, action="append",
                        help="the README of the source tree, then each document that took its sections")
    windows_arguments(parser, required=False)
    args = parser.parse_args()
    runner = Runner(args.root, args.work)
    windows = WindowsRunner(runner, args.wine, args.zip, args.wine_prefix) if args.wine else None
    source = os.path.dirname(os.path.abspath(args.readme[0]))
    readme = ReadmeRunner(runner, source, windows)
    commands, packages, unknown = [], [], []
    for document in args.readme:
        path, _, heading = document.partition("#")
        found = readme_commands(from_heading(read(path), heading or None), os.path.relpath(path, source))
        commands += found[0]
        packages += found[1]
        unknown += found[2]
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
    finish(runner)


if __name__ == "__main__":
    main()
