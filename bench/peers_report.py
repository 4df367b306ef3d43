#!/usr/bin/python3
"""The section of bench/RESULTS.md on data1's responder beside php-fpm and Go, from what
bench/peers.py measured, and the data of its chart.

    peers_report.py WORK RESULTS CHART_DATA

WORK holds peers.tsv and peers-setup (bench/peers.py) and machine.txt. The section replaces
the one RESULTS already holds between its markers, or goes at its end; report.py puts it in
place the same way when scripts/bench runs everything. A ratio is the median over rounds of
the ratio of two rows' figures in the same round and at the same concurrency.
"""
import collections
import statistics
import sys
from pathlib import Path

BEGIN, END = "<!-- fastcgi-peers -->", "<!-- /fastcgi-peers -->"
CONCURRENCIES = (16, 64, 256)
ROWS = {
    "data1-new": "data1, a new connection per request",
    "data1-kept": "data1, kept connections",
    "php-fpm": "php-fpm 8.2, Debian's PHP location (a new connection per request)",
    "go-new": "Go net/http/fcgi, a new connection per request",
    "go-kept": "Go net/http/fcgi, kept connections",
    "return-200": "nginx's own `return 200`: the ceiling",
}
SHORT = {"data1-new": "data1, new connections", "data1-kept": "data1, kept connections",
         "php-fpm": "php-fpm 8.2",
         "go-new": "Go, new connections", "go-kept": "Go, kept connections",
         "return-200": "nginx return 200"}
# The peer each data1 row is set against: the same nginx configuration in front, or for
# php-fpm what Debian's own default site gives it, a new connection per request too.
AGAINST = (("data1-new", "php-fpm"), ("data1-new", "go-new"), ("data1-kept", "go-kept"))
# What a run has of the server's CPUs and wrk's, and the fraction of a set taken that counts
# as all of it (the machine's other work takes some too).
FULL = 0.9


def read(work):
    setup = dict(line.rstrip("\n").split("\t", 1) for line in open(f"{work}/peers-setup"))
    rate = collections.defaultdict(dict)  # (c, row) -> round -> requests/s
    cpu = collections.defaultdict(dict)   # (c, row) -> round -> per-side figures
    for line in open(f"{work}/peers.tsv"):
        c, row, r, rps, responses, wall, program, nginx, wrk, server_set, client_set = \
            line.rstrip("\n").split("\t")
        key, r, n, wall = (int(c), row), int(r), int(responses), float(wall)
        rate[key][r] = float(rps)
        cpu[key][r] = {"program": float(program) / n, "nginx": float(nginx) / n,
                       "wrk": float(wrk) / n, "server busy": float(server_set) / wall,
                       "ours on server": (float(program) + float(nginx)) / wall,
                       "client busy": float(client_set) / wall, "wrk busy": float(wrk) / wall}
    return setup, rate, cpu


