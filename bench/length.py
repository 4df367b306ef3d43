#!/usr/bin/python3
"""What the responder's content-length changes for clients of nginx: HTTP/1.0 clients that
keep their connection (ab -k) and HTTP/1.1 clients (wrk), beside the responder without it.

    length.py BIN OUT SETUP ROUNDS SECONDS

BIN holds data1 (the release build, whose FastCGI header block says the body's length) and
data1-baseline (the release build of a commit before it, scripts/bench's BENCH_BASELINE). Each
is a site of its own through nginx from the deploy files as shipped (kept connections to the
responder), one nginx worker on the first CPU this process may run on, the responder on the
second (one worker, as its rule gives on one CPU), the clients on the rest (taskset -c):

    length          data1
    no-length       data1-baseline

Every round runs, for each client in an order that turns each round and each row likewise,
ab -k with 16 connections (HTTP/1.0, Connection: keep-alive) and wrk with 64 (HTTP/1.1), each
for SECONDS; wrk checks every response (tests/hosts/testbed/load_check.lua), ab that each has
the first one's length and a 2xx status, and one GET before and after the rounds that the
answer is the program's. Writes one line per run to OUT:

    CLIENT ROW ROUND REQUESTS_PER_SECOND RESPONSES KEPT SECONDS PROGRAM_CPU NGINX_CPU

tab-separated: KEPT is the responses ab counted as on a kept connection ("-" for wrk, whose
HTTP/1.1 connections are kept either way), the last two the CPU seconds (user and system) of
the responder's processes and of nginx's during the run. OUT and SETUP must not exist: a run's
data is never written over.

    length.py --report OUT SETUP RESULTS    prints the section of bench/RESULTS.md from OUT
                                            and puts it in RESULTS in place of the last
                                            one, or before the memory section
"""

import contextlib
import os
import re
import statistics
import subprocess
import sys
import time
from pathlib import Path

# load puts the test bed on the path.
import load
import peers
import peers_report
from load import Failure, check, create, need

ROWS = {"length": "data1", "no-length": "data1-baseline"}
CLIENTS = ("ab", "wrk")
CONNECTIONS = {"ab": 16, "wrk": 64}
# ab stops at the time limit; this many requests is more than any run reaches in it.
AB_REQUEST_CAP = 10_000_000
BEGIN, END = "<!-- length -->", "<!-- /length -->"
MEMORY = "## The responder's memory over a long run\n"


def ab(url, seconds, connections, client):
    """One ab -k run: requests per second, responses and those on a kept connection."""
    argv = ["taskset", "-c", ",".join(map(str, client)), need("ab", "apache2-utils"), "-k",
            "-q", "-c", str(connections), "-t", str(seconds), "-n", str(AB_REQUEST_CAP),
            "-s", str(load.REQUEST_TIMEOUT), url]
    try:
        run = subprocess.run(argv, capture_output=True, text=True,
                             timeout=seconds + load.WRK_GRACE)
    except subprocess.TimeoutExpired:
        raise Failure(f"ab -k {url} did not end within {seconds + load.WRK_GRACE} s")
    counts = dict(re.findall(r"^([A-Z][\w -]+):\s+([\d.]+)", run.stdout, re.M))
    failed = int(counts.get("Failed requests", 1)) + int(counts.get("Non-2xx responses", 0))
    if run.returncode != 0 or failed or "Complete requests" not in counts:
        raise Failure(f"ab -k {url}: status {run.returncode}, {failed} failed:\n"
                      f"{run.stdout}{run.stderr}")
    return (float(counts["Requests per second"]), int(counts["Complete requests"]),
            int(counts.get("Keep-Alive requests", 0)))


def pin(site, nginx, cpu):
    """The site's nginx processes onto one CPU; the responder stays where it started."""
    for pid, info in site.leftovers().items():
        if info[4] == nginx:
            os.sched_setaffinity(pid, {cpu})


def measure(client_name, url, site, nginx, seconds, client):
    before = peers.sides_cpu(site, nginx)
    start = time.monotonic()
    if client_name == "ab":
        rate, responses, kept = ab(url, seconds, CONNECTIONS["ab"], client)
    else:
        result = load.wrk(url, f"wrk {url}", seconds, peers.wrk_threads(64, len(client)),
                          CONNECTIONS["wrk"], on=["taskset", "-c", ",".join(map(str, client))])
        rate, responses, kept = result["requests_per_second"], result["responses"], "-"
    wall = time.monotonic() - start
    after = peers.sides_cpu(site, nginx)
    return "\t".join([f"{rate:.1f}", str(responses), str(kept), f"{wall:.2f}",
                      f"{after[0] - before[0]:.2f}", f"{after[1] - before[1]:.2f}"])


