# SPDX-License-Identifier: Apache-2.0
"""corvane against a real S3 implementation: moto's server on loopback, checking every signature.

Usage: interop_test.py PATH_TO_CORVANE [unittest options]

The test seeds the bucket through boto3, runs the corvane binary as a process and compares its
three lines with what it computes itself from the objects that the server reports back (the
listing cases and that computation are in interop_common.py, shared with s3rver_test.py). moto
runs through moto_sigv4_server.py (beside this file), with INITIAL_NO_AUTH_ACTION_COUNT set so
that every request after the IAM set-up must carry a valid SigV4 signature of an IAM user's key.

Every process runs with an environment built from scratch: this script re-executes itself
with one before it imports boto3, and hands corvane and moto their own. Nothing leaves loopback.
"""

import os
import sys

import interop_common as common

if __name__ == "__main__":
    common.reexec_scrubbed(__file__)

import datetime
import re
import unittest

from interop_common import (BUCKET, EMPTY_RECORD, PREFIX, expected_lines, key_text,
                            run_corvane, timestamp_text)

HERE = os.path.dirname(os.path.abspath(__file__))
# moto authenticates no more than this many actions: the three IAM calls of the set-up.
UNCHECKED_SETUP_ACTIONS = 3


class MotoServer(common.ServerProcess):
    """moto's S3 and IAM on 127.0.0.1, signatures checked after the IAM set-up."""

    def __init__(self, name, tls=None):
        super().__init__(name)
        self.tls = tls  # (certificate file, key file) to serve https
        self.scheme = "https" if tls else "http"

    def command(self, port):
        args = [sys.executable, os.path.join(HERE, "moto_sigv4_server.py"),
                "-H", "127.0.0.1", "-p", str(port)]
        if self.tls:
            args += ["-c", self.tls[0], "-k", self.tls[1]]
        return args

    def env(self):
        return common.scrubbed_env(INITIAL_NO_AUTH_ACTION_COUNT=str(UNCHECKED_SETUP_ACTIONS))

    def list_requests(self):
        return re.findall(rf'"GET /{BUCKET}\?([^ "]*) HTTP/1\.1" (\d+)', self.log())

    def create_user(self, iam, name, policy):
        iam.create_user(UserName=name)
        if policy:
            iam.put_user_policy(UserName=name, PolicyName="corvane-interop",
                                PolicyDocument=policy)
        key = iam.create_access_key(UserName=name)["AccessKey"]
        return key["AccessKeyId"], key["SecretAccessKey"]


ALLOW_ALL = '{"Version": "2012-10-17", "Statement": [{"Effect": "Allow", "Action": "*", "Resource": "*"}]}'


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


class Interop(common.ListingTests, unittest.TestCase):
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
        import botocore.exceptions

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


class ExpectedText(unittest.TestCase):
    """The expected-text helpers themselves, against forms written out by hand."""

    def test_escapes_match_the_known_forms(self):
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


class InteropTls(unittest.TestCase):
    """moto serving https with a certificate from a CA of the test's own."""

    @classmethod
    def setUpClass(cls):
        cls.ca_file, cert_file, key_file = make_certificates(os.path.join(common.SCRATCH, "tls"))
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


if __name__ == "__main__":
    common.main("interop_test.py", ("boto3", "moto.server"), 'pip install "moto[server]" boto3')
