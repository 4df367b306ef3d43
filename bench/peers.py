#!/usr/bin/python3
"""data1's FastCGI responder beside php-fpm and Go's net/http/fcgi, through nginx with a worker
per CPU as Debian's nginx.conf starts it, the client and the server on CPUs of their own.

    peers.py BIN OUT SETUP ROUNDS SECONDS SERVER_CPUS

BIN holds data1 (the release build) and fcgi-go (bench/fcgi.go, built by scripts/bench). The
CPUs this process may run on are split: the first SERVER_CPUS are the server's (nginx and the
program behind it, started with that affinity), the rest wrk's (taskset -c). nginx gets one
worker per server CPU: Debian's "worker_processes auto" counts the machine's online CPUs, not
the affinity it was started with, so the count is given. Each row is a site of its own, every
site started before the first timing:

    data1-new    data1 behind the deploy file's location, a new connection per request
    data1-kept   the same with kept connections: fastcgi_keep_conn on, an upstream keepalive
    php-fpm      Debian's php8.2-fpm, pm static, opcache as Debian's php.ini has it, behind the
                 PHP location of Debian's default site (a new connection per request)
    go-new       bench/fcgi.go behind the same nginx configuration as data1-new
    go-kept      bench/fcgi.go behind the same nginx configuration as data1-kept
    return-200   nginx's own answer, the 28 bytes with data1's content type: the ceiling

One of data1-new and data1-kept is the deploy file as shipped, the other the change to it that
gives the other kind of connection; SETUP says which. Every round runs wrk once for each row at
each concurrency, the concurrencies and the rows in an order that turns by one each round,
after one run of each row that is not recorded; every response is checked
(tests/hosts/testbed/load_check.lua). Writes one line per wrk run to OUT:

    CONNECTIONS ROW ROUND REQUESTS_PER_SECOND RESPONSES SECONDS PROGRAM_CPU NGINX_CPU WRK_CPU
    SERVER_SET_CPU CLIENT_SET_CPU

tab-separated: the CPU seconds (user and system) of the program's processes, of nginx's and of
wrk during the run, then all that the server's and the client's CPUs were busy with over it,
anyone's (/proc/stat), so that what the machine's other work took of them shows.
"""

import contextlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

# load puts the test bed on the path.
import load
from load import (CEILING_PATH, CLOCK_TICKS, KEEPALIVE, Failure, chain, check, connections,
                  cpu_seconds, ships_kept_connections, substitute, variant)
from testbed.common import need
from testbed.server import Site

BENCH = Path(__file__).resolve().parent

CONCURRENCIES = (16, 64, 256)
# Debian 12's /etc/nginx/nginx.conf: "worker_processes auto;" and in events
# "worker_connections 768;". Its other lines change nothing for these requests (no file is
# sent, gzip leaves application/json alone, no TLS); its access_log is left off, as scripts/
# hosts.py has it, so that no run writes a line per request.
DEBIAN_WORKER_CONNECTIONS = 768
PHP_PATH = "/peer.php"
WARM_UP_SECONDS = 1


# --- the sites ---------------------------------------------------------------------------------

def stock_nginx(workers):
    """nginx with Debian's worker count (one per server CPU) and worker_connections."""
    def change(base):
        class Stock(base):
            def configure(self, prefix):
                super().configure(prefix)
                main = Path(self.site.scratch, "nginx.conf")
                text = main.read_text()
                for directive, value in (("worker_processes", workers),
                                         ("worker_connections", DEBIAN_WORKER_CONNECTIONS)):
                    line = rf"^(\s*){directive}\s+[^;]+;"
                    if re.search(line, text, re.M):
                        text = re.sub(line, rf"\g<1>{directive} {value};", text, flags=re.M)
                    elif directive == "worker_processes":
                        text = f"{directive} {value};\n" + text
                    else:
                        text = substitute(text, {"events {": f"events {{\n\t{directive} {value};"},
                                          "the nginx main configuration")
                main.write_text(text)
        return Stock
    return change


def site_starter(stack, rows):
    """start(name, host, program, path=None): a site of that host, kept on stack, whose URL
    (the program's path, or path) goes to rows[name] with the site."""
    def start(name, host, program, path=None):
        site = stack.enter_context(Site(host, program))
        rows[name] = (site.url(path or site.program_path), site)
    return start


def rotated(items, r):
    """items in the order of round r: turned by one each round, so that no row or
    concurrency always runs first."""
    turn = r % len(items)
    return items[turn:] + items[:turn]


def check_and_stop(rows):
    """Every row still answers as it should after the load, and no site logged a problem."""
    for name, (url, _) in rows.items():
        check(url, f"{name}, after the load")
    for site in {id(s): s for _, s in rows.values()}.values():
        problems = site.stop_and_check_logs()
        if problems:
            raise Failure(f"{site.host_class.name} logged:\n" + "\n".join(problems))