def run(bin_dir, out_path, setup_path, rounds, seconds):
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 3:
        raise Failure(f"nginx, the responder and the clients need 3 CPUs; this may run on "
                      f"{len(cpus)}")
    nginx_cpu, responder_cpu, client = cpus[0], cpus[1], cpus[2:]
    nginx = os.path.realpath(need("nginx", "nginx"))
    rows = {}
    with contextlib.ExitStack() as stack:
        # Everything a site starts inherits this affinity; nginx is moved after.
        os.sched_setaffinity(0, {responder_cpu})
        start = peers.site_starter(stack, rows)
        for name, program in ROWS.items():
            start(name, "nginx-fastcgi", f"{bin_dir}/{program}")
            pin(rows[name][1], nginx, nginx_cpu)
        os.sched_setaffinity(0, client)
        for name, (url, _) in rows.items():
            check(url, name)
        versions = [subprocess.run(argv, capture_output=True, text=True, timeout=30)
                    for argv in ([nginx, "-v"], [need("ab", "apache2-utils"), "-V"])]
        versions = "; ".join((v.stdout or v.stderr).splitlines()[0] for v in versions)
        with create(setup_path) as setup:
            setup.write(
                f"nginx CPU\t{nginx_cpu}\nresponder CPU\t{responder_cpu}\n"
                f"client CPUs\t{','.join(map(str, client))}\n"
                f"rows\t{' '.join(f'{r}={p}' for r, p in ROWS.items())}\n"
                + "".join(f"{c} connections\t{n}\n" for c, n in CONNECTIONS.items())
                + f"wrk threads\t{peers.wrk_threads(64, len(client))}\n"
                f"versions\t{versions.replace('nginx version: ', '')}\n"
                f"rounds\t{rounds}\nseconds\t{seconds}\n")
        names = list(rows)
        with create(out_path) as out:
            for r in range(rounds):
                print(f"bench: the length, round {r + 1} of {rounds}", flush=True)
                for client_name in peers.rotated(list(CLIENTS), r):
                    for name in peers.rotated(names, r):
                        url, site = rows[name]
                        line = measure(client_name, url, site, nginx, seconds, client)
                        out.write(f"{client_name}\t{name}\t{r}\t{line}\n")
                        out.flush()
        peers.check_and_stop(rows)


def report(out_path, setup_path):
    """The section of bench/RESULTS.md: medians over the rounds, the ratio of the rows
    within each round, and the share of ab's responses on a kept connection."""
    runs = {}
    for line in Path(out_path).read_text().splitlines():
        client, row, r, rate, responses, kept, _, program, server = line.split("\t")
        runs[client, row, int(r)] = (float(rate), int(responses),
                                     None if kept == "-" else int(kept),
                                     float(program) / int(responses) * 1e6,
                                     float(server) / int(responses) * 1e6)
    setup = dict(line.split("\t", 1) for line in Path(setup_path).read_text().splitlines())
    setup["versions"] = setup["versions"].replace("This is ApacheBench", "ApacheBench")
    rounds = sorted({k[2] for k in runs})
    lines = [BEGIN, "## HTTP/1.0 and HTTP/1.1 clients through nginx, with the length and "
             "without\n",
             f"`BENCH_ONLY=length scripts/bench`, commit {setup.get('commit', 'unknown')}, "
             f"ended {setup.get('ended', 'unknown')}: nginx ({setup['versions']}) from the deploy "
             f"files, one worker on CPU {setup['nginx CPU']}, the responder on CPU "
             f"{setup['responder CPU']}, the clients on CPUs {setup['client CPUs']}; "
             f"`length` is data1, `no-length` the release build of "
             + (f"{setup['baseline']}, a commit" if "baseline" in setup else "the commit")
             + f" before its header block said the body's length. {len(rounds)} interleaved "
             f"rounds of {setup['seconds']} s per client and row: ab -k, {CONNECTIONS['ab']} at "
             f"a time (HTTP/1.0 with Connection: keep-alive), and wrk, {CONNECTIONS['wrk']} at a "
             "time (HTTP/1.1).\n",
             "| client | row | requests/s, each round | median | kept, of the responses | "
             "responder µs/request | nginx µs/request |",
             "|---|---|---|---:|---:|---:|---:|"]
    for client in CLIENTS:
        for row in ROWS:
            got = [runs[client, row, r] for r in rounds if (client, row, r) in runs]
            rates = ", ".join(f"{g[0]:.0f}" for g in got)
            kept = (f"{sum(g[2] for g in got) / sum(g[1] for g in got):.3f}"
                    if got[0][2] is not None else "-")
            medians = [statistics.median(g[i] for g in got) for i in (0, 3, 4)]
            lines.append(f"| {client} | {row} | {rates} | {medians[0]:.0f} | {kept} "
                         f"| {medians[1]:.1f} | {medians[2]:.1f} |")
    lines.append("\nlength / no-length, the median of the ratios within each round:\n")
    lines += ["| client | requests/s | responder µs/request | nginx µs/request |",
              "|---|---:|---:|---:|"]
    for client in CLIENTS:
        cells = []
        for index in (0, 3, 4):
            ratios = [runs[client, "length", r][index] / runs[client, "no-length", r][index]
                      for r in rounds if (client, "length", r) in runs
                      and (client, "no-length", r) in runs]
            cells.append(f"{statistics.median(ratios):.2f}")
        lines.append(f"| {client} | " + " | ".join(cells) + " |")
    lines.append(END)
    return "\n".join(lines)


def main():
    if sys.argv[1] == "--report":
        peers_report.write_section(sys.argv[4], report(sys.argv[2], sys.argv[3]),
                                   BEGIN, END, [MEMORY])
        return
    bin_dir, out_path, setup_path = sys.argv[1:4]
    run(bin_dir, out_path, setup_path, int(sys.argv[4]), int(sys.argv[5]))


if __name__ == "__main__":
    try:
        main()
    except Failure as failure:
        sys.exit(f"bench: {failure}")
