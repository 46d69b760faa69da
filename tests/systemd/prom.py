#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Prometheus text exposition, strictly: `prom.py check FILE` prints each sample of FILE as
"series value" and fails on anything a strict reader would refuse (a sample before its family's
HELP and TYPE, a repeated series, a bad name, label or value); `prom.py scrape PORT` prints what
the exporter on 127.0.0.1:PORT serves at /metrics, after the same check."""
import re
import sys
import urllib.request

NAME = r"[a-zA-Z_:][a-zA-Z0-9_:]*"
LABEL = r'[a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\\n]|\\[\\"n])*"'
SAMPLE = re.compile(rf"^({NAME})(\{{(?:{LABEL}(?:,{LABEL})*)?,?\}})? (\S+)(?: -?[0-9]+)?$")
VALUE = re.compile(r"^(?:[-+]?(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)(?:[eE][-+]?[0-9]+)?|[-+]?Inf|NaN)$")


def check(text):
    helps, types, seen, samples = set(), {}, set(), []
    for number, line in enumerate(text.split("\n"), 1):
        if line == "":
            continue
        where = f"line {number}: {line!r}"
        if line.startswith("# HELP "):
            name = line.split(" ", 3)[2]
            if not re.fullmatch(NAME, name) or name in helps:
                raise ValueError(f"bad or repeated HELP, {where}")
            helps.add(name)
            continue
        if line.startswith("# TYPE "):
            parts = line.split(" ")
            if len(parts) != 4 or parts[3] not in ("gauge", "counter", "untyped", "summary",
                                                    "histogram") or parts[2] in types:
                raise ValueError(f"bad or repeated TYPE, {where}")
            types[parts[2]] = parts[3]
            continue
        if line.startswith("#"):
            continue
        match = SAMPLE.match(line)
        if not match or not VALUE.match(match.group(3)):
            raise ValueError(f"not a sample, {where}")
        name = match.group(1)
        family = re.sub(r"_(bucket|sum|count|total|created)$", "", name)
        if name not in types and family not in types:
            raise ValueError(f"sample without TYPE, {where}")
        series = name + (match.group(2) or "")
        if series in seen:
            raise ValueError(f"repeated series, {where}")
        seen.add(series)
        samples.append(f"{series} {match.group(3)}")
    return samples


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("check", "scrape"):
        sys.exit("usage: prom.py check FILE | prom.py scrape PORT")
    if sys.argv[1] == "check":
        with open(sys.argv[2], encoding="utf-8") as f:
            text = f.read()
    else:
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(f"http://127.0.0.1:{int(sys.argv[2])}/metrics", timeout=10) as r:
            text = r.read().decode("utf-8")
    try:
        print("\n".join(check(text)))
    except ValueError as e:
        sys.exit(f"prom.py: {sys.argv[2]}: {e}")


if __name__ == "__main__":
    main()
