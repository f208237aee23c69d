#!/usr/bin/python3
"""Runs every command that the README and the manual page show, so that none
goes stale.

The commands are the lines of the README's fenced code blocks tagged sh,
bash, shell or console (blocks tagged text hold no commands; a block with no
tag or another tag is refused, so that every block is one or the other), and
the lines between .EX and .EE in the manual page's EXAMPLES section. Comments
after '#' are dropped and lines ending in '\\' are joined.

Every command must match one of RUNNERS, which runs it verbatim in a scratch
folder laid out as the docs assume and checks what it must leave behind, or
be one of CI_COMMANDS, the commands that .ci/run runs itself. A command that
matches neither fails the check. The manual page must also format without a
warning.

    /usr/bin/python3 check_doc_commands.py --source DIR --build DIR --brundal PATH
"""
import argparse
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

COMMAND_TAGS = {"sh", "bash", "shell", "console"}
TEXT_TAGS = {"text"}
TIMEOUT = 180

# Commands that .ci/run runs itself: (the command as the docs show it, the
# start of the line of .ci/run that runs it). The check fails when .ci/run
# has no such line outside comments.
CI_COMMANDS = [
    ("./run-tests.sh", "./run-tests.sh"),
    ("./run-example.sh", "./run-example.sh"),
    # The README's Performance section shows the benchmark script, which
    # .ci/run runs in its short form.
    ("bench/run-bench.sh", "bench/run-bench.sh --quick"),
    # The Windows build; the same line of .ci/run then runs its Wine checks.
    ("tools/build-windows.sh", "tools/build-windows.sh"),
]


class DocError(Exception):
    """A code block or example that the check cannot read."""


# ------------------------------------------------------------ extraction

def strip_comment(line):
    """The line without a shell comment: '#' at the start or after white
    space, outside quotes."""
    quote = None
    for i, c in enumerate(line):
        if quote:
            if c == quote:
                quote = None
        elif c in "'\"":
            quote = c
        elif c == "#" and (i == 0 or line[i - 1].isspace()):
            return line[:i].rstrip()
    return line.rstrip()


def command_lines(lines):
    """(line number, command) for a block of numbered shell lines: comments
    dropped, continued lines joined, blank lines skipped."""
    commands, pending, first = [], "", None
    for number, raw in lines:
        line = strip_comment(raw)
        first = first if pending else number
        if line.endswith("\\"):
            pending += line[:-1].rstrip() + " "
            continue
        line = (pending + line.strip()).strip()
        pending = ""
        if line:
            commands.append((first, line))
    if pending.strip():
        commands.append((first, pending.strip()))
    return commands


def markdown_commands(text, name="README.md"):
    """(where, command) for every command of the tagged shell blocks."""
    found, block, tag, start = [], None, None, 0
    for number, line in enumerate(text.splitlines(), 1):
        fence = re.match(r"^\s*```(.*)$", line)
        if fence and block is None:
            tag, block, start = fence.group(1).strip(), [], number
            if tag not in COMMAND_TAGS | TEXT_TAGS:
                raise DocError(f"{name}:{number}: code block tagged '{tag}': "
                               f"tag it text or one of {sorted(COMMAND_TAGS)}")
        elif fence:
            if tag in COMMAND_TAGS:
                found += [(f"{name}:{n}", c) for n, c in command_lines(block)]
            block = None
        elif block is not None:
            block.append((number, line))
    if block is not None:
        raise DocError(f"{name}:{start}: code block never closed")
    return found


ROFF_ESCAPES = {r"\-": "-", r"\e": "\\", r"\(aq": "'", r"\(dq": '"', r"\&": "", r"\~": " "}


def unescape_roff(line, where):
    out, i = "", 0
    while i < len(line):
        for escape, plain in ROFF_ESCAPES.items():
            if line.startswith(escape, i):
                out += plain
                i += len(escape)
                break
        else:
            if line[i] == "\\":
                raise DocError(f"{where}: roff escape the check does not know: {line[i:i + 4]}")
            out += line[i]
            i += 1
    return out


def manual_commands(text, name="man/brundal.1"):
    """(where, command) for every command between .EX and .EE in EXAMPLES."""
    found, in_examples, example = [], False, None
    for number, line in enumerate(text.splitlines(), 1):
        if line.startswith(".SH"):
            in_examples = line.split(None, 1)[1:] == ["EXAMPLES"]
        elif in_examples and line.startswith(".EX"):
            example = []
        elif in_examples and line.startswith(".EE") and example is not None:
            found += [(f"{name}:{n}", c) for n, c in command_lines(example)]
            example = None
        elif in_examples and example is not None:
            example.append((number, unescape_roff(line, f"{name}:{number}")))
    if not found:
        raise DocError(f"{name}: no EXAMPLES section with commands between .EX and .EE")
    return found


