"""What readme.py reads of a README and finds in what CI runs, on a small
source tree of its own (fixtures/readme/)."""

import os
import tempfile
import unittest

from common import Command, Runner, document_text
from readme import ReadmeRunner, ci_commands, from_heading, readme_commands, shell_words

TREE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "readme")


class ReadmeReading(unittest.TestCase):
    def setUp(self):
        self.commands, self.packages, self.unknown = readme_commands(
            document_text(os.path.join(TREE, "README.md")), "README.md")

    def test_the_shell_blocks_lines_with_their_comments_and_the_inline_commands(self):
        self.assertEqual([(c.source, c.text, c.note) for c in self.commands], [
            ("README.md:4", "bash scripts/build.sh", "what CI runs"),
            ("README.md:5", "cmake --build build -j8", "CI's words, another job count"),
            ("README.md:6", "quendal-update firmware.dat", "COM1 is /dev/ttyS0"),
            # Inline code that runs over a line's end is one command.
            ("README.md:10 (inline)", "ctest --test-dir build -L unit", ""),
        ])

    def test_a_list_of_debian_packages(self):
        self.assertEqual([p.text for p in self.packages], ["cmake g++ libfoo-dev"])

    def test_a_program_that_no_check_knows_fails(self):
        self.assertEqual(self.unknown, ["README.md:7: frobnicate --all"])

    def test_a_document_from_a_heading_on_keeps_its_line_numbers(self):
        text = "# Notes\n`bash scripts/other.sh x`\n## Moved\n```sh\nbash scripts/build.sh\n```\n"
        commands, _, _ = readme_commands(from_heading(text, "## Moved"), "docs/notes.md")
        self.assertEqual([(c.source, c.text) for c in commands], [("docs/notes.md:5", "bash scripts/build.sh")])


class WhatCiRuns(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.runner = Runner(self.scratch.name, os.path.join(self.scratch.name, "work"))
        self.readme = ReadmeRunner(self.runner, TREE)

    def tearDown(self):
        self.scratch.cleanup()

    def test_the_lines_of_ci_and_of_the_scripts_it_runs_variables_put_in(self):
        found = ci_commands(TREE)
        for words, where in [
            (shell_words("bash scripts/build.sh"), ".ci/run:4"),
            (shell_words("cmake -S . -B build"), "scripts/build.sh:4"),
            (shell_words("cmake --build build"), "scripts/build.sh:4"),  # the job count aside
            (shell_words("ctest --test-dir build -L unit"), "scripts/build.sh:5"),  # after "if"
        ]:
            self.assertEqual(found.get(words), where, words)
        self.assertNotIn(shell_words("cmake --install build"), found)  # a comment's words

    def test_a_command_ci_runs_is_found_word_for_word_and_not_run(self):
        cases = [
            ("cmake --build build -j8", True),
            ("cmake -S . -B build && cmake --build build", True),
            ("cmake --build build --target all", False),
            ("ctest --test-dir build", False),
        ]
        for text, found in cases:
            with self.subTest(text=text):
                self.assertEqual(self.readme.run_by_ci(Command("README.md:1", text)), found)

    def test_a_listed_package_must_be_one_that_install_deps_installs(self):
        self.readme.packages(Command("README.md:11 (inline)", "cmake g++"))
        self.assertEqual(self.runner.failed, [])
        self.readme.packages(Command("README.md:11 (inline)", "cmake g++ libfoo-dev"))
        self.assertEqual(self.runner.failed, ["README.md:11 (inline): Debian: cmake g++ libfoo-dev"])


if __name__ == "__main__":
    unittest.main()
