# An S3-compatible object store for tests that checks AWS Signature Version 4 with botocore's own
# signer. Usage: python3 s3_server.py < config.json; the configuration (read from standard input, so
# that the secret is not on the command line) holds "access_key", "secret_key", "region", "port" (0:
# any free port), "objects" ([{"bucket", "key", "body_base64"}], the body's bytes in Base64) and
# optionally "delay_ms" and "jitter_ms" (every request is answered after delay_ms plus a random
# 0..jitter_ms). The first line on standard output is "PORT <n>" once the server listens on
# 127.0.0.1. GET "/__stats" (unsigned) answers {"connections": <connections accepted so far>}.
import base64
import datetime
import hmac
import json
import random
import re
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qsl, quote, unquote, urlsplit

from botocore.auth import S3SigV4Auth, S3SigV4QueryAuth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

CONFIG = json.loads(sys.stdin.read())
CREDS = Credentials(CONFIG["access_key"], CONFIG["secret_key"])
REGION = CONFIG["region"]
OBJECTS = {(o["bucket"], o["key"]): base64.b64decode(o["body_base64"]) for o in CONFIG.get("objects", [])}
AUTH_RE = re.compile(r"AWS4-HMAC-SHA256 Credential=([^/]+)/(\d{8})/([^/]+)/s3/aws4_request, ?"
                     r"SignedHeaders=([^,]+), ?Signature=([0-9a-f]{64})$")
MAX_SKEW = datetime.timedelta(minutes=15)
DELAY = CONFIG.get("delay_ms", 0) / 1000.0
JITTER = CONFIG.get("jitter_ms", 0) / 1000.0
CONNECTIONS = [0]
CONNECTIONS_LOCK = threading.Lock()


def parse_amz_date(text):
    return datetime.datetime.strptime(text, "%Y%m%dT%H%M%SZ")


