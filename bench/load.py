#!/usr/bin/python3
"""Requests per second through each host, for data1's builds, the libc floor and the no-libc limit.

    load.py BIN OUT ROUNDS SECONDS

Each program in BIN (floor, data1, data1-static, limit) is installed under each host the way a user
installs data1, from the same deploy/ file: one site per host and program, all started
before the first timing. Every round runs wrk once against each of them, the hosts one after
another and the programs in an order that turns by one each round, so that the machine's
drift hits all of them alike; lighttpd also serves the 28-byte body as a static file, which
needs no process at all. Every response, before, during and after the timing, must be
the program's. Writes "HOST<TAB>WHAT<TAB>ROUND<TAB>REQUESTS_PER_SECOND" lines to OUT.
"""

import contextlib
import http.client
import json
import subprocess
import sys
import tempfile
from pathlib import Path
from urllib.parse import urlsplit

BENCH = Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH.parent))
from scripts.common import Failure, need  # noqa: E402
from scripts.site import Site  # noqa: E402

HOSTS = ("lighttpd", "apache2", "nginx")
PROGRAMS = ("floor", "data1", "data1-static", "limit")
STATIC_FILE = "static-file"
LOAD_CHECK = BENCH.parent / "scripts" / "load_check.lua"
CONTENT_TYPE = "application/json; charset=utf-8"
BODY = b'\r\n{"id": 1, "name": "varko"}'
THREADS, CONNECTIONS = 2, 16
# Bounds that end a stuck host instead of the run hanging on it.
REQUEST_TIMEOUT = 5
WRK_GRACE = 30


def get(url):
    """Status, content type and body of one GET, by a client of its own."""
    parts = urlsplit(url)
    connection = http.client.HTTPConnection(parts.hostname, parts.port, timeout=REQUEST_TIMEOUT)
    try:
        connection.request("GET", parts.path)
        answer = connection.getresponse()
        return answer.status, answer.getheader("content-type"), answer.read()
    finally:
        connection.close()


def check(url, what):
    status, received_type, body = get(url)
    if status != 200 or body != BODY or received_type != CONTENT_TYPE:
        raise Failure(f"{what}: {url} gave status {status}, content-type {received_type}, "
                      f"body {body!r}")


def wrk(url, what, seconds):
    # The load tests' own check of every response; 0: for the whole duration.
    argv = [need("wrk", "wrk"), f"-t{THREADS}", f"-c{CONNECTIONS}", f"-d{seconds}s",
            f"--timeout={REQUEST_TIMEOUT}s", "-s", str(LOAD_CHECK), url, "--", "0"]
    try:
        run = subprocess.run(argv, capture_output=True, text=True, timeout=seconds + WRK_GRACE)
    except subprocess.TimeoutExpired:
        raise Failure(f"{what}: wrk did not end within {seconds + WRK_GRACE} s")
    result = next((json.loads(line) for line in run.stdout.splitlines()
                   if line.startswith("{")), None)
    if run.returncode != 0 or result is None:
        raise Failure(f"{what}: wrk failed ({run.returncode}):\n{run.stdout}{run.stderr}")
    errors = {k: v for k, v in result["errors"].items() if v}
    if result["mismatches"] or errors:
        raise Failure(f"{what}: of {result['responses']} responses, {result['mismatches']} "
                      f"were not the program's (the first: {result['first_mismatch']}) and wrk "
                      f"counted errors {errors}:\n{run.stdout}")
    return result["requests_per_second"]


def main():
    bin_dir, out_path, rounds, seconds = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    with contextlib.ExitStack() as stack:
        docroot = stack.enter_context(tempfile.TemporaryDirectory())
        Path(docroot, "response.json").write_bytes(BODY)
        # (host, what) -> url; every response must be the program's, the static file's too.
        targets, sites = {}, []
        for host in HOSTS:
            for program in PROGRAMS:
                site = stack.enter_context(Site(host, f"{bin_dir}/{program}",
                                                docroot=docroot if host == "lighttpd" else None))
                sites.append(site)
                targets[host, program] = site.url(site.program_path)
            if host == "lighttpd":
                targets[host, STATIC_FILE] = site.url("/response.json")
        for (host, what), url in targets.items():
            check(url, f"{what} through {host}")
            print(f"bench: {what} through {host} at {url}", flush=True)

        with open(out_path, "w") as out:
            for r in range(rounds):
                print(f"bench: round {r + 1} of {rounds}", flush=True)
                for host in HOSTS:
                    order = [what for h, what in targets if h == host]
                    turn = r % len(order)
                    for what in order[turn:] + order[:turn]:
                        rps = wrk(targets[host, what], f"{what} through {host}", seconds)
                        out.write(f"{host}\t{what}\t{r}\t{rps:.1f}\n")
                        out.flush()

        # One more request each once the load is over, for a host that broke at its end.
        for (host, what), url in targets.items():
            check(url, f"{what} through {host}, after the load")
        for site in sites:
            problems = site.stop_and_check_logs()
            if problems:
                raise Failure(f"{site.host_class.name} logged while serving "
                              f"{Path(site.source_program).name}:\n" + "\n".join(problems))


if __name__ == "__main__":
    try:
        main()
    except Failure as failure:
        sys.exit(f"bench: {failure}")
