#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Generates src/text/tables.inc from the Unicode Character Database.

Usage:
  tools/gen_unicode_tables.py UnicodeData.txt DerivedCoreProperties.txt --output tables.inc

Both inputs must be of Unicode 15.0.0 (Debian's unicode-data package ships them in
/usr/share/unicode/). The script reads only the files it is given and never downloads.

Two range tables come out:
  kNotPrintable    general categories Cc Cf Cs Co Cn Zl Zp Zs, except U+0020; Cn is every code
                   point that UnicodeData.txt does not list;
  kGraphemeExtend  the Grapheme_Extend property of DerivedCoreProperties.txt.
Adjacent ranges are merged, so each table is sorted, disjoint and never has two touching ranges.
"""

import argparse
import os
import re
import sys

UNICODE_VERSION = "15.0.0"
MAX_CODE_POINT = 0x10FFFF
NOT_PRINTABLE_CATEGORIES = {"Cc", "Cf", "Cs", "Co", "Cn", "Zl", "Zp", "Zs"}

# UnicodeData.txt carries no version line. These code points pin the version from both sides:
# the first were assigned in 15.0.0, the second only in 15.1.0.
ASSIGNED_IN_15_0 = (0x1F6DC, 0x31350, 0x11F00)  # WIRELESS, CJK Ext. H start, Kawi SIGN
ASSIGNED_IN_15_1 = (0x2FFC, 0x31EF, 0x2EBF0)  # IDCs, CJK STROKE HXG, CJK Ext. I start


class InputError(Exception):
    pass


def merge(code_points):
    """Sorted code points -> list of (first, last) with adjacent runs merged."""
    ranges = []
    for cp in code_points:
        if ranges and ranges[-1][1] + 1 == cp:
            ranges[-1][1] = cp
        else:
            ranges.append([cp, cp])
    return [tuple(r) for r in ranges]


def read_unicode_data(path):
    """Returns {code point: general category}, with <..., First>/<..., Last> pairs expanded."""
    categories = {}
    range_first = None
    with open(path, encoding="utf-8") as f:
        for line_no, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line:
                continue
            fields = line.split(";")
            if len(fields) != 15:
                raise InputError(f"{path}:{line_no}: expected 15 fields, got {len(fields)}")
            cp = int(fields[0], 16)
            name, category = fields[1], fields[2]
            if name.endswith(", First>"):
                if range_first is not None:
                    raise InputError(f"{path}:{line_no}: range start inside another range")
                range_first = (cp, name[: -len(", First>")], category)
                continue
            if name.endswith(", Last>"):
                if range_first is None or range_first[1] != name[: -len(", Last>")]:
                    raise InputError(f"{path}:{line_no}: range end without its start")
                first, _, first_category = range_first
                if first_category != category or first > cp:
                    raise InputError(f"{path}:{line_no}: range ends do not match")
                for c in range(first, cp + 1):
                    categories[c] = category
                range_first = None
                continue
            if range_first is not None:
                raise InputError(f"{path}:{line_no}: range start without its end")
            categories[cp] = category
    if range_first is not None:
        raise InputError(f"{path}: range start without its end at end of file")
    if not categories or max(categories) > MAX_CODE_POINT:
        raise InputError(f"{path}: no code points, or one beyond U+10FFFF")
    return categories


def check_unicode_data_version(path, categories):
    missing = [cp for cp in ASSIGNED_IN_15_0 if cp not in categories]
    later = [cp for cp in ASSIGNED_IN_15_1 if cp in categories]
    if missing or later:
        raise InputError(f"{path}: not Unicode {UNICODE_VERSION} data "
                         f"(assignments do not match that version)")
    # The data files of a release sit beside a ReadMe.txt that names the version.
    readme = os.path.join(os.path.dirname(os.path.abspath(path)), "ReadMe.txt")
    if os.path.exists(readme):
        with open(readme, encoding="utf-8") as f:
            text = f.read()
        found = re.search(r"for Version (\d+\.\d+\.\d+) of the Unicode Standard", text)
        if found and found.group(1) != UNICODE_VERSION:
            raise InputError(f"{readme}: Unicode {found.group(1)}, expected {UNICODE_VERSION}")


def read_grapheme_extend(path):
    code_points = set()
    with open(path, encoding="utf-8") as f:
        first_line = f.readline()
        found = re.match(r"#\s*DerivedCoreProperties-(\d+\.\d+\.\d+)\.txt", first_line)
        if not found:
            raise InputError(f"{path}: no version line (DerivedCoreProperties-X.Y.Z.txt)")
        if found.group(1) != UNICODE_VERSION:
            raise InputError(f"{path}: Unicode {found.group(1)}, expected {UNICODE_VERSION}")
        for line_no, line in enumerate(f, 2):
            data = line.split("#", 1)[0].strip()
            if not data:
                continue
            fields = [x.strip() for x in data.split(";")]
            if len(fields) < 2:
                raise InputError(f"{path}:{line_no}: expected 'code points ; property'")
            if fields[1] != "Grapheme_Extend":
                continue
            bounds = fields[0].split("..")
            first = int(bounds[0], 16)
            last = int(bounds[-1], 16)
            if first > last or last > MAX_CODE_POINT:
                raise InputError(f"{path}:{line_no}: bad range {fields[0]}")
            code_points.update(range(first, last + 1))
    if not code_points:
        raise InputError(f"{path}: no Grapheme_Extend entries")
    return code_points


def format_table(name, ranges):
    lines = [f"inline constexpr std::array<Range, {len(ranges)}> {name}{{{{"]
    entries = [f"{{0x{first:04X}, 0x{last:04X}}}," for first, last in ranges]
    line = "   "
    for entry in entries:
        if len(line) + 1 + len(entry) > 100:
            lines.append(line)
            line = "   "
        line += " " + entry
    lines.append(line)
    lines.append("}};")
    lines.append(f"static_assert(sorted_and_disjoint({name}));")
    return "\n".join(lines)


def render(not_printable, grapheme_extend):
    return f"""\
