#!/usr/bin/env python3
"""Checks cmake/tsan_suites.txt against a normal build, whose test programs
hold every source: each filter selects at least one case; where the list
names the sources of a program's threaded suites, every selected case lives
in one of them and each of them holds a selected case. The ThreadSanitizer
tree compiles only the named sources, so a threaded suite moved to another
file would otherwise stop running there without a word.

Usage: check_tsan_suites.py <build folder>
"""
import json
import os
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def entries():
    with open(os.path.join(ROOT, "cmake", "tsan_suites.txt")) as f:
        for line in f:
            fields = line.split()
            if fields and fields[0].startswith("tests/"):
                yield fields[0], fields[1], fields[2:]


def selected_files(program, flt):
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "list.json")
        subprocess.run([program, "--gtest_list_tests", "--gtest_filter=" + flt,
                        "--gtest_output=json:" + out],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       cwd=os.path.dirname(program), timeout=120, check=True)
        with open(out) as f:
            listing = json.load(f)
    files = {}
    for suite in listing.get("testsuites", []):
        for case in suite.get("testsuite", []):
            name = os.path.basename(case["file"])
            files.setdefault(name, []).append(suite["name"] + "." + case["name"])
    return files


def main():
    build = sys.argv[1]
    faults = []
    for target, flt, sources in entries():
        program = os.path.join(build, target)
        if not os.path.exists(program):
            faults.append(f"{target}: not built in {build}")
            continue
        files = selected_files(program, flt)
        if not files:
            faults.append(f"{target}: the filter {flt} selects no case")
            continue
        if not sources:
            continue
        for name, cases in sorted(files.items()):
            if name not in sources:
                faults.append(f"{target}: {cases[0]} lives in {name}, which the list does not name")
        for name in sources:
            if name not in files:
                faults.append(f"{target}: {name} holds no case the filter selects")
    for fault in faults:
        print("cmake/tsan_suites.txt:", fault, file=sys.stderr)
    if faults:
        return 1
    print(f"cmake/tsan_suites.txt: {sum(1 for _ in entries())} programs agree with {build}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
