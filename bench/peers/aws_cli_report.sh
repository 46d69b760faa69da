#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# The three reports as a shell user writes them with the AWS CLI (which paginates by itself)
# and jq. Usage: aws_cli_report.sh [AWS_PROGRAM]  (default: the aws on PATH)
set -euo pipefail

export AWS_ACCESS_KEY_ID="$aws_access_key_id" AWS_SECRET_ACCESS_KEY="$aws_secret_access_key"
aws=${1:-aws}

list() {
  "$aws" s3api list-objects-v2 --bucket orbit-locker --prefix non_qor_rules/high-fraud-merchant/ \
    --page-size 50 --output json "$@"
}

count_since() {
  local cutoff
  cutoff=$(date -u -d "$1 hours ago" +%Y-%m-%dT%H:%M:%S.%3NZ)
  list --query "length(Contents[?LastModified > '$cutoff'] || \`[]\`)"
}

list --query 'max_by(Contents || `[]`, &LastModified)' | jq -r '
  if . == null then "S3object { key: None, last_modified: None, size: None }"
  else "S3object { key: Some(\"\(.Key | gsub("(?<c>[\\\\\"])"; "\\\(.c)"))\"), last_modified: Some(\(
      .LastModified | sub("\\.0+Z$"; "Z") | sub("(?<f>\\.[0-9]*[1-9])0+Z$"; "\(.f)Z"))), size: Some(\(.Size)) }"
  end'
echo "files in the last 24 hours: $(count_since 24)"
echo "files in the last 48 hours: $(count_since 48)"
