# SPDX-License-Identifier: Apache-2.0
"""Seeds the demo bucket on a local S3 server through the S3 API, then lists what it holds.

Usage: demo_seed.py ENDPOINT_URL

Waits for the server to answer, creates the bucket "orbit-locker" and puts a dozen objects of
varied sizes under the prefix that corvane reads, a few beside it, and a last one a moment later
so that it is clearly the newest. Prints the objects under the prefix as the server lists them.
Run it with an environment built from scratch (demo.sh does): boto3 then reads no credentials,
profile or endpoint of the user's.
"""

import socket
import sys
import time
import urllib.parse

import boto3
import botocore.config

BUCKET = "orbit-locker"
PREFIX = "non_qor_rules/high-fraud-merchant/"
KIB = 1024

UNDER_PREFIX = [
    ("2024/05/01/batch-0001.csv", 1 * KIB),
    ("2024/05/01/batch-0002.csv", 17 * KIB),
    ("2024/05/02/batch-0003.csv", 0),
    ("2024/05/02/batch-0004.csv", 250 * KIB),
    ("merchants/caf\u00e9-m\u00fcller/rules.json", 3 * KIB),
    ("merchants/\u65e5\u672c\u306e\u5e97/rules.json", 5 * KIB),
    ("merchants/\u0391\u03b8\u03ae\u03bd\u03b1/rules.json", 7 * KIB),
    ("merchants/jose\u0301 (combining accent)/rules.json", 11 * KIB),
    ("notes/read me first.txt", 600),
    ("notes/a+b=c&d.txt", 42),
    ("archive/2023-full.csv.gz", 1024 * KIB),
    ("flags/\U0001F6A9-flagged.csv", 9 * KIB),
]
OUTSIDE_PREFIX = [
    ("non_qor_rules/low-fraud-merchant/batch-0001.csv", 2 * KIB),
    ("non_qor_rules/high-fraud-merchant", 1),
    ("qor_rules/high-fraud-merchant/batch-0001.csv", 4 * KIB),
]
NEWEST = ("2024/05/03/batch-0005 \u00fcbersicht.csv", 64 * KIB)


def wait_for(endpoint, seconds=60):
    url = urllib.parse.urlsplit(endpoint)
    deadline = time.monotonic() + seconds
    while True:
        try:
            with socket.create_connection((url.hostname, url.port), timeout=1):
                return
        except OSError:
            if time.monotonic() > deadline:
                sys.exit(f"demo: the S3 server at {endpoint} did not answer within {seconds} s")
            time.sleep(0.1)


def body(size):
    return bytes(i % 251 for i in range(size))


def main():
    endpoint = sys.argv[1]
    wait_for(endpoint)
    # The local server takes any key pair; these never leave this machine.
    s3 = boto3.session.Session(
        aws_access_key_id="AKIDDEMOSEEDER000000", aws_secret_access_key="demo-seeder-secret",
        region_name="us-east-1",
    ).client("s3", endpoint_url=endpoint, config=botocore.config.Config(
        retries={"max_attempts": 1}, connect_timeout=5, read_timeout=60,
        s3={"addressing_style": "path"}))

    s3.create_bucket(Bucket=BUCKET)
    for name, size in UNDER_PREFIX:
        s3.put_object(Bucket=BUCKET, Key=PREFIX + name, Body=body(size))
    for key, size in OUTSIDE_PREFIX:
        s3.put_object(Bucket=BUCKET, Key=key, Body=body(size))
    # The server keeps whole seconds: wait for the next one so that the last object is the
    # newest by its timestamp, not only by the order of the puts.
    time.sleep(1.1)
    s3.put_object(Bucket=BUCKET, Key=PREFIX + NEWEST[0], Body=body(NEWEST[1]))

    total = len(UNDER_PREFIX) + len(OUTSIDE_PREFIX) + 1
    listed = []
    for page in s3.get_paginator("list_objects_v2").paginate(Bucket=BUCKET, Prefix=PREFIX):
        listed += page.get("Contents", [])
    print(f"seeded s3://{BUCKET} with {total} objects, {len(listed)} of them under {PREFIX}:")
    for obj in listed:
        stamp = obj["LastModified"].strftime("%Y-%m-%dT%H:%M:%SZ")
        print(f"  {stamp} {obj['Size']:>9}  {obj['Key'][len(PREFIX):]}")


if __name__ == "__main__":
    main()
