# SPDX-License-Identifier: Apache-2.0
"""corvane against a real S3 implementation: moto's server on loopback, checking every signature.

Usage: interop_test.py PATH_TO_CORVANE [unittest options]

The test seeds the bucket through boto3, runs the corvane binary as a process and compares its
three lines with what it computes itself from the objects that the server reports back. moto
runs through moto_sigv4_server.py (beside this file), with INITIAL_NO_AUTH_ACTION_COUNT set so
that every request after the IAM set-up must carry a valid SigV4 signature of an IAM user's key.

Every process runs with an environment built from scratch: this script re-executes itself
with one before it imports boto3, and hands corvane and moto their own. Nothing leaves loopback.
"""

import os
import sys

_SCRUBBED = "CORVANE_INTEROP_SCRUBBED"

if __name__ == "__main__" and os.environ.get(_SCRUBBED) != "1":
    # No AWS_* variable, no ~/.aws of the user, no proxy, no instance metadata service.
    os.execve(sys.executable, [sys.executable, os.path.abspath(__file__), *sys.argv[1:]], {
        "PATH": "/usr/bin:/bin",
        "LANG": "C.UTF-8",
        "AWS_EC2_METADATA_DISABLED": "true",
        "PYTHONDONTWRITEBYTECODE": "1",
        _SCRUBBED: "1",
    })

import ctypes
import datetime
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unicodedata
import unittest
import urllib.request

try:
    import boto3
    import botocore.config
    import botocore.exceptions
    import moto.server  # noqa: F401  (only its presence is checked here)
except ImportError as missing:
    sys.stderr.write(
        f"interop: {missing}. The interop tests need moto's S3 server and boto3 for this python3 "
        f"({sys.executable}): pip install \"moto[server]\" boto3\n")
    sys.exit(1)

HERE = os.path.dirname(os.path.abspath(__file__))
BUCKET = "orbit-locker"
PREFIX = "non_qor_rules/high-fraud-merchant/"
REGION = "us-east-1"
EMPTY_RECORD = "S3object { key: None, last_modified: None, size: None }"
# moto authenticates no more than this many actions: the three IAM calls of the set-up.
UNCHECKED_SETUP_ACTIONS = 3
SERVER_START_SECONDS = 60
CORVANE_SECONDS = 60

CORVANE = None  # set from the command line
SCRATCH = None  # the test's HOME and working files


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


# --- The moto server ---------------------------------------------------------------------------

_libc = ctypes.CDLL(None, use_errno=True)
_PR_SET_PDEATHSIG = 1


def _die_with_parent():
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


class MotoServer:
    """moto's S3 and IAM on 127.0.0.1, signatures checked after the IAM set-up."""

    def __init__(self, name, tls=None):
        self.name = name
        self.tls = tls  # (certificate file, key file) to serve https
        self.process = None
        self.log_path = os.path.join(SCRATCH, f"{name}.log")
        self.url = None

    def start(self):
        # The free port may be taken again before moto binds it; then try another.
        for _ in range(3):
            port = free_port()
            args = [sys.executable, os.path.join(HERE, "moto_sigv4_server.py"),
                    "-H", "127.0.0.1", "-p", str(port)]
            if self.tls:
                args += ["-c", self.tls[0], "-k", self.tls[1]]
            scheme = "https" if self.tls else "http"
            self.url = f"{scheme}://127.0.0.1:{port}"
            with open(self.log_path, "ab") as log:
                self.process = subprocess.Popen(
                    args, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                    env=scrubbed_env(INITIAL_NO_AUTH_ACTION_COUNT=str(UNCHECKED_SETUP_ACTIONS)),
                    preexec_fn=_die_with_parent)
            if self._wait_until_up():
                return
            self.stop()
        raise RuntimeError(f"moto did not start; its log:\n{self.log()}")

    def _wait_until_up(self):
        deadline = time.monotonic() + SERVER_START_SECONDS
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                return False
            try:
                with socket.create_connection(("127.0.0.1", int(self.url.rsplit(":", 1)[1])),
                                              timeout=1):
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

    def list_requests(self):
        """The ListObjectsV2 requests for the bucket that the server has logged so far."""
        return re.findall(rf'"GET /{BUCKET}\?([^ "]*) HTTP/1\.1" (\d+)', self.log())

    def client(self, service, key_id, secret, verify=None):
        session = boto3.session.Session(aws_access_key_id=key_id, aws_secret_access_key=secret,
                                        region_name=REGION)
        config = botocore.config.Config(retries={"max_attempts": 1}, connect_timeout=10,
                                        read_timeout=60, s3={"addressing_style": "path"})
        return session.client(service, endpoint_url=self.url, verify=verify, config=config)

    def create_user(self, iam, name, policy):
        iam.create_user(UserName=name)
        if policy:
            iam.put_user_policy(UserName=name, PolicyName="corvane-interop",
                                PolicyDocument=policy)
        key = iam.create_access_key(UserName=name)["AccessKey"]
        return key["AccessKeyId"], key["SecretAccessKey"]


