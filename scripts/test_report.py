#!/usr/bin/env python3
"""Summary of one CTest step: the entries run, the GoogleTest cases they ran
(from the XML reports the entries write into <build>/test-results/) and the
slowest entries (from CTest's JUnit file).

Usage: test_report.py <step name> <ctest junit file> <results folder>
"""
import glob
import os
import sys
import xml.etree.ElementTree as ET


def cases_run(results):
    run = skipped = 0
    for path in glob.glob(os.path.join(results, "*.xml")):
        try:
            root = ET.parse(path).getroot()
        except ET.ParseError:
            continue  # a process that died mid-write; CTest reports it
        for case in root.iter("testcase"):
            if case.get("status", "run") != "run":
                continue
            if case.get("result") == "skipped" or case.find("skipped") is not None:
                skipped += 1
            run += 1
    return run, skipped


def main():
    step, junit, results = sys.argv[1:4]
    entries = []
    if os.path.exists(junit):
        root = ET.parse(junit).getroot()
        for case in root.iter("testcase"):
            try:
                seconds = float(case.get("time", "0"))
            except ValueError:
                seconds = 0.0
            entries.append((seconds, case.get("name", "?"), case.get("status", "")))
    reports = {os.path.splitext(os.path.basename(p))[0]
               for p in glob.glob(os.path.join(results, "*.xml"))}
    fuzz = sum(1 for _, name, _ in entries if name.startswith("fuzz."))
    unreported = [name for _, name, _ in entries
                  if not name.startswith("fuzz.") and name.replace("/", "_") not in reports]
    run, skipped = cases_run(results)
    print(f"{step}: {len(entries)} CTest entries; {run} GoogleTest cases run"
          f" ({skipped} of them skipped) and {fuzz} fuzz replays: {run + fuzz} tests in all")
    if unreported:
        print(f"{step}: {len(unreported)} entries wrote no GoogleTest report"
              f" (stopped before the end): {', '.join(sorted(unreported)[:10])}")
    entries.sort(reverse=True)
    if entries:
        print(f"{step}: the ten slowest entries")
        for seconds, name, _ in entries[:10]:
            print(f"  {seconds:8.1f} s  {name}")


if __name__ == "__main__":
    main()
