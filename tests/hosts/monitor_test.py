"""client.monitor.<host>: each monitor of docs/monitoring.md, configured as the page says,
counts data1 up while it answers and down once it is broken.

The configurations are read from the page (each block after its "<!-- monitor: NAME -->"),
with the page's web server replaced by the site's address and the monitors' own ports by
loopback ports of the test's, nothing else changed; around them the test adds only what
Debian's own files would hold (haproxy's global and defaults sections, the exporter's
"modules:"). Every monitor runs as the site's unprivileged user, in the foreground, and
stops with the site.

data1 is broken as an operator meets it: the program is no longer executable, and a FastCGI
responder is stopped, its socket closed (a host that starts the responder itself cannot
start it again).
"""

import hashlib
import http.client
import os
import re
import shlex
import signal
import socket
import subprocess
import time
from pathlib import Path

from browser_test import Skipped
from client import BODY, EXCHANGE_SECONDS
from testbed.common import DEPLOY, Failure, address, need, substitute
from testbed.server import Site, free_port, process_table

PAGE = Path(__file__).resolve().parents[2] / "docs" / "monitoring.md"
# What the page's configurations name for the web server that serves /data1.
PAGE_SERVER, PAGE_PORT = "192.0.2.11", "80"

# The hosts each monitor is tried under: CGI and FastCGI, through each of the three servers
# an operator puts behind a load balancer most.
MONITORED = ("lighttpd", "lighttpd-fastcgi", "nginx", "nginx-fastcgi", "apache2",
             "apache2-fastcgi")
# Those that send the body with a length to an HTTP/1.1 client too, whatever the program
# writes: keepalived's digest is the body's with either protocol there.
LENGTH_TO_HTTP11 = ("lighttpd", "lighttpd-fastcgi")

# The longest a monitor may take to see a change: haproxy and Varnish need two failed checks
# 2 s apart; the rest is room for a busy machine.
MONITOR_SECONDS = 30
# One run of a check command.
COMMAND_SECONDS = EXCHANGE_SECONDS + 5
# The kubelet's rule for an httpGet probe.
KUBELET_READY = range(200, 400)

UP, DOWN = "up", "down"


def documented(name):
    """The page's block for a monitor."""
    found = re.search(rf"^<!-- monitor: {re.escape(name)} -->\n```\w*\n(.*?)^```$",
                      PAGE.read_text(), re.M | re.S)
    if not found:
        raise Failure(f"{PAGE} has no block after <!-- monitor: {name} -->")
    return found.group(1)


def on_site(text, replacements):
    """A block with the page's web server replaced; none of it may be left, so that nothing
    is sent anywhere but to loopback."""
    text = substitute(text, replacements, PAGE)
    if PAGE_SERVER in text:
        raise Failure(f"{PAGE}: {PAGE_SERVER} is left in a block after the test's replacements "
                      f"{sorted(replacements)}; update monitor_test.py with the block")
    return text


def tool(command, package):
    try:
        return need(command, package)
    except Failure as missing:
        raise Skipped(str(missing))


def run(site, argv, env=None):
    """A check command as the site's unprivileged user: its status and output."""
    user = site.user
    try:
        done = subprocess.run(argv, capture_output=True, text=True, errors="replace",
                              timeout=COMMAND_SECONDS, env=env,
                              user=user.pw_uid if user else None,
                              group=user.pw_gid if user else None,
                              extra_groups=[] if user else None)
    except subprocess.TimeoutExpired:
        return None, f"still running after {COMMAND_SECONDS} s"
    return done.returncode, (done.stdout + done.stderr).strip()


def get(port, path, bind="127.0.0.1"):
    """status, body of a GET; status None when it could not be had."""
    connection = http.client.HTTPConnection(bind, port, timeout=EXCHANGE_SECONDS)
    try:
        connection.request("GET", path)
        response = connection.getresponse()
        return response.status, response.read()
    except (OSError, http.client.HTTPException) as error:
        return None, str(error).encode()
    finally:
        connection.close()


