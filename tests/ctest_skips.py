"""Prints the reason of every test that skipped itself (GTEST_SKIP) in a CTest JUnit file,
which ctest's own summary lists by name alone.

    python3 tests/ctest_skips.py BUILD_DIR/ctest-results.xml
"""

import sys
import xml.etree.ElementTree as ElementTree


def reason(output):
    """The lines GoogleTest prints between `file:line: Skipped` and `[  SKIPPED ]`."""
    lines = output.splitlines()
    for start, line in enumerate(lines):
        if line.endswith(": Skipped"):
            end = next((i for i in range(start + 1, len(lines)) if lines[i].startswith("[  SKIPPED ]")), len(lines))
            return " ".join(part.strip() for part in lines[start + 1 : end] if part.strip()) or "(no reason given)"
    return "(no reason given)"


def main(path):
    for case in ElementTree.parse(path).getroot().iter("testcase"):
        if case.find("skipped") is not None:
            print(f"skipped {case.get('name')}: {reason(case.findtext('system-out') or '')}")


if __name__ == "__main__":
    main(sys.argv[1])