// GENERATED FILE, do not edit. Regenerate with
//   cmake --build build --target unicode_tables
// which runs
//   tools/gen_unicode_tables.py UnicodeData.txt DerivedCoreProperties.txt --output tables.inc
// Inputs: UnicodeData.txt and DerivedCoreProperties.txt of the Unicode Character Database,
// Unicode version {UNICODE_VERSION}.
//
// kNotPrintable: general categories Cc Cf Cs Co Cn Zl Zp Zs, except U+0020 (Cn is every code
// point UnicodeData.txt does not list). kGraphemeExtend: the Grapheme_Extend property.
// Each table is a sorted list of disjoint, non-adjacent inclusive ranges.

#include <array>
#include <cstddef>

namespace unicode::tables {{

inline constexpr char kVersion[] = "{UNICODE_VERSION}";

struct Range {{
  char32_t first;
  char32_t last;
}};

template <std::size_t N>
constexpr bool sorted_and_disjoint(const std::array<Range, N>& ranges) {{
  for (std::size_t i = 0; i < N; ++i) {{
    if (ranges[i].first > ranges[i].last || ranges[i].last > 0x10FFFF) return false;
    if (i > 0 && ranges[i - 1].last + 1 >= ranges[i].first) return false;
  }}
  return true;
}}

{format_table("kNotPrintable", not_printable)}

{format_table("kGraphemeExtend", grapheme_extend)}

}}  // namespace unicode::tables
"""


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    parser.add_argument("unicode_data", help="UnicodeData.txt of Unicode " + UNICODE_VERSION)
    parser.add_argument("derived_core_properties",
                        help="DerivedCoreProperties.txt of Unicode " + UNICODE_VERSION)
    parser.add_argument("--output", required=True, help="the tables.inc to write")
    args = parser.parse_args(argv)

    try:
        categories = read_unicode_data(args.unicode_data)
        check_unicode_data_version(args.unicode_data, categories)
        grapheme_extend = read_grapheme_extend(args.derived_core_properties)
    except (OSError, InputError, ValueError) as e:
        print(f"gen_unicode_tables: {e}", file=sys.stderr)
        return 1

    # Grapheme_Extend contains every Mn and Me; a mismatch means the two files are of different
    # releases.
    marks = [cp for cp, cat in categories.items() if cat in ("Mn", "Me")]
    if any(cp not in grapheme_extend for cp in marks):
        print("gen_unicode_tables: the inputs disagree (an Mn/Me character lacks Grapheme_Extend)",
              file=sys.stderr)
        return 1

    not_printable = merge(
        cp for cp in range(MAX_CODE_POINT + 1)
        if cp != 0x20 and categories.get(cp, "Cn") in NOT_PRINTABLE_CATEGORIES)
    text = render(not_printable, merge(sorted(grapheme_extend)))

    # Write through a temporary file so an interrupted run never leaves a truncated table.
    tmp = args.output + ".tmp"
    with open(tmp, "w", encoding="utf-8", newline="\n") as f:
        f.write(text)
    os.replace(tmp, args.output)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
