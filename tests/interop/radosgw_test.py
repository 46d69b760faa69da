# SPDX-License-Identifier: Apache-2.0
"""corvane against Ceph's RADOS Gateway, the S3 server that users run on their own hardware.

Usage: radosgw_test.py PATH_TO_CORVANE [unittest options]

radosgw.py (beside this file) starts a one-node cluster on loopback from Debian's packages: one
monitor, one OSD in memory, the gateway in its default configuration. The cluster starts once
for all the cases and is stopped by PID when they end. The listing cases of interop_common.py
run against it as against moto and s3rver, and these besides, because of how the gateway works:

- it checks SigV4 for real, and its error bodies carry an empty Message;
- its continuation token is the page's last key in plain text, so the token holds whatever a
  key holds: the cases put page boundaries on the keys that are hardest to encode;
- it writes LastModified with milliseconds, which the record line must keep;
- buckets live in a tenant's namespace, so a user of another tenant sees the bucket missing.

Every process gets an environment built from scratch, as in interop_test.py; the cluster's
files live in the test's scratch folder.
"""

import os
import shutil
import sys

import interop_common as common

if __name__ == "__main__":
    common.reexec_scrubbed(__file__)

import concurrent.futures
import re
import time
import unittest
import urllib.parse

import radosgw
from interop_common import (BUCKET, EMPTY_RECORD, PREFIX, ROUND_TRIP_KEYS, expected_lines,
                            key_text, timestamp_text)

# What radosgw.py runs, and the Debian packages that ship it.
CEPH_PROGRAMS = {"monmaptool": "ceph-base", "ceph-mon": "ceph-mon", "ceph-osd": "ceph-osd",
                 "ceph": "ceph-common", "radosgw": "radosgw", "radosgw-admin": "radosgw"}
# A user of a tenant of its own: the test's bucket does not exist for it.
OTHER_TENANT = "cvrgwother"
OTHER_KEY_ID = "CVRGWOTHERTENANTKEY1"
OTHER_SECRET = "cvrgw/Other+Tenant-0123456789abcdefghijk"


def installed_problem():
    missing = sorted({package for program, package in CEPH_PROGRAMS.items()
                      if not shutil.which(program, path="/usr/bin:/usr/sbin:/bin:/sbin")})
    if missing:
        return (f"Ceph is not installed (missing {', '.join(missing)}); scripts/setup.sh test "
                "(run by `make test` and `make deps`) installs it")
    return None


class Gateway:
    """What the shared listing cases need of a server: its URL and the listings it served."""

    def __init__(self, rgw):
        self.rgw = rgw
        self.url = rgw.url

    def list_requests(self):
        return [(target.split("?", 1)[1], status) for method, target, status in self.rgw.requests()
                if method == "GET" and target.startswith(f"/{BUCKET}?") and "list-type=2" in target]


def listing_tokens(requests):
    """The continuation tokens of (query, status) pairs as sent, decoded; None where none was."""
    return [dict(urllib.parse.parse_qsl(query, keep_blank_values=True)).get("continuation-token")
            for query, _ in requests]


def failure_line(code, status, answered):
    """A failure line for an S3 error whose Message is empty, with or without the colon that an
    empty message once left behind."""
    return re.compile(rf"ServiceError\({code}(?::  | )\(HTTP {status} from {re.escape(answered)}, "
                      r"request id [0-9A-Za-z.-]+\)\)")


