#!/usr/bin/python3
"""The responder's worker count beside the alternatives, through nginx, on a few sizes of the
server's CPU set: what each count costs in CPU per request and gives in requests per second.

    workers.py BIN OUT SETUP ROUNDS SECONDS SERVER_CPU_COUNTS

BIN holds data1 (the release build, its own rule), data1-workers-N (the same with N workers
whatever the CPUs, for each N the counts below need), data1-before (the release build of the
last commit before kept connections were spread over the workers, a worker per CPU),
responder-floor and responder-floor-2 (bench/responder-floor.c, one loop and two).
SERVER_CPU_COUNTS is a comma-separated list, such as 2,6,10. For each count n in turn, the
first n CPUs this process may run on are the server's (nginx with n workers, as Debian's
"worker_processes auto" gives on n CPUs, and the responder behind it), the rest wrk's (all of
them, shared with the server, where n is every CPU), and these rows are started, each a site
of its own:

    rule-new, rule-kept        data1 as built, a new connection per request and kept ones
    wN-new, wN-kept            data1 with N workers, for N in 1, 2, n/4 (rounded down and
                               up), n/2 and n
    floor-new, floor-kept      the floor responder, one loop
    floor2-new, floor2-kept    the floor responder, two loops: what a second process costs
                               a responder that does nothing else
    rule-kept-32               data1 as built, kept, with nginx's keepalive at 32
    before-kept                data1-before, kept: a worker per CPU, every kept connection
                               going to whichever worker the kernel woke first
    return-200                 nginx's own answer (on the rule-new site): the ceiling

The kept rows keep KEEPALIVE idle connections per nginx worker (nginx-upstream.conf's), but
rule-kept-32. Every round runs wrk once for each row at 16, 64 and 256 connections, in an
order that turns each round; every response is checked. Writes one line per wrk run to OUT,
as peers.py does, with the server CPU count first:

    CPUS CONNECTIONS ROW ROUND REQUESTS_PER_SECOND RESPONSES SECONDS PROGRAM_CPU NGINX_CPU
    WRK_CPU SERVER_SET_CPU CLIENT_SET_CPU

    workers.py --report OUT    prints the tables of bench/RESULTS.md from OUT
"""

import contextlib
import os
import statistics
import sys
from pathlib import Path

# load puts the test bed on the path.
import load
import peers
from load import CEILING_PATH, Failure, chain, check, connections, variant

CONCURRENCIES = (16, 64, 256)
WARM_UP_SECONDS = 1


