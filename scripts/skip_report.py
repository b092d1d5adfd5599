#!/usr/bin/python3
"""Counts and names the tests a run skipped: the end-to-end tests the harness noted in its skip
log (the first argument) and the unit tests of the sanitized shards' JSON reports (the rest).
Fails where nothing may skip (CI=true), and when the shards' reports hold no test at all."""

import json
import os
import sys


def e2e_skips(path):
    try:
        with open(path, encoding="utf-8") as f:
            return [line.rstrip("\n") for line in f if line.strip()]
    except FileNotFoundError:
        return []


def unit_skips(reports):
    """The skipped unit tests, with their messages, and how many tests the reports hold."""
    skipped, total = [], 0
    for path in reports:
        with open(path, encoding="utf-8") as f:
            report = json.load(f)
        total += report.get("tests", 0)
        for suite in report.get("testsuites", []):
            for test in suite.get("testsuite", []):
                if test.get("result") == "SKIPPED":
                    # This GoogleTest's report holds no skip message: where the test is says why.
                    skipped.append(f"{suite['name']}.{test['name']} ({test.get('file')}:{test.get('line')})")
    return skipped, total


def main():
    e2e = e2e_skips(sys.argv[1]) if len(sys.argv) > 1 else []
    unit, total = unit_skips(sys.argv[2:])
    print(f"skipped: {len(e2e)} end-to-end tests, {len(unit)} unit tests")
    for line in e2e:
        print(f"  end-to-end {line}")
    for line in unit:
        print(f"  unit {line}")
    failed = False
    if len(sys.argv) > 2 and total == 0:
        print("no unit test ran", file=sys.stderr)
        failed = True
    if (e2e or unit) and os.environ.get("CI") == "true":
        print("under CI every condition a test skips on holds: a skip fails the run", file=sys.stderr)
        failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