def php_fpm(children):
    """php-fpm from a configuration of the benchmark's own, on a Unix socket in the site, and
    nginx reaching it the way Debian's default site suggests (snippets/fastcgi-php.conf). The
    site's program is bench/peer.php, which goes into the document root."""
    def change(base):
        class PhpFpm(base):
            program_path = PHP_PATH

            def configure(self, prefix):
                super().configure(prefix)
                s = self.site
                self.fpm = need("php-fpm8.2", "php8.2-fpm")
                self.socket = f"{s.writable}/php-fpm.sock"
                self.log = f"{s.writable}/php-fpm.log"
                shutil.copy(s.program, f"{s.www}{PHP_PATH}")
                os.chmod(f"{s.www}{PHP_PATH}", 0o644)
                # fastcgi-php.conf includes fastcgi.conf, relative to nginx.conf's folder.
                shutil.copy("/etc/nginx/fastcgi.conf", f"{s.scratch}/fastcgi.conf")
                s.write("data1.conf", f"""\
location ~ \\.php$ {{
	include /etc/nginx/snippets/fastcgi-php.conf;
	fastcgi_pass unix:{self.socket};
}}
""")
                # Run as the site's unprivileged user, so no user line: php-fpm takes its
                # own. php.ini and its conf.d are Debian's (opcache on).
                s.write("php-fpm.conf", f"""\
[global]
pid = {s.writable}/php-fpm.pid
error_log = {self.log}
daemonize = no
[bench]
listen = {self.socket}
listen.mode = 0660
pm = static
pm.max_children = {children}
""")

            def start(self):
                s = self.site
                with contextlib.suppress(FileNotFoundError):
                    os.unlink(self.socket)
                fpm = s.spawn("php-fpm", [self.fpm, "-y", f"{s.scratch}/php-fpm.conf", "-F"],
                              user=s.user)
                s.wait_until(lambda: Path(self.socket).is_socket(), [fpm],
                             f"php-fpm socket {self.socket}")
                return [fpm, s.spawn("nginx", [self.binary, "-c", f"{s.scratch}/nginx.conf",
                                               "-e", s.error_log])]

            def runner_problems(self):
                log = Path(self.log)
                text = log.read_text(errors="replace") if log.exists() else ""
                return [f"php-fpm: {line}" for line in text.splitlines()
                        if "] NOTICE: " not in line]
        return PhpFpm
    return change


def opcache_enabled(children):
    """What php-fpm reports of opcache.enable with the benchmark's configuration."""
    with tempfile.TemporaryDirectory() as folder:
        conf = Path(folder, "php-fpm.conf")
        conf.write_text(f"[global]\n[bench]\nlisten = {folder}/s\nuser = nobody\n"
                        f"pm = static\npm.max_children = {children}\n")
        info = subprocess.run([need("php-fpm8.2", "php8.2-fpm"), "-y", str(conf), "-i"],
                              capture_output=True, text=True, timeout=30).stdout
    return re.search(r"^opcache\.enable => (\w+)", info, re.M)


def versions():
    def first_line(argv):
        run = subprocess.run(argv, capture_output=True, text=True, timeout=30)
        return (run.stdout or run.stderr).splitlines()[0]
    return "; ".join([first_line([need("nginx", "nginx"), "-v"]).replace("nginx version: ", ""),
                      " ".join(first_line([need("php-fpm8.2", "php8.2-fpm"),
                                           "-v"]).split()[:3]),
                      first_line([need("go", "golang-go"),
                                  "version"]).replace("go version ", "Go ")])


# --- measuring ---------------------------------------------------------------------------------

def cpu_set_seconds(cpus):
    """The CPU seconds the given CPUs were busy so far, with anyone's work."""
    busy = 0
    for line in Path("/proc/stat").read_text().splitlines():
        m = re.match(r"cpu(\d+) (.*)", line)
        if m and int(m.group(1)) in cpus:
            ticks = [int(t) for t in m.group(2).split()]
            # user nice system idle iowait irq softirq steal: all but idle and iowait.
            busy += sum(ticks[:8]) - ticks[3] - ticks[4]
    return busy / CLOCK_TICKS


def sides_cpu(site, nginx):
    """CPU seconds so far of the site's nginx processes and of the rest: the program's."""
    program = server = 0.0
    for pid, info in site.leftovers().items():
        seconds = cpu_seconds(pid) or 0.0
        if info[4] == nginx:
            server += seconds
        else:
            program += seconds
    return program, server


def wrk_threads(connections, cpus):
    """The most threads, one per client CPU at most, that share the connections evenly: wrk
    gives each thread connections / threads and drops the rest."""
    return max(t for t in range(1, min(cpus, connections) + 1) if connections % t == 0)