def section(work, chart_path):
    setup, rate, cpu = read(work)
    machine = dict(line.split(":", 1) for line in open(f"{work}/machine.txt") if ":" in line)
    servers, clients = len(setup["server CPUs"].split(",")), len(setup["client CPUs"].split(","))

    def ratio(c, row, reference):
        a, b = rate[c, row], rate[c, reference]
        return statistics.median(a[r] / b[r] for r in a if r in b)

    def median(c, row, what):
        return statistics.median(f[what] for f in cpu[c, row].values())

    shipped = setup["shipped"]
    other = "data1-kept" if shipped == "data1-new" else "data1-new"
    out = [BEGIN, "## FastCGI beside php-fpm and Go, through nginx with a worker per CPU\n"]
    out.append(f"Measured {machine['date'].strip()} on commit {machine['commit'].strip()} "
               f"({setup['versions']}; {machine['cpu'].strip()}), by `bench/peers.py`.\n")
    out.append(
        f"nginx runs with {setup['nginx workers']} workers, one per CPU of the "
        f"{servers} it and the program behind it were given (CPUs {setup['server CPUs']}); "
        f"Debian's nginx.conf says `worker_processes auto`, which counts the machine's online "
        f"CPUs, so the count is given as Debian's would be on a machine of that size, with "
        f"Debian's `worker_connections 768` (access log off, as in every run here). wrk runs on "
        f"the other {clients} (CPUs {setup['client CPUs']}, `taskset -c`) with "
        f"{setup['wrk threads c64']} threads, at 16, 64 and 256 connections; "
        f"{setup['rounds']} rounds of {setup['seconds']} s for every row at every concurrency, "
        f"the concurrencies and the rows in an order that turns by one each round, after one "
        f"run of each row that is not recorded, and every response checked (status 200, the "
        f"28-byte body, data1's content type: "
        f"`tests/hosts/testbed/load_check.lua`).\n")
    out.append(
        f"\"{ROWS[shipped]}\" is `deploy/nginx-fastcgi.conf` as shipped"
        + (f" (with `deploy/nginx-upstream.conf`: `keepalive {setup['keepalive']}` per worker)"
           if shipped == "data1-kept" else "") + f"; \"{ROWS[other]}\" is "
        f"that file with the one change that gives the other kind of connection "
        + ("(`fastcgi_keep_conn on` and `fastcgi_pass` through an upstream with "
           f"`keepalive {setup['keepalive']}`)" if other == "data1-kept" else
           "(`fastcgi_keep_conn off` and `fastcgi_pass` straight to the socket)")
        + ". The Go rows are `bench/fcgi.go`, Go's own net/http/fcgi built at bench time, on "
        "the same socket behind the same nginx configuration as the data1 row of the same "
        "kind. php-fpm is Debian's php8.2-fpm with its php.ini (opcache on) and a pool of the "
        f"benchmark's own: `pm = static`, {setup['php-fpm children']} children, a Unix socket; "
        "nginx reaches it as Debian's default site suggests (`location ~ \\.php$` with "
        "`snippets/fastcgi-php.conf`), a new connection per request: a php-fpm child serves "
        "one connection at a time, so a connection nginx kept idle would hold a child. "
        "`bench/peer.php` prints data1's header and body.\n")

    # Rates, as the chart shows them, and the table beside it.
    out.append("![Requests per second through nginx, each row at 16, 64 and 256 connections]"
               "(fastcgi-peers.png)\n")
    out.append("Requests per second, median over rounds (lowest–highest round):\n")
    out.append("| row | " + " | ".join(f"c{c}" for c in CONCURRENCIES) + " |")
    out.append("|---|" + "---:|" * len(CONCURRENCIES))
    for row, label in ROWS.items():
        out.append(f"| {label} | " + " | ".join(
            f"{statistics.median(rate[c, row].values()):.0f} "
            f"({min(rate[c, row].values()):.0f}–{max(rate[c, row].values()):.0f})"
            for c in CONCURRENCIES) + " |")
    out.append("")
    with open(chart_path, "w") as chart:
        for c in CONCURRENCIES:
            chart.write(f'"{c} connections" ' + " ".join(
                f"{statistics.median(rate[c, row].values()):.0f}" for row in ROWS) + "\n")

    out.append("Ratios, each the median over rounds of the same round's two rates:\n")
    out.append("| ratio | " + " | ".join(f"c{c}" for c in CONCURRENCIES) + " |")
    out.append("|---|" + "---:|" * len(CONCURRENCIES))
    for row in ROWS:
        if row != "return-200":
            out.append(f"| {SHORT[row]} to nginx's return 200 | " + " | ".join(
                f"{ratio(c, row, 'return-200'):.3f}" for c in CONCURRENCIES) + " |")
    for row, peer in AGAINST:
        out.append(f"| {SHORT[row]} to {SHORT[peer]} | " + " | ".join(
            f"{ratio(c, row, peer):.2f}" for c in CONCURRENCIES) + " |")
    out.append(f"| {SHORT['data1-kept']} to {SHORT['data1-new']} | " + " | ".join(
        f"{ratio(c, 'data1-kept', 'data1-new'):.2f}" for c in CONCURRENCIES) + " |")
    out.append("")

    out.append(
        "Where the time goes: CPU time (user and system, /proc/PID/stat before and after each "
        "run) of the program's processes (data1's, php-fpm's or Go's), of nginx's and of wrk, "
        "per response; then how many of the server's CPUs were busy over the run, with "
        "everyone's work (/proc/stat) and with ours (the program and nginx), and the same of "
        f"wrk's CPUs. The difference is the machine's other work, which this shared machine "
        f"had: it is the noise in the rates. Medians over rounds. A set busy for "
        f"{FULL:.0%} or more of its CPUs has run out.\n")
    out.append("| row | connections | program µs/request | nginx µs/request | wrk µs/request "
               f"| server CPUs busy, all / ours (of {servers}) | client CPUs busy, all / wrk "
               f"(of {clients}) |")
    out.append("|---|---:|---:|---:|---:|---:|---:|")
    for row, label in ROWS.items():
        for c in CONCURRENCIES:
            out.append(f"| {SHORT[row]} | {c} | {median(c, row, 'program') * 1e6:.1f} | "
                       f"{median(c, row, 'nginx') * 1e6:.1f} | {median(c, row, 'wrk') * 1e6:.1f} | "
                       f"{median(c, row, 'server busy'):.2f} / "
                       f"{median(c, row, 'ours on server'):.2f} | "
                       f"{median(c, row, 'client busy'):.2f} / {median(c, row, 'wrk busy'):.2f} |")
    out.append("")

    def out_of_cpu(c, row):
        server = median(c, row, "server busy") / servers
        client = median(c, row, "client busy") / clients
        sides = [f"the server's CPUs {server:.0%} busy ({median(c, row, 'ours on server'):.2f} of "
                 f"{servers} ours: the program {median(c, row, 'program') * 1e6:.1f} µs/request, "
                 f"nginx {median(c, row, 'nginx') * 1e6:.1f})",
                 f"wrk's {client:.0%} busy ({median(c, row, 'wrk busy'):.2f} of {clients} wrk's)"]
        full = [name for name, share in (("the server's", server), ("wrk's", client))
                if share >= FULL]
        ran_out = (f"{' and '.join(full)} CPUs ran out" if full else
                   f"neither side's CPUs were {FULL:.0%} busy")
        ran_out = ran_out[0].upper() + ran_out[1:]
        return f"{ran_out}; {sides[0]}; {sides[1]}"

    targets, misses = [], []

    def target(what, value, wanted, holds, reason):
        targets.append(f"| {what} | {value} | {wanted} | {'yes' if holds else '**no**'} |")
        if not holds:
            misses.append(f"- {what}: {value}, wanted {wanted}. {reason}.")

    for row, peer in AGAINST:
        for c in CONCURRENCIES:
            r = ratio(c, row, peer)
            target(f"{SHORT[row]} to {SHORT[peer]}, c{c}", f"{r:.2f}", "> 1", r > 1,
                   f"data1: {out_of_cpu(c, row)}. {SHORT[peer]}: {out_of_cpu(c, peer)}")
    for c in (64, 256):
        r = ratio(c, "data1-kept", "return-200")
        target(f"{SHORT['data1-kept']} to nginx's return 200, c{c}", f"{r:.3f}", "≥ 0.35",
               r >= 0.35, f"{out_of_cpu(c, 'data1-kept')}; nginx spent "
               f"{median(c, 'return-200', 'nginx') * 1e6:.1f} µs per return 200 and "
               f"{median(c, 'data1-kept', 'nginx') * 1e6:.1f} µs per request passed to data1, "
               f"which alone leaves this row at most "
               f"{median(c, 'return-200', 'nginx') / median(c, 'data1-kept', 'nginx'):.3f} "
               "of the ceiling with the same CPUs")
    for row in ("data1-new", "data1-kept"):
        for c in CONCURRENCIES:
            own, nginx = median(c, row, "program"), median(c, row, "nginx")
            target(f"{SHORT[row]}: data1's CPU per request to nginx's, c{c}", f"{own / nginx:.3f}",
                   "≤ 0.25", own <= nginx / 4,
                   f"data1 {own * 1e6:.1f} µs/request, nginx {nginx * 1e6:.1f} µs/request")

    out.append("Targets:\n")
    out += targets_table(targets, misses,
                         "Where a target does not hold, what was measured (medians over rounds):")
    out.append(END)
    return "\n".join(out) + "\n"


def targets_table(targets, misses, misses_heading):
    """The lines of a table of targets, then what was measured where one missed."""
    lines = ["| target | measured | wanted | holds |", "|---|---:|---:|---|", *targets, ""]
    return lines + ([misses_heading + "\n", *misses, ""] if misses else [])


def splice(text, part, begin=BEGIN, end=END, before=None):
    """text with its section between the markers begin and end replaced by part; without
    them, part goes before the first line before names that text holds, or at its end."""
    if begin in text and end in text:
        return text[:text.index(begin)] + part.rstrip("\n") + text[text.index(end) + len(end):]
    for line in before or ():
        if line in text:
            return text.replace(line, part.rstrip("\n") + "\n\n" + line, 1)
    return text.rstrip("\n") + "\n\n" + part


def write_section(results_path, part, begin, end, before):
    """Prints part and puts it in its place in the report at results_path."""
    print(part)
    results = Path(results_path)
    results.write_text(splice(results.read_text(), part, begin, end, before))


if __name__ == "__main__":
    work, results_path, chart_path = sys.argv[1:]
    part = section(work, chart_path)
    try:
        text = open(results_path).read()
    except FileNotFoundError:
        text = ""
    open(results_path, "w").write(splice(text, part))
    print(part)
