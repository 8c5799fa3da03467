#!/usr/bin/env python3
"""Writes the simple lower-case mapping of Unicode as a C++ table.

    lower_table.py UnicodeData.txt OUT.inc

Reads field 13 (simple lowercase mapping) of every code point and writes
runs {first, last, delta, step}: every code point first, first+step, ...,
last maps to itself plus delta. Runs of step 2 cover the alternating
capital/small pairs of Latin Extended, Cyrillic and the like.
"""
import sys


def mappings(path):
    out = {}
    with open(path, encoding="ascii") as f:
        for line in f:
            fields = line.rstrip("\n").split(";")
            if len(fields) < 14:
                continue
            cp = int(fields[0], 16)
            lower = fields[13]
            # Ranges such as "<CJK Ideograph, First>" have no case mapping:
            # only code points listed one by one have a lower case.
            if lower:
                out[cp] = int(lower, 16)
    return out


def runs(m):
    items = sorted((cp, lo - cp) for cp, lo in m.items())
    result = []
    i = 0
    while i < len(items):
        cp, delta = items[i]
        best = (cp, cp, delta, 1)
        for step in (1, 2):
            j = i
            while j + 1 < len(items) and items[j + 1][0] == items[j][0] + step and items[j + 1][1] == delta:
                j += 1
            if items[j][0] > best[1]:
                best = (cp, items[j][0], delta, step)
        result.append(best)
        # Skip every code point the run covers.
        while i < len(items) and items[i][0] <= best[1] and (items[i][0] - cp) % best[3] == 0 and items[i][1] == delta:
            i += 1
    return result


def main():
    src, dst = sys.argv[1], sys.argv[2]
    table = runs(mappings(src))
    with open(dst, "w", encoding="ascii") as f:
        f.write("// Generated from UnicodeData.txt by tools/unicode/lower_table.py; do not edit.\n")
        f.write("// {first, last, delta, step}\n")
        for first, last, delta, step in table:
            f.write("{0x%X, 0x%X, %d, %d},\n" % (first, last, delta, step))


if __name__ == "__main__":
    main()
