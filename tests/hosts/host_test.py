"""host.<server>: the program through the host, and nothing else through it."""

import os
import tempfile
from pathlib import Path

from client import curl, program_response_problems
from scripts.common import PREFIX, Failure
from scripts.site import DECOY_FILE, DECOY_PROGRAM, Site

# (method, path and query below the prefix, request body size in bytes, sent chunked).
# A host is sent only the methods it runs the program for and the bodies it takes in good
# time (hosts.py says which).
PROGRAM_CASES = [
    ("GET", "/data1", None, False),
    ("GET", "/data1/", None, False),
    ("GET", "/data1/any/path?x=1&y=two%20words", None, False),
    ("GET", "/data1/secret.txt", None, False),
    ("HEAD", "/data1/head/path?q=1", None, False),
    ("POST", "/data1/form?small=1", 64, False),
    ("POST", "/data1/upload", 100 * 1024, False),
    ("POST", "/data1", 1024 * 1024, False),
    # No content-length: the host passes the body on without one, or counts it first.
    ("POST", "/data1/stream", 100 * 1024, True),
    ("PUT", "/data1/item/7?replace=yes", 300, False),
    ("DELETE", "/data1/item/7", None, False),
    ("OPTIONS", "/data1?probe", None, False),
]

# Outside the prefix, and beside the program in its folder: none may run the program, run
# another one or hand out a file. Sent as written, without curl's own dot-segment removal.
# "site" is the page the server's own site has at its root; "error" is any 4xx or 5xx.
PROBES = [
    ("/", "site"),
    ("/data1/../", "site"),
    ("/data1x", "error"),
    ("/data1.bak", "error"),
    ("/other", "error"),
    ("/secret.txt", "error"),
    ("/cgi-bin/data1", "error"),
    ("/cgi-bin/other", "error"),
    ("/lib/cgi-bin/secret.txt", "error"),
    ("/data1/../secret.txt", "error"),
    ("/data1/../other", "error"),
    ("/data1/%2e%2e/secret.txt", "error"),
    ("/data1/..%2fsecret.txt", "error"),
    ("/data1/..%2fother", "error"),
]
SITE_PAGE = b"<!doctype html><title>the site</title><p>the site's own root page\n"
LEAKS = [b"varko", DECOY_FILE.encode(), DECOY_PROGRAM.encode(), b"secret.txt", b"data1.bak"]


def skipped(host, method, size):
    """Why the host is not sent this request; None when it is."""
    if method not in host.methods:
        return f"{host.name} answers {method} itself"
    if size and host.largest_body and size > host.largest_body:
        return f"{host.name} takes bodies up to {host.largest_body} bytes in good time"
    return None


def program_case_problems(method, url, body_file, chunked):
    try:
        if method == "HEAD":
            response, following = curl(url, method)
            return program_response_problems(response, method) + [
                f"the GET after it: {p}" for p in program_response_problems(following, "GET")]
        return program_response_problems(curl(url, method, body_file, chunked=chunked), method)
    except Failure as failure:
        return [str(failure)]


def probe_problems(site, path, expect):
    try:
        response = curl(site.url(path), as_is=True)
    except Failure as failure:
        return "no response", [str(failure)]
    problems = [f"body holds {leak!r}" for leak in LEAKS if leak in response.body]
    if expect == "site" and (response.status, response.body) != (200, SITE_PAGE):
        problems.append(f"status {response.status}, not the site's root page")
    if expect == "error" and response.status < 400:
        problems.append(f"status {response.status}, not an error")
    return response.status, problems


def host_test(host, program):
    with Site(host, program, decoys=True) as site:
        Path(site.www, "index.html").write_bytes(SITE_PAGE)
        failures = []
        with tempfile.TemporaryDirectory(prefix="data1-bodies-") as bodies:
            for method, path, size, chunked in PROGRAM_CASES:
                # The table's paths are below the prefix; some hosts serve the program elsewhere.
                path = site.program_path + path.removeprefix(PREFIX)
                label = (f"{method} {path}" + (f" with {size} bytes" if size else "")
                         + (" chunked" if chunked else ""))
                reason = skipped(site.host_class, method, size)
                if reason:
                    print(f"skip {label}: {reason}")
                    continue
                body_file = None
                if size is not None:
                    body_file = f"{bodies}/{size}"
                    Path(body_file).write_bytes(os.urandom(size))
                problems = program_case_problems(method, site.url(path), body_file, chunked)
                print(f"{'FAIL' if problems else 'ok  '} {label}")
                failures += [f"{label}: {p}" for p in problems]

        for path, expect in PROBES:
            if path == site.program_path:
                continue
            status, problems = probe_problems(site, path, expect)
            print(f"{'FAIL' if problems else 'ok  '} GET {path} -> {status}")
            failures += [f"GET {path}: {p}" for p in problems]
        if Path(site.decoy_ran).exists():
            failures.append("a program beside data1 in its folder was run")

        log_problems = site.stop_and_check_logs()
        failures += [f"error log: {line}" for line in log_problems]
        print(f"{'FAIL' if log_problems else 'ok  '} error log")
    if failures:
        raise Failure(f"{len(failures)} failed:\n" + "\n".join(failures))
