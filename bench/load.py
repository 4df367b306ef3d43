#!/usr/bin/python3
"""Requests per second through each host: data1's builds as CGI programs beside the libc floor
and the no-libc limit, and data1's FastCGI responder beside each server's own static answer.

    load.py BIN OUT ROUNDS SECONDS

Each program in BIN (floor, data1, data1-static, limit) is installed under each CGI host the
way a user installs data1, from the same deploy/ file: one site per host and program. The
release build, BIN/data1, is also served as a FastCGI responder through nginx, Apache
(mod_proxy_fcgi), lighttpd (mod_fastcgi) and Caddy from their deploy/ files; through nginx
twice, with a new connection to the responder per request and with kept connections, one of
them the deploy file as shipped and the other the one change to it (connections) that gives
the other kind. Beside them, the ceiling: what the same server answers
with no program at all (nginx's "return 200" with the 28-byte body, a static file for the
others), served by the same server process as the deploy file's row (lighttpd's CGI site
serves the static file too). Every site is started before the first timing.

Every round runs wrk once against each of them, one group (a host's rows) after another and
the rows of a group in an order that turns by one each round, so that the machine's drift
hits all of them alike. Every response, before, during and after the timing, must be the
program's. Writes one line per wrk run to OUT:

    GROUP WHAT ROUND REQUESTS_PER_SECOND RESPONSES SECONDS RESPONDER_CPU HOST_CPU CLIENT_CPU

tab-separated; the last three are the CPU seconds (user and system) the long-lived processes
running the program's copy, the server's own processes and wrk used during the run ("-" for
the CGI rows, whose programs are gone before they can be read).
"""

import contextlib
import http.client
import os
import re
import resource
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from urllib.parse import urlsplit

BENCH = Path(__file__).resolve().parent
# The load tests' test bed, which the other benchmark modules reach through this one.
sys.path.insert(0, str(BENCH.parent / "tests" / "hosts"))
import client  # noqa: E402
from testbed import wrk as load_check  # noqa: E402
from testbed.common import DEPLOY, Failure, need, substitute  # noqa: E402
from testbed.hosts import HOSTS  # noqa: E402
from testbed.server import Site  # noqa: E402

CGI_HOSTS = ("lighttpd", "apache2", "nginx")
PROGRAMS = ("floor", "data1", "data1-static", "limit")
# The FastCGI groups: each host's rows, the first the responder as deployed.
FASTCGI_HOSTS = ("nginx-fastcgi", "apache2-fastcgi", "lighttpd-fastcgi", "caddy")
STATIC_FILE = "static-file"
RETURN_200 = "return-200"
KEEP_CONN = "data1-keep-conn"
# What every program and server here must answer with, as the tests hold it.
BODY = client.BODY
CONTENT_TYPE = client.HEAD.decode().partition(": ")[2].strip()
STATIC_PATH = "/response.json"
CEILING_PATH = "/ceiling"
THREADS, CONNECTIONS = 2, 16
# Bounds that end a stuck host instead of the run hanging on it.
REQUEST_TIMEOUT = 5
WRK_GRACE = 30
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


# --- the benchmark's own variants of the FastCGI hosts ---------------------------------------
# Each is the deploy host with one thing added, so that everything else (the deploy file, the
# responder, the socket) is what a user runs.

def nginx_config_string(data):
    return '"' + data.decode().replace("\\", "\\\\").replace('"', '\\"') \
        .replace("\r", "\\r").replace("\n", "\\n") + '"'


def appending_to_snippet(text):
    """A change to a host: its data1.conf with text added at the end."""
    def change(base):
        class Appended(base):
            def configure(self, prefix):
                super().configure(prefix)
                snippet = Path(self.site.scratch, "data1.conf")
                snippet.write_text(snippet.read_text() + text)
        return Appended
    return change


# nginx answering CEILING_PATH itself with the program's body and content type.
with_return_200 = appending_to_snippet(
    f"location = {CEILING_PATH} {{\n\tdefault_type \"{CONTENT_TYPE}\";\n"
    f"\treturn 200 {nginx_config_string(BODY)};\n}}\n")


def snippet_lines(snippet, directive):
    return re.findall(rf"^\s*{directive}\s+([^;\s]+);", snippet, re.M)


def ships_kept_connections():
    """Whether nginx's deploy file keeps its connections to the responder."""
    snippet = (DEPLOY / "nginx-fastcgi.conf").read_text()
    return set(snippet_lines(snippet, "fastcgi_keep_conn")) == {"on"}