def program_body(site):
    """The body of the program's own answer, run as CGI: what follows its header block."""
    env = {"GATEWAY_INTERFACE": "CGI/1.1", "REQUEST_METHOD": "GET", "SERVER_PROTOCOL": "HTTP/1.1",
           "SCRIPT_NAME": "/data1", "QUERY_STRING": ""}
    output = subprocess.run([site.program], env=env, stdin=subprocess.DEVNULL, capture_output=True,
                            timeout=COMMAND_SECONDS, check=True).stdout
    _, blank, body = output.partition(b"\r\n\r\n")
    if not blank:
        raise Failure(f"the program's output has no end of its header block: {output!r}")
    return body


# --- the monitors -------------------------------------------------------------------------
# Each is made on a site that answers, and says what it reports: (UP, why), (DOWN, why), or
# (None, why) while it reports neither.

class Haproxy:
    name = "haproxy"

    def __init__(self, site):
        binary = tool("haproxy", "haproxy")
        self.port = free_port(site.bind)
        self.stats = f"{site.writable}/haproxy.sock"
        block = on_site(documented("haproxy"), {
            "bind :80": f"bind {address(site.bind, self.port)}",
            f"{PAGE_SERVER}:{PAGE_PORT}": address(site.bind, site.port)})
        # Debian's haproxy.cfg has these before the sections it leaves to the operator.
        site.write("haproxy.cfg", f"global\n\tstats socket {self.stats} mode 600\n\n"
                                  "defaults\n\tmode http\n\ttimeout connect 5s\n"
                                  "\ttimeout client 50s\n\ttimeout server 50s\n\n" + block)
        site.spawn("haproxy", [binary, "-db", "-f", f"{site.scratch}/haproxy.cfg"],
                   user=site.user)

    def server(self):
        """The status and last check of the backend's server, from haproxy's CSV."""
        try:
            with socket.socket(socket.AF_UNIX) as stats:
                stats.settimeout(EXCHANGE_SECONDS)
                stats.connect(self.stats)
                stats.sendall(b"show stat\n")
                text = b"".join(iter(lambda: stats.recv(65536), b"")).decode()
        except OSError as error:
            return None, f"stats socket: {error}"
        names, *rows = [line.split(",") for line in text.lstrip("# ").splitlines() if line]
        for row in rows:
            fields = dict(zip(names, row))
            if fields.get("pxname") == "data1" and fields.get("svname") == "web1":
                return fields["status"], fields["check_status"]
        return None, f"no server web1 in backend data1: {text!r}"

    def report(self):
        status, check = self.server()
        front, _ = get(self.port, "/data1")
        why = f"server {status}, last check {check}, the frontend answers {front}"
        if status == "UP" and check == "L7OK" and front == 200:
            return UP, why
        if status == "DOWN" and front == 503:
            return DOWN, why
        return None, why


class Varnish:
    name = "varnish"

    def __init__(self, site):
        binary = tool("varnishd", "varnish")
        self.admin = tool("varnishadm", "varnish")
        self.site = site
        self.port = free_port(site.bind)
        self.workdir = f"{site.writable}/varnish"
        site.write("data1.vcl", on_site(documented("varnish"), {
            f'.host = "{PAGE_SERVER}";': f'.host = "{site.bind}";',
            f'.port = "{PAGE_PORT}";': f'.port = "{site.port}";'}))
        # -F: in the foreground; as an unprivileged user it runs without a jail of users.
        site.spawn("varnish", [binary, "-F", "-a", address(site.bind, self.port),
                               "-f", f"{site.scratch}/data1.vcl", "-n", self.workdir,
                               "-s", "malloc,16m"], user=site.user)

    def report(self):
        status, listing = run(self.site, [self.admin, "-n", self.workdir, "backend.list"])
        health = re.search(r"^\S*web1\s.*\b(healthy|sick)\b", listing, re.M)
        health = health.group(1) if health else f"unknown ({listing!r})"
        front, body = get(self.port, "/data1")
        why = f"backend {health}, a request through it gets {front}"
        if health == "healthy" and front == 200 and body == BODY:
            return UP, why
        if health == "sick" and front == 503:
            return DOWN, why
        return None, why


