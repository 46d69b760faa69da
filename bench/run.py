#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Whole-process benchmarks: corvane, the floor client and the SDK peers against the local server.

For every object count N it starts bench's S3 server (seeding is not timed), then for every tool:
  1. a few runs under /usr/bin/time -v: peak RSS, the three report lines (checked against the
     server's expected lines and against every other tool), and the server's request and
     connection counters around each run;
  2. hyperfine: median, min and max wall time and mean CPU time (user + sys).
Above N = 100,000 only corvane and the floor run (a peer takes minutes there). Then the hostile
pages: for each shape (a namespace flood, 1.5 million empty <Contents/>, one 15 MiB key, a million
attributes, two million comments) the server answers the first request of every pass with one
untruncated page of about 16 MB, and corvane and the floor are measured the same way. Then
corvane's instructions, heap allocations and system calls per page: the whole process under
callgrind, memcheck and strace at two sizes, the difference per request (--cost-only runs just
that and prints it). Then it writes RESULTS.md and,
with gnuplot, a log-log picture of wall time against N (scaling.svg beside RESULTS.md unless
--svg says otherwise). Every child gets an environment built from scratch (env -i) that points
only at 127.0.0.1. Exit status 1 when a tool failed or the tools disagree.

Then, unless left out, two more sections: real links (two network namespaces joined by vde_switch
and wirefilter at ~10 and ~40 ms round trips, kept-alive and close-after-every-response servers
over HTTP, TLS 1.2 and TLS 1.3, each run against the round-trip limit; root only) and real
servers (Ceph's RADOS Gateway by default and with tcp_nodelay=1, and tinyproxy's and squid's
CONNECT tunnels).

Usage: bench/run.py --tools-dir build-bench/tools --corvane build-bench/corvane [--out FILE]
                    [--svg FILE] [--sizes 0,1000,10000,100000,200000,1000000]
                    [--no-hostile-page | --hostile namespace-flood,empty-contents,...]
                    [--only corvane,floor,...] [--quick] [--no-cost | --cost-only]
                    [--no-links] [--no-real-servers] [--sections local,links,servers]
                    [--radosgw-harness FILE]
"""

from __future__ import annotations

import argparse
import atexit
import contextlib
import dataclasses
import datetime
import hashlib
import http.client
import json
import math
import os
import platform
import re
import select
import shlex
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

BENCH_DIR = Path(__file__).resolve().parent
PAGE_SIZE = 50
PASSES = 3
SIZES = [0, 1000, 10000, 100000, 200000, 1000000]
# Above this N only the fast tools (corvane, floor) run: a peer would take minutes per run.
PEER_MAX_N = 100000


@dataclasses.dataclass(frozen=True)
class Shape:
    """One hostile page: the server's option (--NAME COUNT) and how RESULTS.md describes it."""
    name: str
    count: int
    title: str
    what: str


# Each page is about 16 MB, under corvane's 16 MiB (16,777,216-byte) body limit; the server says
# so on stderr when one is not. Every shape but the empty entries carries one dated entry, so
# its expected lines name that entry and count it in both windows.
HOSTILE_SHAPES = [
    Shape("namespace-flood", 450_000, "namespace flood",
          "450,000 prefixes `xmlns:pN=\"u\"` declared on the root, then a `<pN:Contents/>` for "
          "each and one dated entry in the last prefix (corvane knows elements by local name, so "
          "each `<pN:Contents/>` is an empty entry, which counts in no window and never displaces "
          "a dated pick)"),
    Shape("empty-contents", 1_500_000, "1.5 M empty entries",
          "1,500,000 empty `<Contents/>`: records with no key, date or size, so the expected lines "
          "are the empty record's and two zero counts"),
    Shape("long-key", 15 * 1024 * 1024, "one 15 MiB key",
          "one dated entry whose key is 15 MiB of plain ASCII under the prefix, so the first line "
          "printed is about 15 MiB (compared in full; shown shortened, with its SHA-256)"),
    Shape("attributes", 1_000_000, "1 M attributes",
          "one dated entry whose `<Contents>` start tag carries 1,000,000 distinct attributes "
          "`aN=\"vvvvv\"`"),
    Shape("comments", 2_000_000, "2 M comments",
          "2,000,000 comments `<!-- -->` in the root, half before and half after one dated entry"),
]
SHAPES_BY_NAME = {shape.name: shape for shape in HOSTILE_SHAPES}
ACCESS_KEY_ID = "AKIDBENCHEXAMPLE0000"
SECRET_ACCESS_KEY = "benchmark/secret/access/key/0000000000"

# Runs per measurement. The fast tools (corvane, floor) get many, fewer at the sizes where a run
# takes seconds (corvane ~1.5 s at 200,000 and ~8 s at 1,000,000); the peers, which take seconds
# per run at large N, get a few. Each hyperfine call and each single run is bounded.
FAST_RUNS = {0: 50, 1000: 30, 10000: 20, 100000: 10, 200000: 5, 1000000: 3}
SLOW_RUNS = {0: 10, 1000: 5, 10000: 3, 100000: 3}
RUN_TIMEOUT_S = {0: 60, 1000: 120, 10000: 300, 100000: 900, 200000: 300, 1000000: 900}
TIME_RUNS_FAST = {200000: 3, 1000000: 3}  # default 5
TIME_RUNS_SLOW = 3
HOSTILE_RUNS, HOSTILE_TIME_RUNS, HOSTILE_TIMEOUT_S = 3, 3, 120

# Targets the benchmark reports (nothing asserts them).
TARGET_FLOOR_RATIO = {0: 1.5, 10000: 1.3, 100000: 1.3}
TARGET_PEER_SPEEDUP = {1000: 15.0, 10000: 15.0}
# Peak RSS at the first size may exceed that at the second by at most this many MB.
TARGET_RSS_GROWTH_MB = (200000, 0, 3.0)
TARGET_HOSTILE_RSS_MB = 64.0  # on the page of empty entries
TARGET_HOSTILE_PASS_S = 1.0  # corvane's wall time per pass on every hostile page
TARGET_HOSTILE_FLOOR_RATIO = 3.0  # corvane's hostile run against the floor's, same pages
REPORTED_RSS_SIZES = [1000000]  # peak RSS shown among the targets, with no target


@dataclasses.dataclass
class Tool:
    name: str
    argv: list[str]
    fast: bool
    reports: bool  # prints the three report lines (the floor does not)
    note: str = ""


@dataclasses.dataclass
class Measurement:
    tool: str
    n: int
    ok: bool = True
    failure: str = ""
    wall_median: float | None = None
    wall_min: float | None = None
    wall_max: float | None = None
    cpu_mean: float | None = None
    rss_kb: list[int] = dataclasses.field(default_factory=list)
    requests: list[int] = dataclasses.field(default_factory=list)
    connections: list[int] = dataclasses.field(default_factory=list)
    tls_handshakes: list[int] = dataclasses.field(default_factory=list)
    tls_resumed: list[int] = dataclasses.field(default_factory=list)
    signed: list[int] = dataclasses.field(default_factory=list)
    hyperfine_requests_per_run: float | None = None
    hyperfine_connections_per_run: float | None = None
    outputs: list[str] = dataclasses.field(default_factory=list)
    stderr_sample: str = ""
    runs: int = 0
    warmup: int = 0
    commands: list[str] = dataclasses.field(default_factory=list)
    where: str = ""  # the scenario, when it is not an object count


# --- child processes -------------------------------------------------------------------------

_children: set[subprocess.Popen] = set()


def _kill(proc: subprocess.Popen) -> None:
    if proc.poll() is not None:
        return
    try:
        os.killpg(proc.pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    try:
        proc.wait(timeout=5)
    except subprocess.TimeoutExpired:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait()


def _kill_all() -> None:
    for proc in list(_children):
        _kill(proc)
        _children.discard(proc)


def _on_signal(signum, _frame):
    _kill_all()
    raise SystemExit(128 + signum)


atexit.register(_kill_all)
for _sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
    signal.signal(_sig, _on_signal)


def run_bounded(argv: list[str], timeout: float) -> tuple[int | None, str, str]:
    """Runs argv in its own process group; returns (status or None on timeout, stdout, stderr)."""
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, start_new_session=True, env={})
    _children.add(proc)
    try:
        out, err = proc.communicate(timeout=timeout)
        return proc.returncode, out.decode("utf-8", "replace"), err.decode("utf-8", "replace")
    except subprocess.TimeoutExpired:
        _kill(proc)
        out, err = proc.communicate()
        return None, out.decode("utf-8", "replace"), err.decode("utf-8", "replace")
    finally:
        _children.discard(proc)


def scrubbed_env(home: str, port: int | None, endpoint: str = "",
                 ca_bundle: str = "") -> dict[str, str]:
    """endpoint: another than http://127.0.0.1:PORT; ca_bundle: the CA that tools must trust."""
    env = {
        "HOME": home,
        "PATH": "/usr/bin:/bin",
        "LC_ALL": "C.UTF-8",
        "AWS_EC2_METADATA_DISABLED": "true",
    }
    if port is not None:
        env.update({
            "AWS_REGION": "us-east-1",
            "AWS_ENDPOINT_URL_S3": endpoint or f"http://127.0.0.1:{port}",
            "aws_access_key_id": ACCESS_KEY_ID,
            "aws_secret_access_key": SECRET_ACCESS_KEY,
        })
    if ca_bundle:
        # botocore, the AWS CLI, corvane and the floor read the first; Node.js the second.
        env.update({"AWS_CA_BUNDLE": ca_bundle, "NODE_EXTRA_CA_CERTS": ca_bundle})
    return env


def env_prefix(env: dict[str, str]) -> list[str]:
    return ["env", "-i"] + [f"{k}={v}" for k, v in env.items()]


# --- the server ------------------------------------------------------------------------------

class Server:
    def __init__(self, binary: Path, name: str, listing: list[str], workdir: Path, home: str,
                 wrap: list[str] | None = None):
        """listing: the server's --objects or --empty-contents option and its value, and any
        other options; wrap: what runs it (`ip netns exec NS`), which must exec it in place."""
        self.expected_path = workdir / f"expected-{name}.txt"
        self.stats_path = workdir / f"stats-{name}.json"
        self.argv = [str(binary)] + listing + ["--expected", str(self.expected_path),
                                               "--stats-file", str(self.stats_path)]
        argv = (wrap or []) + env_prefix(scrubbed_env(home, None)) + self.argv
        self.command = shlex.join(argv)
        self.proc = subprocess.Popen(argv,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     start_new_session=True, env={})
        _children.add(self.proc)
        ready, _, _ = select.select([self.proc.stdout], [], [], 120)
        line = self.proc.stdout.readline().decode() if ready else ""
        if not line.strip().isdigit():
            self.stop()
            raise RuntimeError(f"the benchmark server did not start ({name})")
        self.port = int(line)
        self.expected = condensed(self.expected_path.read_text())

    def stats(self) -> dict:
        if self.signalled_stats:
            return self.stats_by_signal()
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        try:
            conn.request("GET", "/__stats")
            return json.loads(conn.getresponse().read())
        finally:
            conn.close()

    # Where the driver cannot reach the server's address (inside a namespace), or the server
    # speaks TLS, the counters come from --stats-file, which SIGUSR1 has the server rewrite.
    signalled_stats = False

    def stats_by_signal(self) -> dict:
        self.stats_path.unlink(missing_ok=True)
        os.kill(self.proc.pid, signal.SIGUSR1)
        deadline = time.monotonic() + 10
        while not self.stats_path.exists():
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise RuntimeError("the benchmark server wrote no counters")
            time.sleep(0.002)
        return json.loads(self.stats_path.read_text())

    def stop(self) -> None:
        _kill(self.proc)
        _children.discard(self.proc)


# --- measuring -------------------------------------------------------------------------------

TIME_FIELDS = {
    "Maximum resident set size (kbytes)": "rss_kb",
    "User time (seconds)": "user",
    "System time (seconds)": "sys",
    "Exit status": "status",
}


LONG_LINE = 1000


def condensed(text: str) -> str:
    """The output with every line longer than LONG_LINE shortened to its two ends, its length and
    its SHA-256, so that a 15 MiB key is compared exactly but never copied into RESULTS.md."""
    lines = []
    for line in text.split("\n"):
        if len(line) > LONG_LINE:
            digest = hashlib.sha256(line.encode("utf-8", "surrogateescape")).hexdigest()
            line = (f"{line[:100]}…[{len(line):,} characters in all, sha256 {digest}]…"
                    f"{line[-100:]}")
        lines.append(line)
    return "\n".join(lines)


def parse_time_v(text: str) -> dict[str, float]:
    values = {}
    for line in text.splitlines():
        name, _, value = line.strip().rpartition(": ")
        if name in TIME_FIELDS:
            values[TIME_FIELDS[name]] = float(value)
    return values


@dataclasses.dataclass
class Hostile:
    """One hostile page: what the server expects, how it was started, its page's size."""
    shape: Shape
    expected: str
    server_command: str
    page_bytes: int
    results: list[Measurement] = dataclasses.field(default_factory=list)


@dataclasses.dataclass
class Plan:
    time_runs: int  # under /usr/bin/time -v
    runs: int  # hyperfine's
    warmup: int
    timeout: float  # seconds, one run


def plan_for(tool: Tool, n: int, quick: bool) -> Plan:
    if tool.fast:
        plan = Plan(TIME_RUNS_FAST.get(n, 5), FAST_RUNS[n],
                    3 if n <= 10000 else 1 if n <= 200000 else 0, RUN_TIMEOUT_S[n])
    else:
        plan = Plan(TIME_RUNS_SLOW, SLOW_RUNS[n], 1 if n <= 1000 else 0, RUN_TIMEOUT_S[n])
    return quick_plan(plan) if quick else plan


def hostile_plan(quick: bool) -> Plan:
    plan = Plan(HOSTILE_TIME_RUNS, HOSTILE_RUNS, 1, HOSTILE_TIMEOUT_S)
    return quick_plan(plan) if quick else plan


def quick_plan(plan: Plan) -> Plan:
    return Plan(min(plan.time_runs, 2), min(plan.runs, 3), 0, plan.timeout)


def measure(tool: Tool, n: int, plan: Plan, server: Server, home: str, workdir: Path,
            tag: str, env: dict[str, str] | None = None,
            wrap: list[str] | None = None) -> Measurement:
    """n: the object count (the hostile page counts as 0); tag names the scenario's files; env:
    the tools' environment if not the local server's; wrap: what runs each tool (`ip netns exec
    NS`)."""
    m = Measurement(tool.name, n, where="" if tag == str(n) else tag)
    env = env or scrubbed_env(home, server.port)
    wrap = wrap or []
    timeout, time_runs, runs, warmup = plan.timeout, plan.time_runs, plan.runs, plan.warmup
    m.runs, m.warmup = runs, warmup

    # 1. /usr/bin/time -v runs: peak RSS, output, server counters per run.
    time_file = workdir / "time.txt"
    time_argv = wrap + env_prefix(env) + ["/usr/bin/time", "-v", "-o", str(time_file)] + tool.argv
    m.commands.append(shlex.join(time_argv))
    for _ in range(time_runs):
        before = server.stats()
        status, out, err = run_bounded(time_argv, timeout)
        after = server.stats()
        if status is None:
            return failed(m, f"timed out after {timeout} s")
        if status != 0:
            return failed(m, f"exit status {status}; stderr: {err.strip()[:600]}")
        values = parse_time_v(time_file.read_text())
        m.rss_kb.append(int(values["rss_kb"]))
        m.requests.append(after["requests"] - before["requests"])
        m.connections.append(after["connections_served"] - before["connections_served"])
        m.signed.append(after["signed_requests"] - before["signed_requests"])
        m.tls_handshakes.append(after.get("tls_handshakes", 0) - before.get("tls_handshakes", 0))
        m.tls_resumed.append(after.get("tls_resumed", 0) - before.get("tls_resumed", 0))
        if after["rejected_requests"] != before["rejected_requests"]:
            return failed(m, f"the server rejected requests: {after['last_rejection']}")
        m.outputs.append(condensed(out))
        if err.strip() and not m.stderr_sample:
            m.stderr_sample = err.strip()[:400]

    # 2. hyperfine: wall time and CPU time.
    json_file = workdir / f"hyperfine-{tool.name}-{tag}.json"
    hf_argv = wrap + env_prefix(env) + [
        "hyperfine", "-N", "--style", "none", "--runs", str(runs), "--warmup", str(warmup),
        "--export-json", str(json_file), "--command-name", tool.name, shlex.join(tool.argv)]
    m.commands.append(shlex.join(hf_argv))
    before = server.stats()
    status, _, err = run_bounded(hf_argv, timeout * (runs + warmup) + 60)
    after = server.stats()
    if status is None:
        return failed(m, "hyperfine timed out")
    if status != 0:
        return failed(m, f"hyperfine failed: {err.strip()[:600]}")
    result = json.loads(json_file.read_text())["results"][0]
    m.wall_median, m.wall_min, m.wall_max = result["median"], result["min"], result["max"]
    m.cpu_mean = result["user"] + result["system"]
    total = runs + warmup
    m.hyperfine_requests_per_run = (after["requests"] - before["requests"]) / total
    m.hyperfine_connections_per_run = (
        after["connections_served"] - before["connections_served"]) / total
    if after["rejected_requests"] != before["rejected_requests"]:
        return failed(m, f"the server rejected requests: {after['last_rejection']}")
    return m


def failed(m: Measurement, why: str) -> Measurement:
    m.ok = False
    m.failure = why
    print(f"  !! {m.tool} at {m.where or f'N={m.n}'}: {why}", file=sys.stderr)
    return m


# --- tools and machine -----------------------------------------------------------------------

def find_tools(args) -> tuple[list[Tool], list[str]]:
    tools, notes = [], []
    floor = Path(args.tools_dir) / "floor_client"
    tools.append(Tool("floor", [str(floor.resolve())], fast=True, reports=False))
    corvane = Path(args.corvane)
    if corvane.is_file() and os.access(corvane, os.X_OK):
        tools.insert(0, Tool("corvane", [str(corvane.resolve())], fast=True, reports=True))
    else:
        notes.append(f"corvane: not measured ({corvane} is not built)")

    python = find_python_with_boto3()
    if python:
        tools.append(Tool("boto3", [python, str(BENCH_DIR / "peers/boto3_report.py")], fast=False,
                          reports=True))
    else:
        notes.append("boto3: not measured (no Python 3 with boto3 found)")

    node = shutil.which("node")
    if node and (BENCH_DIR / "node_modules/@aws-sdk/client-s3").is_dir():
        tools.append(Tool("sdk-js-v3", [os.path.realpath(node),
                                        str(BENCH_DIR / "peers/sdk_js_report.mjs")],
                          fast=False, reports=True))
    else:
        notes.append("sdk-js-v3: not measured (node or bench/node_modules missing; "
                     "run `npm ci` in bench/)")

    aws = find_aws_cli(python)
    if aws:
        tools.append(Tool("aws-cli", ["/bin/bash", str(BENCH_DIR / "peers/aws_cli_report.sh"), aws],
                          fast=False, reports=True,
                          note="three `aws s3api list-objects-v2` processes, one per report"))
    else:
        notes.append("aws-cli: not measured (no aws program found)")

    if args.only:
        wanted = set(args.only.split(","))
        tools = [t for t in tools if t.name in wanted]
    return tools, notes


def find_python_with_boto3() -> str | None:
    candidates = [sys.executable, shutil.which("python3") or "", "/usr/bin/python3"]
    for candidate in candidates:
        if not candidate:
            continue
        status, out, _ = run_bounded(
            env_prefix(scrubbed_env(tempfile.gettempdir(), None)) +
            [candidate, "-c", "import sys, boto3; print(sys.executable)"], 60)
        if status == 0 and out.strip():
            return os.path.realpath(out.strip())
    return None


def find_aws_cli(python: str | None) -> str | None:
    candidates = []
    if python:
        candidates.append(str(Path(python).parent / "aws"))
    candidates.append(shutil.which("aws") or "")
    for candidate in candidates:
        if candidate and os.path.isfile(candidate) and "/shims/" not in candidate:
            return os.path.realpath(candidate)
    return None


def capture(argv: list[str]) -> str:
    try:
        status, out, err = run_bounded(argv, 60)
        return (out or err).strip().splitlines()[0] if status == 0 and (out or err).strip() else "?"
    except OSError:
        return "?"


def corvane_extra_flags(args) -> str:
    """CMAKE_CXX_FLAGS that corvane's build was configured with (via CMAKE_FLAGS), if any."""
    cache = Path(args.corvane).parent / "CMakeCache.txt"
    if cache.is_file():
        match = re.search(r"^CMAKE_CXX_FLAGS:\w+=(.*)$", cache.read_text(), re.M)
        return match.group(1).strip() if match else ""
    return ""


def machine_info(args, tools: list[Tool]) -> list[tuple[str, str]]:
    cpu = "?"
    for line in Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("model name"):
            cpu = line.split(":", 1)[1].strip()
            break
    mem = "?"
    for line in Path("/proc/meminfo").read_text().splitlines():
        if line.startswith("MemTotal"):
            mem = f"{int(line.split()[1]) / 1024 / 1024:.1f} GiB"
    compiler = "?"
    extra_flags = corvane_extra_flags(args)
    for cache in (Path(args.corvane).parent / "CMakeCache.txt",
                  Path(args.tools_dir) / "CMakeCache.txt"):
        if not cache.is_file():
            continue
        match = re.search(r"^CMAKE_CXX_COMPILER:\w+=(.*)$", cache.read_text(), re.M)
        if match:
            compiler = capture([match.group(1), "--version"])
            break
    rows = [
        ("CPU", f"{cpu}, {os.cpu_count()} logical cores"),
        ("Memory", mem),
        ("Kernel", f"{platform.system()} {platform.release()}"),
        ("Compiler", f"{compiler} (CMake Release: -O3 -DNDEBUG"
                     + (f"; corvane built with CMAKE_CXX_FLAGS={extra_flags}" if extra_flags else "")
                     + ")"),
        ("hyperfine", capture(["hyperfine", "--version"])),
    ]
    by_name = {t.name: t for t in tools}
    if "boto3" in by_name:
        rows.append(("boto3", capture([by_name["boto3"].argv[0], "-c",
                                       "import sys, boto3, botocore; print('boto3', boto3.__version__,"
                                       " 'botocore', botocore.__version__, 'Python',"
                                       " sys.version.split()[0])"])))
    if "sdk-js-v3" in by_name:
        pkg = json.loads((BENCH_DIR / "node_modules/@aws-sdk/client-s3/package.json").read_text())
        rows.append(("@aws-sdk/client-s3", f"{pkg['version']} on node "
                     + capture([by_name["sdk-js-v3"].argv[0], "--version"])))
    if "aws-cli" in by_name:
        rows.append(("AWS CLI", capture(env_prefix(scrubbed_env(tempfile.gettempdir(), None))
                                        + [by_name["aws-cli"].argv[2], "--version"])))
    return rows


# --- report ----------------------------------------------------------------------------------

def ms(seconds: float | None) -> str:
    return "—" if seconds is None else f"{seconds * 1000:.2f}" if seconds < 1 else f"{seconds * 1000:.0f}"


def mb(kb_list: list[int]) -> str:
    if not kb_list:
        return "—"
    med = statistics.median(kb_list) / 1024
    return f"{med:.1f} ({min(kb_list) / 1024:.1f}–{max(kb_list) / 1024:.1f})"


def per_run(values: list[int], hyperfine_value: float | None) -> str:
    if not values:
        return "—"
    text = str(values[0]) if len(set(values)) == 1 else "/".join(map(str, values)) + " (varies!)"
    if hyperfine_value is not None and abs(hyperfine_value - values[0]) > 1e-9:
        text += f" (hyperfine: {hyperfine_value:g}/run!)"
    return text


def ratio(a: float | None, b: float | None) -> float | None:
    return None if a is None or b is None or b == 0 else a / b


def check_outputs(where: str, expected: str, results: list[Measurement],
                  tools: dict[str, Tool]) -> tuple[list[str], bool]:
    lines, ok = [], True
    reporters = [m for m in results if tools[m.tool].reports and m.outputs]
    distinct = {o for m in reporters for o in m.outputs}
    for m in reporters:
        runs_agree = len(set(m.outputs)) == 1
        matches = all(o == expected for o in m.outputs)
        if matches and runs_agree:
            lines.append(f"- {m.tool}: OK, all {len(m.outputs)} checked runs print the expected lines")
        else:
            ok = False
            lines.append(f"- **{m.tool}: DISAGREES** — printed:")
            for o in sorted(set(m.outputs)):
                lines.append("")
                lines.append("  ```")
                lines.extend("  " + line for line in (o.rstrip("\n").splitlines() or ["(nothing)"]))
                lines.append("  ```")
        if m.stderr_sample:
            first = m.stderr_sample.splitlines()[0]
            lines.append(f"  - wrote to stderr (first line): `{first}`")
    if len(distinct) > 1:
        ok = False
        lines.insert(0, f"**DISAGREEMENT at {where}: the tools printed {len(distinct)} different "
                        f"outputs.**")
    elif len(reporters) == 1:
        lines.insert(0, "The one reporting tool " + ("agrees" if ok else "disagrees")
                     + " with the server.")
    elif reporters:
        lines.insert(0, f"All {len(reporters)} reporting tools agree with each other"
                        + (" and with the server." if ok else "."))
    return lines, ok


def write_results(path: Path, args, tools: list[Tool], notes: list[str],
                  results: dict[int, list[Measurement]], expected: dict[int, str],
                  server_commands: dict[int, str], hostile: list[Hostile],
                  picture: str | None, machine: list[tuple[str, str]],
                  started: str, load: tuple[tuple, tuple], elapsed: float,
                  micro: list[str], extra: list[str]) -> bool:
    by_tool = {t.name: t for t in tools}
    all_ok = True
    out = ["# corvane benchmarks", "",
           f"Written by `make bench` (bench/run.py) on {started}; the whole run took "
           f"{elapsed / 60:.1f} min. Numbers below are from that run; nothing in the test suite "
           "asserts a time.", ""]
    out += ["## Machine", "", "| | |", "|---|---|"]
    out += [f"| {k} | {v} |" for k, v in machine]
    out += [f"| Load average | {load[0][0]:.2f} at start, {load[1][0]:.2f} at end (1 min) |", ""]
    out += ["The server and the client share the machine's cores; other work on the machine shows up "
            "as noise, most in the max column.", ""]

    out += ["## What is measured", "",
            "- **Server**: `bench/server` (C++, Boost.Asio): N generated objects under "
            "`non_qor_rules/high-fraud-merchant/` in bucket `orbit-locker`, ListObjectsV2 pages of 50 "
            "keys pre-rendered in memory at start-up (not timed), S3-like XML and headers, "
            "keep-alive, path-style, continuation tokens with `+`, `/` and `=`, any signature "
            "accepted. Timestamps are spread over the last 72 h, none within 4 h below either window "
            "edge, so every correct tool prints the same counts.",
            "- **Workload** per run: three complete sequential listing passes (newest object, count in "
            f"the last 24 h, count in the last 48 h): {PASSES} × max(1, ⌈N/50⌉) requests.",
            f"- **Sizes**: every tool up to N = {PEER_MAX_N:,}; above that corvane and the floor "
            "only (a peer would take minutes per run there), with fewer runs.",
            *(["- **Hostile pages**: for each shape the server answers the first request of "
               "every pass with one well-formed, untruncated page of about 16 MB (under corvane's "
               "16 MiB body limit, no `NextContinuationToken`), so a run is three requests of that "
               "page and its expected lines are those of one page. corvane and the floor only; the "
               "floor reads every shape, as it looks only for `NextContinuationToken`. The shapes:"]
              + [f"  - **{h.shape.title}** (`--{h.shape.name} {h.shape.count}`): {h.shape.what}."
                 for h in hostile]),
            "- **corvane**: the Release build of this repository.",
            "- **floor**: `bench/floor` — the same page URLs over one kept-alive connection, no "
            "signing, no parsing beyond finding `NextContinuationToken`: the physical limit.",
            "- **boto3**: `bench/peers/boto3_report.py`, the `list_objects_v2` paginator.",
            "- **sdk-js-v3**: `bench/peers/sdk_js_report.mjs`, `paginateListObjectsV2` of "
            "`@aws-sdk/client-s3` (versions pinned in `bench/package-lock.json`).",
            "- **aws-cli**: `bench/peers/aws_cli_report.sh`, three `aws s3api list-objects-v2 "
            "--page-size 50` calls with `--query` and jq, as a shell user writes it (three "
            "processes, so three connections per run).",
            "- Every process gets an environment built from scratch with `env -i`: `HOME` (an "
            "empty temp dir), `PATH=/usr/bin:/bin`, `LC_ALL=C.UTF-8`, "
            "`AWS_EC2_METADATA_DISABLED=true`, `AWS_REGION=us-east-1`, "
            "`AWS_ENDPOINT_URL_S3=http://127.0.0.1:PORT`, `aws_access_key_id`, "
            "`aws_secret_access_key`; nothing else.",
            "- **Wall**: hyperfine (`-N`, no shell) median with min and max. **CPU**: hyperfine's "
            "mean user + sys. **Peak RSS**: `/usr/bin/time -v`, median (min–max) of the checked "
            "runs. **Requests** and **connections** per run: the server's counters around each "
            "checked run (and, as a cross-check, over all hyperfine runs). **ms/page**: median wall "
            "divided by the requests of a run.", ""]
    if notes:
        out += ["Notes: " + "; ".join(notes) + ".", ""]

    out += ["## Results", ""]
    for n, ms_list in results.items():
        floor = next((m for m in ms_list if m.tool == "floor" and m.ok), None)
        corvane = next((m for m in ms_list if m.tool == "corvane" and m.ok), None)
        pages = max(1, -(-n // PAGE_SIZE))
        out += [f"### N = {n:,} ({pages:,} page{'s' if pages > 1 else ''} per pass, "
                f"{pages * PASSES:,} requests per run)", ""]
        if n > PEER_MAX_N:
            out += ["corvane and the floor only.", ""]
        out += ["| tool | wall median ms | min | max | CPU ms | peak RSS MB | requests/run | "
                "connections/run | ms/page | ×floor | ×corvane | runs |",
                "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
        for m in ms_list:
            if not m.ok:
                all_ok = False
                out.append(f"| {m.tool} | **FAILED**: {m.failure} | | | | | | | | | | |")
                continue
            per_page = ratio(m.wall_median, float(m.requests[0])) if m.requests and m.requests[0] else None
            vs_floor = ratio(m.wall_median, floor.wall_median if floor else None)
            vs_corvane = ratio(m.wall_median, corvane.wall_median if corvane else None)
            out.append(
                f"| {m.tool} | {ms(m.wall_median)} | {ms(m.wall_min)} | {ms(m.wall_max)} | "
                f"{ms(m.cpu_mean)} | {mb(m.rss_kb)} | "
                f"{per_run(m.requests, m.hyperfine_requests_per_run)} | "
                f"{per_run(m.connections, m.hyperfine_connections_per_run)} | "
                f"{'—' if per_page is None else f'{per_page * 1000:.3f}'} | "
                f"{'—' if vs_floor is None else f'{vs_floor:.2f}'} | "
                f"{'—' if vs_corvane is None or m.tool == 'corvane' else f'{vs_corvane:.1f}'} | "
                f"{m.runs}+{m.warmup}w |")
        out.append("")

    if hostile:
        out += hostile_tables(hostile)
        all_ok &= all(m.ok for h in hostile for m in h.results)
    out += ["## Ratios", "",
            "corvane/floor (wall median; the closer to 1 the less corvane adds to the round trips) "
            "and peer/corvane (how many times slower each peer is).", "",
            "| N | corvane/floor |" + "".join(
                f" {t.name}/corvane |" for t in tools if t.name not in ("corvane", "floor")),
            "|---:|---:|" + "---:|" * len([t for t in tools if t.name not in ("corvane", "floor")])]
    for n, ms_list in results.items():
        get = {m.tool: m for m in ms_list if m.ok}
        cf = ratio(get["corvane"].wall_median, get["floor"].wall_median) \
            if "corvane" in get and "floor" in get else None
        cells = []
        for t in tools:
            if t.name in ("corvane", "floor"):
                continue
            r = ratio(get[t.name].wall_median, get["corvane"].wall_median) \
                if t.name in get and "corvane" in get else None
            cells.append("—" if r is None else f"{r:.1f}")
        out.append(f"| {n:,} | {'—' if cf is None else f'{cf:.3f}'} |"
                   + "".join(f" {c} |" for c in cells))
    out.append("")
    if picture:
        out += [f"![Wall time against N, log-log, one line per tool]({picture})", "",
                "Wall time (median, ms) against N, both axes logarithmic, one line per tool. "
                "N = 0 has no place on a log axis and is left out; so are the hostile pages.", ""]

    out += ["## Targets", ""]
    out += targets(results, hostile)
    out.append("")

    out += micro
    out += extra

    out += ["## Correctness", "",
            "Each tool's three lines from every checked run, compared with the lines the server "
            "computes from the objects it generated, and across tools.", ""]
    for n, ms_list in results.items():
        out += [f"### N = {n:,}", "", "Expected:", "", "```", expected[n].rstrip("\n"), "```", ""]
        lines, ok = check_outputs(f"N={n}", expected[n], ms_list, by_tool)
        all_ok &= ok
        out += lines + [""]
    for h in hostile:
        out += [f"### Hostile page: {h.shape.title}", "", "Expected:", "", "```",
                h.expected.rstrip("\n"), "```", ""]
        lines, ok = check_outputs(f"the hostile page {h.shape.name}", h.expected, h.results,
                                  by_tool)
        all_ok &= ok
        out += lines + [""]

    out += ["## Commands", "",
            "Built by `make bench`:", "", "```",
            "cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_BUILD_TESTS=OFF"
            " -DCORVANE_BUILD_BENCH=ON"
            + (f" -DCMAKE_CXX_FLAGS={shlex.quote(corvane_extra_flags(args))}"
               if corvane_extra_flags(args) else ""),
            "cmake --build build-bench --target corvane list_parse_bench signer_bench "
            "text_form_bench reports_bench",
            "cmake -S bench -B build-bench/tools -G Ninja -DCMAKE_BUILD_TYPE=Release",
            "cmake --build build-bench/tools",
            "(cd bench && npm ci)",
            "python3 bench/run.py --tools-dir build-bench/tools --corvane build-bench/corvane "
            "--micro-dir build-bench/bench/micro",
            "```", "", "The picture: `gnuplot` runs a script that bench/run.py writes with the "
            "medians inline.", "", "Run (HOME and the port differ from run to run):", ""]
    for n, ms_list in results.items():
        out += [f"N = {n:,}:", "", "```", server_commands[n]]
        for m in ms_list:
            out += m.commands
        out += ["```", ""]
    for h in hostile:
        out += [f"Hostile page, {h.shape.title}:", "", "```", h.server_command]
        for m in h.results:
            out += m.commands
        out += ["```", ""]
    # Paths inside the repository are shown relative to it, so the file reads the same anywhere.
    path.write_text("\n".join(out).replace(str(BENCH_DIR.parent.resolve()) + "/", ""))
    return all_ok


def cell(text: str) -> str:
    """Text that stays inside one Markdown table cell."""
    return " ".join(text.split()).replace("|", "\\|")


def hostile_tables(hostile: list[Hostile]) -> list[str]:
    """The hostile pages: a summary per shape, then every measurement."""
    out = ["### Hostile pages", "",
           f"One page per pass, {PASSES} passes per run; per pass = the run's median wall time "
           f"divided by {PASSES}. ×floor compares the two on the same bytes.", "",
           "| shape | bytes per page | corvane ms per pass | floor ms per pass | corvane/floor | "
           "corvane peak RSS MB | floor peak RSS MB |",
           "|---|---:|---:|---:|---:|---:|---:|"]
    for h in hostile:
        get = {m.tool: m for m in h.results}

        def per_pass(tool: str) -> str:
            m = get.get(tool)
            if m is None:
                return "not measured"
            return ms(m.wall_median / PASSES) if m.ok else f"**FAILED**: {cell(m.failure)}"

        def rss(tool: str) -> str:
            m = get.get(tool)
            return mb(m.rss_kb) if m is not None and m.ok else "—"

        c, f = get.get("corvane"), get.get("floor")
        r = ratio(c.wall_median, f.wall_median) if c and f and c.ok and f.ok else None
        out.append(f"| {h.shape.title} | {h.page_bytes:,} | {per_pass('corvane')} | "
                   f"{per_pass('floor')} | {'—' if r is None else f'{r:.2f}'} | {rss('corvane')} | "
                   f"{rss('floor')} |")
    out += ["", "Every measurement:", "",
            "| shape | tool | wall median ms | min | max | CPU ms | peak RSS MB | requests/run | "
            "connections/run | ×floor | runs |",
            "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for h in hostile:
        floor = next((m for m in h.results if m.tool == "floor" and m.ok), None)
        for m in h.results:
            if not m.ok:
                out.append(f"| {h.shape.title} | {m.tool} | **FAILED**: {cell(m.failure)} "
                           "| | | | | | | | |")
                continue
            vs_floor = ratio(m.wall_median, floor.wall_median if floor else None)
            out.append(
                f"| {h.shape.title} | {m.tool} | {ms(m.wall_median)} | {ms(m.wall_min)} | "
                f"{ms(m.wall_max)} | {ms(m.cpu_mean)} | {mb(m.rss_kb)} | "
                f"{per_run(m.requests, m.hyperfine_requests_per_run)} | "
                f"{per_run(m.connections, m.hyperfine_connections_per_run)} | "
                f"{'—' if vs_floor is None else f'{vs_floor:.2f}'} | {m.runs}+{m.warmup}w |")
    out.append("")
    return out


def targets(results: dict[int, list[Measurement]], hostile: list[Hostile]) -> list[str]:
    rows = ["| target | measured | verdict |", "|---|---|---|"]
    get = {n: {m.tool: m for m in ms_list if m.ok} for n, ms_list in results.items()}
    # Per shape: corvane's and the floor's measurements, None where not measured.
    hostile_pairs = [(h, next((m for m in h.results if m.tool == "corvane"), None),
                      next((m for m in h.results if m.tool == "floor"), None)) for h in hostile]
    hostile_corvane = [c for _, c, _ in hostile_pairs if c is not None and c.ok]
    if (not any("corvane" in g for g in get.values())
            and all(c is None for _, c, _ in hostile_pairs)):
        return ["corvane was not measured; no target can be judged."]

    def verdict(good: bool) -> str:
        return "met" if good else "**MISSED**"

    def rss_mb(m: Measurement) -> float:
        return statistics.median(m.rss_kb) / 1024

    for n, limit in TARGET_FLOOR_RATIO.items():
        g = get.get(n, {})
        if "corvane" in g and "floor" in g:
            r = g["corvane"].wall_median / g["floor"].wall_median
            rows.append(f"| corvane/floor ≤ {limit} at N = {n:,} | {r:.3f} | {verdict(r <= limit)} |")
    for n, speedup in TARGET_PEER_SPEEDUP.items():
        g = get.get(n, {})
        peers = [m for name, m in g.items() if name not in ("corvane", "floor")]
        if "corvane" in g and peers:
            fastest = min(peers, key=lambda m: m.wall_median)
            r = fastest.wall_median / g["corvane"].wall_median
            rows.append(f"| ≥ {speedup:g}× faster than the fastest peer at N = {n:,} | "
                        f"{r:.1f}× ({fastest.tool}) | {verdict(r >= speedup)} |")
    big, small, limit = TARGET_RSS_GROWTH_MB
    if "corvane" in get.get(big, {}) and "corvane" in get.get(small, {}):
        at_big, at_small = rss_mb(get[big]["corvane"]), rss_mb(get[small]["corvane"])
        growth = at_big - at_small
        rows.append(f"| peak RSS at N = {big:,} at most {limit:g} MB above N = {small:,} | "
                    f"{growth:+.1f} MB ({at_big:.1f} MB against {at_small:.1f} MB) | "
                    f"{verdict(growth <= limit)} |")
    for h, c, _ in hostile_pairs:
        if h.shape.name == "empty-contents" and c is not None and c.ok:
            rss = rss_mb(c)
            rows.append(f"| peak RSS < {TARGET_HOSTILE_RSS_MB:g} MB on the page of "
                        f"{h.shape.count:,} empty entries | {rss:.1f} MB | "
                        f"{verdict(rss < TARGET_HOSTILE_RSS_MB)} |")
    measured = [(h, c) for h, c, _ in hostile_pairs if c is not None]
    if measured:
        # A failed shape misses the target: it was not read at all.
        failed_shapes = [h.shape.title for h, c in measured if not c.ok]
        read = [(h, c.wall_median / PASSES) for h, c in measured if c.ok]
        slowest = max(read, key=lambda item: item[1]) if read else None
        text = (f"slowest: {slowest[0].shape.title}, {ms(slowest[1])} ms per pass"
                if slowest else "no shape read")
        if failed_shapes:
            text += "; failed: " + ", ".join(failed_shapes)
        rows.append(f"| corvane under {TARGET_HOSTILE_PASS_S:g} s per pass on every hostile page "
                    f"({len(measured)} shape{'s' if len(measured) != 1 else ''}) | {text} | "
                    f"{verdict(not failed_shapes and slowest[1] < TARGET_HOSTILE_PASS_S)} |")
    both = [(h, c, f) for h, c, f in hostile_pairs if c is not None and f is not None]
    if both:
        # Summed over the shapes both read; a shape only the floor read misses the target.
        summed = [(c.wall_median, f.wall_median) for _, c, f in both if c.ok and f.ok]
        corvane_failed = [h.shape.title for h, c, f in both if not c.ok]
        corvane_s, floor_s = sum(c for c, _ in summed), sum(f for _, f in summed)
        r = ratio(corvane_s, floor_s)
        text = ("no shape read by both" if r is None else
                f"{r:.2f}× ({ms(corvane_s)} ms against {ms(floor_s)} ms over {len(summed)} shapes)")
        if corvane_failed:
            text += "; corvane failed: " + ", ".join(corvane_failed)
        floor_failed = [h.shape.title for h, c, f in both if c.ok and not f.ok]
        if floor_failed:
            text += "; left out, the floor failed: " + ", ".join(floor_failed)
        good = r is not None and not corvane_failed and r <= TARGET_HOSTILE_FLOOR_RATIO
        rows.append(f"| corvane's hostile run ≤ {TARGET_HOSTILE_FLOOR_RATIO:g}× the floor's on "
                    f"the same pages | {text} | {verdict(good)} |")
    for n in REPORTED_RSS_SIZES:
        if "corvane" in get.get(n, {}):
            rows.append(f"| peak RSS at N = {n:,} (reported, no target) | "
                        f"{rss_mb(get[n]['corvane']):.1f} MB | — |")
    conns = [c for g in get.values() if "corvane" in g for c in g["corvane"].connections]
    for c in hostile_corvane:
        conns += c.connections
    if conns:
        bad = sorted({c for c in conns if c != 1})
        rows.append(f"| exactly one connection per run | "
                    f"{'1 in every run' if not bad else 'saw ' + ', '.join(map(str, bad))} | "
                    f"{verdict(not bad)} |")
    return rows


# --- the picture -----------------------------------------------------------------------------

# One fixed style per tool, so a line keeps its colour from one run to the next.
PLOT_STYLES = {
    "corvane": 'lc rgb "#1f5fbf" lw 2.5 pt 7 ps 0.9',
    "floor": 'lc rgb "#555555" lw 2 dt 2 pt 5 ps 0.8',
    "boto3": 'lc rgb "#d9801a" lw 2 pt 9 ps 0.9',
    "sdk-js-v3": 'lc rgb "#2a9a3c" lw 2 pt 11 ps 0.9',
    "aws-cli": 'lc rgb "#b8322a" lw 2 pt 13 ps 0.9',
}


def write_scaling_svg(path: Path, tools: list[Tool], results: dict[int, list[Measurement]],
                      workdir: Path, notes: list[str]) -> bool:
    """Draws each tool's median wall time against N, log-log, with gnuplot. N = 0 is left out
    (no place on a log axis). Returns False, with a note, when there is nothing to draw or no
    gnuplot. The SVG carries no date, so it changes only when the numbers do."""
    def skip(why: str) -> bool:
        notes.append(f"no picture: {why}")
        print(f"bench: no picture: {why}", file=sys.stderr)
        return False

    gnuplot = shutil.which("gnuplot", path="/usr/bin:/bin")
    if not gnuplot:
        return skip("gnuplot is missing (`make deps DEPS=bench` installs gnuplot-nox)")
    series = []
    for tool in tools:
        points = sorted((n, m.wall_median * 1000) for n, ms_list in results.items()
                        for m in ms_list if m.tool == tool.name and m.ok and n > 0)
        if points:
            series.append((tool.name, points))
    if not series:
        return skip("no tool was measured at an N above 0")
    sizes = sorted({n for _, points in series for n, _ in points})
    times = [t for _, points in series for _, t in points]
    # Whole decades on the time axis, labelled like the sizes (1,000 rather than 1000).
    low = math.floor(math.log10(min(times)))
    high = max(math.ceil(math.log10(max(times))), low + 1)
    decades = [10.0 ** e for e in range(low, high + 1)]
    script = [
        'set terminal svg size 900,600 fixed font "sans,14" noenhanced background rgb "white"',
        f'set title "Wall time against N: {PASSES} listing passes of {PAGE_SIZE} keys a page, '
        'median of runs"',
        'set xlabel "objects listed, N (N = 0 has no place on a log axis and is not shown)"',
        'set ylabel "wall time, ms"',
        "set logscale xy",
        f"set xrange [{sizes[0] / 1.6:g}:{sizes[-1] * 1.6:g}]",
        f"set yrange [{decades[0]:g}:{decades[-1]:g}]",
        "set xtics (" + ", ".join(f'"{n:,}" {n}' for n in sizes) + ")",
        "set ytics (" + ", ".join(
            f'"{int(d):,}" {int(d)}' if d >= 1 else f'"{d:g}" {d:g}' for d in decades) + ")",
        'set grid xtics ytics lc rgb "#dddddd" dt 1',
        "set key below horizontal box",  # never over a point
        "set bmargin 6",  # room for the key under the axis label
    ]
    for i, (_, points) in enumerate(series):
        script += [f"$d{i} << EOD"] + [f"{n} {t:.4f}" for n, t in points] + ["EOD"]
    script.append("plot " + ", \\\n     ".join(
        f'$d{i} using 1:2 with linespoints {PLOT_STYLES.get(name, "lw 2 pt 7")} title "{name}"'
        for i, (name, _) in enumerate(series)))
    script_file = workdir / "scaling.gp"
    script_file.write_text("\n".join(script) + "\n")
    status, out, err = run_bounded(env_prefix(scrubbed_env(str(workdir), None))
                                   + [gnuplot, str(script_file)], 60)
    if status != 0 or "</svg>" not in out:
        return skip(f"gnuplot failed: {err.strip()[:300]}")
    path.write_text(out)
    return True


# --- instructions per page -------------------------------------------------------------------

# The cost of one page request, counted rather than timed: corvane's whole process runs once at
# each of two sizes, and the difference between the two, divided by the difference in requests,
# is what one more page costs. Start-up, configuration and the client's creation cancel out.
COST_SIZES = (1000, 10000)
TARGET_COST_IR = 130_000  # instructions per page, whole process
TARGET_COST_READER_IR = 60_000  # the XML reader and the page reader, dates included
TARGET_COST_ALLOCS = 20  # heap allocations per page
COST_TIMEOUT_S = 600

# (label, how a function's name is matched, patterns): callgrind_annotate's inclusive count of
# every function that matches, summed. Patterns must not match a function and one it calls.
# "name" matches the function's whole name, "part" a piece of it.
COST_COMPONENTS = [
    # The reader and the page reader: the page is a value, so nothing else runs inside.
    ("reader + page reader: parse_list_objects_v2, all it calls", "part",
     ["s3::parse_list_objects_v2("]),
    ("of which RFC 3339 dates", "part", ["s3::parse_rfc3339("]),
    ("SigV4 signing: Signer::sign", "part", ["s3::Signer::sign("]),
    ("continuation-token check", "part", ["s3::SentTokens::add("]),
    ("response reading: read_response", "part", ["read_response<"]),
    ("malloc, free, realloc, calloc", "name", ["malloc", "free", "realloc", "calloc"]),
]


@dataclasses.dataclass
class CostRun:
    n: int
    requests: int
    ir: int
    functions: dict[str, int]  # inclusive Ir by function name
    allocs: int | None
    syscalls: dict[str, int]
    output: str
    perf: dict[str, int] = dataclasses.field(default_factory=dict)


def callgrind_functions(out_file: Path) -> dict[str, int]:
    status, text, err = run_bounded(["callgrind_annotate", "--inclusive=yes", "--threshold=100",
                                     str(out_file)], 300)
    if status != 0:
        raise RuntimeError(f"callgrind_annotate failed: {err.strip()[:300]}")
    functions: dict[str, int] = {}
    line_re = re.compile(r"^\s*([\d,]+) \([^)]*\)\s+(.*?) \[[^\]]*\]$")
    for line in text.splitlines():
        match = line_re.match(line)
        if not match:
            continue
        _, _, name = match.group(2).partition(":")
        functions[name] = functions.get(name, 0) + int(match.group(1).replace(",", ""))
    return functions


def component_ir(functions: dict[str, int], mode: str, patterns: list[str]) -> int:
    if mode == "name":
        return sum(functions.get(p, 0) for p in patterns)
    return sum(ir for name, ir in functions.items() if any(p in name for p in patterns))


def classify_syscalls(trace: str) -> dict[str, int]:
    """strace -f output: every system call counted once by name, with the two of a page request
    that find nothing split out: the liveness peek and a read that would block."""
    counts: dict[str, int] = {}
    pending: dict[str, str] = {}
    for line in trace.splitlines():
        pid, _, rest = line.partition(" ")
        rest = rest.strip()
        if rest.startswith("<..."):
            if pid not in pending:
                continue
            rest = pending.pop(pid) + rest.split(">", 1)[-1]
        elif rest.endswith("<unfinished ...>"):
            pending[pid] = rest[: -len("<unfinished ...>")]
            continue
        match = re.match(r"(\w+)\(", rest)
        if not match:
            continue
        name = match.group(1)
        if name == "recvfrom" and "MSG_PEEK" in rest:
            name = "recvfrom (MSG_PEEK liveness check)"
        elif name == "recvfrom" and "EAGAIN" in rest:
            name = "recvfrom (EAGAIN: nothing there yet)"
        counts[name] = counts.get(name, 0) + 1
    return counts


# System calls as the kernel counts them, where perf may read its tracepoints: strace slows the
# process enough that a read after a send finds its data, so it undercounts the reads that find
# nothing.
PERF_EVENTS = ["raw_syscalls:sys_enter", "syscalls:sys_enter_recvfrom",
               "syscalls:sys_enter_sendto", "syscalls:sys_enter_epoll_wait"]


def perf_syscalls(env: list[str], corvane: str, workdir: Path) -> dict[str, int]:
    perf = shutil.which("perf", path="/usr/bin:/bin")
    if not perf:
        return {}
    out_file = workdir / "perf.txt"
    status, _, _ = run_bounded(env + [perf, "stat", "-x", ",", "-o", str(out_file), "-e",
                                      ",".join(PERF_EVENTS), corvane], COST_TIMEOUT_S)
    if status != 0 or not out_file.is_file():
        return {}
    counts = {}
    for line in out_file.read_text().splitlines():
        fields = line.split(",")
        if len(fields) > 2 and fields[0].isdigit() and fields[2] in PERF_EVENTS:
            counts[fields[2]] = int(fields[0])
    return counts if len(counts) == len(PERF_EVENTS) else {}


def cost_run(corvane: str, server_binary: Path, n: int, workdir: Path, home: str,
             have_memcheck: bool) -> CostRun:
    server = Server(server_binary, f"cost-{n}", ["--objects", str(n)], workdir, home)
    try:
        env = env_prefix(scrubbed_env(home, server.port))
        out_file = workdir / f"callgrind-{n}.out"
        before = server.stats()
        status, out, err = run_bounded(env + ["valgrind", "--tool=callgrind",
                                              f"--callgrind-out-file={out_file}", corvane],
                                       COST_TIMEOUT_S)
        requests = server.stats()["requests"] - before["requests"]
        if status != 0:
            raise RuntimeError(f"corvane under callgrind at N={n}: status {status}: "
                               f"{err.strip()[-400:]}")
        if condensed(out) != server.expected:
            raise RuntimeError(f"corvane under callgrind at N={n} printed other lines: {out!r}")
        match = re.search(r"Collected : (\d+)", err)
        if not match:
            raise RuntimeError("callgrind reported no instruction count")
        allocs = None
        if have_memcheck:
            status, _, err = run_bounded(env + ["valgrind", "--tool=memcheck", "--leak-check=no",
                                                corvane], COST_TIMEOUT_S)
            heap = re.search(r"total heap usage: ([\d,]+) allocs", err)
            if status != 0 or not heap:
                raise RuntimeError(f"corvane under memcheck at N={n}: {err.strip()[-400:]}")
            allocs = int(heap.group(1).replace(",", ""))
        syscalls: dict[str, int] = {}
        if shutil.which("strace", path="/usr/bin:/bin"):
            trace_file = workdir / f"strace-{n}.txt"
            status, _, err = run_bounded(env + ["strace", "-f", "-qq", "-o", str(trace_file),
                                                corvane], COST_TIMEOUT_S)
            if status != 0:
                raise RuntimeError(f"corvane under strace at N={n}: {err.strip()[-400:]}")
            syscalls = classify_syscalls(trace_file.read_text(errors="replace"))
        return CostRun(n, requests, int(match.group(1)), callgrind_functions(out_file), allocs,
                       syscalls, out, perf_syscalls(env, corvane, workdir))
    finally:
        server.stop()


def measure_cost(args, server_binary: Path, workdir: Path, home: str,
                 notes: list[str]) -> list[CostRun]:
    if not shutil.which("valgrind", path="/usr/bin:/bin") or \
            not shutil.which("callgrind_annotate", path="/usr/bin:/bin"):
        notes.append("instructions per page: not measured (valgrind is missing)")
        return []
    if not Path(args.corvane).is_file():
        return []
    runs = []
    for n in COST_SIZES:
        print(f"bench: instructions per page, N={n} ...", file=sys.stderr, flush=True)
        runs.append(cost_run(str(Path(args.corvane).resolve()), server_binary, n, workdir, home,
                             True))
    return runs


def cost_section(runs: list[CostRun]) -> list[str]:
    if len(runs) != 2:
        return []
    small, big = runs
    pages = big.requests - small.requests

    def per_page(a: float, b: float) -> float:
        return (b - a) / pages

    def k(value: float) -> str:
        return f"{value / 1000:.1f} K"

    out = ["## Instructions per page", "",
           f"The whole corvane process under `valgrind --tool=callgrind` against the local server "
           f"at N = {small.n:,} and N = {big.n:,} ({small.requests:,} and {big.requests:,} "
           f"requests); per page = the difference between the two runs divided by the "
           f"{pages:,} requests between them, so start-up and the client's creation cancel out. "
           "Components are callgrind_annotate's inclusive counts of the functions named (inlined "
           "code counts in its caller). Allocations are memcheck's `total heap usage`, system "
           "calls `strace -f` and, where perf may read the kernel's tracepoints, perf, all the "
           "same difference; strace slows the process, so a read that finds nothing after a "
           "send is rarer under it than under perf.", "",
           "| what | per page | at N = " + f"{small.n:,} | at N = {big.n:,} |",
           "|---|---:|---:|---:|",
           f"| **instructions, whole process** | **{k(per_page(small.ir, big.ir))}** | "
           f"{small.ir:,} | {big.ir:,} |"]
    values = {}
    for label, mode, patterns in COST_COMPONENTS:
        a = component_ir(small.functions, mode, patterns)
        b = component_ir(big.functions, mode, patterns)
        values[label] = (a, b)
    reader = values[COST_COMPONENTS[0][0]]
    for label, (a, b) in values.items():
        if label == COST_COMPONENTS[0][0]:
            out.append(f"| **{label}** | **{k(per_page(a, b))}** | {a:,} | {b:,} |")
            continue
        indent = "  " if label.startswith("of which") else ""
        out.append(f"| {indent}{label} | {k(per_page(a, b))} | {a:,} | {b:,} |")
    if small.allocs is not None and big.allocs is not None:
        out.append(f"| **heap allocations** | **{per_page(small.allocs, big.allocs):.1f}** | "
                   f"{small.allocs:,} | {big.allocs:,} |")
    if small.syscalls and big.syscalls:
        total = (sum(small.syscalls.values()), sum(big.syscalls.values()))
        out.append(f"| system calls | {per_page(*total):.2f} | {total[0]:,} | {total[1]:,} |")
        for name in sorted(big.syscalls, key=lambda s: -big.syscalls[s]):
            a, b = small.syscalls.get(name, 0), big.syscalls[name]
            if per_page(a, b) >= 0.05:
                out.append(f"|   {name} | {per_page(a, b):.2f} | {a:,} | {b:,} |")
    if small.perf and big.perf:
        for event in PERF_EVENTS:
            label = ("system calls, as perf counts them" if event == PERF_EVENTS[0]
                     else f"  {event.rpartition('sys_enter_')[2]} (perf)")
            out.append(f"| {label} | {per_page(small.perf[event], big.perf[event]):.2f} | "
                       f"{small.perf[event]:,} | {big.perf[event]:,} |")
    ir = per_page(small.ir, big.ir)
    reader_ir = per_page(*reader)
    out += ["", "| target | measured | verdict |", "|---|---|---|",
            f"| ≤ {k(TARGET_COST_IR)} instructions per page | {k(ir)} | "
            f"{'met' if ir <= TARGET_COST_IR else '**MISSED**'} |",
            f"| reader + page reader ≤ {k(TARGET_COST_READER_IR)} per page | {k(reader_ir)} | "
            f"{'met' if reader_ir <= TARGET_COST_READER_IR else '**MISSED**'} |"]
    if small.allocs is not None and big.allocs is not None:
        allocs = per_page(small.allocs, big.allocs)
        out.append(f"| ≤ {TARGET_COST_ALLOCS} heap allocations per page | {allocs:.1f} | "
                   f"{'met' if allocs <= TARGET_COST_ALLOCS else '**MISSED**'} |")
    out += ["", "```", "valgrind --tool=callgrind --callgrind-out-file=FILE build-bench/corvane",
            "callgrind_annotate --inclusive=yes --threshold=100 FILE",
            "valgrind --tool=memcheck --leak-check=no build-bench/corvane",
            "strace -f -qq -o FILE build-bench/corvane",
            "perf stat -x , -e " + ",".join(PERF_EVENTS) + " build-bench/corvane  # where perf may",
            "```",
            "", "Alone: `make bench BENCH_ARGS=--cost-only` prints this section and writes nothing.",
            ""]
    return out


# --- micro-benchmarks ------------------------------------------------------------------------

# Google Benchmark executables under --micro-dir, their targets in nanoseconds of CPU time.
MICRO_TARGETS_NS = {
    "BM_ParseFiftyEntryPage": 5_000,
    "BM_ReadFiftyEntryPage": 5_000,
    "BM_SignListObjectsV2Request": 5_000,
    "BM_TextFormLongNonAsciiKey": 2_000,
}
MICRO_REPETITIONS = 5


def run_micro(micro_dir: Path, quick: bool) -> tuple[list[dict], list[str]]:
    """Runs every *_bench executable; returns one row per benchmark and the commands."""
    rows, commands = [], []
    for exe in sorted(micro_dir.glob("*_bench")):
        argv = [str(exe), "--benchmark_format=json",
                f"--benchmark_repetitions={2 if quick else MICRO_REPETITIONS}",
                f"--benchmark_min_time={0.05 if quick else 0.5}"]
        commands.append(" ".join(shlex.quote(a) for a in argv))
        code, out, err = run_bounded(argv, 600)
        if code != 0:
            rows.append({"name": exe.name, "error": (err or out).strip()[:200]})
            continue
        per_name: dict[str, list[tuple[float, float]]] = {}
        for b in json.loads(out)["benchmarks"]:
            if b.get("run_type") != "iteration":
                continue
            scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[b.get("time_unit", "ns")]
            per_name.setdefault(b["run_name"], []).append(
                (b["cpu_time"] * scale, b["real_time"] * scale))
        for name, runs in per_name.items():
            cpu = sorted(c for c, _ in runs)
            rows.append({"name": name, "cpu_median": statistics.median(cpu), "cpu_min": cpu[0],
                         "cpu_max": cpu[-1],
                         "real_median": statistics.median(r for _, r in runs)})
    return rows, commands


def micro_section(rows: list[dict], commands: list[str]) -> list[str]:
    def t(ns: float) -> str:
        return f"{ns / 1e3:.2f} µs" if ns < 1e6 else f"{ns / 1e6:.2f} ms"

    out = ["## Micro-benchmarks", "",
           f"Google Benchmark, median of {MICRO_REPETITIONS} repetitions (min–max) of CPU time per "
           "iteration; wall time shows how much the machine's other load stretched them.", "",
           "| benchmark | CPU median | min–max | wall median | target | verdict |",
           "|---|---:|---:|---:|---:|---|"]
    for r in rows:
        if "error" in r:
            out.append(f"| {r['name']} | failed: {r['error']} | | | | **FAILED** |")
            continue
        target = MICRO_TARGETS_NS.get(r["name"])
        verdict = "—" if target is None else ("met" if r["cpu_median"] < target else "**MISSED**")
        out.append(f"| {r['name']} | {t(r['cpu_median'])} | {t(r['cpu_min'])}–{t(r['cpu_max'])} | "
                   f"{t(r['real_median'])} | {'—' if target is None else '< ' + t(target)} | "
                   f"{verdict} |")
    out += ["", "```"] + commands + ["```", ""]
    return out


# --- main ------------------------------------------------------------------------------------

def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--tools-dir", default="build-bench/tools")
    parser.add_argument("--corvane", default="build-bench/corvane")
    parser.add_argument("--out", default=str(BENCH_DIR / "RESULTS.md"))
    parser.add_argument("--svg", default="",
                        help="where the picture goes (default: scaling.svg beside --out)")
    parser.add_argument("--sizes", default=",".join(map(str, SIZES)))
    parser.add_argument("--hostile-page", action=argparse.BooleanOptionalAction, default=True,
                        help="also measure the hostile pages (--no-hostile-page: none of them)")
    parser.add_argument("--hostile", default=",".join(SHAPES_BY_NAME),
                        help="comma-separated hostile pages to measure, of "
                             + ", ".join(SHAPES_BY_NAME))
    parser.add_argument("--only", default="", help="comma-separated tool names")
    parser.add_argument("--quick", action="store_true", help="few runs; for trying the harness")
    parser.add_argument("--micro-dir", default="",
                        help="folder of the Google Benchmark executables (*_bench)")
    parser.add_argument("--cost", action=argparse.BooleanOptionalAction, default=True,
                        help="also count corvane's instructions, allocations and system calls "
                             "per page (valgrind, strace)")
    parser.add_argument("--cost-only", action="store_true",
                        help="count instructions per page only; print that section, write "
                             "nothing")
    parser.add_argument("--sections", default=",".join(SECTIONS),
                        help="comma-separated, of " + ", ".join(SECTIONS) + "; without local, "
                             "only the chosen sections of --out are replaced and the rest kept")
    parser.add_argument("--links", action=argparse.BooleanOptionalAction, default=True,
                        help="measure across real links in network namespaces (root; --no-links: "
                             "leave the section out)")
    parser.add_argument("--real-servers", action=argparse.BooleanOptionalAction, default=True,
                        help="measure Ceph's RADOS Gateway and real proxies (--no-real-servers: "
                             "leave the section out)")
    parser.add_argument("--radosgw-harness",
                        default=str(BENCH_DIR.parent / "tests/interop/radosgw.py"),
                        help="the interop tests' Ceph gateway harness")
    args = parser.parse_args()
    sections = [x for x in args.sections.split(",") if x]
    for section in sections:
        if section not in SECTIONS:
            parser.error(f"section {section} is not one of {', '.join(SECTIONS)}")
    if not args.links and "links" in sections:
        sections.remove("links")
    if not args.real_servers and "servers" in sections:
        sections.remove("servers")
    if "local" not in sections:
        sizes_arg, args.hostile_page, args.micro_dir = "", False, ""
    else:
        sizes_arg = args.sizes
    sizes = [int(s) for s in sizes_arg.split(",") if s]
    for n in sizes:
        if n not in RUN_TIMEOUT_S:
            parser.error(f"size {n} is not one of {SIZES}")
    shapes = []
    if args.hostile_page:
        for name in filter(None, args.hostile.split(",")):
            if name not in SHAPES_BY_NAME:
                parser.error(f"hostile page {name} is not one of {', '.join(SHAPES_BY_NAME)}")
            shapes.append(SHAPES_BY_NAME[name])

    server_binary = Path(args.tools_dir) / "s3_bench_server"
    if not server_binary.is_file():
        parser.error(f"{server_binary} is not built")
    if args.cost_only:
        with tempfile.TemporaryDirectory(prefix="corvane-bench-") as work:
            home = Path(work) / "home"
            home.mkdir()
            notes: list[str] = []
            section = cost_section(measure_cost(args, server_binary, Path(work), str(home),
                                                notes))
        print("\n".join(section + notes))
        return 0 if section else 1
    Path(args.out).parent.mkdir(parents=True, exist_ok=True)
    start = time.monotonic()
    started = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    load_start = os.getloadavg()
    tools, notes = find_tools(args)
    machine = machine_info(args, tools)
    print("bench: tools: " + ", ".join(t.name for t in tools), file=sys.stderr)
    for note in notes:
        print(f"bench: {note}", file=sys.stderr)

    results: dict[int, list[Measurement]] = {}
    expected: dict[int, str] = {}
    server_commands: dict[int, str] = {}
    hostile: list[Hostile] = []
    with tempfile.TemporaryDirectory(prefix="corvane-bench-") as work:
        workdir = Path(work)
        home = workdir / "home"
        home.mkdir()
        for n in sizes:
            server = Server(server_binary, str(n), ["--objects", str(n)], workdir, str(home))
            try:
                expected[n] = server.expected
                server_commands[n] = server.command
                results[n] = []
                for tool in tools:
                    if n > PEER_MAX_N and not tool.fast:
                        continue
                    results[n].append(measure_logged(
                        tool, n, plan_for(tool, n, args.quick), server, str(home), workdir,
                        str(n), f"N={n:>7}"))
            finally:
                server.stop()
            check_home(home, f"N={n}", notes)
        for shape in shapes if any(tool.fast for tool in tools) else []:
            server = Server(server_binary, f"hostile-{shape.name}",
                            [f"--{shape.name}", str(shape.count)], workdir, str(home))
            try:
                h = Hostile(shape, server.expected, server.command,
                            server.stats()["first_page_bytes"])
                hostile.append(h)
                for tool in tools:
                    if tool.fast:
                        h.results.append(measure_logged(
                            tool, 0, hostile_plan(args.quick), server, str(home), workdir,
                            f"hostile-{shape.name}", f"hostile {shape.name}"))
            finally:
                server.stop()
            check_home(home, f"the hostile page {shape.name}", notes)
        cost = cost_section(measure_cost(args, server_binary, workdir, str(home), notes)
                            if args.cost and "local" in sections else [])
        extra: list[str] = []
        extra_ok = True
        if "links" in sections:
            t0 = time.monotonic()
            link_runs, link_commands, skipped = [], [], links_unavailable()
            if skipped:
                print(f"bench: real links skipped: {skipped}", file=sys.stderr)
            else:
                link_runs, link_commands = run_links(tools, server_binary, workdir, home,
                                                     args.quick, notes)
            lines, ok = links_section(link_runs, skipped, link_commands,
                                      {t.name: t for t in tools})
            extra += with_timing(lines, time.monotonic() - t0)
            extra_ok &= ok
        if "servers" in sections:
            t0 = time.monotonic()
            lines, ok = real_servers_section(tools, server_binary, workdir, home, args.quick,
                                             notes, Path(args.radosgw_harness))
            extra += with_timing(lines, time.monotonic() - t0)
            extra_ok &= ok
        svg = Path(args.svg) if args.svg else Path(args.out).parent / "scaling.svg"
        picture = "local" in sections and write_scaling_svg(svg, tools, results, workdir, notes)

    micro: list[str] = []
    if args.micro_dir:
        print("bench: micro-benchmarks ...", file=sys.stderr, flush=True)
        micro = micro_section(*run_micro(Path(args.micro_dir), args.quick))

    out = Path(args.out)
    if "local" in sections:
        ok = write_results(out, args, tools, notes, results, expected, server_commands, hostile,
                           os.path.relpath(svg.resolve(), out.parent.resolve()) if picture
                           else None, machine, started, (load_start, os.getloadavg()),
                           time.monotonic() - start, cost + micro, extra)
    else:
        splice_sections(out, extra)
        ok = True
    ok &= extra_ok
    print(f"bench: wrote {out}" + (f" and {svg}" if picture else ""), file=sys.stderr)
    if not ok:
        print("bench: !! SOME TOOLS FAILED OR DISAGREE — see the Correctness section of "
              f"{out}", file=sys.stderr)
        return 1
    return 0


# --- real links ------------------------------------------------------------------------------

@dataclasses.dataclass(frozen=True)
class LinkScenario:
    """One server behaviour measured across the link."""
    name: str
    title: str
    tls_version: str  # "" plain HTTP, "any" (1.2 or 1.3, the client picks), "1.2", "1.3"
    close: bool  # the server closes after every response
    tls_round_trips: int  # of a handshake that resumes a session (a first one: full_round_trips)
    full_round_trips: int


LINK_SCENARIOS = [
    LinkScenario("keep-http", "kept-alive HTTP", "", False, 0, 0),
    LinkScenario("keep-https", "kept-alive HTTPS (TLS 1.2 or 1.3)", "any", False, 1, 1),
    LinkScenario("close-http", "close after every response, HTTP", "", True, 0, 0),
    LinkScenario("close-tls12", "close after every response, TLS 1.2 with tickets", "1.2", True,
                 1, 2),
    LinkScenario("close-tls13", "close after every response, TLS 1.3 with tickets", "1.3", True,
                 1, 1),
]
LINK_RTTS_MS = [10, 40]
LINK_OBJECTS = 1000
# The AWS CLI is botocore underneath, as boto3 is, and costs most: kept-alive rows only.
LINK_CLOSE_TOOLS = {"corvane", "floor", "boto3", "sdk-js-v3"}
LINK_RUN_TIMEOUT_S = 180
LINUX_INITIAL_WINDOW_BYTES = 10 * 1448  # ten segments of a 1500-byte MTU
# Targets the section reports (nothing asserts them).
TARGET_LINK_KEEP_HTTPS = (40, 1.03)  # corvane's ×limit over kept-alive HTTPS at this RTT
TARGET_RESUMED = (59, 60)  # handshakes resumed of those made, close-after-response TLS
TARGET_GATEWAY_RATIO = 1.5  # ms per request, default gateway against tcp_nodelay=1
TARGET_PROXY_RATIO = 5.0  # a run through tinyproxy against the same through squid


@dataclasses.dataclass
class LinkRun:
    rtt_target_ms: float
    ping_ms: list[float]
    scenario: LinkScenario
    server_command: str = ""
    expected: str = ""
    first_page_bytes: int = 0
    results: list[Measurement] = dataclasses.field(default_factory=list)

    @property
    def rtt_s(self) -> float:
        return statistics.median(self.ping_ms) / 1000

    def round_trips(self, requests: int, slow_start: bool = False) -> int:
        """The fewest round trips a strictly sequential client needs: per connection one for TCP
        and the TLS handshake's (a session resumed on every connection after the first), then
        one per request. slow_start: also one per connection whose first response is larger
        than Linux's initial congestion window."""
        s = self.scenario
        connections = requests if s.close else 1
        rts = connections * (1 + s.tls_round_trips) + (s.full_round_trips - s.tls_round_trips)
        if slow_start and self.first_page_bytes > LINUX_INITIAL_WINDOW_BYTES:
            rts += connections
        return rts + requests


def link_plan(tool: Tool, quick: bool) -> Plan:
    # The round trips dominate and spread little (a few % from min to max): few runs do.
    return Plan(1, 1 if quick or not tool.fast else 2, 0, LINK_RUN_TIMEOUT_S)


def run_links(tools: list[Tool], server_binary: Path, workdir: Path, home: Path, quick: bool,
              notes: list[str]) -> tuple[list[LinkRun], list[str]]:
    """Every scenario at every round trip; returns the runs and the link's set-up commands.
    The namespaces and every daemon are gone again when this returns or raises."""
    import links  # beside this file
    link = links.Link(workdir)
    runs: list[LinkRun] = []
    try:
        ca, cert, key = links.make_certificates(workdir / "link-tls", links.SERVER_IP)
        link.up()
        for rtt_ms in LINK_RTTS_MS:
            link.set_delay(rtt_ms / 2)
            for scenario in LINK_SCENARIOS:
                ping = link.ping()
                if not ping:
                    raise RuntimeError(f"no ping answer across the link at {rtt_ms} ms")
                run = LinkRun(rtt_ms, ping, scenario)
                runs.append(run)
                options = ["--objects", str(LINK_OBJECTS), "--listen", links.SERVER_IP,
                           "--congestion", links.CONGESTION,
                           "--close-after-response", "1" if scenario.close else "0"]
                if scenario.tls_version:
                    options += ["--tls-cert", str(cert), "--tls-key", str(key)]
                    if scenario.tls_version != "any":
                        options += ["--tls-version", scenario.tls_version]
                tag = f"link-{rtt_ms}ms-{scenario.name}"
                server = Server(server_binary, tag, options, workdir, str(home),
                                wrap=link.netns(links.SERVER_NS))
                server.signalled_stats = True
                try:
                    run.server_command, run.expected = server.command, server.expected
                    run.first_page_bytes = server.stats()["first_page_bytes"]
                    scheme = "https" if scenario.tls_version else "http"
                    env = scrubbed_env(str(home), server.port,
                                       f"{scheme}://{links.SERVER_IP}:{server.port}",
                                       str(ca) if scenario.tls_version else "")
                    for tool in tools:
                        if scenario.close and tool.name not in LINK_CLOSE_TOOLS:
                            continue
                        run.results.append(measure_logged(
                            tool, LINK_OBJECTS, link_plan(tool, quick), server, str(home),
                            workdir, tag, f"link {rtt_ms} ms {scenario.name}", env,
                            link.netns(links.CLIENT_NS)))
                finally:
                    server.stop()
                check_home(home, f"the link at {rtt_ms} ms, {scenario.name}", notes)
    finally:
        link.down()
    return runs, link.commands


def links_section(runs: list[LinkRun], skipped: str, commands: list[str],
                  tools: dict[str, Tool]) -> tuple[list[str], bool]:
    out = ["## Real links", ""]
    if skipped:
        return out + [f"Not measured in this run: {skipped}.", ""], True
    import links
    pages = -(-LINK_OBJECTS // PAGE_SIZE)
    out += [f"Two network namespaces joined through `vde_switch` and `wirefilter`, which delays "
            f"every frame the same in each direction (this kernel has no netem); the server "
            f"(`bench/server`, {LINK_OBJECTS:,} objects, {pages} pages a pass, {PASSES * pages} "
            f"requests a run) in one, the tool in the other; the server sets cubic on its "
            "sockets (BBR, the namespaces' default, paces a response out over the round trip). "
            "RTT is the median of ten "
            "pings across the link just before each scenario.", "",
            "**Limit** = (connections × (1 + TLS handshake round trips) + requests) × RTT, with "
            "one connection for a kept-alive server and one per request for one that closes "
            "after every response, and a TLS handshake of one round trip (TLS 1.3, or a TLS 1.2 "
            "session resumed), two for a first full TLS 1.2 handshake: the least a client that "
            "sends one request at a time can take. **×limit** is the wall median against it. "
            "**TCP limit** adds one round trip per connection when the first response "
            f"({runs[0].first_page_bytes:,} bytes here) is larger than Linux's initial window of "
            f"ten segments ({LINUX_INITIAL_WINDOW_BYTES:,} bytes): no client avoids that one. "
            "Transfer time is in neither. The AWS CLI runs three processes, so its own limit "
            "has two more connections; it is measured on the kept-alive servers only. "
            "**TLS handshakes** and **resumed** are the server's counts for one run.", ""]
    all_ok = True
    for rtt in LINK_RTTS_MS:
        at = [r for r in runs if r.rtt_target_ms == rtt]
        if not at:
            continue
        out += [f"### ~{rtt} ms round trip", "",
                "Pings: " + "; ".join(f"{r.scenario.name} {links.ping_summary(r.ping_ms)}"
                                      for r in at) + ".", "",
                "| server | tool | wall median s | min–max s | limit s | ×limit | TCP limit s | "
                "×TCP limit | requests/run | connections/run | TLS handshakes | resumed | runs |",
                "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
        for r in at:
            for m in r.results:
                if not m.ok:
                    all_ok = False
                    out.append(f"| {r.scenario.title} | {m.tool} | **FAILED**: {cell(m.failure)} "
                               "| | | | | | | | | | |")
                    continue
                requests = m.requests[0] if m.requests else PASSES * pages
                limit = r.round_trips(requests) * r.rtt_s
                tcp_limit = r.round_trips(requests, slow_start=True) * r.rtt_s
                tls = bool(r.scenario.tls_version)
                out.append(
                    f"| {r.scenario.title} | {m.tool} | {m.wall_median:.3f} | "
                    f"{m.wall_min:.3f}–{m.wall_max:.3f} | {limit:.3f} | "
                    f"{m.wall_median / limit:.3f} | {tcp_limit:.3f} | "
                    f"{m.wall_median / tcp_limit:.3f} | "
                    f"{per_run(m.requests, m.hyperfine_requests_per_run)} | "
                    f"{per_run(m.connections, m.hyperfine_connections_per_run)} | "
                    f"{per_run(m.tls_handshakes, None) if tls else '—'} | "
                    f"{per_run(m.tls_resumed, None) if tls else '—'} | {m.runs}+{m.warmup}w |")
        out.append("")
    out += ["Targets (corvane; reported, nothing asserts them):", "",
            "| target | measured | verdict |", "|---|---|---|"]
    rtt, limit = TARGET_LINK_KEEP_HTTPS
    for r in runs:
        c = next((m for m in r.results if m.tool == "corvane" and m.ok), None)
        if c is None:
            continue
        if r.scenario.name == "keep-https" and r.rtt_target_ms == rtt:
            # Against the TCP limit: the round trip that the server's initial window adds to
            # the first page is one that no client can save.
            x = c.wall_median / (r.round_trips(c.requests[0]) * r.rtt_s)
            x_tcp = c.wall_median / (r.round_trips(c.requests[0], slow_start=True) * r.rtt_s)
            out.append(f"| within {limit:g}× of the TCP limit over kept-alive HTTPS at ~{rtt} ms | "
                       f"{x_tcp:.3f}× ({x:.3f}× of the limit) | "
                       f"{'met' if x_tcp <= limit else '**MISSED**'} |")
        if r.scenario.close and r.scenario.tls_version:
            made, resumed = c.tls_handshakes[0], c.tls_resumed[0]
            need, of = TARGET_RESUMED
            good = made > 0 and resumed * of >= need * made
            out.append(f"| ≥ {need} of {of} handshakes resumed, {r.scenario.title}, "
                       f"~{r.rtt_target_ms} ms | {resumed} of {made} | "
                       f"{'met' if good else '**MISSED**'} |")
    out.append("")
    out += ["Correctness across the link (every reporting tool's lines against the server's):", ""]
    for r in runs:
        lines, ok = check_outputs(f"{r.rtt_target_ms} ms {r.scenario.name}", r.expected,
                                  r.results, tools)
        all_ok &= ok
        summary = lines[0] if lines else "no reporting tool"
        out.append(f"- ~{r.rtt_target_ms:g} ms, {r.scenario.title}: {summary}")
        if not ok:
            out += ["  " + line for line in lines[1:]]
    out += ["", "The link, set up and removed by the run (HOME, paths and ports differ):", "",
            "```"] + commands + [r.server_command for r in runs[:len(LINK_SCENARIOS)]]
    for m in runs[0].results[:1] + (runs[1].results[:1] if len(runs) > 1 else []):
        out += m.commands
    out += ["```", ""]
    return out, all_ok


SECTIONS = ["local", "links", "servers"]
SPLICED_TITLES = ["## Real links", "## Real servers"]


def with_timing(lines: list[str], elapsed: float) -> list[str]:
    """The section with the date and its duration under its title."""
    when = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    return (lines[:2] + [f"Measured {when}; this section took {elapsed / 60:.1f} min.", ""]
            + lines[2:])


def splice_sections(path: Path, extra: list[str]) -> None:
    """Replaces the sections in extra within the file at path, or adds them before its
    Correctness section, leaving every other section as it was."""
    text = path.read_text() if path.exists() else "# corvane benchmarks\n"
    lines = text.split("\n")
    new_sections: list[tuple[str, list[str]]] = []
    for line in extra:
        if line.startswith("## "):
            new_sections.append((line, []))
        new_sections[-1][1].append(line)
    for title, body in new_sections:
        if title in lines:
            start = lines.index(title)
            end = next((i for i in range(start + 1, len(lines)) if lines[i].startswith("## ")),
                       len(lines))
            lines[start:end] = body
        else:
            at = lines.index("## Correctness") if "## Correctness" in lines else len(lines)
            lines[at:at] = body
    path.write_text("\n".join(lines).replace(str(BENCH_DIR.parent.resolve()) + "/", ""))


def links_unavailable() -> str:
    import links
    return links.unavailable() or ""


GATEWAY_OBJECTS = 1000
GATEWAY_TOOLS = ("corvane", "floor", "floor-quickack", "boto3")
PROXY_OBJECTS = 2000
PROXY_TOOLS = ("corvane", "boto3")  # the floor and the JavaScript SDK take no proxy setting
PROXIES = ("tinyproxy", "squid")


class GatewayCounter:
    """The counters measure() reads, from the requests the gateway logs."""

    def __init__(self, rgw):
        self.rgw = rgw

    def stats(self) -> dict:
        # The log is written by a thread of its own: read until two reads agree.
        seen = None
        for _ in range(40):
            requests = self.rgw.requests()
            if seen is not None and len(requests) == len(seen):
                break
            seen = requests
            time.sleep(0.05)
        refused = [r for r in requests if not r[2].startswith("2")]
        return {"requests": len(requests), "connections_served": 0, "signed_requests": 0,
                "rejected_requests": len(refused),
                "last_rejection": " ".join(refused[-1]) if refused else ""}


def real_servers_section(tools: list[Tool], server_binary: Path, workdir: Path, home: Path,
                         quick: bool, notes: list[str], harness: Path) -> tuple[list[str], bool]:
    import links
    import realservers
    if "floor" in {t.name for t in tools}:
        floor = next(t for t in tools if t.name == "floor")
        # The floor acknowledging every read at once: what a client can do about Nagle's wait.
        tools = tools + [Tool("floor-quickack", floor.argv + ["--quickack"], fast=True,
                              reports=False)]
    by_name = {t.name: t for t in tools}
    out = ["## Real servers", ""]
    all_ok = True

    def plan(tool: Tool) -> Plan:
        return Plan(1, 1 if quick else 3 if tool.fast else 2, 0 if quick else 1, 120)

    def row(title: str, m: Measurement, extra: str = "") -> str:
        nonlocal all_ok
        if not m.ok:
            all_ok = False
            return f"| {title} | {m.tool} | **FAILED**: {cell(m.failure)} | | | | |"
        requests = m.requests[0] if m.requests else 0
        per_request = f"{m.wall_median / requests * 1000:.2f}" if requests else "—"
        return (f"| {title} | {m.tool} | {ms(m.wall_median)} | "
                f"{ms(m.wall_min)}–{ms(m.wall_max)} | "
                f"{per_run(m.requests, None)} | {per_request} |{extra} {m.runs}+{m.warmup}w |")

    # Ceph's RADOS Gateway, as Debian ships it and with tcp_nodelay=1.
    out += ["### Ceph's RADOS Gateway", ""]
    radosgw = realservers.load_radosgw(harness)
    python = by_name["boto3"].argv[0] if "boto3" in by_name else find_python_with_boto3()
    if isinstance(radosgw, str) or not python:
        why = radosgw if isinstance(radosgw, str) else "no boto3 to put the objects in"
        print(f"bench: the gateway rows skipped: {why}", file=sys.stderr)
        out += [f"Not measured in this run: {why}.", ""]
    else:
        pages = -(-GATEWAY_OBJECTS // PAGE_SIZE)
        out += [f"A one-node cluster on 127.0.0.1 started by `tests/interop/radosgw.py` (one "
                "monitor, one OSD in memory, the gateway's beast frontend), once in Debian's "
                "default configuration and once with `tcp_nodelay=1` on the frontend; "
                f"{GATEWAY_OBJECTS:,} objects ({pages} pages a pass, {PASSES * pages} requests a "
                "run) put in by boto3 before the runs. The bucket is public-read, so that the "
                "unsigned floor lists it too; floor-quickack is the floor setting `TCP_QUICKACK` "
                "before every read. Requests per run are the gateway's own log lines.",
                "", "| gateway | tool | wall median ms | min–max | requests/run | ms/request | "
                "runs |", "|---|---|---:|---:|---:|---:|---:|"]
        per_request: dict[tuple[str, str], float] = {}
        gateway_results = []
        for nodelay in (False, True):
            title = "tcp_nodelay=1" if nodelay else "default"
            t0 = time.monotonic()
            with radosgw.RadosGateway(workdir / f"rgw-{'nodelay' if nodelay else 'default'}",
                                      tcp_nodelay=nodelay) as rgw:
                print(f"bench: gateway {title} up in {time.monotonic() - t0:.0f} s; putting "
                      f"{GATEWAY_OBJECTS:,} objects", file=sys.stderr, flush=True)
                expected = realservers.seed_gateway(python, rgw.url, rgw.key_id, rgw.secret,
                                                    GATEWAY_OBJECTS, str(home))
                env = scrubbed_env(str(home), rgw.port, rgw.url)
                env.update(aws_access_key_id=rgw.key_id, aws_secret_access_key=rgw.secret)
                results = []
                for tool in tools:
                    if tool.name in GATEWAY_TOOLS:
                        m = measure_logged(tool, GATEWAY_OBJECTS, plan(tool), GatewayCounter(rgw),
                                           str(home), workdir, f"rgw-{title}",
                                           f"gateway {title}", env)
                        results.append(m)
                        out.append(row(title, m))
                        if m.ok and m.requests and m.requests[0]:
                            per_request[(title, m.tool)] = m.wall_median / m.requests[0]
                gateway_results.append((title, expected, results))
            check_home(home, f"the gateway ({title})", notes)
        out.append("")
        for tool in GATEWAY_TOOLS:
            slow = per_request.get(("default", tool))
            fast = per_request.get(("tcp_nodelay=1", tool))
            if slow and fast:
                out.append(f"- {tool}: {slow * 1000:.2f} ms a request against the default "
                           f"gateway, {fast * 1000:.2f} ms against `tcp_nodelay=1`: "
                           f"{slow / fast:.1f}×.")
        slow = per_request.get(("default", "corvane"))
        fast = per_request.get(("tcp_nodelay=1", "corvane"))
        if slow and fast:
            verdict = "met" if slow / fast <= TARGET_GATEWAY_RATIO else "**MISSED**"
            out.append(f"- Target: corvane against the default gateway within "
                       f"{TARGET_GATEWAY_RATIO:g}× of the `tcp_nodelay=1` gateway, per request: "
                       f"{slow / fast:.1f}×, {verdict}.")
        for title, expected, results in gateway_results:
            lines, ok = check_outputs(f"the gateway ({title})", expected, results, by_name)
            all_ok &= ok
            out.append(f"- Correctness, {title}: {lines[0] if lines else 'no reporting tool'}")
            if not ok:
                out += ["  " + line for line in lines[1:]]
        out.append("")

    # A real proxy's CONNECT tunnel to a local HTTPS server.
    out += ["### Through a proxy's tunnel", ""]
    missing = [p for p in PROXIES if not shutil.which(p, path="/usr/sbin:/usr/bin")]
    pages = -(-PROXY_OBJECTS // PAGE_SIZE)
    out += [f"`bench/server` over HTTPS on 127.0.0.1 ({PROXY_OBJECTS:,} objects, {pages} pages a "
            f"pass, {PASSES * pages} requests a run), reached directly and through the CONNECT "
            "tunnel of Debian's tinyproxy and of squid, each with a private configuration on "
            "127.0.0.1 that allows CONNECT to that one port (`HTTPS_PROXY` set for the run only; "
            "the floor and the JavaScript SDK take no proxy setting).", ""]
    if missing:
        out += [f"Not measured through {', '.join(missing)}: missing (`make deps DEPS=bench`).",
                ""]
    ca, cert, key = links.make_certificates(workdir / "proxy-tls", "127.0.0.1")
    server = Server(server_binary, "proxy", ["--objects", str(PROXY_OBJECTS), "--tls-cert",
                                             str(cert), "--tls-key", str(key)], workdir, str(home))
    server.signalled_stats = True
    proxy_results = []
    configs = []
    try:
        url = f"https://127.0.0.1:{server.port}"
        out += ["| path | tool | wall median ms | min–max | requests/run | ms/request | "
                "connections/run | ×direct | runs |",
                "|---|---|---:|---:|---:|---:|---:|---:|---:|"]
        direct: dict[str, float] = {}
        for path in ("direct",) + tuple(p for p in PROXIES if p not in missing):
            proxy = (realservers.Proxy(path, workdir / path, server.port) if path != "direct"
                     else None)
            with proxy or contextlib.nullcontext():
                env = scrubbed_env(str(home), server.port, url, str(ca))
                if proxy:
                    env["HTTPS_PROXY"] = f"http://127.0.0.1:{proxy.port}"
                    configs.append((path, proxy.command, proxy.config))
                for tool in tools:
                    if tool.name not in PROXY_TOOLS:
                        continue
                    m = measure_logged(tool, PROXY_OBJECTS, plan(tool), server, str(home), workdir,
                                       f"proxy-{path}", f"proxy {path}", env)
                    proxy_results.append(m)
                    if path == "direct" and m.ok:
                        direct[tool.name] = m.wall_median
                    vs = ratio(m.wall_median, direct.get(tool.name)) if m.ok else None
                    extra = (f" {per_run(m.connections, m.hyperfine_connections_per_run)} | "
                             f"{'—' if vs is None else f'{vs:.1f}'} |")
                    out.append(row(path, m, extra))
            check_home(home, f"the proxy run ({path})", notes)
    finally:
        server.stop()
    out.append("")
    through = {m.where: m for m in proxy_results if m.tool == "corvane" and m.ok}
    if "proxy-tinyproxy" in through and "proxy-squid" in through:
        x = through["proxy-tinyproxy"].wall_median / through["proxy-squid"].wall_median
        out.append(f"- Target: corvane through tinyproxy's tunnel within {TARGET_PROXY_RATIO:g}× "
                   f"of the same run through squid's: {x:.1f}×, "
                   f"{'met' if x <= TARGET_PROXY_RATIO else '**MISSED**'}.")
    lines, ok = check_outputs("the proxy runs", server.expected, proxy_results, by_name)
    all_ok &= ok
    out += [f"- Correctness: {lines[0] if lines else 'no reporting tool'}"]
    if not ok:
        out += ["  " + line for line in lines[1:]]
    out.append("")
    for path, command, config in configs:
        out += [f"{path} (`{command}`, ports differ from run to run):", "", "```"]
        out += config.rstrip("\n").splitlines() + ["```", ""]
    return out, all_ok


def measure_logged(tool: Tool, n: int, plan: Plan, server: Server, home: str, workdir: Path,
                   tag: str, label: str, env: dict[str, str] | None = None,
                   wrap: list[str] | None = None) -> Measurement:
    print(f"bench: {label} {tool.name} ...", file=sys.stderr, flush=True)
    t0 = time.monotonic()
    m = measure(tool, n, plan, server, home, workdir, tag, env, wrap)
    print(f"bench: {label} {tool.name}: median {ms(m.wall_median)} ms "
          f"({time.monotonic() - t0:.0f} s)", file=sys.stderr, flush=True)
    return m


def check_home(home: Path, where: str, notes: list[str]) -> None:
    if any(home.iterdir()):
        notes.append(f"a tool left files in HOME at {where}: "
                     + ", ".join(p.name for p in home.iterdir()))
        shutil.rmtree(home)
        home.mkdir()

if __name__ == "__main__":
    sys.exit(main())
