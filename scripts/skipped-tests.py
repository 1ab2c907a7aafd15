#!/usr/bin/env python3
"""Prints one line for each test that skipped in a ctest run, with the reason
the test gave: `RUN: TEST: REASON`.
Usage: skipped-tests.py RUN JUNIT_XML (the file of ctest --output-junit)
       skipped-tests.py --regex JUNIT_XML
With --regex, prints instead a ctest -R expression that matches exactly the
tests that skipped, or nothing when none did.

ctest itself shows only "Skipped". A GoogleTest case gives its reason between
its "Skipped" line and "[  SKIPPED ]"; a script that exits with 77 prints its
reason as its last line ("SKIP: ..." by the project's habit)."""
import sys
import xml.etree.ElementTree as ElementTree


def reason(output, fallback):
    lines = output.splitlines()
    for at, line in enumerate(lines):
        if line.endswith(": Skipped"):
            given = []
            for following in lines[at + 1:]:
                if following.startswith("[  SKIPPED ]"):
                    break
                given.append(following.strip())
            return " ".join(part for part in given if part) or "no reason given"
    given = [line.strip() for line in lines if line.strip()]
    if given:
        last = given[-1]
        return last[len("SKIP:"):].strip() if last.startswith("SKIP:") else last
    return fallback


# The characters a CMake regular expression gives a meaning to.
SPECIAL = set("^$.[]()*+?|\\")


def regex(names):
    escaped = ("".join("\\" + c if c in SPECIAL else c for c in name) for name in names)
    return "^(" + "|".join(escaped) + ")$"


def main():
    if sys.argv[1] == "--regex":
        names = [case.get("name") for case in ElementTree.parse(sys.argv[2]).getroot().iter("testcase")
                 if case.find("skipped") is not None]
        if names:
            print(regex(names))
        return
    run, junit = sys.argv[1], sys.argv[2]
    for case in ElementTree.parse(junit).getroot().iter("testcase"):
        skipped = case.find("skipped")
        if skipped is None:
            continue
        output = case.findtext("system-out") or ""
        print(f"{run}: {case.get('name')}: {reason(output, skipped.get('message', ''))}")


if __name__ == "__main__":
    main()
