#!/usr/bin/python3
"""The documentation check's reading of code blocks and examples, and its
verdicts on commands it cannot run, on made-up documents."""
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import check_doc_commands as check  # noqa: E402

README = """\
# title

```sh
./run-tests.sh   # a comment
brundal "a # b.gif" 0

brundal anim.gif \\
    12
```

```text
brundal <file.gif> [transparent index]
```
"""

MANUAL = r""".TH X 1
.SH SYNOPSIS
.EX
brundal not-an-example.gif
.EE
.SH EXAMPLES
.EX
brundal anim.gif \-1
brundal anim.gif 0 \e
  2>/dev/null
.EE
.SH SEE ALSO
"""


class Extraction(unittest.TestCase):
    def test_readme_shell_blocks(self):
        self.assertEqual(check.markdown_commands(README), [
            ("README.md:4", "./run-tests.sh"),
            ("README.md:5", 'brundal "a # b.gif" 0'),
            ("README.md:7", "brundal anim.gif 12"),
        ])

    def test_readme_blocks_refused(self):
        for text in ["```\nls\n```\n", "```python\nprint(1)\n```\n", "```sh\nls\n"]:
            with self.subTest(text=text), self.assertRaises(check.DocError):
                check.markdown_commands(text)

    def test_manual_examples(self):
        self.assertEqual(check.manual_commands(MANUAL), [
            ("man/brundal.1:8", "brundal anim.gif -1"),
            ("man/brundal.1:9", "brundal anim.gif 0 2>/dev/null"),
        ])

    def test_manual_refused(self):
        unknown_escape = MANUAL.replace(r"\-1", r"\fB1")
        no_examples = MANUAL.replace(".SH EXAMPLES", ".SH NOTES")
        for text in [unknown_escape, no_examples]:
            with self.subTest(text=text), self.assertRaises(check.DocError):
                check.manual_commands(text)


class Verdicts(unittest.TestCase):
    CI = "#!/bin/sh\nset -e\n# ./run-example.sh\n  ./run-tests.sh --fast\n"

    def test_ci_commands(self):
        self.assertEqual(check.ci_check("./run-tests.sh", self.CI), "")
        self.assertIn("no line", check.ci_check("./run-example.sh", self.CI))  # only a comment
        self.assertIsNone(check.ci_check("brundal anim.gif", self.CI))

    def test_runners(self):
        cases = {
            "brundal anim.gif 0": check.run_brundal,
            "brundal": check.run_brundal,
            "brundalx anim.gif": None,
            "sudo brundal anim.gif": None,
            "tools/contact-sheet.py a.gif": check.run_contact_sheet,
            "/usr/bin/python3 tools/contact-sheet.py a.gif -o s.png": check.run_contact_sheet,
            "python3 tools/contact-sheet.py a.gif": None,
            "cmake --install build-release --prefix /tmp/x": check.run_install,
            "cmake --install build --prefix /tmp/x": None,
            "brundal --version": check.run_version,
            "brundal --help": check.run_help,
            "brundal -h": check.run_help,
            'export PATH="$HOME/.local/bin:$PATH"': check.run_path_line,
            "export PATH=/opt/bin:$PATH": None,
            "man brundal": check.run_man_installed,
            "man -l man/brundal.1": check.run_man_source,
            "make install": None,
        }
        for command, runner in cases.items():
            with self.subTest(command=command):
                self.assertIs(check.runner_for(command), runner)

    def test_unknown_command_fails(self):
        error = check.check_command("make install", None, self.CI)
        self.assertIn("does not know", error)


if __name__ == "__main__":
    unittest.main()