ALLOW_ALL = '{"Version": "2012-10-17", "Statement": [{"Effect": "Allow", "Action": "*", "Resource": "*"}]}'


def run_corvane(endpoint, key_id, secret, **extra):
    env = scrubbed_env(AWS_ENDPOINT_URL_S3=endpoint, AWS_REGION=REGION, aws_access_key_id=key_id,
                       aws_secret_access_key=secret, **extra)
    return subprocess.run([CORVANE], env=env, stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=CORVANE_SECONDS)


# --- The tests ---------------------------------------------------------------------------------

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


def assert_failure_per_pass(test, result, start, contains, secret):
    """Exit 0, the empty report, and one failure line per pass that starts with `start` and never
    shows the secret."""
    test.assertEqual(result.returncode, 0)
    test.assertEqual(result.stdout.decode(), EMPTY_RECORD + "\nfiles in the last 24 hours: 0\n"
                     "files in the last 48 hours: 0\n")
    lines = result.stderr.decode().splitlines()
    test.assertEqual(len(lines), 3, lines)
    for line in lines:
        test.assertTrue(line.startswith(start), line)
        test.assertIn(contains, line)
        test.assertNotIn(secret, line)


class Interop(unittest.TestCase):
    server = None
    key_id = secret = None
    admin = None  # boto3 S3 client with the test user's key

    @classmethod
    def setUpClass(cls):
        cls.server = MotoServer("moto")
        cls.server.start()
        try:
            cls._set_up_users()
        except BaseException:
            cls.server.stop()
            raise

    @classmethod
    def _set_up_users(cls):
        # The three unchecked actions: the user, its policy and its key.
        iam = cls.server.client("iam", "AKIDSETUP", "set-up-needs-no-signature")
        cls.key_id, cls.secret = cls.server.create_user(iam, "corvane-interop", ALLOW_ALL)
        # From here on moto checks every signature against the IAM keys.
        iam = cls.server.client("iam", cls.key_id, cls.secret)
        cls.denied_key_id, cls.denied_secret = cls.server.create_user(iam, "no-policy", None)
        cls.admin = cls.server.client("s3", cls.key_id, cls.secret)
        cls.admin.create_bucket(Bucket=BUCKET)
        # A signature made with a wrong secret must be refused, or the tests prove nothing.
        wrong = cls.server.client("s3", cls.key_id, cls.secret + "x")
        try:
            wrong.list_objects_v2(Bucket=BUCKET, Prefix=PREFIX)
        except botocore.exceptions.ClientError as e:
            if e.response["Error"]["Code"] != "SignatureDoesNotMatch":
                raise
        else:
            raise AssertionError("moto accepted a request signed with a wrong secret: "
                                 "signature checking is off")

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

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

    def test_wrong_secret_fails_each_pass_and_still_prints_three_lines(self):
        self.put(PREFIX + "present.csv", 5)
        result = self.corvane(secret=self.secret[:-1] + ("A" if self.secret[-1] != "A" else "B"))
        self.assert_failure_per_pass(result, "ServiceError(SignatureDoesNotMatch: ")

    def test_unknown_access_key_fails_each_pass(self):
        self.put(PREFIX + "present.csv", 5)
        result = self.corvane(key_id="AKIAUNKNOWNKEY000000", secret=self.secret)
        self.assert_failure_per_pass(result, "ServiceError(InvalidAccessKeyId: ")

    def test_user_without_permission_is_denied_each_pass(self):
        self.put(PREFIX + "present.csv", 5)
        result = self.corvane(key_id=self.denied_key_id, secret=self.denied_secret)
        self.assert_failure_per_pass(result, "ServiceError(AccessDenied: ")

    def assert_failure_per_pass(self, result, start):
        # The line names the server that refused.
        answered = self.server.url.split("://", 1)[1]
        assert_failure_per_pass(self, result, start, f"(HTTP 403 from {answered}, request id ",
                                self.secret)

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

    def test_escapes_match_the_known_forms(self):
        # The expected-text helper itself, against forms written out by hand.
        self.assertEqual(key_text("e\u0301"), '"e\\u{301}"')
        self.assertEqual(key_text("\u00e9 \U0001F44D\U0001F3FB"), '"\u00e9 \U0001F44D\U0001F3FB"')
        self.assertEqual(key_text("a\u00a0b\u200bc\ufeff\uff9e\u2028\ue000"),
                         '"a\\u{a0}b\\u{200b}c\\u{feff}\\u{ff9e}\\u{2028}\\u{e000}"')
        self.assertEqual(key_text("it's \"q\" \\ \t"), '"it\'s \\"q\\" \\\\ \\t"')
        utc = datetime.timezone.utc
        self.assertEqual(timestamp_text(datetime.datetime(2024, 5, 1, 12, 34, 56, tzinfo=utc)),
                         "2024-05-01T12:34:56Z")
        self.assertEqual(
            timestamp_text(datetime.datetime(2024, 5, 1, 12, 34, 56, 789000, tzinfo=utc)),
            "2024-05-01T12:34:56.789Z")

    def wait_for_requests(self, before, count):
        # The server logs a request after answering it, so the last lines may trail the run.
        deadline = time.monotonic() + 10
        while True:
            requests = self.server.list_requests()[before:]
            if len(requests) >= count or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        self.assertEqual(len(requests), count, requests)
        return requests