class Genhash:
    """keepalived's digest: the page's, which must be the body's, is what genhash prints while
    data1 answers, and not once it is broken."""
    name = "genhash"

    def __init__(self, site, body, protocol=None):
        self.site = site
        self.digest = hashlib.md5(body).hexdigest()
        keepalived = on_site(documented("keepalived"), {
            f"real_server {PAGE_SERVER} {PAGE_PORT} ": f"real_server {site.bind} {site.port} "})
        page = re.search(r"^\s*digest ([0-9a-f]{32})$", keepalived, re.M)
        if not page or page.group(1) != self.digest:
            raise Failure(f"{PAGE}: keepalived's digest is {page and page.group(1)}; the "
                          f"body's is {self.digest}")
        site.write("keepalived.conf", keepalived)
        status, output = run(site, [tool("keepalived", "keepalived"), "--config-test",
                                    "-f", f"{site.scratch}/keepalived.conf"])
        if status != 0:
            raise Failure(f"keepalived --config-test of the page's configuration: "
                          f"status {status}: {output}")
        tool("genhash", "keepalived")
        self.argv = shlex.split(on_site(documented("genhash"), {
            f"-s {PAGE_SERVER} -p {PAGE_PORT} ": f"-s {site.bind} -p {site.port} "}))
        if protocol:
            self.name = f"genhash -P {protocol}"
            self.argv += ["-P", protocol]

    def report(self):
        status, output = run(self.site, self.argv)
        printed = output.split()[-1] if status == 0 and output else f"status {status}: {output}"
        why = f"digest {printed}"
        return (UP if printed == self.digest else DOWN), why


class Blackbox:
    name = "blackbox exporter"

    def __init__(self, site):
        binary = tool("prometheus-blackbox-exporter", "prometheus-blackbox-exporter")
        self.site = site
        module = documented("blackbox")
        # The trap the page warns of: the same pattern, anchored at the record.
        anchored = substitute(module, {"  data1:\n": "  anchored:\n", "'^\\s*": "'^"}, PAGE)
        site.write("blackbox.yml", "modules:\n" + module + anchored)
        port = free_port(site.bind)
        site.spawn("blackbox", [binary, f"--config.file={site.scratch}/blackbox.yml",
                                f"--web.listen-address={address(site.bind, port)}"],
                   user=site.user)
        probe = on_site(documented("blackbox probe"), {
            "http://127.0.0.1:9115/": f"http://{address(site.bind, port)}/",
            f"target=http://{PAGE_SERVER}/": f"target={site.origin}/"})
        self.argv = shlex.split(probe)
        self.argv[0] = tool(self.argv[0], "curl")
        if not any("module=data1&" in arg for arg in self.argv):
            raise Failure(f"{PAGE}: the exporter's probe no longer asks module=data1 first; "
                          "update monitor_test.py with it")

    def probe(self, module):
        argv = [arg.replace("module=data1&", f"module={module}&") for arg in self.argv]
        status, output = run(self.site, argv)
        found = re.search(r"^probe_success (\d)$", output, re.M) if status == 0 else None
        return found.group(1) if found else f"no answer (status {status}: {output[-200:]})"

    def report(self):
        success, anchored = self.probe("data1"), self.probe("anchored")
        why = f"probe_success {success}, anchored at the record {anchored}"
        if success == "1" and anchored == "0":
            return UP, why
        if success == "0":
            return DOWN, why
        return None, why


class Command:
    """A check whose exit status says it: check_http, check_curl, the shell's."""

    def __init__(self, site, name, argv, up=0, down=None, env=None):
        self.site, self.name, self.argv, self.up, self.down = site, name, argv, up, down
        self.env = env

    def report(self):
        status, output = run(self.site, self.argv, self.env)
        why = f"status {status}: {output.splitlines()[0] if output else ''}"
        if status == self.up:
            return UP, why
        if status is not None and (status == self.down or self.down is None):
            return DOWN, why
        return None, why


def plugin(site, name, package):
    argv = shlex.split(on_site(documented(name), {
        f"-H {PAGE_SERVER} -p {PAGE_PORT} ": f"-H {site.bind} -p {site.port} "}))
    tool(argv[0], package)
    # Nagios's codes: 0 OK, 2 CRITICAL.
    return Command(site, name, argv, up=0, down=2)


def shell_check(site):
    script = on_site(documented("shell"), {f"http://{PAGE_SERVER}/data1": site.url("/data1")})
    tool("curl", "curl")
    return Command(site, "shell check", ["/bin/sh", "-c", script])