def counts_for(n):
    """The fixed worker counts measured on n server CPUs: one, two, a quarter (rounded either
    way), a half, all."""
    return sorted({1, min(2, n), max(1, n // 4), (n + 3) // 4, max(1, n // 2), n})


def measure_set(bin_dir, out, setup, rounds, seconds, n, cpus):
    # All of them: nginx's auto on the whole machine, with wrk on the same CPUs, the other
    # work that a server's CPUs are busy with.
    server, client = cpus[:n], cpus[n:] or cpus
    nginx = os.path.realpath(load.need("nginx", "nginx"))
    stock = peers.stock_nginx(n)
    base = "nginx-fastcgi"
    new = variant(base, f"bench-workers-new-{n}", chain(stock, connections(False)))
    kept = variant(base, f"bench-workers-kept-{n}", chain(stock, connections(True)))
    ceiling = variant(base, f"bench-workers-new-return-200-{n}",
                      chain(stock, connections(False), load.with_return_200))
    shipped_keepalive = load.KEEPALIVE
    rows = {}
    os.sched_setaffinity(0, server)
    with contextlib.ExitStack() as stack:
        start = peers.site_starter(stack, rows)
        start("rule-new", ceiling, f"{bin_dir}/data1")
        rows["return-200"] = (rows["rule-new"][1].url(CEILING_PATH), rows["rule-new"][1])
        start("rule-kept", kept, f"{bin_dir}/data1")
        for w in counts_for(n):
            start(f"w{w}-new", new, f"{bin_dir}/data1-workers-{w}")
            start(f"w{w}-kept", kept, f"{bin_dir}/data1-workers-{w}")
        start("floor-new", new, f"{bin_dir}/responder-floor")
        start("floor-kept", kept, f"{bin_dir}/responder-floor")
        start("floor2-new", new, f"{bin_dir}/responder-floor-2")
        start("floor2-kept", kept, f"{bin_dir}/responder-floor-2")
        start("before-kept", kept, f"{bin_dir}/data1-before")
        # The keepalive is read when a site is configured.
        load.KEEPALIVE = 32
        kept_32 = variant(base, f"bench-workers-kept-32-{n}", chain(stock, connections(True)))
        start("rule-kept-32", kept_32, f"{bin_dir}/data1")
        load.KEEPALIVE = shipped_keepalive
        os.sched_setaffinity(0, client)
        for name, (url, _) in rows.items():
            check(url, name)
        setup.write(f"{n}\tserver CPUs {','.join(map(str, server))}; client CPUs "
                    f"{','.join(map(str, client))}; rows {' '.join(rows)}\n")
        setup.flush()
        names = list(rows)
        for name in names:
            url, site = rows[name]
            peers.measure(url, f"{name}, before the rounds", site, nginx, 64,
                          peers.wrk_threads(64, len(client)), client, server, WARM_UP_SECONDS)
        for r in range(rounds):
            print(f"bench: {n} server CPUs, round {r + 1} of {rounds}", flush=True)
            for conns in peers.rotated(CONCURRENCIES, r):
                for name in peers.rotated(names, r):
                    url, site = rows[name]
                    line = peers.measure(url, f"{name} at c{conns} on {n} CPUs", site, nginx,
                                         conns, peers.wrk_threads(conns, len(client)), client,
                                         server, seconds)
                    out.write(f"{n}\t{conns}\t{name}\t{r}\t{line}\n")
                    out.flush()
        peers.check_and_stop(rows)
    os.sched_setaffinity(0, cpus)


def report(path):
    """Medians over the rounds of requests per second and of the CPU per request of each
    side in microseconds, with the ratios within each round that the targets are about."""
    runs = {}
    for line in Path(path).read_text().splitlines():
        f = line.split("\t")
        n, c, name, r = int(f[0]), int(f[1]), f[2], int(f[3])
        rate, responses = float(f[4]), int(f[5])
        program, server = float(f[7]), float(f[8])
        runs[n, c, name, r] = (rate, program / responses * 1e6, server / responses * 1e6)

    def median(values):
        return statistics.median(values) if values else float("nan")

    sets = sorted({k[0] for k in runs})
    for n in sets:
        names = []
        for k in runs:
            if k[0] == n and k[2] not in names:
                names.append(k[2])
        order = ["return-200", "rule-kept", "rule-kept-32", "before-kept", "floor-kept",
                 "floor2-kept"] + \
            [f"w{w}-kept" for w in counts_for(n)] + ["rule-new", "floor-new", "floor2-new"] + \
            [f"w{w}-new" for w in counts_for(n)]
        names = [x for x in order if x in names]
        print(f"\n{n} server CPUs: median req/s, responder µs/request, nginx µs/request\n")
        print("| row | " + " | ".join(f"c{c}" for c in CONCURRENCIES) + " |")
        print("|---|" + "---|" * len(CONCURRENCIES))
        for name in names:
            cells = []
            for c in CONCURRENCIES:
                got = [v for k, v in runs.items() if k[:3] == (n, c, name)]
                rate, program, server = (median([g[i] for g in got]) for i in range(3))
                cells.append(f"{rate / 1000:.1f}k, {program:.1f}, {server:.1f}")
            print(f"| {name} | " + " | ".join(cells) + " |")
        print(f"\n{n} server CPUs: the rule against one worker and one per CPU, median of the "
              "ratios within each round\n")
        heads = [f"{kind} c{c}" for kind in ("kept", "new") for c in CONCURRENCIES]
        print("| ratio | " + " | ".join(heads) + " |")
        print("|---|" + "---|" * 2 * len(CONCURRENCIES))

        def ratio(a, b, kind, c, index):
            values = []
            for r in {k[3] for k in runs if k[0] == n}:
                x, y = runs.get((n, c, f"{a}-{kind}", r)), runs.get((n, c, f"{b}-{kind}", r))
                if x and y:
                    values.append(x[index] / y[index])
            return f"{median(values):.2f}"

        pairs = [("rule / w1 µs/request", "rule", "w1", 1),
                 (f"rule / w{n} req/s", "rule", f"w{n}", 0)]
        for w in counts_for(n)[1:]:
            pairs += [(f"w{w} / w1 µs/request", f"w{w}", "w1", 1)]
        for w in counts_for(n)[:-1]:
            pairs += [(f"w{w} / w{n} req/s", f"w{w}", f"w{n}", 0)]
        pairs += [("w1 / floor µs/request", "w1", "floor", 1),
                  ("rule / floor µs/request", "rule", "floor", 1),
                  ("floor2 / floor µs/request", "floor2", "floor", 1),
                  (f"floor2 / w{n} req/s", "floor2", f"w{n}", 0)]
        for label, a, b, index in pairs:
            print(f"| {label} | " + " | ".join(ratio(a, b, kind, c, index)
                                               for kind in ("kept", "new")
                                               for c in CONCURRENCIES) + " |")
        print("\n| kept, ratio within each round | " + " | ".join(f"c{c}" for c in CONCURRENCIES)
              + " |")
        print("|---|" + "---|" * len(CONCURRENCIES))
        for label, a, b, index in (("rule-kept / return-200 req/s", "rule-kept", "return-200", 0),
                                   ("before-kept / return-200 req/s", "before-kept",
                                    "return-200", 0),
                                   ("rule-kept / rule-kept-32 req/s", "rule-kept",
                                    "rule-kept-32", 0),
                                   ("rule-kept responder / nginx µs", "rule-kept", "rule-kept", 1)):
            cells = []
            for c in CONCURRENCIES:
                values = []
                for r in {k[3] for k in runs if k[0] == n}:
                    x, y = runs.get((n, c, a, r)), runs.get((n, c, b, r))
                    if x and y:
                        values.append(x[1] / x[2] if a == b else x[index] / y[index])
                cells.append(f"{median(values):.2f}")
            print(f"| {label} | " + " | ".join(cells) + " |")


def main():
    if sys.argv[1] == "--report":
        report(sys.argv[2])
        return
    bin_dir, out_path, setup_path = sys.argv[1:4]
    rounds, seconds = int(sys.argv[4]), int(sys.argv[5])
    sets = [int(n) for n in sys.argv[6].split(",")]
    cpus = sorted(os.sched_getaffinity(0))
    for n in sets:
        if not 0 < n <= len(cpus):
            raise Failure(f"{n} server CPUs, but this may run on {len(cpus)}")
    with open(out_path, "w") as out, open(setup_path, "w") as setup:
        for n in sets:
            measure_set(bin_dir, out, setup, rounds, seconds, n, cpus)


if __name__ == "__main__":
    try:
        main()
    except Failure as failure:
        sys.exit(f"bench: {failure}")
