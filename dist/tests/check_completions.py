#!/usr/bin/env python3
"""Holds the zsh and fish completions to the program's --help.

fish is driven for real (`complete -C`, in a folder of files of every
kind) where it is installed; the zsh function is checked for syntax with
`zsh -n`, and each command's branch must offer exactly the options that
`fitsfilter COMMAND --help` lists. The bash completion has its own test
(bash_completion_test.sh), driven through bash-completion.

Usage: check_completions.py --tool PROGRAM --zsh _fitsfilter --fish fitsfilter.fish
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

COMMANDS = ("info", "header", "load", "convert")
GLOBALS = {"-h", "--help", "--module", "--memory", "-q", "--quiet"}


def listed_options(tool, *command):
    text = subprocess.run([tool, *command, "--help"], capture_output=True, text=True, check=True).stdout
    if not command:
        text = text.split("Subcommands:")[0]
    names = set()
    for match in re.finditer(r"^  ((?:-\w,)?--[a-z][a-z-]*)", text, re.M):
        names.update(match.group(1).split(","))
    return names


def zsh_options(source):
    """{branch: options} of the zsh function: the globals ("") and each
    command's case branch with the options every command takes."""
    def options_in(text):
        found = set(re.findall(r"(--?[a-z][a-z-]*)(?==?\[)", text))
        for short, long in re.findall(r"\{(-\w),(--[a-z][a-z-]*)\}", text):
            found |= {short, long}
        return found

    def block(start, end):
        i = source.index(start)
        return source[i:source.index(end, i)]

    result = {"": options_in(block("globals=(", "\n  )"))}
    common = options_in(block("common=(", "\n  )"))
    asis = options_in(block("asis=", "\n"))
    for command in COMMANDS:
        branch = block(f"        {command})", ";;")
        result[command] = common | options_in(branch) | (asis if "$asis" in branch else set())
    return result


def check_zsh(tool, path, failures):
    zsh = shutil.which("zsh")
    if zsh:
        result = subprocess.run([zsh, "-n", path], capture_output=True, text=True, check=False)
        if result.returncode != 0:
            failures.append(f"zsh -n {path}: {result.stderr.strip()}")
    else:
        print("zsh is not installed: syntax not checked")
    with open(path, encoding="utf-8") as f:
        offered = zsh_options(f.read())
    for command in ("", *COMMANDS):
        if command:
            want = listed_options(tool, command) | GLOBALS
        else:
            want = listed_options(tool)
        if offered[command] != want:
            failures.append(f"zsh {command or 'globals'}: --help {sorted(want)}, "
                            f"completion {sorted(offered[command])}")


def check_fish(tool, path, failures):
    fish = shutil.which("fish")
    if not fish:
        print("fish is not installed: its completion was not tried")
        return
    with tempfile.TemporaryDirectory() as work:
        for name in ("a.fits", "b.FIT", "d.fits.gz", "e.fit.bz2", "f.fts.xz", "h.fz", "p.png", "s.pam",
                     "notes.txt"):
            open(os.path.join(work, name), "w").close()
        os.mkdir(os.path.join(work, "sub"))

        def complete(line):
            script = f"source {path}; complete -C {line!r}"
            result = subprocess.run([fish, "--no-config", "-c", script], capture_output=True, text=True,
                                    cwd=work, check=False)
            if result.returncode != 0 or result.stderr.strip():
                failures.append(f"fish '{line}': {result.stderr.strip() or result.returncode}")
            return sorted({entry.split("\t")[0] for entry in result.stdout.splitlines()})

        cases = [
            ("fitsfilter ", ["convert", "header", "info", "load"]),
            ("fitsfilter convert --png-level ", ["default", "fast", "fastest", "small"]),
            ("fitsfilter convert --format ", ["fits", "pam", "pgm", "png", "ppm"]),
            ("fitsfilter convert --stretch zscale,", [f"zscale,{t}" for t in ("asinh", "linear", "log", "sqrt")]),
            ("fitsfilter convert --stretch m", ["minmax"]),
            ("fitsfilter info ", ["a.fits", "b.FIT", "d.fits.gz", "e.fit.bz2", "f.fts.xz", "h.fz", "sub/"]),
            ("fitsfilter header ", ["a.fits", "b.FIT", "d.fits.gz", "e.fit.bz2", "f.fts.xz", "h.fz", "sub/"]),
            ("fitsfilter convert a.fits ", ["a.fits", "b.FIT", "d.fits.gz", "e.fit.bz2", "f.fts.xz", "h.fz",
                                           "p.png", "s.pam", "sub/"]),
        ]
        for line, want in cases:
            got = complete(line)
            if got != want:
                failures.append(f"fish '{line}': {got}, not {want}")
        for command in COMMANDS:
            want = {o for o in listed_options(tool, command) if o.startswith("--")}
            got = set(complete(f"fitsfilter {command} --")) - {"--module", "--memory", "--quiet", "--version"}
            if got != want:
                failures.append(f"fish {command}: --help {sorted(want)}, completion {sorted(got)}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--zsh", required=True)
    parser.add_argument("--fish", required=True)
    args = parser.parse_args()
    failures = []
    check_zsh(args.tool, os.path.abspath(args.zsh), failures)
    check_fish(args.tool, os.path.abspath(args.fish), failures)
    for failure in failures:
        print("FAIL:", failure)
    print(f"zsh and fish completions: {len(failures)} problems")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