def upstream_keepalive():
    """The idle connections each nginx worker keeps to the responder: the deploy upstream's,
    or, where nginx's deploy file has none, 8, as its comment once suggested."""
    upstream = DEPLOY / "nginx-upstream.conf"
    found = snippet_lines(upstream.read_text(), "keepalive") if upstream.exists() else []
    return int(found[0]) if found else 8


KEEPALIVE = upstream_keepalive()


def connections(kept):
    """The nginx deploy snippet as shipped if it already gives this kind of connection to the
    responder; else the one change that does: to keep them, fastcgi_keep_conn on and every
    fastcgi_pass through an upstream with a keepalive; for a new one per request,
    fastcgi_keep_conn off and fastcgi_pass straight to the socket."""
    def change(base):
        class Connections(base):
            def configure(self, prefix):
                super().configure(prefix)
                s = self.site
                path = Path(s.scratch, "data1.conf")
                snippet = path.read_text()
                keeps = set(snippet_lines(snippet, "fastcgi_keep_conn"))
                servers = set(snippet_lines(snippet, "fastcgi_pass"))
                if len(keeps) != 1 or len(servers) != 1:
                    raise Failure(f"{self.name}: expected one fastcgi_keep_conn setting and one "
                                  f"fastcgi_pass server in the snippet, found {keeps} and "
                                  f"{servers}")
                if keeps == {"on" if kept else "off"}:
                    return
                snippet = re.sub(r"^(\s*)fastcgi_keep_conn\s+\w+;",
                                 rf"\1fastcgi_keep_conn {'on' if kept else 'off'};",
                                 snippet, flags=re.M)
                target = "bench_kept" if kept else f"unix:{s.fastcgi_socket}"
                snippet = re.sub(r"^(\s*)fastcgi_pass\s+[^;\s]+;", rf"\1fastcgi_pass {target};",
                                 snippet, flags=re.M)
                path.write_text(snippet)
                if kept:
                    main = Path(s.scratch, "nginx.conf")
                    main.write_text(substitute(main.read_text(), {
                        "\tserver {": f"\tupstream bench_kept {{\n\t\tserver {servers.pop()};\n"
                                      f"\t\tkeepalive {KEEPALIVE};\n\t}}\n\tserver {{"},
                        "the nginx main configuration"))
        return Connections
    return change


def chain(*changes):
    """The changes, one applied on top of the other."""
    def change(base):
        for c in changes:
            base = c(base)
        return base
    return change


# Apache serving .json files with the program's content type.
with_json_type = appending_to_snippet(f'AddType "{CONTENT_TYPE}" .json\n')


def with_json_header(base):
    """Caddy, whose file server names .json files application/json, with the charset too."""
    class JsonHeader(base):
        def configure(self, prefix):
            super().configure(prefix)
            s = self.site
            caddyfile = Path(s.scratch, "Caddyfile")
            text = caddyfile.read_text()
            at = text.rindex("}")
            caddyfile.write_text(text[:at] + f'\theader {STATIC_PATH} Content-Type '
                                 f'"{CONTENT_TYPE}"\n' + text[at:])
    return JsonHeader


def variant(base_name, name, change):
    if base_name not in HOSTS:
        raise Failure(f"tests/hosts/testbed/hosts.py has no host {base_name}")
    cls = change(HOSTS[base_name])
    cls.name = name
    HOSTS[name] = cls
    return name


# --- measuring ---------------------------------------------------------------------------------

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


def create(path):
    """path opened for writing as a new file: the data of a run is never written over."""
    try:
        return open(path, "x")
    except FileExistsError:
        raise Failure(f"{path} exists, and a run writes over no file: move it aside (git rm, if "
                      "it is kept) and run again")


def check(url, what):
    status, received_type, body = get(url)
    if status != 200 or body != BODY or received_type != CONTENT_TYPE:
        raise Failure(f"{what}: {url} gave status {status}, content-type {received_type}, "
                      f"body {body!r}")


def cpu_seconds(pid):
    """User and system time of a process and all its threads, or None once it is gone."""
    try:
        raw = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return None
    fields = raw[raw.rindex(")") + 2:].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def site_cpu(site):
    """CPU seconds so far of the site's processes: those running the program's copy, which
    lives in the site's scratch folder, and the server's own."""
    responder = host = 0.0
    for pid, info in site.leftovers().items():
        seconds = cpu_seconds(pid) or 0.0
        if info[4].startswith(site.scratch + "/"):
            responder += seconds
        else:
            host += seconds
    return responder, host


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def wrk(url, what, seconds, threads=THREADS, connections=CONNECTIONS, on=()):
    """A wrk run of SECONDS, with the load tests' own check of every response (0: for the
    whole duration); ON is a command that wrk runs under (taskset, say)."""
    argv = load_check.command(need("wrk", "wrk"), url, threads, connections, seconds,
                              REQUEST_TIMEOUT, on=on)
    try:
        run = subprocess.run(argv, capture_output=True, text=True, timeout=seconds + WRK_GRACE)
    except subprocess.TimeoutExpired:
        raise Failure(f"{what}: wrk did not end within {seconds + WRK_GRACE} s")
    return wrk_result(run, what)


