#!/usr/bin/env python3
"""Runs every Windows command of the technician's guide as the zip carries
it (guide-ru.txt), under Wine, as typed at cmd's prompt: each from a batch
file in code page 866.

The zip is unpacked where the guide says, on drive C: of the Wine prefix,
and its `cd` must lead into the folder that holds the programs. COM1 to
COM9 of the prefix lead to one link that each run points at a simulated
panel (the Linux one, from the unpacked .deb) started for it. The locale
is Russian, as on the technician's laptop: Wine then uses code pages 1251
and 866 as a Russian Windows does.

  windows.py --root UNPACKED_DEB --work DIR --zip ZIP --wine WINE --wine-prefix DIR
"""

import os
import re
import shutil
import subprocess
import zipfile

from common import (COMPLETION, IMAGE_FILE, IMAGE_VERDICT, LOG_VARIABLE, SOURCE, WAIT, Runner, arguments,
                    document_text, finish, read, russian_locale)
from guide_and_manuals import guide_commands, is_windows

GUIDE = "guide-ru.txt"


def batch(folder, line):
    """A batch file that runs `line` in `folder`, in code page 866 with CR LF,
    as cmd reads what is typed at its prompt on a Russian Windows."""
    return f"@cd /d {folder}\r\n{line}\r\n".encode("cp866")


def zip_folder(names):
    """The one folder at the top of a zip's names."""
    tops = {name.split("/")[0] for name in names}
    if len(tops) != 1 or not all("/" in name for name in names):
        raise ValueError(f"the zip does not hold one folder: {sorted(tops)}")
    return tops.pop()


