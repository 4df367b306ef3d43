"""The client side of the host tests: one request through curl, and what the program's
response must be."""

import json
import subprocess
import tempfile
from pathlib import Path

from scripts.common import Failure, need

CONTENT_TYPE = "application/json; charset=utf-8"
BODY = b'\r\n{"id": 1, "name": "varko"}'
RECORD = {"id": 1, "name": "varko"}

# An exchange that takes longer than this is a hang: the program or the host waits for
# something that never comes. Every answer here is 28 bytes, and the largest request body
# takes a fraction of a second on loopback; the rest is room for a machine busy with the
# suite's other tests, where a host such as Tomcat can take seconds over one request.
EXCHANGE_SECONDS = 10
# curl's exit status when --max-time ran out.
CURL_TIMED_OUT = 28


class Response:
    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body

    def header(self, name):
        return [v for n, v in self.headers if n.lower() == name.lower()]


def curl(url, method="GET", body_file=None, as_is=False, chunked=False, then_get=True,
         headers=()):
    """One request through curl, with the header lines given. For HEAD, a plain GET that
    follows it on the same connection too: curl reads no body after a HEAD, so one sent
    anyway would go unseen, but the next response would then start with those bytes.
    then_get=False: the HEAD alone, and None in the GET's place."""
    # --max-time bounds each transfer of the pair on its own, so each is one exchange.
    common = ["--silent", "--show-error", "--http1.1", "--max-time", str(EXCHANGE_SECONDS)]
    if as_is:
        common.append("--path-as-is")
    with tempfile.TemporaryDirectory(prefix="data1-curl-") as tmp:
        def transfer(n, options):
            return common + options + ["--dump-header", f"{tmp}/headers{n}",
                                       "--output", f"{tmp}/body{n}",
                                       "--write-out", "%{http_code}\n", url]
        # Options before --next are the first transfer's alone.
        fields = [arg for line in headers for arg in ("--header", line)]
        if method == "HEAD":
            argv = (transfer(0, ["--head", *fields])
                    + (["--next"] + transfer(1, []) if then_get else []))
        else:
            options = fields + ([] if method == "GET" else ["--request", method])
            if body_file:
                options += ["--data-binary", f"@{body_file}",
                            "--header", "content-type: application/octet-stream"]
            if chunked:
                options += ["--header", "Transfer-Encoding: chunked"]
            argv = transfer(0, options)
        run = subprocess.run([need("curl", "curl")] + argv, capture_output=True, text=True)
        if run.returncode == CURL_TIMED_OUT:
            which = "HEAD, or the GET after it," if method == "HEAD" else method
            raise Failure(f"hang: {which} {url} had no complete response within "
                          f"{EXCHANGE_SECONDS} s ({run.stderr.strip()})")
        if run.returncode != 0:
            raise Failure(f"curl {method} {url}: {run.stderr.strip()}")
        responses = []
        for n, status in enumerate(run.stdout.split()):
            raw = Path(tmp, f"headers{n}").read_bytes().decode("iso-8859-1")
            body = Path(tmp, f"body{n}")
            # With "Expect: 100-continue" an interim block comes first; the last is the answer.
            block = [b for b in raw.split("\r\n\r\n") if b.strip()][-1]
            headers = [tuple(part.strip() for part in line.split(":", 1))
                       for line in block.split("\r\n")[1:] if ":" in line]
            # What curl writes out for a HEAD is the header block again, not a body.
            head = method == "HEAD" and n == 0
            responses.append(Response(int(status), headers,
                                      body.read_bytes() if body.exists() and not head else b""))
    if method != "HEAD":
        return responses[0]
    return responses[0], responses[1] if then_get else None


def program_response_problems(response, method, content_type=CONTENT_TYPE, body=BODY):
    """How a response differs from the program's as the host hands it on (its content type
    and body); empty when it is the program's."""
    problems = []
    if response.status != 200:
        problems.append(f"status {response.status}, not 200")
    content_types = response.header("content-type")
    if content_types != [content_type]:
        problems.append(f"content-type {content_types}, not [{content_type!r}]")
    expected = b"" if method == "HEAD" else body
    if response.body != expected:
        problems.append(f"body {response.body[:200]!r}, not {expected!r}")
    elif method != "HEAD" and json.loads(response.body) != RECORD:
        problems.append(f"body parses to {json.loads(response.body)!r}, not {RECORD!r}")
    return problems
