// SPDX-License-Identifier: Apache-2.0
// The three reports as a JavaScript user writes them with the AWS SDK v3 and its paginator.
import { S3Client, paginateListObjectsV2 } from "@aws-sdk/client-s3";

const BUCKET = "orbit-locker";
const PREFIX = "non_qor_rules/high-fraud-merchant/";
const HOUR_MS = 3600 * 1000;

const client = new S3Client({
  credentials: {
    accessKeyId: process.env.aws_access_key_id,
    secretAccessKey: process.env.aws_secret_access_key,
  },
});

async function listObjects() {
  const objects = [];
  const pages = paginateListObjectsV2({ client, pageSize: 50 }, { Bucket: BUCKET, Prefix: PREFIX });
  for await (const page of pages) objects.push(...(page.Contents ?? []));
  return objects;
}

function textForm(object) {
  if (!object) return "S3object { key: None, last_modified: None, size: None }";
  const stamp = object.LastModified.toISOString().replace(/\.?0+Z$/, "Z");
  const key = object.Key.replace(/[\\"]/g, (c) => "\\" + c);
  return `S3object { key: Some("${key}"), last_modified: Some(${stamp}), size: Some(${object.Size}) }`;
}

async function countSince(hours) {
  const objects = await listObjects();
  return objects.filter((o) => Date.now() - o.LastModified.getTime() < hours * HOUR_MS).length;
}

let newest;
for (const object of await listObjects()) {
  if (!newest || object.LastModified > newest.LastModified) newest = object;
}
console.log(textForm(newest));
console.log(`files in the last 24 hours: ${await countSince(24)}`);
console.log(`files in the last 48 hours: ${await countSince(48)}`);
client.destroy();
