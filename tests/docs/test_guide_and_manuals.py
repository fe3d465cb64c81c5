"""What guide_and_manuals.py reads of the guide and the manual pages, and
what it makes of a note over a command (common.py), on small fixtures."""

import os
import tempfile
import unittest

from common import Command, Runner, document_text
from guide_and_manuals import guide_commands, is_windows, man_commands

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")


def fixture(name):
    return document_text(os.path.join(FIXTURES, name))


class GuideReading(unittest.TestCase):
    def setUp(self):
        self.commands, self.unknown = guide_commands(fixture("guide.md"), "guide.md")

    def test_the_commands_of_blocks_and_of_inline_code_in_order(self):
        self.assertEqual([(c.source, c.text) for c in self.commands], [
            ("guide.md:3 (inline)", "quendal-image --help"),
            ("guide.md:4 (inline)", "man quendal-update"),
            ("guide.md:4 (inline)", "id"),
            ("guide.md:11", "quendal-image make --kind firmware --version 3.05 --pages 2 -o проба.dat"),
            ("guide.md:16", "quendal-panel-sim --link /tmp/quendal-com1 --answers 6,6,0x15"),
            ("guide.md:17", "QUENDAL_COM1=/tmp/quendal-com1 quendal-update проба.dat"),
            ("guide.md:20", "sudo usermod -aG dialout $USER"),
            ("guide.md:24", "cd C:\\quendal-update-1.0.0-win32"),
            ("guide.md:25", "echo 3| quendal-update.exe файл.dat > журнал.txt"),
        ])

    def test_a_note_promises_for_the_one_command_below_it(self):
        notes = {c.source: c.note for c in self.commands}
        self.assertEqual(notes["guide.md:16"], "две точки и «Ошибка(01)-ОШИБКА ПЕРЕДАЧИ ДАННЫХ»")
        self.assertEqual(notes["guide.md:17"], "")

    def test_a_program_that_no_check_knows_fails_in_a_block_only(self):
        self.assertEqual(self.unknown, ["guide.md:21: frobnicate --all"])

    def test_the_windows_commands_are_left_to_the_windows_check(self):
        self.assertEqual([c.source for c in self.commands if is_windows(c)], ["guide.md:24", "guide.md:25"])

    def test_an_updater_command_is_one_that_runs_it_not_one_that_names_it(self):
        by_source = {c.source: c for c in self.commands}
        self.assertTrue(by_source["guide.md:17"].runs_updater())
        self.assertFalse(by_source["guide.md:4 (inline)"].runs_updater())  # man quendal-update


class ManualReading(unittest.TestCase):
    def test_the_examples_unescaped_and_nothing_of_the_prose(self):
        self.assertEqual([(c.source, c.text) for c in man_commands(fixture("page.1"), "ru/page.1.gz")], [
            ("ru/page.1.gz:10", "iconv -f cp866 -t utf-8 log.txt | tr -d '\\r'"),
            ("ru/page.1.gz:11", "quendal-panel-sim --link /tmp/quendal-com1 &"),
            ("ru/page.1.gz:12", "grep -c 'нет' ports.txt"),  # letters as the build escapes them
        ])


class Promises(unittest.TestCase):
    """A note's dots count after the rule above the device information: the
    port question's "3-COM3..." holds dots too."""

    PROMPT = "Выберите COM  порт(1-COM1,2-COM2,3-COM3...,9-COM9) ?\r\n"
    RULE = "\r\n" + "-" * 38 + "\r\n"

    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.runner = Runner(self.scratch.name, os.path.join(self.scratch.name, "work"))

    def tearDown(self):
        self.scratch.cleanup()

    def test_dots_and_texts_as_the_notes_promise(self):
        error = "Ошибка(01)-ОШИБКА ПЕРЕДАЧИ ДАННЫХ"
        done = "Обновление микрокода завершенно."
        cases = [
            ("две точки и «" + error + "»", None, "..\r\n" + error + "\r\n", "", []),
            ("две точки и «" + error + "»", None, "...\r\n" + error + "\r\n", "", ["3 dots where 2 were promised"]),
            ("две точки и «" + error + "»", None, "..\r\n", "", ["no «" + error + "»"]),
            ("все точки и «" + done + "»", 3, "\r\n...\r\n" + done, "", []),
            ("все точки и «" + done + "»", 3, "\r\n..\r\n" + done, "", ["2 dots where 3 were promised"]),
            # A text of the simulated panel's report.
            ("«Update complete: yes»", None, "", "Update complete: yes\n", []),
        ]
        for note, pages, after_rule, report, problems in cases:
            with self.subTest(note=note, transcript=after_rule):
                dots, messages = self.runner.promised(note, pages)
                transcript = self.PROMPT + self.RULE + after_rule
                self.assertEqual(self.runner.check_transcript(transcript, dots, messages, report), problems)

    def test_no_dots_counted_without_the_rule(self):
        dots, messages = self.runner.promised("точку и «X»", None)
        self.assertEqual(self.runner.check_transcript(self.PROMPT + ".X", dots, messages),
                         ["0 dots where 1 were promised"])


