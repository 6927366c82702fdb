#!/usr/bin/env python3
"""Holds the hand-written manual page fitsfilter(1) to the program.

Every option that `fitsfilter --help` and `fitsfilter COMMAND --help` list
must be described in the manual, under the command or the global options,
and every option the manual describes must exist; so with the commands, the
values an option takes, the exit codes, the program's JSON statuses and the
module's statuses (host/filter.h). The page must format without warnings,
and `--version` must name the version the page carries and the module file.

Usage: check_manual.py --tool PROGRAM --manual fitsfilter.1 --version X.Y.Z
                       --filter-header host/filter.h
"""
import argparse
import re
import shutil
import subprocess
import sys

OPTION = re.compile(r"^  ((?:-\w,)?--[a-z][a-z-]*)", re.M)


def run(*argv):
    return subprocess.run(argv, capture_output=True, text=True, check=False)


def help_text(tool, *command):
    result = run(tool, *command, "--help")
    if result.returncode != 0:
        sys.exit(f"{tool} {' '.join(command)} --help exited with {result.returncode}")
    return result.stdout


def help_options(text):
    """The option names a --help text lists: {'-h', '--help', '--page', ...}."""
    names = set()
    for match in OPTION.finditer(text):
        names.update(match.group(1).split(","))
    return names


def help_values(text):
    """{option: [values]} for the options --help lists as TEXT:{a,b,c}."""
    return {m.group(1): m.group(2).split(",")
            for m in re.finditer(r"^  (--[a-z-]+) \w+:\{([^}]*)\}", text, re.M)}


def plain(troff):
    """The page's text with troff's escapes for '-' and fonts undone."""
    text = troff.replace("\\-", "-")
    return re.sub(r"\\f[BIRP]", "", text)


def sections(text):
    """{heading: body} for every .SH and .SS heading (.SS by its first word)."""
    result, name, body = {}, None, []
    for line in text.splitlines():
        heading = re.match(r"^\.S[HS] (\S+(?: OPTIONS| STATUS| codes)?)", line)
        if heading:
            if name is not None:
                result[name] = "\n".join(body)
            name, body = heading.group(1), []
        else:
            body.append(line)
    if name is not None:
        result[name] = "\n".join(body)
    return result


def items(body):
    """The first words of each .TP item's tag line: options or codes."""
    lines = body.splitlines()
    tags = []
    for i, line in enumerate(lines[:-1]):
        if line.strip() == ".TP":
            tag = re.sub(r'^\.(BR|BI|B|I|IR)\s+', "", lines[i + 1])
            tags.extend(re.findall(r'(?:^|[\s,"])(-{1,2}[a-z][a-z-]*|-?\d+)', tag))
    return set(tags)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--manual", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--filter-header", required=True)
    args = parser.parse_args()

    failures = []
    with open(args.manual, encoding="utf-8") as f:
        troff = f.read()
    text = plain(troff)
    page = sections(text)

    top = help_text(args.tool)
    commands = re.findall(r"^  ([a-z]+) {2,}", top.split("Subcommands:")[1], re.M)
    if sorted(commands) != ["convert", "header", "info", "load"]:
        failures.append(f"--help lists the commands {commands}")
    global_items = items(page.get("GLOBAL OPTIONS", ""))
    top_options = help_options(top.split("Subcommands:")[0])
    for option in sorted(top_options - global_items):
        failures.append(f"global option {option} is not under GLOBAL OPTIONS")
    for option in sorted(global_items - top_options):
        failures.append(f"GLOBAL OPTIONS describes {option}, which --help does not list")

    for command in commands:
        if command not in page:
            failures.append(f"the command {command} has no section")
            continue
        described = items(page[command])
        text_of_command = help_text(args.tool, command)
        listed = help_options(text_of_command)
        for option in sorted(listed - described - global_items):
            failures.append(f"{command} {option} is not described")
        for option in sorted(described - listed):
            failures.append(f"the manual describes {command} {option}, which --help does not list")
        for option, values in help_values(text_of_command).items():
            tag = re.search(rf"^\.\w+ {re.escape(option)}\b", page[command], re.M)
            entry = page[command][tag.start():page[command].find(".TP", tag.start())] if tag else ""
            for value in values:
                if not re.search(rf"\b{re.escape(value)}\b", entry):
                    failures.append(f"{command} {option} takes {value}, which its entry does not name")

    exit_codes = set(re.findall(r"^  (\d)  ", top.split("Exit codes:")[1], re.M))
    described_exits = items(page.get("EXIT STATUS", ""))
    if exit_codes != described_exits:
        failures.append(f"exit codes: --help {sorted(exit_codes)}, manual {sorted(described_exits)}")

    statuses = page.get("Status codes", "")
    program_part, _, module_part = statuses.partition("The module's")
    json_paragraph = top.split("With --json")[1]
    tool_statuses = set(re.findall(r"(-\d+) ", json_paragraph.replace("\n", " ")))
    if tool_statuses != items(program_part):
        failures.append(f"program statuses: --help {sorted(tool_statuses)}, manual {sorted(items(program_part))}")
    with open(args.filter_header, encoding="utf-8") as f:
        header = f.read()
    module_statuses = set(re.findall(r"kStatus\w+ = (-\d+)", header))
    if module_statuses != items(module_part):
        failures.append(f"module statuses: filter.h {sorted(module_statuses)}, manual {sorted(items(module_part))}")

    if f'"fitsfilter {args.version}"' not in troff.splitlines()[[l.startswith(".TH") for l in troff.splitlines()].index(True)]:
        failures.append(f"the .TH line does not carry fitsfilter {args.version}")
    version = run(args.tool, "--version")
    lines = version.stdout.splitlines()
    if version.returncode != 0 or not lines or lines[0] != f"fitsfilter {args.version}":
        failures.append(f"--version printed {version.stdout!r} (exit {version.returncode})")
    elif len(lines) < 2 or not re.match(r"module: /\S*/libfitsfilter\.so ", lines[1]):
        failures.append(f"--version names no module file: {version.stdout!r}")

    # Formatting warnings, as lintian reads them.
    if shutil.which("man"):
        formatted = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", args.manual],
                                   capture_output=True, text=True, check=False,
                                   env={"PATH": "/usr/bin:/bin", "MANROFFSEQ": "", "MANWIDTH": "80"})
        if formatted.returncode != 0 or formatted.stderr.strip():
            failures.append(f"man --warnings: {formatted.stderr.strip() or formatted.returncode}")

    for failure in failures:
        print("FAIL:", failure)
    print(f"manual page checked against {args.tool}: {len(failures)} problems")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
