#!/usr/bin/env python3
"""Runs every Linux command that the technician's guide and the manual
pages show, with the programs of the unpacked .deb (common.py has the
stand-ins and the runs).

The commands are taken from the documents as the package installs them:

  guide   the indented (or fenced) blocks of guide-ru.md.gz, and the inline
          `code` that starts with a command;
  manual  the .EX/.EE examples of each page, in English (man1) and in
          Russian (ru/man1).

A line of a block that starts with one of COMMANDS is a command; a line
starting with "#" just above it says what the command shows (the guide's
rehearsals), and that is checked. cmd's `set "NAME=VALUE"` line runs with
the command below it. Any other line of a block must be shown
output (Cyrillic text or the rule of hyphens); a line that looks like a
command of an unknown program fails, so that a new command cannot slip in
without a test. The Windows commands (.exe, C:\\) are windows.py's.

An updater command runs against the simulated panel that its block starts
(the rehearsals, and the manual pages' "panel & updater" examples), else
against a plain one; so does --identify, against a plain one.

  guide_and_manuals.py --root UNPACKED_DEB --work DIR [--deb DEB]
"""

import os
import re
import shutil

from common import Command, Runner, arguments, document_text, finish, russian_locale

COMMANDS = {
    "quendal-update", "quendal-image", "quendal-panel-sim",
    "quendal-update.exe", "quendal-image.exe",
    "cd", "echo", "iconv", "grep", "ls", "sudo", "apt", "man", "id",
}
# Inline `code` is a command when it starts with one of these and has an
# argument (or is one of the single words).
INLINE_COMMANDS = COMMANDS - {"cd", "echo", "ls", "iconv", "grep"}
INLINE_SINGLE_WORDS = {"id"}

GUIDE = "usr/share/doc/quendal-update/guide-ru.md.gz"
# The folders of the manual pages, and how their pages are labelled.
MANUALS = [("usr/share/man/man1", ""), ("usr/share/man/ru/man1", "ru/")]


# ---------------------------------------------------------------- reading

def guide_commands(text, name):
    """(commands, unknown lines) of a guide's text; `name` labels them."""
    commands = []
    unknown = []
    note = []
    in_fence = False
    setting = ""  # cmd's `set "NAME=VALUE"`, for the command on the next line
    for n, line in enumerate(text.split("\n"), 1):
        where = f"{name}:{n}"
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


def unescape_troff(line):
    line = re.sub(r"\\\[u([0-9A-F]{4,6})\]", lambda m: chr(int(m.group(1), 16)), line)
    line = line.replace(r"\-", "-").replace(r"\(aq", "'").replace(r"\(rs", "\\")
    return line.replace(r"\e", "\\").replace(r"\&", "")


def man_commands(text, name):
    """The .EX/.EE examples of a manual page's source; `name` labels them."""
    commands = []
    inside = False
    for n, line in enumerate(text.split("\n"), 1):
        if line.startswith(".EX"):
            inside = True
            continue
        if line.startswith(".EE"):
            inside = False
            continue
        if inside and not line.startswith("."):
            commands.append(Command(f"{name}:{n}", unescape_troff(line).strip()))
    return commands


def is_windows(command):
    return ".exe" in command.text or command.text.startswith("cd C:")


def documents_commands(root):
    """(commands, unknown lines) of the installed guide and manual pages."""
    commands, unknown = guide_commands(document_text(os.path.join(root, GUIDE)), os.path.basename(GUIDE))
    for folder, prefix in MANUALS:
        for page in sorted(os.listdir(os.path.join(root, folder))):
            commands += man_commands(document_text(os.path.join(root, folder, page)), prefix + page)
    return commands, unknown


def line_of(command):
    return int(command.source.split(":")[1].split()[0])


def document_of(command):
    return command.source.split(":")[0]


# ---------------------------------------------------------------- running

def run_linux(runner, linux):
    """Every Linux command, in the order in which each can run: the images
    first, then the panels with their updater commands, the updater
    commands on their own, the rest, and last what reads a saved log."""
    # Pair the simulated panels with the updater commands: the one of their
    # block, else the first one that names the same line.
    updaters = [c for c in linux if c.runs_updater()]
    panels = [c for c in linux if c.program() == "quendal-panel-sim" and "--help" not in c.text]
    rehearsal = next((u for u in updaters if "/tmp/quendal-com1" in u.text), None)
    later = []

    # The image tool first: it makes the files the updater commands load.
    for c in linux:
        if c.program() == "quendal-image":
            runner.run_plain(c)
            if c.note and " -o " in c.text:
                runner.expected_of_image[c.text.split(" -o ")[1].split()[0]] = c.note
    paired = set()
    for p in panels:
        # An updater command right after it in the same document (the manual
        # pages' "panel & updater" examples).
        follower = next((u for u in updaters if document_of(u) == document_of(p) and
                         0 < line_of(u) - line_of(p) <= 2), None)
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
        elif c.identifies():
            runner.run_identify(c)
        elif c.installs_package():
            runner.run_apt(c)
        elif program in ("iconv", "grep"):
            later.append(c)
        else:
            runner.run_plain(c)
    for c in later:
        runner.run_plain(c)


def russian_page(runner):
    """The guide's word on the updater's page: man shows it in Russian in a
    Russian locale, and in English elsewhere."""
    for locale, heading in ((russian_locale(runner.work), "ИМЯ"), ({"LANG": "C.UTF-8"}, "NAME")):
        env = {k: v for k, v in runner.env().items() if not k.startswith("LC_")}
        env.update(locale)
        run = runner.shell("man quendal-update", env)
        out = run.stdout.decode("utf-8", "replace") + run.stderr.decode("utf-8", "replace")
        ok = run.returncode == 0 and re.search(rf"^{heading}$", out, re.M) is not None
        runner.result(ok, Command(f"{os.path.basename(GUIDE)} (the page in Russian)",
                                  f"LANG={locale['LANG']} man quendal-update  (shows {heading})"), out[:1500])


def main():
    parser = arguments("Runs every Linux command of the guide and the manual pages.")
    parser.add_argument("--deb", help="the .deb, for apt install")
    args = parser.parse_args()
    runner = Runner(args.root, args.work)
    if args.deb:
        shutil.copy(args.deb, runner.files)
    commands, unknown = documents_commands(runner.root)
    for u in unknown:
        runner.failed.append(u)
        print(f"FAIL  {u} (a command of a program that no test knows how to run)")
    run_linux(runner, [c for c in commands if not is_windows(c)])
    russian_page(runner)
    finish(runner)


if __name__ == "__main__":
    main()