def ci_lines(ci_text):
    return [line.strip() for line in ci_text.splitlines()
            if line.strip() and not line.strip().startswith("#")]


def ci_check(command, ci_text):
    """None when `command` is not one of CI_COMMANDS; otherwise "" when
    .ci/run runs it, or what is wrong."""
    for doc_command, ci_line in CI_COMMANDS:
        if command == doc_command:
            if any(line.startswith(ci_line) for line in ci_lines(ci_text)):
                return ""
            return f".ci/run has no line starting with '{ci_line}'"
    return None


# ------------------------------------------------------------ running

class Scratch:
    """A scratch folder with a home of its own, and the environment the
    commands run in: the built brundal first on PATH, no display, a pager
    that only copies."""

    def __init__(self, tmp, args):
        self.root = Path(tmp)
        self.home = self.root / "home"
        self.home.mkdir()
        self.args = args
        bin_dir = self.root / "bin"
        bin_dir.mkdir()
        (bin_dir / "brundal").symlink_to(args.brundal)
        self.env = {k: v for k, v in os.environ.items()
                    if k not in ("DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "MANPATH")}
        self.env.update(HOME=str(self.home), MANPAGER="cat", PAGER="cat", MAN_KEEP_FORMATTING="",
                        PATH=f"{bin_dir}:{os.environ.get('PATH', '/usr/bin:/bin')}")

    def example_copy(self, folder):
        folder.mkdir(parents=True, exist_ok=True)
        for name in ("anim.gif", "pal.pcx"):
            shutil.copy(self.args.source / "example" / name, folder / name)
        return folder

    def run(self, command, cwd, env=None):
        return subprocess.run(["bash", "-euo", "pipefail", "-c", command], cwd=cwd,
                              env=env or self.env, capture_output=True, text=True,
                              timeout=TIMEOUT, stdin=subprocess.DEVNULL)


def outcome(r, what):
    if r.returncode != 0:
        return f"{what} exited {r.returncode}; stderr: {r.stderr[-2000:]}"
    return ""


def example_frames_written(folder):
    missing = [f"gif_frame{i:03d}.pcx" for i in range(8)
               if not (folder / f"gif_frame{i:03d}.pcx").is_file()]
    return f"frames not written: {missing}" if missing else ""


def run_brundal(command, s):
    """A brundal command, in a folder holding the example's anim.gif and
    pal.pcx: it must succeed and write the example's 8 frames."""
    folder = s.example_copy(s.root / "work")
    return outcome(s.run(command, folder), "brundal") or example_frames_written(folder)


def option_value(command, *names):
    words = shlex.split(command)
    for i, word in enumerate(words[:-1]):
        if word in names:
            return words[i + 1]
    return None


def run_contact_sheet(command, s):
    """The contact sheet command, from a copy of the clone's layout whose
    example/ holds brundal's frames: it must write its PNG."""
    (s.root / "tools").symlink_to(s.args.source / "tools")
    example = s.example_copy(s.root / "example")
    first = s.run("brundal anim.gif 0", example)
    if first.returncode != 0:
        return outcome(first, "brundal before the contact sheet")
    error = outcome(s.run(command, s.root), "contact-sheet.py")
    if error:
        return error
    output = s.root / (option_value(command, "-o", "--output") or "contact-sheet.png")
    with open(output, "rb") as f:
        if f.read(8) != b"\x89PNG\r\n\x1a\n":
            return f"{output.name} is not a PNG file"
    return ""


def expand(word, s):
    """A shell word as the command's shell would expand it: ~ and $NAME."""
    if word.startswith("~/"):
        word = "$HOME" + word[1:]
    return re.sub(r"\$\{?(\w+)\}?", lambda m: s.env.get(m.group(1), ""), word)


def check_manual(path, s):
    r = subprocess.run(["man", "--warnings", "-l", str(path)], env=s.env, capture_output=True,
                       text=True, timeout=TIMEOUT)
    if r.returncode != 0 or r.stderr.strip() or "brundal" not in r.stdout:
        return f"man -l {path}: exit {r.returncode}, stderr: {r.stderr.strip()}"
    return ""


def check_installed(prefix, s):
    """What an install below `prefix` must hold: the program, which runs the
    example, and the manual page, which formats without warnings."""
    program, manual = prefix / "bin" / "brundal", prefix / "share" / "man" / "man1" / "brundal.1"
    if not os.access(program, os.X_OK):
        return f"{program} not installed"
    if not manual.is_file() or manual.read_bytes() != (s.args.source / "man/brundal.1").read_bytes():
        return f"{manual} not installed as man/brundal.1"
    folder = s.example_copy(s.root / "installed-run")
    error = outcome(s.run(f"{shlex.quote(str(program))} anim.gif 0", folder), "installed brundal")
    return error or example_frames_written(folder) or check_manual(manual, s)


def run_install(command, s):
    """cmake --install of the release build, into a prefix below the scratch
    home; the build under test stands in for build-release/."""
    (s.root / "build-release").symlink_to(s.args.build)
    prefix_text = option_value(command, "--prefix")
    if prefix_text is None:
        return "an install command in the docs must name its --prefix"
    prefix = Path(expand(prefix_text, s))
    if s.home not in prefix.parents:
        return f"install prefix {prefix} is not below $HOME"
    return outcome(s.run(command, s.root), "cmake --install") or check_installed(prefix, s)


def install_below_home(s):
    """The build installed below ~/.local of the scratch home: the prefix,
    or the error."""
    prefix = s.home / ".local"
    install = subprocess.run(["cmake", "--install", str(s.args.build), "--prefix", str(prefix)],
                             capture_output=True, text=True, timeout=TIMEOUT)
    return prefix, outcome(install, "cmake --install")


def run_man_installed(command, s):
    """man finding the page installed below ~/.local, its bin/ on PATH."""
    prefix, error = install_below_home(s)
    if error:
        return error
    env = dict(s.env, PATH=f"{prefix / 'bin'}:{s.env['PATH']}")
    r = s.run(command, s.root, env)
    if r.returncode != 0 or "brundal" not in r.stdout:
        return f"{command}: exit {r.returncode}, stderr: {r.stderr.strip()}"
    return ""


def run_path_line(command, s):
    """The line that puts ~/.local/bin on PATH: after it, in the same shell,
    `brundal` and `man brundal` find what was installed below ~/.local, with
    no MANPATH set."""
    prefix, error = install_below_home(s)
    if error:
        return error
    r = s.run(f"{command}\ncommand -v brundal\nman -w brundal\nbrundal --version", s.root)
    want = [str(prefix / "bin" / "brundal"), str(prefix / "share" / "man" / "man1" / "brundal.1")]
    got = r.stdout.splitlines()
    if r.returncode != 0 or got[:2] != want or len(got) != 3 or not got[2].startswith("brundal "):
        return f"after {command}: exit {r.returncode}, found {got}, expected {want}; {r.stderr.strip()}"
    return ""


def run_version(command, s):
    """brundal --version: one line, "brundal X.Y.Z"."""
    r = s.run(command, s.root)
    if r.returncode != 0 or not re.fullmatch(r"brundal \d+\.\d+\.\d+\n", r.stdout) or r.stderr:
        return f"{command}: exit {r.returncode}, stdout {r.stdout!r}, stderr {r.stderr!r}"
    return ""


def run_help(command, s):
    """brundal --help or -h: the usage line first, nothing on standard error."""
    r = s.run(command, s.root)
    if (r.returncode != 0 or not r.stdout.startswith("syntaxe : brundal.exe <file.gif>\n")
            or r.stderr):
        return f"{command}: exit {r.returncode}, stdout {r.stdout[:200]!r}, stderr {r.stderr!r}"
    return ""


def run_man_source(command, s):
    """man reading the page from the clone."""
    r = s.run(command, s.args.source)
    if r.returncode != 0 or r.stderr.strip() or "brundal" not in r.stdout:
        return f"{command}: exit {r.returncode}, stderr: {r.stderr.strip()}"
    return ""


# (pattern the whole command must match, runner)
RUNNERS = [
    (r"brundal --version", run_version),
    (r"brundal (--help|-h)", run_help),
    (r"brundal(\s.*)?", run_brundal),
    (r"(/usr/bin/python3\s+)?tools/contact-sheet\.py(\s.*)?", run_contact_sheet),
    (r"cmake --install build-release(\s.*)?", run_install),
    (r'export PATH="\$HOME/\.local/bin:\$PATH"', run_path_line),
    (r"man brundal", run_man_installed),
    (r"man -l man/brundal\.1", run_man_source),
]


def runner_for(command):
    for pattern, runner in RUNNERS:
        if re.fullmatch(pattern, command):
            return runner
    return None


def check_command(command, args, ci_text):
    """"" when the command ran as the docs promise, or what went wrong."""
    ci = ci_check(command, ci_text)
    if ci is not None:
        return ci
    runner = runner_for(command)
    if runner is None:
        return ("a command this check does not know: give it a runner in RUNNERS, "
                "or list it in CI_COMMANDS with the line of .ci/run that runs it")
    with tempfile.TemporaryDirectory(prefix="brundal-docs-") as tmp:
        try:
            return runner(command, Scratch(tmp, args))
        except (OSError, subprocess.SubprocessError) as e:
            return f"{type(e).__name__}: {e}"


def lint_manual(path):
    r = subprocess.run(["groff", "-man", "-ww", "-z", str(path)], capture_output=True, text=True,
                       timeout=TIMEOUT)
    if r.returncode != 0 or r.stderr.strip():
        return f"groff -man -ww -z: exit {r.returncode}, {r.stderr.strip()}"
    return ""


def manual_version_check(path, brundal):
    """The manual page's title line names the version the program gives."""
    r = subprocess.run([str(brundal), "--version"], capture_output=True, text=True, timeout=TIMEOUT)
    title = next((line for line in path.read_text().splitlines() if line.startswith(".TH ")), "")
    words = shlex.split(title)
    if r.returncode != 0 or len(words) < 5 or words[4] != r.stdout.strip():
        return f"the .TH line's source is {words[4:5]}, brundal --version says {r.stdout.strip()!r}"
    return ""


def section(text, heading):
    """The README's lines under `heading`, up to the next heading of any level."""
    lines, inside = [], False
    for line in text.splitlines():
        if re.match(r"^#+ ", line):
            inside = line.strip() == heading
        elif inside:
            lines.append(line)
    return "\n".join(lines)


def owning_packages(program):
    """The Debian packages that own the program found on PATH, or []."""
    path = shutil.which(program)
    if path is None:
        return []
    r = subprocess.run(["dpkg", "-S", os.path.realpath(path)], capture_output=True, text=True,
                       timeout=TIMEOUT)
    if r.returncode != 0:
        r = subprocess.run(["dpkg", "-S", path], capture_output=True, text=True, timeout=TIMEOUT)
    owners = r.stdout.split(":")[0] if r.returncode == 0 else ""
    return [p.strip().split(":")[0] for p in owners.split(",") if p.strip()]


def essential(package):
    r = subprocess.run(["dpkg-query", "-W", "-f=${Essential}", package], capture_output=True,
                       text=True, timeout=TIMEOUT)
    return r.stdout.strip() == "yes"


def example_packages_check(source):
    """After run-example.sh alone, the README's Install section works: every
    program its commands start is in a package that tools/install-deps.sh
    installs for the example (or in an essential one), and the README names
    the example's packages as the script does."""
    deps = (source / "tools" / "install-deps.sh").read_text()
    listed = re.search(r"^example=\(([^)]*)\)", deps, re.M)
    if listed is None:
        return "no example=(...) list in tools/install-deps.sh"
    example = listed.group(1).split()
    readme = (source / "README.md").read_text()
    named = re.search(r"`run-example.sh` installs only[^(]*\(`([^`]*)`\)", readme)
    if named is None or named.group(1).split() != example:
        return (f"the README names the example's packages as {named.group(1) if named else None!r}, "
                f"tools/install-deps.sh installs {' '.join(example)!r}")
    problems = []
    for _, command in markdown_commands(section(readme, "### Install")):
        program = shlex.split(command)[0]
        owners = owning_packages(program)
        if owners and not any(p in example or essential(p) for p in owners):
            problems.append(f"{program} (from {', '.join(owners)})")
    if problems:
        return "the example's packages lack what the Install section runs: " + "; ".join(problems)
    return ""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", type=Path, required=True)
    parser.add_argument("--build", type=Path, required=True)
    parser.add_argument("--brundal", type=Path, required=True)
    args = parser.parse_args()
    args.source, args.build = args.source.resolve(), args.build.resolve()
    args.brundal = args.brundal.resolve()

    manual = args.source / "man" / "brundal.1"
    try:
        commands = markdown_commands((args.source / "README.md").read_text())
        commands += manual_commands(manual.read_text())
    except DocError as e:
        print(f"FAIL: {e}")
        return 1
    ci_text = (args.source / ".ci" / "run").read_text()

    failures = 0
    results = [("man/brundal.1", "groff -man -ww -z", lint_manual(manual)),
               ("man/brundal.1", ".TH version", manual_version_check(manual, args.brundal)),
               ("README.md", "Install after run-example.sh", example_packages_check(args.source))]
    for where, command in commands:
        results.append((where, command, check_command(command, args, ci_text)))
    for where, command, error in results:
        print(f"{'FAIL' if error else 'ok  '} {where}: {command}" + (f"\n     {error}" if error else ""))
        failures += bool(error)
    print(f"{len(results) - failures} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
