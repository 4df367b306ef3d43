#!/usr/bin/python3
"""The responder's worker count beside the alternatives, through nginx, on a few sizes of the
server's CPU set: what each count costs in CPU per request and gives in requests per second.

    workers.py BIN OUT SETUP ROUNDS SECONDS SERVER_CPU_COUNTS

BIN holds data1 (the release build, its own rule), data1-workers-N (the same with N workers
whatever the CPUs, for each N the counts below need), responder-floor and responder-floor-2
(bench/responder-floor.c, one loop and two), and, if a baseline is wanted, data1-baseline (the
release build of another commit: scripts/bench's BENCH_BASELINE).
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
    before-kept                data1-baseline, kept, where BIN holds it
    return-200                 nginx's own answer (on the rule-new site): the ceiling

The kept rows keep KEEPALIVE idle connections per nginx worker (nginx-upstream.conf's), but
rule-kept-32. Every round runs wrk once for each row at 16, 64 and 256 connections, in an
order that turns each round; every response is checked. Writes one line per wrk run to OUT,
as peers.py does, with the server CPU count first:

    CPUS CONNECTIONS ROW ROUND REQUESTS_PER_SECOND RESPONSES SECONDS PROGRAM_CPU NGINX_CPU
    WRK_CPU SERVER_SET_CPU CLIENT_SET_CPU

and to SETUP the rounds, their length, then a line per CPU set (its CPUs and rows); both must
not exist: a run's data is never written over.

    workers.py --report OUT SETUP RESULTS    prints the section of bench/RESULTS.md from OUT
                                             and SETUP (with the facts scripts/bench adds:
                                             commit, baseline, ended) and puts it in RESULTS
                                             in place of the last one
"""

import contextlib
import os
import statistics
import sys
from pathlib import Path

# load puts the test bed on the path.
import load
import peers
import peers_report
from load import CEILING_PATH, Failure, chain, check, connections, create, variant

CONCURRENCIES = (16, 64, 256)
WARM_UP_SECONDS = 1
BEGIN, END = "<!-- workers -->", "<!-- /workers -->"
# Where the section goes in a RESULTS without it: before the length's, or the memory's.
BEFORE = ("<!-- length -->", "## The responder's memory over a long run\n")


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
        if os.path.exists(f"{bin_dir}/data1-baseline"):
            start("before-kept", kept, f"{bin_dir}/data1-baseline")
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


def read_setup(path):
    """SETUP's lines: a line per server CPU set measured (its count first), then the run's
    facts, each a name and a value."""
    sets, facts = {}, {}
    for line in Path(path).read_text().splitlines():
        key, value = line.split("\t", 1)
        (sets if key.isdigit() else facts)[key] = value
    return sets, facts


