#!/usr/bin/env python3
"""Writes tests/suite_seconds.txt from the timings of a CI run.

    tools/suite_seconds.py build build-san > tests/suite_seconds.txt

reads CTest's record of what each test cost (Testing/Temporary/
CTestCostData.txt) in the plain and the sanitizer build folders, adds a
suite's shards ("<suite>#<n>") back up, and keeps the suites that took a
few seconds in either pass: the others count as cheap.
"""
import re
import sys

HEADER = """\
# Seconds each GoogleTest suite took in a CI run on eight cores: built plainly
# (the first figure) and with the address and undefined-behaviour sanitizers
# (the second; "-" where that pass leaves the suite out). Only the schedule
# depends on them: CTest starts the dearest tests first, and a suite dearer
# than a shard's budget runs as several tests, so that no single test holds
# up a pass that eight cores would otherwise finish sooner. Suites not listed
# count as cheap. tools/suite_seconds.py writes this table from the timings
# of a CI run's build folders."""
CHEAP_SECONDS = 2.0


def suite_seconds(build_dir):
    seconds = {}
    with open(build_dir + "/Testing/Temporary/CTestCostData.txt") as f:
        for line in f:
            if line.startswith("---"):
                break
            name, _runs, cost = line.split()
            suite = re.sub(r"#[0-9]+$", "", name)
            seconds[suite] = seconds.get(suite, 0.0) + float(cost)
    return seconds


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: suite_seconds.py PLAIN_BUILD_DIR SANITIZER_BUILD_DIR")
    plain, sanitized = suite_seconds(sys.argv[1]), suite_seconds(sys.argv[2])
    rows = []
    for suite in sorted(set(plain) | set(sanitized)):
        p, s = plain.get(suite), sanitized.get(suite)
        if max(p or 0, s or 0) < CHEAP_SECONDS:
            continue
        rows.append((-(p or 0), -(s or 0), suite, p, s))
    print(HEADER)
    for _, _, suite, p, s in sorted(rows):
        show = lambda v: "-" if v is None else str(round(v))
        print(f"{suite} {show(p)} {show(s)}")


if __name__ == "__main__":
    main()