class WindowsRunner:
    """The zip unpacked on drive C: of a Wine prefix, and the commands run
    there; the runs and their checks are the Linux runner's."""

    def __init__(self, runner, wine, zip_path, prefix):
        self.runner = runner
        self.wine = wine
        self.prefix = os.path.abspath(prefix)
        self.link = os.path.join(runner.work, "wine-com")
        self.env = dict(os.environ, WINEPREFIX=self.prefix, WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=", **russian_locale(runner.work))
        self.env.pop("LC_ALL", None)
        # The prefix made once, COM1 to COM9 leading to the link, and a
        # wineserver of this session's left running until close().
        prepared = subprocess.run([os.path.join(SOURCE, "tests", "wine", "prefix.sh"), wine, self.link],
                                  env=self.env)
        if prepared.returncode != 0:
            raise RuntimeError("the Wine prefix is not ready (tests/wine/prefix.sh)")
        drive_c = os.path.join(self.prefix, "drive_c")
        with zipfile.ZipFile(zip_path) as z:
            self.top = zip_folder(z.namelist())
            self.folder = os.path.join(drive_c, self.top)
            shutil.rmtree(self.folder, ignore_errors=True)
            z.extractall(drive_c)
        self.windows_folder = "C:\\" + self.top

    def guide(self):
        return os.path.join(self.folder, GUIDE)

    def close(self):
        subprocess.run(["wineserver", "-k"], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(["wineserver", "-w"], env=self.env)

    def cmd(self, line, stdin=b"", folder=None):
        with open(os.path.join(self.folder, "doc-command.bat"), "wb") as f:
            f.write(batch(folder or self.windows_folder, line))
        return self.wine_run(["cmd", "/c", self.windows_folder + "\\doc-command.bat"], stdin)

    def wine_run(self, args, stdin=b""):
        """Through files, not pipes: Wine's own background processes inherit
        the descriptors and would hold a pipe open long after the run."""
        names = [os.path.join(self.runner.work, f"wine.{n}") for n in ("in", "out", "err")]
        with open(names[0], "wb") as f:
            f.write(stdin)
        with open(names[0], "rb") as i, open(names[1], "wb") as o, open(names[2], "wb") as e:
            status = subprocess.run([self.wine] + args, env=self.env, stdin=i, stdout=o, stderr=e,
                                    timeout=WAIT).returncode
        out, err = (read(n, "rb") for n in names[1:])
        return subprocess.CompletedProcess(args, status, out, err)

    def point_link(self, line):
        tmp = self.link + ".next"
        if os.path.lexists(tmp):
            os.unlink(tmp)
        os.symlink(line, tmp)
        os.replace(tmp, self.link)

    def run(self, command):
        text = command.text
        if text.startswith("cd C:"):
            self.change_folder(command)
        elif "quendal-image.exe" in text:
            self.image_tool(command)
        elif command.option():
            self.option(command)
        elif command.identifies():
            self.identify(command)
        else:
            self.update(command)

    def option(self, command):
        """--help, --version, --ports: the answer and status 0, no panel."""
        run = self.cmd(command.text)
        out = run.stdout.decode("cp866", "replace")
        problems = self.runner.check_option(command.option(), out, run.returncode, command.text)
        self.runner.result(not problems, command, "; ".join(problems) + "\n" + out)

    def identify(self, command):
        """--identify: the device information and status 0, the simulated
        panel given the information request alone."""
        r = self.runner

        def run(line):
            self.point_link(line)
            return self.cmd(command.text, b"1\r\n")
        ended = r.with_panel(command, None, run)
        if ended is None:
            return
        run, _, report = ended
        out = run.stdout.decode("cp866", "replace")
        problems = r.check_identify(out, run.returncode, report)
        r.result(not problems, command, "; ".join(problems) + "\n" + out)

    def change_folder(self, command):
        """From C:\\, the guide's cd leads into the folder that the zip
        unpacks into, where the programs are."""
        check = f'if /i not "%CD%"=="{self.windows_folder}" exit 1\r\nif not exist quendal-update.exe exit 1'
        run = self.cmd(f"{command.text}\r\n{check}", folder="C:\\")
        self.runner.result(run.returncode == 0, command,
                           f"not the folder of the programs: the zip unpacks into {self.windows_folder}\n" +
                           run.stderr.decode("utf-8", "replace"))

    def image_tool(self, command):
        """The tool's text in CP866, the file's name whole, whatever its
        alphabet."""
        r = self.runner
        image = r.image_name(command)
        if image:
            r.ensure_image(image, self.folder)
        run = self.cmd(command.text)
        out = run.stdout.decode("cp866", "replace")
        ok = run.returncode == 0 and IMAGE_VERDICT in out and (not image or f"{IMAGE_FILE}{image}, " in out)
        r.result(ok, command, out + run.stderr.decode("cp866", "replace"))

    def update(self, command):
        r = self.runner
        text = command.text
        image = r.image_name(command)
        if image:
            r.ensure_image(image, self.folder)
        log = LOG_VARIABLE.search(text)
        if log and os.path.exists(os.path.join(self.folder, log.group(1))):
            os.unlink(os.path.join(self.folder, log.group(1)))

        def run(line):
            self.point_link(line)
            return self.cmd(text, b"" if text.startswith("echo ") else b"1\r\n")
        ended = r.with_panel(command, None, run)
        if ended is None:
            return
        run, status, report = ended
        out = r.output(run, text, self.folder)
        transcript = out.decode("cp866", "replace")
        problems = r.check_transcript(transcript, image and r.image_pages_in(self.folder, image), [COMPLETION])
        if not re.search(r"^Update complete: yes", report, re.M):
            problems.append(f"the simulated panel's report:\n{report}")
        if run.returncode != 1:
            problems.append(f"exit status {run.returncode}, not 1")
        if log:
            problems += r.check_log(os.path.join(self.folder, log.group(1)), report)
        r.result(not problems, command, "; ".join(problems) + "\n" + transcript)


def windows_arguments(parser, required=True):
    parser.add_argument("--wine", required=required, help="the Wine loader")
    parser.add_argument("--zip", required=required, help="the Windows package")
    parser.add_argument("--wine-prefix", required=required)


def main():
    parser = arguments("Runs every Windows command of the zip's guide under Wine.")
    windows_arguments(parser)
    args = parser.parse_args()
    runner = Runner(args.root, args.work)
    windows = WindowsRunner(runner, args.wine, args.zip, args.wine_prefix)
    try:
        commands, _ = guide_commands(document_text(windows.guide()), GUIDE)
        for c in commands:
            if is_windows(c):
                windows.run(c)
    finally:
        windows.close()
    finish(runner)


if __name__ == "__main__":
    main()
