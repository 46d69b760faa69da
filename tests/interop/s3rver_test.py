# SPDX-License-Identifier: Apache-2.0
"""corvane against a second S3 implementation: s3rver (Node.js) on loopback, as it ships.

Usage: s3rver_test.py PATH_TO_CORVANE [unittest options]

The listing cases of interop_common.py, as interop_test.py runs them against moto. s3rver writes
its listings in a namespace of its own (http://doc.s3.amazonaws.com/2006-03-01/, not S3's),
ends every LastModified in ".000Z", and makes DES-encrypted base64 continuation tokens that
always end in "=" and are new on every answer. It does not check SigV4 signatures; moto does.

s3rver comes from package-lock.json beside this file: scripts/setup.sh (`make deps`, `make test`)
installs it into node_modules/ with `npm ci`. Every process gets an environment built from
scratch, as in interop_test.py; s3rver's data lives in the test's scratch folder.
"""

import os
import shutil
import sys

import interop_common as common

if __name__ == "__main__":
    # Which node: looked up on the caller's PATH, since the scrubbed one is /usr/bin:/bin only.
    common.reexec_scrubbed(__file__, CORVANE_INTEROP_NODE=shutil.which("node") or "")

import json
import re
import unittest
import urllib.parse
import urllib.request
import xml.etree.ElementTree as ET

from interop_common import BUCKET, PREFIX

HERE = os.path.dirname(os.path.abspath(__file__))
S3RVER_BIN = os.path.join(HERE, "node_modules", "s3rver", "bin", "s3rver.js")
# The account that s3rver ships with; it checks that the key id exists, not the signature.
KEY_ID = SECRET = "S3RVER"
S3RVER_NAMESPACE = "http://doc.s3.amazonaws.com/2006-03-01/"


def locked_version():
    with open(os.path.join(HERE, "package-lock.json"), encoding="utf-8") as f:
        return json.load(f)["packages"]["node_modules/s3rver"]["version"]


def installed_problem():
    """Why s3rver cannot run here, or None."""
    setup = "scripts/setup.sh test (run by `make test` and `make deps`) installs it"
    node = os.environ.get("CORVANE_INTEROP_NODE")
    if not node:
        return f"node is not on PATH; {setup} with nodejs and npm"
    try:
        with open(os.path.join(HERE, "node_modules", "s3rver", "package.json"),
                  encoding="utf-8") as f:
            installed = json.load(f)["version"]
    except FileNotFoundError:
        return f"s3rver is not installed in {os.path.join(HERE, 'node_modules')}; {setup}"
    if installed != locked_version():
        return (f"s3rver {installed} is installed, package-lock.json pins {locked_version()}; "
                f"{setup}")
    return None


class S3rverServer(common.ServerProcess):
    """s3rver on 127.0.0.1 with a data folder of its own in the scratch folder."""

    def __init__(self):
        super().__init__("s3rver")
        self.data = os.path.join(common.SCRATCH, "s3rver-data")

    def command(self, port):
        return [os.environ["CORVANE_INTEROP_NODE"], S3RVER_BIN, "--directory", self.data,
                "--address", "127.0.0.1", "--port", str(port)]

    def env(self):
        # Node 20's OpenSSL has DES, which s3rver's continuation tokens use, only in its legacy
        # provider.
        return common.scrubbed_env(NODE_OPTIONS="--openssl-legacy-provider")

    def list_requests(self):
        # koa-logger's response lines as s3rver passes them on, e.g.
        #   info: -locker?list-type=2&max-keys=50&prefix=... 200 36ms 12.19kb
        # (s3rver cuts 16 characters off the front, meant for colour codes that a pipe does not
        # get, so the method and the start of the path are gone).
        return re.findall(r"\?([^ ]*list-type=[^ ]*) (\d{3}) \d+ms", self.log())


class S3rverInterop(common.ListingTests, unittest.TestCase):
    server = None
    key_id, secret = KEY_ID, SECRET
    admin = None

    @classmethod
    def setUpClass(cls):
        cls.server = S3rverServer()
        cls.server.start()
        try:
            cls.admin = cls.server.client("s3", KEY_ID, SECRET)
            cls.admin.create_bucket(Bucket=BUCKET)
            cls._check_listing_namespace()
        except BaseException:
            cls.server.stop()
            raise

    @classmethod
    def _check_listing_namespace(cls):
        # The point of this server: a listing outside S3's namespace. Should a later s3rver use
        # S3's, these tests would no longer show that corvane reads it.
        query = urllib.parse.urlencode({"list-type": "2", "prefix": PREFIX})
        with urllib.request.urlopen(f"{cls.server.url}/{BUCKET}?{query}", timeout=30) as answer:
            root = ET.fromstring(answer.read())
        expected = f"{{{S3RVER_NAMESPACE}}}ListBucketResult"
        if root.tag != expected:
            raise AssertionError(f"s3rver's listing is {root.tag}, not {expected}")

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()


if __name__ == "__main__":
    problem = installed_problem()
    if problem:
        sys.exit(f"interop: {problem}")
    common.main("s3rver_test.py", ("boto3",), "pip install boto3")
