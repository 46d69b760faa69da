# SPDX-License-Identifier: Apache-2.0
"""What the interop tests share, whichever S3 implementation they run corvane against.

- reexec_scrubbed(): a test script calls it first, so that it runs with an environment built
  from scratch before anything reads one (boto3 is imported only after it, inside functions).
- The three lines that corvane should print, computed here on their own terms.
- ServerProcess: an S3 server as a child process on 127.0.0.1, stopped with the test.
- ListingTests: the listing cases (0, 1 and 120 objects, keys that must round-trip exactly),
  mixed into each server's TestCase.
- main(): runs a script's tests with corvane's path from the command line.
"""

import ctypes
import datetime
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unicodedata
import unittest

_SCRUBBED = "CORVANE_INTEROP_SCRUBBED"

BUCKET = "orbit-locker"
PREFIX = "non_qor_rules/high-fraud-merchant/"
REGION = "us-east-1"
EMPTY_RECORD = "S3object { key: None, last_modified: None, size: None }"
SERVER_START_SECONDS = 60
CORVANE_SECONDS = 60

CORVANE = None  # set from the command line by main()
SCRATCH = None  # the test's HOME and working files


def reexec_scrubbed(script, **keep):
    """Runs `script` again with an environment built from scratch, plus `keep`, unless it already
    has one: no AWS_* variable, no ~/.aws of the user, no proxy, no instance metadata service."""
    if os.environ.get(_SCRUBBED) == "1":
        return
    os.execve(sys.executable, [sys.executable, os.path.abspath(script), *sys.argv[1:]], {
        "PATH": "/usr/bin:/bin",
        "LANG": "C.UTF-8",
        "AWS_EC2_METADATA_DISABLED": "true",
        "PYTHONDONTWRITEBYTECODE": "1",
        _SCRUBBED: "1",
        **keep,
    })


# --- What corvane should print, computed here on its own terms ---------------------------------

_NOT_PRINTABLE = {"Cc", "Cf", "Cs", "Co", "Cn", "Zl", "Zp", "Zs"}
# Grapheme_Extend is Mn, Me and Other_Grapheme_Extend; Python's unicodedata has no such
# property, so the few Other_Grapheme_Extend characters that the keys below use are named here.
_OTHER_GRAPHEME_EXTEND = {0x200C, 0xFF9E, 0xFF9F}
_SIMPLE_ESCAPES = {"\0": "\\0", "\t": "\\t", "\n": "\\n", "\r": "\\r", '"': '\\"', "\\": "\\\\"}


def key_text(key):
    out = []
    for ch in key:
        cp = ord(ch)
        category = unicodedata.category(ch)
        if ch in _SIMPLE_ESCAPES:
            out.append(_SIMPLE_ESCAPES[ch])
        elif category in ("Mn", "Me") or cp in _OTHER_GRAPHEME_EXTEND:
            out.append(f"\\u{{{cp:x}}}")
        elif category in _NOT_PRINTABLE and ch != " ":
            out.append(f"\\u{{{cp:x}}}")
        else:
            out.append(ch)
    return '"' + "".join(out) + '"'


def timestamp_text(moment):
    moment = moment.astimezone(datetime.timezone.utc)
    text = moment.strftime("%Y-%m-%dT%H:%M:%S")
    if moment.microsecond:
        text += f".{moment.microsecond:06d}".rstrip("0")
    return text + "Z"


def record_line(obj):
    if obj is None:
        return EMPTY_RECORD
    return (f"S3object {{ key: Some({key_text(obj['Key'])}), "
            f"last_modified: Some({timestamp_text(obj['LastModified'])}), "
            f"size: Some({obj['Size']}) }}")


def expected_lines(listed, now):
    """The three lines for `listed`: every object under the prefix in listing order."""
    newest = None
    for obj in listed:
        # Of equal timestamps the first listed stays the newest.
        if newest is None or obj["LastModified"] > newest["LastModified"]:
            newest = obj
    ages = [int((now - obj["LastModified"]).total_seconds()) for obj in listed]
    in_day = sum(1 for age in ages if age <= 24 * 3600 - 1)
    in_two_days = sum(1 for age in ages if age <= 48 * 3600 - 1)
    return [record_line(newest), f"files in the last 24 hours: {in_day}",
            f"files in the last 48 hours: {in_two_days}"]


# --- Server processes --------------------------------------------------------------------------

_libc = ctypes.CDLL(None, use_errno=True)
_PR_SET_PDEATHSIG = 1


def die_with_parent():
    # Should this test be killed outright (a CTest timeout), the server goes with it.
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGTERM)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def scrubbed_env(**extra):
    env = {"HOME": os.path.join(SCRATCH, "home"), "PATH": "/usr/bin:/bin", "LANG": "C.UTF-8",
           "AWS_EC2_METADATA_DISABLED": "true"}
    env.update(extra)
    return env


