#!/usr/bin/env python3
"""Keeps the commands in README.md and docs/*.md true.

Every repository script a page names (scripts/*.sh, bench/*.sh|py, fuzz/*.sh|py,
tests/**/*.sh|py) must exist. Where a page shows one being run (the first word of
a command line in a code block or of an inline code span, after any VAR=value),
it must be executable, and a shell script must answer --help with status 0 and
some text, without starting any of the tools that do a script's work (those are
replaced by stubs on PATH that record being called). Every relative link must
name an existing file, and its #anchor a heading there.

    check_commands.py [REPOSITORY]      (default: two folders up from here)
"""
import os
import re
import shlex
import stat
import subprocess
import sys
import tempfile
from pathlib import Path

SCRIPT = re.compile(r"(?<![\w./-])((?:scripts|bench|fuzz|tests)/[\w./-]*\.(?:sh|py))(?![\w/-])")
LINK = re.compile(r"!?\[[^\]]*\]\(([^)\s]+)\)")
FENCE = re.compile(r"^```")
ASSIGNMENT = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*=")
# What the scripts use to do their work: installing, building, starting programs.
WORKERS = ["apt-get", "apt", "sudo", "dpkg-query", "dpkg-deb", "dpkg", "npm", "npx", "node",
           "cmake", "ctest", "make", "ninja", "python3", "Xvfb", "chromium", "wine", "wine64",
           "clang-tidy-19", "clang++-19", "run-clang-tidy-19", "curl", "git"]
HELP_LIMIT_S = 20  # a guard against a hang, not a speed check


def wanted(path):
    parts = path.split("/")
    if parts[0] == "scripts":
        return len(parts) == 2 and path.endswith(".sh")
    if parts[0] in ("bench", "fuzz"):
        return len(parts) == 2
    return parts[0] == "tests"


def command_words(text):
    """The first word of each command in a shell line (after VAR=value words)."""
    words = []
    for part in re.split(r"&&|\|\||[|;]", text.split(" #", 1)[0]):
        try:
            tokens = shlex.split(part)
        except ValueError:
            tokens = part.split()
        while tokens and ASSIGNMENT.match(tokens[0]):
            tokens.pop(0)
        if tokens:
            words.append(tokens[0])
    return words


def scan(page):
    """(named paths, paths shown run directly, links) of one Markdown page."""
    named, run, links = set(), set(), []
    in_code = False
    for line in page.read_text(encoding="utf-8").splitlines():
        if FENCE.match(line.strip()):
            in_code = not in_code
            continue
        named.update(p for p in SCRIPT.findall(line) if wanted(p))
        if in_code:
            if not line.lstrip().startswith("#"):
                run.update(w for w in command_words(line) if SCRIPT.fullmatch(w))
            continue
        # In running text a bare `x.py` names a file; a bare `x.sh` is still a command.
        for span in re.findall(r"`([^`]+)`", line):
            words = command_words(span)[:1]
            if words and SCRIPT.fullmatch(words[0]) and (words[0].endswith(".sh") or " " in span.strip()):
                run.add(words[0])
        links.extend(LINK.findall(line))
    return named, {p for p in run if wanted(p)}, links


def slug(heading):
    text = re.sub(r"[^\w\- ]", "", heading.strip().lower())
    return text.replace(" ", "-")


def anchors(page):
    return {slug(line.lstrip("#")) for line in page.read_text(encoding="utf-8").splitlines()
            if line.startswith("#")}


def stub_dir(folder, log):
    for name in WORKERS:
        stub = folder / name
        stub.write_text(f'#!/bin/sh\necho "{name} $*" >> "{log}"\nexit 1\n')
        stub.chmod(0o755)


def check_help(root, path, stubs, log, home):
    log.write_text("")
    env = dict(os.environ, PATH=f"{stubs}:/usr/bin:/bin", HOME=str(home), TMPDIR=str(home))
    try:
        done = subprocess.run([str(root / path), "--help"], cwd=home, env=env,
                              capture_output=True, text=True, timeout=HELP_LIMIT_S)
    except subprocess.TimeoutExpired:
        return [f"{path} --help did not end within {HELP_LIMIT_S} s"]
    faults = []
    if done.returncode != 0:
        faults.append(f"{path} --help exited with {done.returncode}: {done.stderr.strip()[:200]}")
    if not done.stdout.strip():
        faults.append(f"{path} --help printed nothing")
    called = log.read_text().strip()
    if called:
        faults.append(f"{path} --help did work: {called.splitlines()[0]}")
    return faults


def main():
    root = Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).resolve().parents[2]).resolve()
    pages = [root / "README.md"] + sorted((root / "docs").glob("*.md"))
    faults = []
    named, run = {}, set()
    for page in pages:
        page_named, page_run, links = scan(page)
        for p in page_named:
            named.setdefault(p, page.relative_to(root))
        run |= page_run
        for link in links:
            if re.match(r"^[a-z]+:", link):
                continue
            target, _, anchor = link.partition("#")
            file = (page.parent / target).resolve() if target else page
            if not file.exists():
                faults.append(f"{page.relative_to(root)}: link to a missing file: {link}")
            elif anchor and file.suffix == ".md" and anchor not in anchors(file):
                faults.append(f"{page.relative_to(root)}: link to a missing heading: {link}")
    for p, page in sorted(named.items()):
        if not (root / p).is_file():
            faults.append(f"{page}: names {p}, which does not exist")
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        stubs, home = tmp / "stubs", tmp / "home"
        stubs.mkdir()
        home.mkdir()
        log = tmp / "called"
        stub_dir(stubs, log)
        for p in sorted(run):
            file = root / p
            if not file.is_file():
                continue
            if not file.stat().st_mode & stat.S_IXUSR:
                faults.append(f"{p} is shown being run but is not executable")
            elif p.endswith(".sh"):
                faults.extend(check_help(root, p, stubs, log, home))
    print(f"{len(pages)} pages, {len(named)} scripts named, {len(run)} shown being run")
    for fault in faults:
        print("FAULT:", fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