class RadosgwInterop(common.ListingTests, unittest.TestCase):
    rgw = server = admin = None
    key_id, secret = radosgw.KEY_ID, radosgw.SECRET

    @classmethod
    def setUpClass(cls):
        cls.rgw = radosgw.RadosGateway(os.path.join(common.SCRATCH, "ceph"))
        cls.rgw.start()
        try:
            print(f"\ncluster and gateway up in {cls.rgw.timings['total']:.1f} s at {cls.rgw.url}",
                  file=sys.stderr)
            cls.server = Gateway(cls.rgw)
            cls.rgw.add_user("no-buckets", OTHER_KEY_ID, OTHER_SECRET, tenant=OTHER_TENANT)
            cls.admin = common.client(cls.rgw.url, "s3", cls.key_id, cls.secret)
            cls.admin.create_bucket(Bucket=BUCKET)
            cls._check_signatures_are_checked()
        except BaseException:
            cls.rgw.stop()
            raise

    @classmethod
    def _check_signatures_are_checked(cls):
        import botocore.exceptions

        wrong = common.client(cls.rgw.url, "s3", cls.key_id, cls.secret + "x")
        try:
            wrong.list_objects_v2(Bucket=BUCKET, Prefix=PREFIX)
        except botocore.exceptions.ClientError as e:
            if e.response["Error"]["Code"] != "SignatureDoesNotMatch":
                raise
        else:
            raise AssertionError("the gateway accepted a request signed with a wrong secret")

    @classmethod
    def tearDownClass(cls):
        cls.rgw.stop()

    def run(self, result=None):
        # A case that fails shows what the daemons last wrote.
        if result is None:
            return super().run(result)
        before = len(result.failures) + len(result.errors)
        outcome = super().run(result)
        if len(result.failures) + len(result.errors) > before:
            print(f"\n{self.id()} failed; the daemons' logs end:\n{self.rgw.log_tails()}",
                  file=sys.stderr)
        return outcome

    def put_all(self, keys, size=lambda i: i % 97):
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            list(pool.map(lambda item: self.put(item[1], size(item[0])), enumerate(keys)))

    def test_50_and_51_objects_around_the_page_size(self):
        for count, pages in ((50, 1), (51, 2)):
            with self.subTest(objects=count):
                self.empty_bucket()
                self.put_all([f"{PREFIX}obj-{i:03d}.csv" for i in range(count)])
                listed = self.listed()
                self.assertEqual(len(listed), count)
                before = len(self.server.list_requests())
                result = self.corvane()
                self.assert_lines(result, expected_lines(listed, self.now))
                requests = self.wait_for_requests(before, 3 * pages)
                self.assertTrue(all(status == "200" for _, status in requests), requests)
                # A page's token is the key it ended on.
                tokens = listing_tokens(requests)
                expected = [None] + [listed[50 * page - 1]["Key"] for page in range(1, pages)]
                self.assertEqual(tokens, expected * 3)

    def test_page_boundaries_on_keys_that_are_hard_to_encode(self):
        # Each key of ROUND_TRIP_KEYS closes a page of its own: 49 plain keys before it in its
        # folder, so that the continuation token, the key itself, holds spaces, "+", "%", "&",
        # "<", quotes, tabs, combining marks and emoji, and must be sent encoded and signed.
        keys, boundaries = [], []
        for group, special in enumerate(ROUND_TRIP_KEYS):
            folder = f"{PREFIX}g{group:02d}/"
            keys += [f"{folder}f{i:02d}.csv" for i in range(49)]
            boundaries.append(f"{folder}z{special}")
            keys.append(boundaries[-1])
        self.put_all(keys)
        listed = self.listed()
        self.assertEqual([obj["Key"] for obj in listed], keys)
        before = len(self.server.list_requests())
        started = time.monotonic()
        result = self.corvane()
        elapsed = time.monotonic() - started
        self.assert_lines(result, expected_lines(listed, self.now))
        requests = self.wait_for_requests(before, 3 * len(ROUND_TRIP_KEYS))
        # Shown, never asserted: a client that leaves the gateway's body waiting for its
        # delayed acknowledgement takes about 40 ms a request here.
        print(f"\n[ elapsed ] {len(requests)} requests in {elapsed * 1000:.0f} ms, "
              f"{elapsed * 1000 / len(requests):.1f} ms a request", file=sys.stderr)
        self.assertTrue(all(status == "200" for _, status in requests), requests)
        self.assertEqual(listing_tokens(requests), ([None] + boundaries[:-1]) * 3)

    def test_a_key_of_1024_bytes(self):
        # S3's longest key, with two-byte letters in it, whole.
        filler = "\u00e9" * 300
        key = PREFIX + filler + "k" * (1024 - len((PREFIX + filler).encode()))
        self.assertEqual(len(key.encode()), 1024)
        self.put(key, 1024)
        listed = self.listed()
        self.assertEqual([obj["Key"] for obj in listed], [key])
        result = self.corvane()
        self.assert_lines(result, expected_lines(listed, self.now))
        self.assertIn(key_text(key), result.stdout.decode())

    def test_record_line_keeps_the_milliseconds(self):
        # Ceph keeps modification times finer than S3 writes them, and writes milliseconds; one
        # time in a thousand falls on a whole second, so a few tries make sure it does not here.
        for attempt in range(5):
            self.empty_bucket()
            self.put(PREFIX + "millis.csv", 7)
            (obj,) = self.listed()
            if obj["LastModified"].microsecond:
                break
        self.assertEqual(obj["LastModified"].microsecond % 1000, 0, obj["LastModified"])
        self.assertNotEqual(obj["LastModified"].microsecond, 0)
        result = self.corvane()
        self.assert_lines(result, expected_lines([obj], self.now))
        self.assertRegex(timestamp_text(obj["LastModified"]), r"\.\d{1,3}Z$")
        self.assertIn(f"last_modified: Some({timestamp_text(obj['LastModified'])})",
                      result.stdout.decode())

    def assert_failure_per_pass(self, result, pattern, secret):
        """Exit 0, the empty report, and one failure line per pass that matches `pattern` and
        shows nothing of `secret`."""
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stdout.decode(), EMPTY_RECORD + "\nfiles in the last 24 hours: 0\n"
                         "files in the last 48 hours: 0\n")
        lines = result.stderr.decode().splitlines()
        self.assertEqual(len(lines), 3, lines)
        for line in lines:
            self.assertIsNotNone(pattern.fullmatch(line), f"{line!r} is not {pattern.pattern}")
            self.assertNotIn(secret, line)

    def test_refusals_fail_each_pass_and_still_print_three_lines(self):
        self.put(PREFIX + "present.csv", 5)
        answered = self.rgw.url.split("://", 1)[1]
        wrong = self.secret[:-1] + ("A" if self.secret[-1] != "A" else "B")
        cases = [
            ("a wrong secret", self.key_id, wrong, "SignatureDoesNotMatch", 403),
            ("an unknown key id", "CVRGWUNKNOWNKEY00000", self.secret, "InvalidAccessKeyId", 403),
            ("a tenant without the bucket", OTHER_KEY_ID, OTHER_SECRET, "NoSuchBucket", 404),
        ]
        for name, key_id, secret, code, status in cases:
            with self.subTest(name):
                before = len(self.server.list_requests())
                result = self.corvane(key_id=key_id, secret=secret)
                self.assert_failure_per_pass(result, failure_line(code, status, answered), secret)
                # One request per pass: a refusal is not retried.
                requests = self.wait_for_requests(before, 3)
                self.assertEqual([status_ for _, status_ in requests], [str(status)] * 3)


if __name__ == "__main__":
    problem = installed_problem()
    if problem:
        sys.exit(f"interop: {problem}")
    common.main("radosgw_test.py", ("boto3",), "pip install boto3")