def wrk_result(run, what):
    """What load_check.lua reported of a finished wrk run; a failure unless every response
    was the program's."""
    result = load_check.report(run.stdout)
    if run.returncode != 0 or result is None:
        raise Failure(f"{what}: wrk failed ({run.returncode}):\n{run.stdout}{run.stderr}")
    errors = {k: v for k, v in result["errors"].items() if v}
    if result["mismatches"] or errors:
        raise Failure(f"{what}: of {result['responses']} responses, {result['mismatches']} "
                      f"were not the program's (the first: {result['first_mismatch']}) and wrk "
                      f"counted errors {errors}:\n{run.stdout}")
    return result


def measure(target, what, seconds, long_lived):
    """One wrk run; its rate and response count, and the CPU each side used during it."""
    group, _, url, site = target
    before = site_cpu(site) if long_lived else None
    client, start = children_cpu(), time.monotonic()
    result = wrk(url, f"{what} through {group}", seconds)
    wall, client = time.monotonic() - start, children_cpu() - client
    if before is None:
        cpu = ("-", "-")
    else:
        after = site_cpu(site)
        cpu = tuple(f"{a - b:.2f}" for a, b in zip(after, before))
    return (f"{result['requests_per_second']:.1f}\t{result['responses']}\t{wall:.2f}\t"
            f"{cpu[0]}\t{cpu[1]}\t{client:.2f}")


def main():
    bin_dir, out_path = sys.argv[1], sys.argv[2]
    rounds, seconds = int(sys.argv[3]), int(sys.argv[4])
    program = f"{bin_dir}/data1"
    with contextlib.ExitStack() as stack:
        docroot = stack.enter_context(tempfile.TemporaryDirectory())
        Path(docroot, STATIC_PATH.lstrip("/")).write_bytes(BODY)

        # group -> [(group, what, url, site)], in the order of the rows.
        groups, sites = {}, []

        def start(host, source, **options):
            site = stack.enter_context(Site(host, source, **options))
            sites.append(site)
            return site

        def add(group, what, site, path):
            groups.setdefault(group, []).append((group, what, site.url(path), site))

        for host in CGI_HOSTS:
            for name in PROGRAMS:
                site = start(host, f"{bin_dir}/{name}",
                             docroot=docroot if host == "lighttpd" else None)
                add(host, name, site, site.program_path)
            if host == "lighttpd":
                add(host, STATIC_FILE, site, STATIC_PATH)

        nginx = start(variant("nginx-fastcgi", "nginx-fastcgi-return-200",
                              chain(connections(False), with_return_200)), program)
        add("nginx-fastcgi", "data1", nginx, nginx.program_path)
        keep_conn = start(variant("nginx-fastcgi", "nginx-fastcgi-keep-conn", connections(True)),
                          program)
        add("nginx-fastcgi", KEEP_CONN, keep_conn, keep_conn.program_path)
        add("nginx-fastcgi", RETURN_200, nginx, CEILING_PATH)
        static = {"apache2-fastcgi": variant("apache2-fastcgi", "apache2-fastcgi-json",
                                             with_json_type),
                  "lighttpd-fastcgi": "lighttpd-fastcgi",
                  "caddy": variant("caddy", "caddy-json", with_json_header)}
        for group, host in static.items():
            site = start(host, program, docroot=docroot)
            add(group, "data1", site, site.program_path)
            add(group, STATIC_FILE, site, STATIC_PATH)

        for rows in groups.values():
            for group, what, url, _ in rows:
                check(url, f"{what} through {group}")
                print(f"bench: {what} through {group} at {url}", flush=True)

        with open(out_path, "w") as out:
            for r in range(rounds):
                print(f"bench: round {r + 1} of {rounds}", flush=True)
                for group, rows in groups.items():
                    turn = r % len(rows)
                    for target in rows[turn:] + rows[:turn]:
                        what = target[1]
                        line = measure(target, what, seconds, group in FASTCGI_HOSTS)
                        out.write(f"{group}\t{what}\t{r}\t{line}\n")
                        out.flush()

        # One more request each once the load is over, for a host that broke at its end.
        for rows in groups.values():
            for group, what, url, _ in rows:
                check(url, f"{what} through {group}, after the load")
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
