#!/usr/bin/python3
"""Recomputes the AWS Signature V4 of captured S3 requests with botocore's signer.

Usage: sigv4_check.py REQUESTS.json ACCESS_KEY SECRET REGION

REQUESTS.json: a list of {"method", "target", "headers": [[name, value], ...], "body_hex"}
as the requests arrived on the wire. Prints one line per request and exits 1 when any
signature, signed-header set or payload hash does not match.
"""
import hashlib
import json
import sys

from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

REQUIRED = {"host", "x-amz-content-sha256", "x-amz-date"}


def check(req, creds, region):
    headers = {}
    for name, value in req["headers"]:
        headers[name.lower()] = value
    body = bytes.fromhex(req["body_hex"])
    auth = headers.get("authorization", "")
    if not auth.startswith("AWS4-HMAC-SHA256 "):
        return "no SigV4 authorization header"
    fields = dict(part.strip().split("=", 1) for part in auth[len("AWS4-HMAC-SHA256 "):].split(","))
    signed = fields["SignedHeaders"].split(";")
    if not REQUIRED.issubset(signed):
        return f"signed headers {signed} lack {sorted(REQUIRED - set(signed))}"
    missing = [h for h in signed if h not in headers]
    if missing:
        return f"signed headers not sent: {missing}"
    if headers["x-amz-content-sha256"] != hashlib.sha256(body).hexdigest():
        return "x-amz-content-sha256 is not the SHA-256 of the body"
    url = "https://" + headers["host"] + req["target"]
    request = AWSRequest(method=req["method"], url=url, data=body,
                         headers={h: headers[h] for h in signed})
    request.context["timestamp"] = headers["x-amz-date"]
    signer = S3SigV4Auth(creds, "s3", region)
    canonical = signer.canonical_request(request)
    expected = signer.signature(signer.string_to_sign(request, canonical), request)
    scope = f"{creds.access_key}/{headers['x-amz-date'][:8]}/{region}/s3/aws4_request"
    if fields["Credential"] != scope:
        return f"credential scope {fields['Credential']} != {scope}"
    if fields["Signature"] != expected:
        return f"signature {fields['Signature']} != {expected}; canonical request:\n{canonical}"
    return None


def main():
    path, access_key, secret, region = sys.argv[1:5]
    with open(path, encoding="utf-8") as f:
        requests = json.load(f)
    creds = Credentials(access_key, secret)
    failed = 0
    for req in requests:
        problem = check(req, creds, region)
        print(f"{req['method']} {req['target']}: {problem or 'ok'}")
        failed += problem is not None
    sys.exit(1 if failed or not requests else 0)


if __name__ == "__main__":
    main()
