"""What the scripts that check the program against astropy share: a folder
of each run's own, kept with its name printed when a check fails or the
script dies and removed when every check passed, and one run of the
program, bounded in time, its exit code checked.

A run's own folder keeps two runs in one build tree (a second ctest, a
rerun while one is still going) from reading each other's files.
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile

# Seconds a run of the program may take on a loaded machine; the pages of
# these tests take well under one.
RUN_SECONDS = 120


def run(tool, *args, expect=0):
    """Runs the program; an exit other than `expect` (None: any) raises
    AssertionError with the command and its standard error."""
    command = "fitsfilter " + " ".join(map(str, args))
    try:
        r = subprocess.run([tool, *map(str, args)], capture_output=True, text=True, timeout=RUN_SECONDS)
    except subprocess.TimeoutExpired:
        raise AssertionError(f"{command} did not end within {RUN_SECONDS} s")
    if expect is not None and r.returncode != expect:
        ended = (f"was ended by {signal.Signals(-r.returncode).name}" if r.returncode < 0
                 else f"exited {r.returncode}")
        raise AssertionError(f"{command} {ended}, not {expect}: {r.stderr.strip()}")
    return r


def run_folder(root, what="the pages and pictures"):
    """A new folder under `root` for this run's files; if the script dies,
    its name is printed after the traceback."""
    os.makedirs(root, exist_ok=True)
    work = tempfile.mkdtemp(prefix="run-", dir=root)

    def report_crash(kind, value, trace):
        sys.__excepthook__(kind, value, trace)
        print(f"{what} of this run are kept in {work}")

    sys.excepthook = report_crash
    return work


def finish(failures, work, what="the pages and pictures"):
    """Prints each failure and exits 1 keeping `work`, or removes `work`."""
    for f in failures:
        print("FAIL:", f)
    if failures:
        print(f"{what} of this run are kept in {work}")
        sys.exit(1)
    shutil.rmtree(work, ignore_errors=True)
