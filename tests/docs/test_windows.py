"""What windows.py reads of the zip's guide and how it types a command at
cmd, on a small guide for Notepad (fixtures/guide-windows.txt: UTF-8 with
a byte-order mark, CR LF)."""

import os
import unittest

from common import document_text
from guide_and_manuals import guide_commands, is_windows
from windows import batch, zip_folder

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")


class ZipGuide(unittest.TestCase):
    def test_the_windows_commands_of_a_guide_for_notepad(self):
        text = document_text(os.path.join(FIXTURES, "guide-windows.txt"))
        self.assertTrue(text.startswith("Руководство"))  # no byte-order mark, no CR
        self.assertNotIn("\r", text)
        commands, unknown = guide_commands(text, "guide-ru.txt")
        self.assertEqual(unknown, [])
        self.assertEqual([(c.source, c.text) for c in commands if is_windows(c)], [
            ("guide-ru.txt:3", "cd C:\\quendal-update-1.0.0-win32"),
            ("guide-ru.txt:4", 'quendal-update.exe "новый микрокод.dat"'),
        ])
        self.assertEqual([c.text for c in commands if not is_windows(c)], ["quendal-image info проба.dat"])


class Typing(unittest.TestCase):
    def test_a_batch_in_code_page_866_run_from_the_folder(self):
        self.assertEqual(batch("C:\\quendal-update-1.0.0-win32", 'quendal-update.exe "новый микрокод.dat"'),
                         b"@cd /d C:\\quendal-update-1.0.0-win32\r\nquendal-update.exe \""
                         + "новый микрокод".encode("cp866") + b'.dat"\r\n')

    def test_the_folder_that_a_zip_unpacks_into(self):
        self.assertEqual(zip_folder(["q-1.0.0-win32/quendal-update.exe", "q-1.0.0-win32/README.txt"]),
                         "q-1.0.0-win32")
        for names in (["a/quendal-update.exe", "b/README.txt"], ["quendal-update.exe"]):
            with self.subTest(names=names):
                with self.assertRaises(ValueError):
                    zip_folder(names)


if __name__ == "__main__":
    unittest.main()
