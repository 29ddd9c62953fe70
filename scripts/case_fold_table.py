#!/usr/bin/env python3
"""Writes src/core/case_fold_table.inc, the simple case folding of Unicode
(the mappings of status C and S of CaseFolding.txt) over every plane, from
the Unicode data of the Python that runs it. CaseKey (src/core/text.cc)
folds by it.

    scripts/case_fold_table.py          # rewrites the table
    scripts/case_fold_table.py --check  # fails when the table is not current

Python has no simple folding of its own: a code point whose full folding
(str.casefold) is one code point folds to it (status C); one whose full
folding is longer folds to its lower case when that is one other code point
(status S: U+1E9E and the Greek letters with prosgegrammeni), else to
itself (U+0130 and the ligatures, which have status F or T only).

The table is a sorted list of disjoint runs {first, last, delta, step}: the
code points first, first + step, ... up to last fold to themselves plus
delta; step is 1, or 2 where upper and lower case alternate. Code points
that fold to themselves are in no run.
"""

import os
import sys
import unicodedata

# The code points that CaseFolding.txt of Unicode 14.0.0 gives a mapping of
# status S, each with a full folding (status F) of more than one code point.
SIMPLE_ONLY = (
    [0x1E9E, 0x1FBC, 0x1FCC, 0x1FFC]
    + list(range(0x1F88, 0x1F90))
    + list(range(0x1F98, 0x1FA0))
    + list(range(0x1FA8, 0x1FB0))
)

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src", "core", "case_fold_table.inc")


def simple_fold(c):
    ch = chr(c)
    full = ch.casefold()
    if len(full) == 1:
        return ord(full)
    lower = ch.lower()
    if len(lower) == 1 and lower != ch:
        return ord(lower)
    return c


def folds():
    table = {}
    simple_only = []
    for c in range(0x110000):
        if 0xD800 <= c <= 0xDFFF:
            continue
        f = simple_fold(c)
        if f != c:
            table[c] = f
            if len(chr(c).casefold()) > 1:
                simple_only.append(c)
    # Cross-checks against what CaseFolding.txt is known to hold.
    if unicodedata.unidata_version == "14.0.0" and simple_only != sorted(SIMPLE_ONLY):
        sys.exit("the status S mappings differ from CaseFolding.txt 14.0.0: %s" % [hex(c) for c in simple_only])
    for c, f in table.items():
        if simple_fold(f) != f:
            sys.exit("folding U+%04X twice gives U+%04X" % (c, simple_fold(f)))
    return table


def runs(table):
    out = []  # [first, last, delta, step]
    for c in sorted(table):
        delta = table[c] - c
        if out:
            run = out[-1]
            if run[2] == delta and run[0] == run[1] and c - run[1] in (1, 2):
                run[1], run[3] = c, c - run[1]
                continue
            if run[2] == delta and c - run[1] == run[3]:
                run[1] = c
                continue
        out.append([c, c, delta, 1])
    return out


def render(table):
    lines = [
        "// The simple case folding of Unicode %s (CaseFolding.txt, status C and S)," % unicodedata.unidata_version,
        "// written by scripts/case_fold_table.py: do not edit. Each run {first, last,",
        "// delta, step}: first, first + step, ... up to last fold to themselves plus",
        "// delta. Sorted by first and disjoint; code points that fold to themselves",
        "// are in no run. %d code points fold." % len(table),
        "",
    ]
    for first, last, delta, step in runs(table):
        lines.append("    {0x%04X, 0x%04X, %d, %d}," % (first, last, delta, step))
    return "\n".join(lines) + "\n"


def main():
    text = render(folds())
    if sys.argv[1:] == ["--check"]:
        with open(OUT, encoding="utf-8") as f:
            if f.read() != text:
                sys.exit("%s is not current: run scripts/case_fold_table.py" % os.path.relpath(OUT))
        return
    with open(OUT, "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main()