class OptionsAndLog(unittest.TestCase):
    """An option is the one argument, answered without a panel; a log must
    hold every frame the simulated panel took."""

    FRAME = " ".join(["FF"] * 258)

    def log(self, *records):
        path = os.path.join(self.scratch.name, "обмен.txt")
        with open(path, "wb") as f:
            f.write(("\ufeff" + "".join(f"{n * 10:8}  4711  {r}\r\n" for n, r in enumerate(records))).encode("utf-8"))
        return path

    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.scratch.cleanup()

    def test_an_option_is_the_one_argument(self):
        cases = [
            ("quendal-update --help", "--help"),
            ("QUENDAL_COM1=/tmp/quendal-com1 quendal-update --ports", "--ports"),
            ("quendal-update.exe /?", "/?"),
            ("quendal-update --ports x.dat", None),
            ("quendal-update --identify", None),
            ("quendal-update проба.dat", None),
            ("quendal-image --help", None),
        ]
        for text, option in cases:
            with self.subTest(text=text):
                command = Command("guide.md:1", text)
                self.assertEqual(command.option(), option)
                identifies = text.endswith(" --identify")
                self.assertEqual(command.identifies(), identifies)
                self.assertEqual(command.runs_updater(),
                                 option is None and not identifies and "quendal-update " in text)

    def test_what_each_option_promises(self):
        usage = "--help --ports QUENDAL_LOG QUENDAL_COMn guide-ru\r\n"
        line = os.path.join(self.scratch.name, "line")
        os.symlink("/dev/null", line)
        cases = [
            ("--help", usage, 0, "", []),
            ("--help", usage.replace("QUENDAL_LOG", ""), 0, "", ["the usage does not name QUENDAL_LOG"]),
            ("--version", "C:\\q>quendal-update.exe --version \r\nquendal-update 1.0.0\r\n", 0, "", []),
            ("--version", "quendal-update 1.0.0\r\n", 1, "", ["exit status 1, not 0"]),
            ("--ports", "Порты программы:\r\nCOM1  /s/ttyUSB0 -> /dev/null: свободен\r\n", 0,
             "QUENDAL_COM1=/s/ttyUSB0 quendal-update --ports", []),
            ("--ports", "Порты программы:\r\nCOM1  /s/ttyUSB0: нет устройства\r\n", 0,
             "QUENDAL_COM1=/s/ttyUSB0 quendal-update --ports", ["COM1 is not shown as /s/ttyUSB0 -> /dev/null"]),
        ]
        for option, out, status, text, problems in cases:
            with self.subTest(option=option, out=out):
                self.assertEqual(Runner.check_option(option, out, status, text, line), problems)

    def test_identify_shows_the_panel_and_sends_it_the_request_alone(self):
        shown = "\r\n" + "-" * 38 + "\r\nСерийный номер прибора .... 12345\r\n"
        asked = "Frames received: 0, repeats: 0, bad checks: 0\nElapsed: 0.00 s, 1 bytes received\n"
        written = "Frames received: 3, repeats: 0, bad checks: 0\nElapsed: 1.00 s, 781 bytes received\n"
        cases = [
            (shown, 0, asked, []),
            (shown, 1, asked, ["exit status 1, not 0"]),
            ("", 0, asked, ["no device information"]),
            (shown, 0, written, ["the simulated panel got more than the information request:\n" + written]),
        ]
        for out, status, report, problems in cases:
            with self.subTest(out=out, status=status, report=report):
                self.assertEqual(Runner.check_identify(out, status, report), problems)

    def test_a_log_holds_every_frame_the_panel_took(self):
        start = "начало  quendal-update 1.0.0, 2026-12-22 07:15:03 UTC; время записей - мс от начала"
        done = "итог    обновление завершено, код завершения 1, порт COM1, последняя принятая страница 1"
        image = "образ   проба.dat, 528 байт, микрокод до версии 3.07, SHA-256 " + "0" * 64
        whole = self.log(start, image, "->      00 00", "->      " + self.FRAME, "<-      06", "->      00 01",
                         "->      " + self.FRAME, done)
        self.assertEqual(Runner.check_log(whole, "Frames received: 2, repeats: 0"), [])
        self.assertEqual(Runner.check_log(whole, "Frames received: 3, repeats: 1"),
                         ["the log holds 2 frames; the simulated panel: Frames received: 3"])
        cut = self.log(start, image, "->      " + self.FRAME)
        self.assertEqual(Runner.check_log(cut, "Frames received: 1"), ["the log's outcome: none"])
        unnamed = self.log(start, "->      " + self.FRAME, done)
        self.assertEqual(Runner.check_log(unnamed, "Frames received: 1"),
                         ["the log does not name the image with its SHA-256"])
        self.assertEqual(Runner.check_log(os.path.join(self.scratch.name, "none"), "")[0][:6], "no log")


if __name__ == "__main__":
    unittest.main()