def report(out_path, setup_path):
    """The section of bench/RESULTS.md: medians over the rounds of requests per second and of
    the CPU per request of each side in microseconds, the ratios within each round that the
    targets are about, and the targets."""
    runs = {}
    for line in Path(out_path).read_text().splitlines():
        f = line.split("\t")
        n, c, name, r = int(f[0]), int(f[1]), f[2], int(f[3])
        rate, responses = float(f[4]), int(f[5])
        program, server = float(f[7]), float(f[8])
        runs[n, c, name, r] = (rate, program / responses * 1e6, server / responses * 1e6)
    sets, facts = read_setup(setup_path)
    rounds = sorted({k[3] for k in runs})
    seconds = facts.get("seconds") or str(round(statistics.median(
        float(line.split("\t")[6]) for line in Path(out_path).read_text().splitlines())))

    def median(values):
        return statistics.median(values) if values else float("nan")

    def ratios(n, c, a, b, index):
        """Per round: index of a over index of b, or, for a row over itself, its responder's
        CPU per request over nginx's."""
        values = []
        for r in rounds:
            x, y = runs.get((n, c, a, r)), runs.get((n, c, b, r))
            if x and y:
                values.append(x[1] / x[2] if a == b else x[index] / y[index])
        return values

    baseline = facts.get("baseline")
    lines = [BEGIN, "## The responder's worker count, beside its floor\n",
             f"`BENCH_ONLY=workers scripts/bench` (`bench/workers.py`), commit "
             f"{facts.get('commit', 'unknown')}, ended {facts.get('ended', 'unknown')}: "
             "data1's responder with fixed numbers of workers (copies built with "
             "`-DDATA1_FASTCGI_WORKERS=N`, for the benchmark only) beside the release build "
             "with its own rule and beside `bench/responder-floor.c`, the floor: one epoll loop "
             "on the same socket that answers with data1's reply made once and checks nothing. "
             "On each size n of the server's CPU set in turn, nginx gets n workers (what "
             "Debian's `worker_processes auto` gives on n CPUs) and `worker_connections 768`, "
             "and runs with the responder on the first n CPUs; wrk runs on the rest (on all of "
             "them, shared with the server, where n is every CPU). Each row is a site of its "
             f"own; {len(rounds)} rounds of {seconds} s, every round running wrk once for every "
             "row at " + ", ".join(map(str, CONCURRENCIES)) + " connections in an order that "
             "turns each round; every response is checked. The rows:\n",
             "- `wN-kept`, `wN-new`: data1 with N workers, N = 1, 2, n/4 (rounded down and up), "
             "n/2 and n; kept connections (the shipped `fastcgi_keep_conn on` with nginx's "
             f"`keepalive {load.KEEPALIVE}`) and a new connection per request.",
             "- `rule-kept`, `rule-new`: the release build as committed; `rule-kept-32` the "
             "same with `keepalive 32`.",
             "- `floor-kept`, `floor-new`: the floor responder; `floor2-kept`, `floor2-new` the "
             "same built as two loops on the one listener (`-DLOOPS=2`): what a second process "
             "costs a responder that does nothing else."]
    if any(k[2] == "before-kept" for k in runs):
        lines.append("- `before-kept`: the release build of "
                     + (f"{baseline}, " if baseline else "the baseline commit, ")
                     + "BENCH_BASELINE, kept connections.")
    lines += ["- `return-200`: nginx's own answer, the ceiling.\n",
              "Cells: requests per second, then the responder's and nginx's CPU time (user and "
              "system, from /proc) per request in µs, medians over rounds. Ratios: medians over "
              "rounds of the same round's ratio."]
    targets = []
    for n in sorted({k[0] for k in runs}):
        present = {k[2] for k in runs if k[0] == n}
        order = ["return-200", "rule-kept", "rule-kept-32", "before-kept", "floor-kept",
                 "floor2-kept"] + \
            [f"w{w}-kept" for w in counts_for(n)] + ["rule-new", "floor-new", "floor2-new"] + \
            [f"w{w}-new" for w in counts_for(n)]
        names = [x for x in order if x in present]
        lines.append(f"\n### {n} server CPUs\n")
        if str(n) in sets:
            where = sets[str(n)].split("; rows")[0]
            lines.append(where[0].upper() + where[1:] + ".\n")
        lines.append("Median req/s, responder µs/request, nginx µs/request:\n")
        lines.append("| row | " + " | ".join(f"c{c}" for c in CONCURRENCIES) + " |")
        lines.append("|---|" + "---|" * len(CONCURRENCIES))
        for name in names:
            cells = []
            for c in CONCURRENCIES:
                got = [v for k, v in runs.items() if k[:3] == (n, c, name)]
                rate, program, server = (median([g[i] for g in got]) for i in range(3))
                cells.append(f"{rate / 1000:.1f}k, {program:.1f}, {server:.1f}")
            lines.append(f"| {name} | " + " | ".join(cells) + " |")
        lines.append("\nThe rule against one worker and one per CPU, median of the ratios "
                     "within each round:\n")
        heads = [f"{kind} c{c}" for kind in ("kept", "new") for c in CONCURRENCIES]
        lines.append("| ratio | " + " | ".join(heads) + " |")
        lines.append("|---|" + "---|" * 2 * len(CONCURRENCIES))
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
            lines.append(f"| {label} | " + " | ".join(
                f"{median(ratios(n, c, f'{a}-{kind}', f'{b}-{kind}', index)):.2f}"
                for kind in ("kept", "new") for c in CONCURRENCIES) + " |")
        lines.append("\n| kept, ratio within each round | "
                     + " | ".join(f"c{c}" for c in CONCURRENCIES) + " |")
        lines.append("|---|" + "---|" * len(CONCURRENCIES))
        for label, a, b, index in (("rule-kept / return-200 req/s", "rule-kept", "return-200", 0),
                                   ("before-kept / return-200 req/s", "before-kept",
                                    "return-200", 0),
                                   ("rule-kept / rule-kept-32 req/s", "rule-kept",
                                    "rule-kept-32", 0),
                                   ("rule-kept responder / nginx µs", "rule-kept", "rule-kept", 1)):
            if a in present and b in present:
                lines.append(f"| {label} | " + " | ".join(
                    f"{median(ratios(n, c, a, b, index)):.2f}" for c in CONCURRENCIES) + " |")

        # The targets: the rule's CPU per request at most 1.2 of one worker's, its requests
        # per second at least a worker per CPU's, the kept rows at least 0.35 of the ceiling
        # at 64 and 256 connections, the responder's CPU per request at most 0.25 of nginx's.
        def span(values):
            return (min(values), max(values)) if values else (float("nan"),) * 2

        cells = [(kind, c) for kind in ("kept", "new") for c in CONCURRENCIES]
        for what, a, b, index, wanted, holds in (
                ("the rule's CPU per request to one worker's", "rule", "w1", 1, "≤ 1.2",
                 lambda x: x <= 1.2),
                ("the rule's requests/s to a worker per CPU's", "rule", f"w{n}", 0, "≥ 1",
                 lambda x: x >= 1)):
            got = [median(ratios(n, c, f"{a}-{kind}", f"{b}-{kind}", index))
                   for kind, c in cells]
            misses = [f"{kind} c{c}" for (kind, c), x in zip(cells, got) if not holds(x)]
            low, high = span(got)
            targets.append(f"| {what}, {n} server CPUs | {low:.2f}–{high:.2f} | {wanted} | "
                           + (f"**no**: {', '.join(misses)}" if misses else "yes") + " |")
        got = [median(ratios(n, c, "rule-kept", "return-200", 0)) for c in CONCURRENCIES[1:]]
        misses = [f"c{c}" for c, x in zip(CONCURRENCIES[1:], got) if not x >= 0.35]
        targets.append(f"| the rule's kept rows to nginx's return 200, "
                       f"{' / '.join(f'c{c}' for c in CONCURRENCIES[1:])}, {n} server CPUs | "
                       + " / ".join(f"{x:.2f}" for x in got) + " | ≥ 0.35 | "
                       + (f"**no**: {', '.join(misses)}" if misses else "yes") + " |")
        got = [median(ratios(n, c, "rule-kept", "rule-kept", 1)) for c in CONCURRENCIES]
        misses = [f"c{c}" for c, x in zip(CONCURRENCIES, got) if not x <= 0.25]
        low, high = span(got)
        targets.append(f"| the responder's CPU per request to nginx's, the rule's kept rows, "
                       f"{n} server CPUs | {low:.2f}–{high:.2f} | ≤ 0.25 | "
                       + (f"**no**: {', '.join(misses)}" if misses else "yes") + " |")
    lines += ["\n### Targets\n", "| target | measured | wanted | holds |", "|---|---:|---:|---|",
              *targets, END]
    return "\n".join(lines)


def main():
    if sys.argv[1] == "--report":
        peers_report.write_section(sys.argv[4], report(sys.argv[2], sys.argv[3]),
                                   BEGIN, END, BEFORE)
        return
    bin_dir, out_path, setup_path = sys.argv[1:4]
    rounds, seconds = int(sys.argv[4]), int(sys.argv[5])
    sets = [int(n) for n in sys.argv[6].split(",")]
    cpus = sorted(os.sched_getaffinity(0))
    for n in sets:
        if not 0 < n <= len(cpus):
            raise Failure(f"{n} server CPUs, but this may run on {len(cpus)}")
    with create(out_path) as out, create(setup_path) as setup:
        setup.write(f"rounds\t{rounds}\nseconds\t{seconds}\n")
        for n in sets:
            measure_set(bin_dir, out, setup, rounds, seconds, n, cpus)


if __name__ == "__main__":
    try:
        main()
    except Failure as failure:
        sys.exit(f"bench: {failure}")
