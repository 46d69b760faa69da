# SPDX-License-Identifier: Apache-2.0
"""The three reports as a Python user writes them with boto3 and its ListObjectsV2 paginator."""

import datetime
import os

import boto3

BUCKET = "orbit-locker"
PREFIX = "non_qor_rules/high-fraud-merchant/"


def list_objects(s3):
    objects = []
    paginator = s3.get_paginator("list_objects_v2")
    for page in paginator.paginate(Bucket=BUCKET, Prefix=PREFIX, PaginationConfig={"PageSize": 50}):
        objects.extend(page.get("Contents", []))
    return objects


def text_form(obj):
    if obj is None:
        return "S3object { key: None, last_modified: None, size: None }"
    stamp = obj["LastModified"].astimezone(datetime.timezone.utc)
    text = stamp.strftime("%Y-%m-%dT%H:%M:%S")
    if stamp.microsecond:
        text += f".{stamp.microsecond:06d}".rstrip("0")
    key = obj["Key"].replace("\\", "\\\\").replace('"', '\\"')
    return f'S3object {{ key: Some("{key}"), last_modified: Some({text}Z), size: Some({obj["Size"]}) }}'


def count_since(s3, hours):
    window = datetime.timedelta(hours=hours)
    return sum(
        1
        for obj in list_objects(s3)
        if datetime.datetime.now(datetime.timezone.utc) - obj["LastModified"] < window
    )


def main():
    s3 = boto3.client(
        "s3",
        aws_access_key_id=os.environ["aws_access_key_id"],
        aws_secret_access_key=os.environ["aws_secret_access_key"],
    )
    newest = None
    for obj in list_objects(s3):
        if newest is None or obj["LastModified"] > newest["LastModified"]:
            newest = obj
    print(text_form(newest), flush=True)
    print(f"files in the last 24 hours: {count_since(s3, 24)}", flush=True)
    print(f"files in the last 48 hours: {count_since(s3, 48)}", flush=True)


if __name__ == "__main__":
    main()