class ServerProcess:
    """An S3 server on 127.0.0.1 as a child process, its output in a log file of the scratch
    folder. A subclass says how to start it (command, env) and how to read its log
    (list_requests)."""

    scheme = "http"

    def __init__(self, name):
        self.name = name
        self.process = None
        self.log_path = os.path.join(SCRATCH, f"{name}.log")
        self.url = None

    def command(self, port):
        raise NotImplementedError

    def env(self):
        return scrubbed_env()

    def list_requests(self):
        """The ListObjectsV2 requests for the bucket logged so far: (query, status) pairs."""
        raise NotImplementedError

    def start(self):
        # The free port may be taken again before the server binds it; then try another.
        for _ in range(3):
            port = free_port()
            self.url = f"{self.scheme}://127.0.0.1:{port}"
            with open(self.log_path, "ab") as log:
                self.process = subprocess.Popen(
                    self.command(port), stdin=subprocess.DEVNULL, stdout=log,
                    stderr=subprocess.STDOUT, env=self.env(), cwd=SCRATCH,
                    preexec_fn=die_with_parent)
            if self._wait_until_up(port):
                return
            self.stop()
        raise RuntimeError(f"{self.name} did not start; its log:\n{self.log()}")

    def _wait_until_up(self, port):
        deadline = time.monotonic() + SERVER_START_SECONDS
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                return False
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=1):
                    return True
            except OSError:
                time.sleep(0.1)
        return False

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process = None

    def log(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def client(self, service, key_id, secret, verify=None):
        return client(self.url, service, key_id, secret, verify)


def client(url, service, key_id, secret, verify=None):
    """A boto3 client for `service` at `url`, path-style, without retries."""
    import boto3
    import botocore.config

    session = boto3.session.Session(aws_access_key_id=key_id, aws_secret_access_key=secret,
                                    region_name=REGION)
    config = botocore.config.Config(retries={"max_attempts": 1}, connect_timeout=10,
                                    read_timeout=60, s3={"addressing_style": "path"})
    return session.client(service, endpoint_url=url, verify=verify, config=config)


def run_corvane(endpoint, key_id, secret, **extra):
    env = scrubbed_env(AWS_ENDPOINT_URL_S3=endpoint, AWS_REGION=REGION, aws_access_key_id=key_id,
                       aws_secret_access_key=secret, **extra)
    return subprocess.run([CORVANE], env=env, stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=CORVANE_SECONDS)


# --- The listing cases -------------------------------------------------------------------------

# Keys that share the prefix's letters but are not under it.
OUTSIDE_KEYS = [
    "non_qor_rules/high-fraud-merchant",
    "non_qor_rules/high-fraud-merchantX/a.csv",
    "non_qor_rules/low-fraud-merchant/a.csv",
    "Non_qor_rules/high-fraud-merchant/a.csv",
    "other/non_qor_rules/high-fraud-merchant/a.csv",
]

# Names that S3 and XML carry byte for byte and that corvane must render with its escapes. Each
# character is assigned since Unicode 6 or earlier, so its properties are the same in Python's
# Unicode tables as in those of corvane.
ROUND_TRIP_KEYS = [
    "report 2024 Q1 final.csv",
    "a+b=c&d;e,f:g@h$i.csv",
    "<tag> 'single' \"double\" back\\slash #1 ?q %41 ~tilde*.csv",
    "caf\u00e9/na\u00efve/\u65e5\u672c\u8a9e/\u0395\u03bb\u03bb\u03b7\u03bd\u03b9\u03ba\u03ac/\U0001F600.csv",
    "e\u0301-combining-acute.csv",
    "\u0301-mark-after-the-slash.csv",
    "enclosing-\u20dd-mark.csv",
    "no-break\u00a0space-zero\u200bwidth-bom\ufeff.csv",
    "halfwidth-\uff9e-sound-mark.csv",
    "thumbs-\U0001F44D\U0001F3FB-toned.csv",
    "tab\there.csv",
    "line\u2028separator-private\ue000use.csv",
]


class ListingTests:
    """Listing cases for a unittest.TestCase whose class has `server` (a started ServerProcess),
    `key_id` and `secret` for corvane, and `admin` (a boto3 S3 client) on a created bucket."""

    def setUp(self):
        self.empty_bucket()

    def empty_bucket(self):
        for page in self.admin.get_paginator("list_objects_v2").paginate(Bucket=BUCKET):
            keys = [{"Key": obj["Key"]} for obj in page.get("Contents", [])]
            if keys:
                self.admin.delete_objects(Bucket=BUCKET, Delete={"Objects": keys, "Quiet": True})

    def put(self, key, size):
        # Bodies of varied sizes and content, so a size read from the wrong field shows.
        self.admin.put_object(Bucket=BUCKET, Key=key, Body=bytes(i % 251 for i in range(size)))

    def listed(self):
        """The objects under the prefix as the server reports them, in its listing order."""
        objects = []
        for page in self.admin.get_paginator("list_objects_v2").paginate(Bucket=BUCKET,
                                                                         Prefix=PREFIX):
            objects += page.get("Contents", [])
        return objects

    def corvane(self, key_id=None, secret=None, **extra):
        result = run_corvane(self.server.url, key_id or self.key_id,
                             self.secret if secret is None else secret, **extra)
        self.now = datetime.datetime.now(datetime.timezone.utc)
        return result

    def assert_lines(self, result, lines, err=""):
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
        self.assertEqual(result.stdout.decode(), "".join(line + "\n" for line in lines))
        self.assertEqual(result.stderr.decode(), err)

    def wait_for_requests(self, before, count):
        # A server logs a request after answering it, so the last lines may trail the run.
        deadline = time.monotonic() + 10
        while True:
            requests = self.server.list_requests()[before:]
            if len(requests) >= count or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        self.assertEqual(len(requests), count, requests)
        return requests

    def test_no_object_under_the_prefix(self):
        for i, key in enumerate(OUTSIDE_KEYS):
            self.put(key, 10 + i)
        before = len(self.server.list_requests())
        result = self.corvane()
        self.assert_lines(result, [EMPTY_RECORD, "files in the last 24 hours: 0",
                                   "files in the last 48 hours: 0"])
        # One request per pass, each for the prefix and pages of 50.
        requests = self.wait_for_requests(before, 3)
        for query, status in requests:
            self.assertEqual(status, "200")
            self.assertIn("list-type=2", query)
            self.assertIn("max-keys=50", query)
            self.assertNotIn("continuation-token", query)

    def test_one_object(self):
        self.put(PREFIX + "batch-0001.csv", 1234)
        for i, key in enumerate(OUTSIDE_KEYS):
            self.put(key, i)
        listed = self.listed()
        self.assertEqual(len(listed), 1)
        result = self.corvane()
        self.assert_lines(result, expected_lines(listed, self.now))
        self.assertEqual(result.stdout.decode().splitlines()[0],
                         record_line({"Key": PREFIX + "batch-0001.csv", "Size": 1234,
                                      "LastModified": listed[0]["LastModified"]}))

    def test_120_objects_over_three_pages(self):
        for i in range(120):
            # Sizes from empty to 64 KiB, in an order unrelated to the keys.
            self.put(f"{PREFIX}batch-{(i * 37) % 120:04d}.csv", (i * 7919) % 65537)
        for key in OUTSIDE_KEYS:
            self.put(key, 1)
        listed = self.listed()
        self.assertEqual(len(listed), 120)
        before = len(self.server.list_requests())
        result = self.corvane()
        self.assert_lines(result, expected_lines(listed, self.now))
        # Three passes of three pages: the first page of each without a continuation token.
        requests = self.wait_for_requests(before, 9)
        tokens = ["continuation-token=" in query for query, _ in requests]
        self.assertEqual(tokens, [False, True, True] * 3)
        self.assertTrue(all(status == "200" for _, status in requests))

    def test_keys_round_trip_exactly(self):
        for key in ROUND_TRIP_KEYS:
            for ch in key:
                self.assertNotEqual(unicodedata.category(ch), "Cn", f"U+{ord(ch):04X}")
        # All of them at once: each is listed and counted.
        for i, key in enumerate(ROUND_TRIP_KEYS):
            self.put(PREFIX + key, i)
        listed = self.listed()
        self.assertEqual(sorted(obj["Key"] for obj in listed),
                         sorted(PREFIX + key for key in ROUND_TRIP_KEYS))
        self.assert_lines(self.corvane(), expected_lines(listed, self.now))
        # One at a time, so that each is the newest and is printed.
        for i, key in enumerate(ROUND_TRIP_KEYS):
            with self.subTest(key=key):
                self.empty_bucket()
                self.put(PREFIX + key, 100 + i)
                listed = self.listed()
                self.assertEqual([obj["Key"] for obj in listed], [PREFIX + key])
                result = self.corvane()
                self.assert_lines(result, expected_lines(listed, self.now))
                first = result.stdout.decode().splitlines()[0]
                self.assertIn(key_text(PREFIX + key), first)


# --- Running a script's tests ------------------------------------------------------------------

def main(script, modules, install_hint):
    """Runs the TestCases of the calling script (`__main__`) against the corvane binary named on
    the command line; `modules` must import, or the run fails saying `install_hint`."""
    global CORVANE, SCRATCH
    for module in modules:
        try:
            __import__(module)
        except ImportError as missing:
            sys.exit(f"interop: {missing}. The interop tests need {', '.join(modules)} for this "
                     f"python3 ({sys.executable}): {install_hint}")
    if len(sys.argv) < 2:
        sys.exit(f"usage: {script} PATH_TO_CORVANE [unittest options]")
    CORVANE = os.path.abspath(sys.argv[1])
    if not os.access(CORVANE, os.X_OK):
        sys.exit(f"interop: {CORVANE} is not an executable corvane binary")
    SCRATCH = tempfile.mkdtemp(prefix="corvane-interop-")
    os.makedirs(os.path.join(SCRATCH, "home"))
    os.environ["HOME"] = os.path.join(SCRATCH, "home")
    # A TERM from CTest or the user ends the run through the normal clean-up.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    try:
        program = unittest.main(module="__main__", argv=[sys.argv[0], *sys.argv[2:]], exit=False,
                                verbosity=2)
        ok = program.result.wasSuccessful()
    finally:
        shutil.rmtree(SCRATCH, ignore_errors=True)
    sys.exit(0 if ok else 1)