class InteropTls(unittest.TestCase):
    """moto serving https with a certificate from a CA of the test's own."""

    @classmethod
    def setUpClass(cls):
        cls.ca_file, cert_file, key_file = make_certificates(os.path.join(SCRATCH, "tls"))
        cls.server = MotoServer("moto-tls", tls=(cert_file, key_file))
        cls.server.start()
        try:
            iam = cls.server.client("iam", "AKIDSETUP", "x", verify=cls.ca_file)
            cls.key_id, cls.secret = cls.server.create_user(iam, "corvane-tls", ALLOW_ALL)
            s3 = cls.server.client("s3", cls.key_id, cls.secret, verify=cls.ca_file)
            s3.create_bucket(Bucket=BUCKET)
            s3.put_object(Bucket=BUCKET, Key=PREFIX + "over-tls.csv", Body=b"tls")
            cls.listed = s3.list_objects_v2(Bucket=BUCKET, Prefix=PREFIX)["Contents"]
        except BaseException:
            cls.server.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_lists_over_tls_with_the_ca_bundle(self):
        result = run_corvane(self.server.url, self.key_id, self.secret, AWS_CA_BUNDLE=self.ca_file)
        now = datetime.datetime.now(datetime.timezone.utc)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr.decode(), "")
        self.assertEqual(result.stdout.decode(),
                         "".join(line + "\n" for line in expected_lines(self.listed, now)))

    def test_untrusted_certificate_fails_each_pass(self):
        # The system trust store does not know the test's CA.
        result = run_corvane(self.server.url, self.key_id, self.secret)
        assert_failure_per_pass(self, result, "DispatchFailure(", "certificate verif", self.secret)


def make_certificates(folder):
    """A CA and a certificate for 127.0.0.1 that it signed; returns the three PEM paths."""
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID
    import ipaddress

    os.makedirs(folder, exist_ok=True)
    now = datetime.datetime.now(datetime.timezone.utc)

    def build(subject, issuer, public_key, signing_key, ca):
        builder = (x509.CertificateBuilder().subject_name(subject).issuer_name(issuer)
                   .public_key(public_key).serial_number(x509.random_serial_number())
                   .not_valid_before(now - datetime.timedelta(hours=1))
                   .not_valid_after(now + datetime.timedelta(days=1))
                   .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True))
        if ca:
            builder = builder.add_extension(
                x509.KeyUsage(digital_signature=True, key_cert_sign=True, crl_sign=True,
                              content_commitment=False, key_encipherment=False,
                              data_encipherment=False, key_agreement=False,
                              encipher_only=False, decipher_only=False), critical=True)
        else:
            builder = builder.add_extension(
                x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
                critical=False)
        return builder.sign(signing_key, hashes.SHA256())

    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "corvane interop test CA")])
    ca_cert = build(ca_name, ca_name, ca_key.public_key(), ca_key, True)
    leaf_key = ec.generate_private_key(ec.SECP256R1())
    leaf_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")])
    leaf_cert = build(leaf_name, ca_name, leaf_key.public_key(), ca_key, False)

    paths = [os.path.join(folder, name) for name in ("ca.pem", "server.pem", "server-key.pem")]
    with open(paths[0], "wb") as f:
        f.write(ca_cert.public_bytes(serialization.Encoding.PEM))
    with open(paths[1], "wb") as f:
        f.write(leaf_cert.public_bytes(serialization.Encoding.PEM))
    with open(paths[2], "wb") as f:
        f.write(leaf_key.private_bytes(serialization.Encoding.PEM,
                                       serialization.PrivateFormat.PKCS8,
                                       serialization.NoEncryption()))
    return paths


def main():
    global CORVANE, SCRATCH
    if len(sys.argv) < 2:
        sys.exit("usage: interop_test.py PATH_TO_CORVANE [unittest options]")
    CORVANE = os.path.abspath(sys.argv[1])
    if not os.access(CORVANE, os.X_OK):
        sys.exit(f"interop: {CORVANE} is not an executable corvane binary")
    SCRATCH = tempfile.mkdtemp(prefix="corvane-interop-")
    os.makedirs(os.path.join(SCRATCH, "home"))
    os.environ["HOME"] = os.path.join(SCRATCH, "home")
    # A TERM from CTest or the user ends the run through the normal clean-up.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    try:
        program = unittest.main(argv=[sys.argv[0], *sys.argv[2:]], exit=False, verbosity=2)
        ok = program.result.wasSuccessful()
    finally:
        shutil.rmtree(SCRATCH, ignore_errors=True)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