class HttpGetProbe:
    """A Kubernetes httpGet readiness probe, as the kubelet judges it: a GET of its path,
    ready for a status from 200 to 399 (the kubelet waits 1 s by default; here a busy
    machine's bound)."""

    def __init__(self, site, where, probe):
        self.site, self.path = site, probe["httpGet"]["path"]
        self.name = f"httpGet {self.path} ({where})"

    def report(self):
        status, _ = get(self.site.port, self.path, self.site.bind)
        return (UP if status in KUBELET_READY else DOWN), f"status {status}"


def exec_probe(site, where, command):
    """The Pod's command, on the site's socket in place of the responder's port."""
    if "127.0.0.1:9000" not in command:
        raise Failure(f"{where}: the exec probe {command} no longer connects to "
                      "127.0.0.1:9000; update monitor_test.py with it")
    argv = [site.fastcgi_socket if arg == "127.0.0.1:9000" else arg for arg in command]
    argv[0] = tool(argv[0], "libfcgi-bin")
    # As in the container: none of the CGI variables a host would give.
    return Command(site, f"exec {shlex.join(command)} ({where})", argv,
                   env={"PATH": "/usr/bin:/bin"})


def kubernetes_probes(site):
    """The readiness probes of the Pod files, and the page's for nginx in the FastCGI Pod."""
    try:
        import yaml
    except ImportError:
        raise Skipped("python3's yaml module is not installed (Debian package python3-yaml)")

    def probes(name):
        """Each container's probe, of the Pods in the file (which may hold more than Pods)."""
        documents = yaml.safe_load_all((DEPLOY / "image" / name).read_text())
        pods = [d for d in documents if d and d.get("kind") == "Pod"]
        return [(c["name"], c["readinessProbe"]) for pod in pods
                for c in pod["spec"]["containers"] if "readinessProbe" in c]
    monitors = []
    for name in ("data1-lighttpd-pod.yaml", "data1-fastcgi-pod.yaml"):
        for container, probe in probes(name):
            where = f"{name}, container {container}"
            if "httpGet" in probe:
                monitors.append(HttpGetProbe(site, where, probe))
            elif "exec" not in probe:
                raise Failure(f"{where}: a probe monitor_test.py does not know: {probe}")
            # The exec probe asks the responder on its socket: under a host that holds it.
            elif site.listening is not None:
                monitors.append(exec_probe(site, where, probe["exec"]["command"]))
    nginx = yaml.safe_load(documented("kubernetes nginx"))["readinessProbe"]
    monitors.append(HttpGetProbe(site, "the page's, for nginx", nginx))
    return monitors


def monitors_of(site, body):
    found = [Haproxy(site), Varnish(site), Genhash(site, body), Blackbox(site),
             plugin(site, "check_http", "monitoring-plugins-basic"),
             plugin(site, "check_curl", "monitoring-plugins-standard"),
             shell_check(site)]
    if site.host_class.name in LENGTH_TO_HTTP11:
        found.append(Genhash(site, body, protocol="1.1"))
    return found + kubernetes_probes(site)


# --- the run ------------------------------------------------------------------------------

def break_data1(site):
    os.chmod(site.program, 0o644)
    if site.host_class.starts_responder:
        # The copies the host started: it finds the program no longer executable when it
        # starts them again.
        for pid, info in process_table().items():
            if info[4] == site.program:
                os.kill(pid, signal.SIGTERM)
    elif site.listening is not None:
        site.responders[-1].stop()
        site.listening.close()


def wait_for(monitors, wanted):
    began = time.monotonic()
    deadline = began + MONITOR_SECONDS
    pending = {m.name: m for m in monitors}
    while True:
        last = {}
        for name, monitor in list(pending.items()):
            said, why = monitor.report()
            if said == wanted:
                print(f"  {name}: {wanted} after {time.monotonic() - began:.1f} s: {why}")
                del pending[name]
            else:
                last[name] = why
        if not pending:
            return
        if time.monotonic() > deadline:
            raise Failure(f"not {wanted} within {MONITOR_SECONDS} s:\n"
                          + "\n".join(f"  {name}: {why}" for name, why in last.items()))
        time.sleep(0.5)


def monitor_test(host, program):
    with Site(host, program) as site:
        monitors = monitors_of(site, program_body(site))
        print(f"{host}: data1 answers")
        wait_for(monitors, UP)
        break_data1(site)
        status, _ = get(site.port, "/data1", site.bind)
        print(f"{host}: data1 broken, the server answers {status}")
        wait_for(monitors, DOWN)