class Refused(Exception):
    def __init__(self, code, message):
        super().__init__(message)
        self.code = code
        self.message = message


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_HEAD(self):
        self.serve(with_body=False)

    def do_GET(self):
        if self.path == "/__stats":
            with CONNECTIONS_LOCK:
                count = CONNECTIONS[0]
            self.reply(200, json.dumps({"connections": count}).encode(), True, "application/json")
            return
        self.serve(with_body=True)

    def reply(self, status, body=b"", with_body=True, content_type="application/xml"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if with_body:
            self.wfile.write(body)

    def error(self, status, code, message, with_body):
        body = ("<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>%s</Code><Message>%s</Message></Error>"
                % (code, message)).encode()
        self.reply(status, body, with_body)

    def bucket_and_key(self, path):
        host = self.headers.get("Host", "")
        name = host.rsplit(":", 1)[0]
        # Virtual-hosted style on AWS names: "<bucket>.s3.<region>.amazonaws.com" (a test sends
        # such a Host header to this server).
        aws = re.match(r"^(.+)\.s3[.-][a-z0-9-]+\.amazonaws\.com$", name)
        if aws:
            return aws.group(1), unquote(path[1:])
        for base in ("localhost", "127.0.0.1"):
            if name.endswith("." + base):
                return name[: -len(base) - 1], unquote(path[1:])
        parts = path[1:].split("/", 1)
        return unquote(parts[0]), unquote(parts[1]) if len(parts) > 1 else ""

    def signed_request(self, raw_path, params, signed_headers):
        # The canonical path is built the way botocore builds an S3 URL for a key, so that a client
        # sending a non-canonical encoding is caught.
        path = quote(unquote(raw_path), safe="/~")
        headers = {}
        for name in signed_headers:
            value = self.headers.get(name)
            if value is None:
                raise Refused("SignatureDoesNotMatch", "signed header %s is missing" % name)
            headers[name] = value
        return AWSRequest(method=self.command, url="http://%s%s" % (self.headers.get("Host", ""), path),
                          headers=headers, params=params)

    def check_header_auth(self, raw_path, params):
        m = AUTH_RE.match(self.headers.get("Authorization", ""))
        if not m:
            raise Refused("AccessDenied", "missing or malformed Authorization")
        access_key, date, region, signed, signature = m.groups()
        if access_key != CREDS.access_key:
            raise Refused("InvalidAccessKeyId", "unknown access key")
        amz_date = self.headers.get("X-Amz-Date", "")
        if region != REGION or not amz_date.startswith(date):
            raise Refused("SignatureDoesNotMatch", "wrong credential scope")
        if abs(datetime.datetime.utcnow() - parse_amz_date(amz_date)) > MAX_SKEW:
            raise Refused("RequestTimeTooSkewed", "request time too skewed")
        request = self.signed_request(raw_path, params, signed.split(";"))
        request.context["timestamp"] = amz_date
        auth = S3SigV4Auth(CREDS, "s3", REGION)
        canonical = auth.canonical_request(request)
        expected = auth.signature(auth.string_to_sign(request, canonical), request)
        if not hmac.compare_digest(expected, signature):
            raise Refused("SignatureDoesNotMatch", "signature does not match")

    def check_query_auth(self, raw_path, params):
        signature = params.pop("X-Amz-Signature", "")
        if params.get("X-Amz-Algorithm") != "AWS4-HMAC-SHA256":
            raise Refused("AccessDenied", "unsupported algorithm")
        credential = params.get("X-Amz-Credential", "").split("/")
        amz_date = params.get("X-Amz-Date", "")
        if len(credential) != 5 or credential[0] != CREDS.access_key:
            raise Refused("InvalidAccessKeyId", "unknown access key")
        if credential[2] != REGION or credential[3] != "s3" or not amz_date.startswith(credential[1]):
            raise Refused("SignatureDoesNotMatch", "wrong credential scope")
        try:
            expires = int(params.get("X-Amz-Expires", ""))
            signed_at = parse_amz_date(amz_date)
        except ValueError:
            raise Refused("AuthorizationQueryParametersError", "bad X-Amz-Date or X-Amz-Expires")
        if expires < 1 or expires > 604800:
            raise Refused("AuthorizationQueryParametersError", "X-Amz-Expires out of range")
        if datetime.datetime.utcnow() > signed_at + datetime.timedelta(seconds=expires):
            raise Refused("AccessDenied", "Request has expired")
        request = self.signed_request(raw_path, params, params.get("X-Amz-SignedHeaders", "host").split(";"))
        request.context["timestamp"] = amz_date
        auth = S3SigV4QueryAuth(CREDS, "s3", REGION, expires=expires)
        canonical = auth.canonical_request(request)
        expected = auth.signature(auth.string_to_sign(request, canonical), request)
        if not hmac.compare_digest(expected, signature):
            raise Refused("SignatureDoesNotMatch", "signature does not match")

    def serve(self, with_body):
        if DELAY > 0 or JITTER > 0:
            time.sleep(DELAY + random.uniform(0, JITTER))
        parts = urlsplit(self.path)
        params = dict(parse_qsl(parts.query, keep_blank_values=True))
        try:
            if "X-Amz-Signature" in params:
                self.check_query_auth(parts.path, params)
            else:
                self.check_header_auth(parts.path, params)
        except Refused as refused:
            self.error(403, refused.code, refused.message, with_body)
            return
        bucket, key = self.bucket_and_key(parts.path)
        body = OBJECTS.get((bucket, key))
        if body is None:
            self.error(404, "NoSuchKey", "The specified key does not exist.", with_body)
            return
        self.reply(200, body, with_body, "application/octet-stream")


class CountingServer(ThreadingHTTPServer):
    request_queue_size = 128

    def get_request(self):
        conn = super().get_request()
        with CONNECTIONS_LOCK:
            CONNECTIONS[0] += 1
        return conn


def main():
    server = CountingServer(("127.0.0.1", int(CONFIG.get("port", 0))), Handler)
    server.daemon_threads = True
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
