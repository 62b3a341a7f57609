#!/usr/bin/python3
"""Lists and downloads every object of a bucket with boto3, an S3 client
independent of the engine, and prints one JSON object: key -> {"size", "md5"}.

    check_objects.py --endpoint https://127.0.0.1:N --ca <pem>
                     --credentials <json file> [--compare <dir>] [--prefix <p>]

With --compare, every file below <dir> must be stored under its relative
path (after the prefix) with the same bytes, and no other object may be
there; differences are printed to standard error and the exit code is 1.
With --uploads, it prints the unfinished multipart uploads under the prefix
instead: a list of {"key", "upload_id"}.
"""

import argparse
import hashlib
import json
import os
import sys

import boto3
from botocore.config import Config


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--endpoint", required=True)
    parser.add_argument("--ca", required=True)
    parser.add_argument("--credentials", required=True)
    parser.add_argument("--compare")
    parser.add_argument("--prefix", default="")
    parser.add_argument("--exclude", action="append", default=[])
    parser.add_argument("--uploads", action="store_true")
    args = parser.parse_args()
    with open(args.credentials) as source:
        credentials = json.load(source)
    client = boto3.client(
        "s3", endpoint_url=args.endpoint, verify=args.ca,
        aws_access_key_id=credentials["access_key"],
        aws_secret_access_key=credentials["secret_key"],
        region_name=credentials.get("region", credentials.get("region_name")),
        config=Config(s3={"addressing_style": "path"}, retries={"max_attempts": 2}))
    bucket = credentials.get("bucket", credentials.get("bucket_name"))
    if args.uploads:
        uploads = []
        for page in client.get_paginator("list_multipart_uploads").paginate(
                Bucket=bucket, Prefix=args.prefix):
            for item in page.get("Uploads", []):
                uploads.append({"key": item["Key"], "upload_id": item["UploadId"]})
        json.dump(uploads, sys.stdout, indent=1)
        sys.stdout.write("\n")
        return 0
    objects = {}
    for page in client.get_paginator("list_objects_v2").paginate(Bucket=bucket,
                                                                  Prefix=args.prefix):
        for item in page.get("Contents", []):
            body = client.get_object(Bucket=bucket, Key=item["Key"])["Body"]
            digest = hashlib.md5()
            size = 0
            for chunk in iter(lambda: body.read(1 << 20), b""):
                digest.update(chunk)
                size += len(chunk)
            objects[item["Key"]] = {"size": size, "md5": digest.hexdigest()}
    json.dump(objects, sys.stdout, indent=1, sort_keys=True)
    sys.stdout.write("\n")
    if not args.compare:
        return 0
    problems = []
    expected = set()
    for folder, _, files in os.walk(args.compare):
        for name in files:
            path = os.path.join(folder, name)
            key = args.prefix + os.path.relpath(path, args.compare).replace(os.sep, "/")
            expected.add(key)
            with open(path, "rb") as source:
                md5 = hashlib.md5(source.read()).hexdigest()
            if key not in objects:
                problems.append("missing: " + key)
            elif objects[key]["md5"] != md5:
                problems.append("different bytes: " + key)
    for key in sorted(set(objects) - expected - set(args.prefix + e for e in args.exclude)):
        problems.append("unexpected object: " + key)
    for line in problems:
        sys.stderr.write(line + "\n")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