def measure(url, what, site, nginx, conns, threads, client, server_cpus, seconds):
    before = sides_cpu(site, nginx)
    sets = cpu_set_seconds(server_cpus), cpu_set_seconds(client)
    used, start = load.children_cpu(), time.monotonic()
    result = load.wrk(url, what, seconds, threads, conns,
                      on=["taskset", "-c", ",".join(map(str, client))])
    wall, used = time.monotonic() - start, load.children_cpu() - used
    after = sides_cpu(site, nginx)
    sets = cpu_set_seconds(server_cpus) - sets[0], cpu_set_seconds(client) - sets[1]
    return "\t".join([f"{result['requests_per_second']:.1f}", str(result["responses"]),
                      f"{wall:.2f}", f"{after[0] - before[0]:.2f}",
                      f"{after[1] - before[1]:.2f}", f"{used:.2f}",
                      f"{sets[0]:.2f}", f"{sets[1]:.2f}"])


def main():
    bin_dir, out_path, setup_path = sys.argv[1:4]
    rounds, seconds, server_count = (int(a) for a in sys.argv[4:7])
    cpus = sorted(os.sched_getaffinity(0))
    if not 0 < server_count < len(cpus):
        raise Failure(f"{server_count} server CPUs of the {len(cpus)} this may run on leave "
                      "none for one side")
    server, client = cpus[:server_count], cpus[server_count:]
    children = 2 * server_count
    opcache = opcache_enabled(children)
    if not opcache or opcache.group(1) != "On":
        raise Failure("php-fpm reports opcache.enable "
                      f"{opcache.group(1) if opcache else 'missing'}; the comparison needs it on")
    nginx = os.path.realpath(need("nginx", "nginx"))
    stock = stock_nginx(server_count)
    shipped_kept = ships_kept_connections()
    base = "nginx-fastcgi"
    new = variant(base, "bench-new", chain(stock, connections(False)))
    kept = variant(base, "bench-kept", chain(stock, connections(True)))
    ceiling = variant(base, "bench-new-return-200", chain(stock, connections(False),
                                                          load.with_return_200))
    php = variant(base, "bench-php-fpm", chain(stock, php_fpm(children)))
    rows = {}

    # The server's CPUs for everything the sites start, wrk's for the rest of this run.
    os.sched_setaffinity(0, server)
    with contextlib.ExitStack() as stack:
        start = site_starter(stack, rows)
        start("data1-new", ceiling, f"{bin_dir}/data1")
        rows["return-200"] = (rows["data1-new"][1].url(CEILING_PATH), rows["data1-new"][1])
        start("data1-kept", kept, f"{bin_dir}/data1")
        start("php-fpm", php, str(BENCH / "peer.php"))
        start("go-new", new, f"{bin_dir}/fcgi-go")
        start("go-kept", kept, f"{bin_dir}/fcgi-go")
        os.sched_setaffinity(0, client)
        for name, (url, _) in rows.items():
            check(url, name)
            print(f"bench: {name} at {url}", flush=True)
        Path(setup_path).write_text(
            f"server CPUs\t{','.join(map(str, server))}\n"
            f"client CPUs\t{','.join(map(str, client))}\n"
            f"nginx workers\t{server_count}\nphp-fpm children\t{children}\n"
            f"shipped\t{'data1-kept' if shipped_kept else 'data1-new'}\n"
            f"keepalive\t{KEEPALIVE}\nversions\t{versions()}\n"
            f"rounds\t{rounds}\nseconds\t{seconds}\n"
            + "".join(f"wrk threads c{c}\t{wrk_threads(c, len(client))}\n" for c in CONCURRENCIES))

        names = list(rows)
        # One run of each row, not recorded, before the first round: the first requests on
        # this virtual machine's idle CPUs came at a fraction of the rate of the rest.
        print("bench: FastCGI peers, a run of each row before the rounds", flush=True)
        for name in names:
            url, site = rows[name]
            measure(url, f"{name}, before the rounds", site, nginx, 64,
                    wrk_threads(64, len(client)), client, server, WARM_UP_SECONDS)
        with open(out_path, "w") as out:
            for r in range(rounds):
                print(f"bench: FastCGI peers, round {r + 1} of {rounds}", flush=True)
                for conns in rotated(CONCURRENCIES, r):
                    for name in rotated(names, r):
                        url, site = rows[name]
                        line = measure(url, f"{name} at c{conns}", site, nginx, conns,
                                       wrk_threads(conns, len(client)), client, server, seconds)
                        out.write(f"{conns}\t{name}\t{r}\t{line}\n")
                        out.flush()
        check_and_stop(rows)


if __name__ == "__main__":
    try:
        main()
    except Failure as failure:
        sys.exit(f"bench: {failure}")
