#!/usr/bin/env python3
"""Runs data1 under a real web server from Debian's packages, on loopback.

Every host test, the load test, the browser test and scripts/serve start their server
through Site: it installs the program in a scratch folder, starts the server (and fcgiwrap
for nginx) in the foreground from the configuration in deploy/, waits until the port
accepts, and on the way out stops everything it started and reports what outlived it.

    harness.py host lighttpd|apache2|nginx --program PATH
    harness.py load --program PATH
    harness.py browser --program PATH
    harness.py serve --program PATH --bind ADDRESS --port PORT
"""

import argparse
import contextlib
import ctypes
import grp
import ipaddress
import json
import os
import pwd
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
DEPLOY = HERE.parent.parent / "deploy"

CONTENT_TYPE = "application/json; charset=utf-8"
BODY = b'\r\n{"id": 1, "name": "varko"}'
RECORD = {"id": 1, "name": "varko"}

# What the files in deploy/ name on a Debian system; the harness puts its scratch folder in
# their place, and nothing else of them changes.
DEBIAN_CGI_BIN = "/usr/lib/cgi-bin"
DEBIAN_PROGRAM = DEBIAN_CGI_BIN + "/data1"
DEBIAN_FCGIWRAP_SOCKET = "/run/fcgiwrap.socket"
PREFIX = "/data1"

# Bounds on waiting, so that a server that hangs fails the test instead of stalling it.
START_SECONDS = 15
STOP_SECONDS = 10
REQUEST_SECONDS = 30

# Paths that configuration text may hold unquoted in all three servers' syntaxes.
CONFIG_SAFE = re.compile(r"^[A-Za-z0-9/._+-]*$")


class Failure(Exception):
    """A finding that fails the run; the message is what the user sees."""


def system_path():
    # Servers live in /usr/sbin, which an unprivileged PATH may lack.
    return os.environ.get("PATH", "") + os.pathsep + "/usr/sbin:/sbin"


def need(command, package):
    found = shutil.which(command, path=system_path())
    if not found:
        raise Failure(f"{command} is not installed (Debian package {package})")
    return found


def need_file(path, package):
    if not Path(path).exists():
        raise Failure(f"{path} is missing (Debian package {package})")
    return path


def config_safe(value):
    value = str(value)
    if not CONFIG_SAFE.match(value):
        raise Failure(f"cannot put {value!r} into a server configuration; "
                      "use a TMPDIR made of letters, digits and /._+-")
    return value


def substitute(text, replacements, source):
    """The deploy file with its Debian paths replaced; each must still be in the file."""
    for old, new in replacements.items():
        if old not in text:
            raise Failure(f"{source} no longer contains {old!r}; update the harness with it")
        text = text.replace(old, new)
    return text


def unprivileged_user():
    """The account servers drop to when the harness runs as root; None when it does not."""
    if os.geteuid() != 0:
        return None
    for name in ("www-data", "nobody"):
        with contextlib.suppress(KeyError):
            return pwd.getpwnam(name)
    raise Failure("running as root, but neither www-data nor nobody exists to run the servers")


def free_port(bind):
    family = socket.AF_INET6 if ":" in bind else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.bind((bind, 0))
        return s.getsockname()[1]


def port_in_use(bind, port):
    family = socket.AF_INET6 if ":" in bind else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as s:
        try:
            s.bind((bind, port))
        except OSError:
            return True
    return False


def accepts(bind, port):
    try:
        with socket.create_connection((bind, port), timeout=1):
            return True
    except OSError:
        return False


def die_with_parent():
    # If the harness itself is killed (a ctest timeout sends SIGKILL), the kernel sends
    # the server SIGTERM, so it does not outlive the test.
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


# --- processes ------------------------------------------------------------------------

def process_table():
    """pid -> (ppid, pgid, uid, state, exe) for every process we may inspect."""
    table = {}
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            raw = (entry / "stat").read_text()
            uid = entry.stat().st_uid
        except OSError:
            continue
        # The command name may hold spaces and parentheses; the fields after it do not.
        fields = raw[raw.rindex(")") + 2:].split()
        try:
            exe = os.readlink(entry / "exe")
        except OSError:
            exe = ""
        table[int(entry.name)] = (int(fields[1]), int(fields[2]), uid, fields[0], exe)
    return table


def describe(pid, info):
    return f"pid {pid} ({info[4] or 'exited'}, state {info[3]}, uid {info[2]})"


class Started:
    """One process the harness started, the leader of its own process group."""

    def __init__(self, name, argv, log, user=None, env=None):
        self.name = name
        self.log = log
        with open(log, "wb") as out:
            self.popen = subprocess.Popen(
                argv, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                start_new_session=True, preexec_fn=die_with_parent, env=env,
                user=user.pw_uid if user else None, group=user.pw_gid if user else None,
                extra_groups=[] if user else None)
        self.pid = self.popen.pid

    def died(self):
        return self.popen.poll() is not None

    def output(self):
        return Path(self.log).read_text(errors="replace").strip()

    def stop(self):
        """SIGTERM to the whole group, then SIGKILL once the bound runs out."""
        for sig in (signal.SIGTERM, signal.SIGKILL):
            with contextlib.suppress(ProcessLookupError):
                os.killpg(self.pid, sig)
            try:
                self.popen.wait(STOP_SECONDS)
                return sig == signal.SIGTERM
            except subprocess.TimeoutExpired:
                continue
        return False


# --- hosts ------------------------------------------------------------------------------
#
# A host writes its configuration into the scratch folder and says how to start it. The
# main configuration is the harness's own, standing in for Debian's stock one; the file it
# includes is the deploy/ file with the Debian paths replaced.

class Lighttpd:
    name = "lighttpd"
    deploy = DEPLOY / "lighttpd.conf"

    def __init__(self, site):
        self.site = site
        self.binary = need("lighttpd", "lighttpd")

    def configure(self, prefix):
        s = self.site
        snippet = substitute(self.deploy.read_text(), {
            f'var.data1_prefix = "{PREFIX}"': f'var.data1_prefix = "{config_safe(prefix)}"',
            f'var.data1_program = "{DEBIAN_PROGRAM}"': f'var.data1_program = "{s.program}"',
        }, self.deploy)
        s.write("data1.conf", snippet)
        bind = f"[{s.bind}]" if ":" in s.bind else s.bind
        s.write("lighttpd.conf", f"""\
# The modules Debian's lighttpd.conf loads before it includes conf-enabled/.
server.modules = ( "mod_indexfile", "mod_access", "mod_alias", "mod_redirect" )
server.document-root = "{s.www}"
server.errorlog = "{s.error_log}"
server.upload-dirs = ( "{s.writable}" )
server.bind = "{bind}"
server.port = {s.port}
index-file.names = ( "index.html" )
mimetype.assign = ( ".html" => "text/html; charset=utf-8" )
include "{s.scratch}/data1.conf"
# And those it loads after them.
server.modules += ( "mod_dirlisting", "mod_staticfile" )
""")

    def start(self):
        s = self.site
        # -D: in the foreground, so that it stays the process the harness waits for. Started
        # as the unprivileged user instead of switching to it (server.username): a change of
        # user clears the parent-death signal, and lighttpd would outlive a killed harness.
        return [s.spawn("lighttpd", [self.binary, "-D", "-f", f"{s.scratch}/lighttpd.conf"],
                        user=s.user)]

    def log_problems(self, text):
        ordinary = re.compile(r"\(server\.c\.\d+\) server (started|stopped)")
        return [line for line in text.splitlines() if not ordinary.search(line)]


class Apache2:
    name = "apache2"
    deploy = DEPLOY / "apache2.conf"
    modules = "/usr/lib/apache2/modules"
    def __init__(self, site):
        self.site = site
        self.binary = need("apache2", "apache2")
        need_file(f"{self.modules}/mod_cgid.so", "apache2")

    def configure(self, prefix):
        s = self.site
        if prefix != PREFIX:
            raise Failure(f"{self.deploy} serves {PREFIX} only")
        snippet = substitute(self.deploy.read_text(), {DEBIAN_CGI_BIN: s.cgi_bin}, self.deploy)
        s.write("data1.conf", snippet)
        user = f"User {s.user.pw_name}\nGroup {s.group}\n" if s.user else ""
        listen = f"[{s.bind}]:{s.port}" if ":" in s.bind else f"{s.bind}:{s.port}"
        load = "".join(f"LoadModule {m}_module {self.modules}/mod_{m}.so\n"
                       for m in ("mpm_event", "authz_core", "alias", "cgid", "mime", "dir"))
        s.write("apache2.conf", f"""\
ServerRoot "{s.scratch}"
DefaultRuntimeDir "{s.scratch}"
{load}Listen {listen}
ServerName localhost
PidFile "{s.scratch}/apache2.pid"
ErrorLog "{s.error_log}"
LogLevel warn
ScriptSock "{s.scratch}/cgid.sock"
{user}TypesConfig /dev/null
AddType "text/html; charset=utf-8" .html
DirectoryIndex index.html
DocumentRoot "{s.www}"
# As in Debian's apache2.conf: nothing of the file system is served unless granted.
<Directory />
	Options None
	AllowOverride None
	Require all denied
</Directory>
<Directory "{s.www}">
	Require all granted
</Directory>
Include "{s.scratch}/data1.conf"
""")

    def start(self):
        s = self.site
        return [s.spawn("apache2", [self.binary, "-d", s.scratch, "-f", f"{s.scratch}/apache2.conf",
                                    "-DFOREGROUND"])]

    def log_problems(self, text):
        return [line for line in text.splitlines()
                if re.search(r"\[[\w:]*(warn|error|crit|alert|emerg)\]", line)]


class Nginx:
    name = "nginx"
    deploy = DEPLOY / "nginx.conf"

    def __init__(self, site):
        self.site = site
        self.binary = need("nginx", "nginx")
        self.fcgiwrap = need("fcgiwrap", "fcgiwrap")
        self.params = need_file("/etc/nginx/fastcgi_params", "nginx-common")

    def configure(self, prefix):
        s = self.site
        if prefix != PREFIX:
            raise Failure(f"{self.deploy} serves {PREFIX} only")
        self.socket = f"{s.writable}/fcgiwrap.socket"
        snippet = substitute(self.deploy.read_text(), {
            DEBIAN_PROGRAM: s.program,
            f"unix:{DEBIAN_FCGIWRAP_SOCKET}": f"unix:{self.socket}",
        }, self.deploy)
        s.write("data1.conf", snippet)
        # "include fastcgi_params" is relative to the main configuration's folder.
        shutil.copy(self.params, f"{s.scratch}/fastcgi_params")
        user = f"user {s.user.pw_name} {s.group};\n" if s.user else ""
        listen = f"[{s.bind}]:{s.port}" if ":" in s.bind else f"{s.bind}:{s.port}"
        temp = "".join(f"\t{kind}_temp_path {s.writable}/{kind};\n"
                       for kind in ("client_body", "fastcgi", "proxy", "uwsgi", "scgi"))
        s.write("nginx.conf", f"""\
daemon off;
{user}pid {s.scratch}/nginx.pid;
error_log {s.error_log} warn;
events {{
	worker_connections 256;
}}
http {{
	access_log off;
	# A 404 for a probe outside the prefix is not an error of the program.
	log_not_found off;
	types {{
		"text/html; charset=utf-8" html;
	}}
{temp}	server {{
		listen {listen};
		root {s.www};
		include {s.scratch}/data1.conf;
	}}
}}
""")

    def start(self):
        s = self.site
        # fcgiwrap first: nginx answers 502 until its socket exists. Debian's unit runs it
        # as www-data with -f, which sends the program's standard error to nginx's log.
        with contextlib.suppress(FileNotFoundError):
            os.unlink(self.socket)
        fcgiwrap = s.spawn("fcgiwrap", [self.fcgiwrap, "-f", "-c", "4", "-s", f"unix:{self.socket}"],
                           user=s.user)
        s.wait_until(lambda: Path(self.socket).is_socket(), [fcgiwrap], f"fcgiwrap socket {self.socket}")
        # -e: the error log is open before the configuration is read; keep it in scratch too.
        nginx = s.spawn("nginx", [self.binary, "-c", f"{s.scratch}/nginx.conf", "-e", s.error_log])
        return [fcgiwrap, nginx]

    def log_problems(self, text):
        # nginx warns when it keeps a large request body in a file; that is its own
        # business, not the program's.
        lines = [line for line in text.splitlines()
                 if re.search(r"\[(warn|error|crit|alert|emerg)\]", line)
                 and "a client request body is buffered to a temporary file" not in line]
        return lines + [f"fcgiwrap: {line}" for line in Path(self.site.processes[0].log)
                        .read_text(errors="replace").splitlines()]


HOSTS = {host.name: host for host in (Lighttpd, Apache2, Nginx)}


# --- a site -----------------------------------------------------------------------------

class Site:
    """A host serving the installed program at a prefix, in its own scratch folder."""

    def __init__(self, host, program, *, bind="127.0.0.1", port=None, prefix=PREFIX,
                 docroot=None, decoys=False):
        self.host_class = HOSTS[host]
        self.source_program = program
        self.bind = bind
        self.fixed_port = port
        self.prefix = prefix
        self.docroot = docroot
        self.decoys = decoys
        self.processes = []
        self.stopped = False
        self.user = unprivileged_user()
        self.group = None

    @property
    def origin(self):
        host = f"[{self.bind}]" if ":" in self.bind else self.bind
        return f"http://{host}:{self.port}"

    def url(self, path):
        return self.origin + path

    def write(self, name, text):
        Path(self.scratch, name).write_text(text)

    def spawn(self, name, argv, user=None):
        started = Started(name, argv, f"{self.scratch}/{name}.out", user=user)
        self.processes.append(started)
        return started

    def wait_until(self, ready, watched, what):
        deadline = time.monotonic() + START_SECONDS
        while not ready():
            for p in watched:
                if p.died():
                    raise Failure(f"{p.name} exited with status {p.popen.returncode} before "
                                  f"{what} was ready:\n{p.output()}\n{self.read_error_log()}")
            if time.monotonic() > deadline:
                raise Failure(f"{what} not ready after {START_SECONDS} s")
            time.sleep(0.05)

    def read_error_log(self):
        with contextlib.suppress(FileNotFoundError):
            return Path(self.error_log).read_text(errors="replace").strip()
        return ""

    def __enter__(self):
        self.stack = contextlib.ExitStack()
        try:
            self._prepare()
            self._start()
        except BaseException:
            self.stack.__exit__(*sys.exc_info())
            raise
        return self

    def _prepare(self):
        self.scratch = config_safe(tempfile.mkdtemp(prefix=f"data1-{self.host_class.name}-"))
        self.stack.callback(shutil.rmtree, self.scratch, ignore_errors=True)
        # The server's user must reach its configuration, the program and the fixture, and
        # nothing here is secret.
        os.chmod(self.scratch, 0o755)
        if self.user:
            self.group = grp.getgrgid(self.user.pw_gid).gr_name
            for parent in Path(self.scratch).parents:
                if not parent.stat().st_mode & stat.S_IXOTH:
                    raise Failure(f"{self.user.pw_name} cannot enter {parent}; "
                                  "set TMPDIR to a folder it can reach, such as /tmp")
        self.cgi_bin = f"{self.scratch}/lib/cgi-bin"
        self.program = f"{self.cgi_bin}/data1"
        self.www = f"{self.scratch}/www"
        self.writable = f"{self.scratch}/run"
        # lighttpd opens its log after it has dropped to the unprivileged user.
        self.error_log = f"{self.writable}/error.log"
        for folder in (self.cgi_bin, self.www, self.writable):
            os.makedirs(folder, mode=0o755, exist_ok=True)
        # The build tree may sit in a private folder the server's user cannot enter.
        shutil.copyfile(self.source_program, self.program)
        os.chmod(self.program, 0o755)
        if self.user:
            os.chown(self.writable, self.user.pw_uid, self.user.pw_gid)
        if self.decoys:
            install_decoys(self)
        if self.docroot:
            shutil.copytree(self.docroot, self.www, dirs_exist_ok=True)
            for path in Path(self.www).rglob("*"):
                path.chmod(0o755 if path.is_dir() else 0o644)

    def _start(self):
        self.stack.callback(self.stop)
        for attempt in range(3):
            self.port = self.fixed_port or free_port(self.bind)
            self.host = self.host_class(self)
            self.host.configure(self.prefix)
            try:
                started = self.host.start()
                self.wait_until(lambda: accepts(self.bind, self.port), started,
                                f"{self.host_class.name} on {self.origin}")
                self.check_privileges()
                return
            except Failure as failure:
                # Another test may have taken the free port between the probe and the bind.
                if self.fixed_port or "in use" not in str(failure) or attempt == 2:
                    raise
                for p in self.processes:
                    p.stop()
                self.processes = []

    def check_privileges(self):
        """As root, no process of the host may keep root but a master that only listens."""
        if not self.user:
            return
        # nginx's and Apache's masters keep root to bind and reopen logs; they run no
        # program. lighttpd and fcgiwrap run programs themselves, so they must not.
        masters = {p.pid for p in self.processes if p.name in ("nginx", "apache2")}
        table = process_table()
        for pid, info in table.items():
            if pid in masters or info[1] not in {p.pid for p in self.processes}:
                continue
            if info[2] == 0 and info[3] != "Z":
                raise Failure(f"{self.host_class.name}: {describe(pid, info)} runs as root")

    def leftovers(self):
        """Processes of ours still alive: in a group we started, or running the copy."""
        groups = {p.pid for p in self.processes}
        return {pid: info for pid, info in process_table().items()
                if info[1] in groups or info[4].startswith(self.scratch + "/")}

    def stop(self):
        """Stops what was started, once; what outlives it is killed and reported."""
        if self.stopped:
            return
        self.stopped = True
        forced = [p.name for p in reversed(self.processes) if not p.stop()]
        # The leaders are gone; give their last children a moment to follow.
        deadline = time.monotonic() + 3
        while (left := self.leftovers()) and time.monotonic() < deadline:
            time.sleep(0.1)
        for pid in left:
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)
        problems = []
        if forced:
            problems.append(f"did not stop within {STOP_SECONDS} s of SIGTERM: {', '.join(forced)}")
        if left:
            problems.append("outlived the server: " + "; ".join(describe(p, i) for p, i in left.items()))
        if problems:
            raise Failure("\n".join(problems))

    def __exit__(self, *exc):
        self.stack.__exit__(*exc)
        return False

    def stop_and_check_logs(self):
        """Stops the host, so that its logs are complete, and returns what they hold amiss."""
        self.stop()
        return self.host.log_problems(self.read_error_log())


# What a server must never hand out: files and programs that sit beside data1.
DECOY_FILE = "DECOY-FILE-BESIDE-THE-PROGRAM"
DECOY_PROGRAM = "DECOY-PROGRAM-RAN"


def install_decoys(site):
    Path(site.cgi_bin, "secret.txt").write_text(DECOY_FILE + "\n")
    os.chmod(f"{site.cgi_bin}/secret.txt", 0o644)
    site.decoy_ran = f"{site.writable}/decoy-ran"
    for name in ("data1x", "data1.bak", "other"):
        path = Path(site.cgi_bin, name)
        path.write_text("#!/bin/sh\n"
                        f": > {site.decoy_ran}\n"
                        "printf 'content-type: text/plain\\r\\n\\r\\n'\n"
                        f"echo {DECOY_PROGRAM}\n")
        path.chmod(0o755)


# --- the client -------------------------------------------------------------------------

class Response:
    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body

    def header(self, name):
        return [v for n, v in self.headers if n.lower() == name.lower()]


def curl(url, method="GET", body_file=None, as_is=False):
    """One request through curl. For HEAD, the GET that follows it on the same connection
    too: curl reads no body after a HEAD, so one sent anyway would go unseen, but the
    next response would then start with those bytes."""
    common = ["--silent", "--show-error", "--http1.1", "--max-time", str(REQUEST_SECONDS)]
    if as_is:
        common.append("--path-as-is")
    with tempfile.TemporaryDirectory(prefix="data1-curl-") as tmp:
        def transfer(n, options):
            return common + options + ["--dump-header", f"{tmp}/headers{n}",
                                       "--output", f"{tmp}/body{n}",
                                       "--write-out", "%{http_code}\n", url]
        if method == "HEAD":
            argv = transfer(0, ["--head"]) + ["--next"] + transfer(1, [])
        else:
            options = [] if method == "GET" else ["--request", method]
            if body_file:
                options += ["--data-binary", f"@{body_file}",
                            "--header", "content-type: application/octet-stream"]
            argv = transfer(0, options)
        run = subprocess.run([need("curl", "curl")] + argv, capture_output=True, text=True)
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
    return responses[0] if method != "HEAD" else (responses[0], responses[1])


def program_response_problems(response, method):
    """How a response differs from the program's; empty when it is the program's."""
    problems = []
    if response.status != 200:
        problems.append(f"status {response.status}, not 200")
    content_types = response.header("content-type")
    if content_types != [CONTENT_TYPE]:
        problems.append(f"content-type {content_types}, not [{CONTENT_TYPE!r}]")
    expected = b"" if method == "HEAD" else BODY
    if response.body != expected:
        problems.append(f"body {response.body[:200]!r}, not {expected!r}")
    elif method != "HEAD" and json.loads(response.body) != RECORD:
        problems.append(f"body parses to {json.loads(response.body)!r}, not {RECORD!r}")
    return problems


# --- host.<server> ----------------------------------------------------------------------

# (method, path and query, request body size in bytes)
PROGRAM_CASES = [
    ("GET", "/data1", None),
    ("GET", "/data1/", None),
    ("GET", "/data1/any/path?x=1&y=two%20words", None),
    ("GET", "/data1/secret.txt", None),
    ("HEAD", "/data1/head/path?q=1", None),
    ("POST", "/data1/form?small=1", 64),
    ("POST", "/data1", 1024 * 1024),
    ("PUT", "/data1/item/7?replace=yes", 300),
    ("DELETE", "/data1/item/7", None),
    ("OPTIONS", "/data1?probe", None),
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


def host_test(args):
    with Site(args.host, args.program, decoys=True) as site:
        Path(site.www, "index.html").write_bytes(SITE_PAGE)
        failures = []
        with tempfile.TemporaryDirectory(prefix="data1-bodies-") as bodies:
            for method, path, size in PROGRAM_CASES:
                body_file = None
                if size is not None:
                    body_file = f"{bodies}/{size}"
                    Path(body_file).write_bytes(os.urandom(size))
                try:
                    if method == "HEAD":
                        response, following = curl(site.url(path), method)
                        problems = program_response_problems(response, method) + [
                            f"the GET after it: {p}"
                            for p in program_response_problems(following, "GET")]
                    else:
                        response = curl(site.url(path), method, body_file)
                        problems = program_response_problems(response, method)
                except Failure as failure:
                    problems = [str(failure)]
                label = f"{method} {path}" + (f" with {size} bytes" if size else "")
                print(f"{'FAIL' if problems else 'ok  '} {label}")
                failures += [f"{label}: {p}" for p in problems]

        for path, expect in PROBES:
            response = curl(site.url(path), as_is=True)
            problems = [f"body holds {leak!r}" for leak in LEAKS if leak in response.body]
            if expect == "site" and (response.status, response.body) != (200, SITE_PAGE):
                problems.append(f"status {response.status}, not the site's root page")
            if expect == "error" and response.status < 400:
                problems.append(f"status {response.status}, not an error")
            print(f"{'FAIL' if problems else 'ok  '} GET {path} -> {response.status}")
            failures += [f"GET {path}: {p}" for p in problems]
        if Path(site.decoy_ran).exists():
            failures.append("a program beside data1 in its folder was run")

        log_problems = site.stop_and_check_logs()
        failures += [f"error log: {line}" for line in log_problems]
        print(f"{'FAIL' if log_problems else 'ok  '} error log")
    if failures:
        raise Failure(f"{len(failures)} failed:\n" + "\n".join(failures))


# --- load.lighttpd ------------------------------------------------------------------------

# (label, extra request headers, requests); both phases at the same concurrency.
LOAD_PHASES = [
    ("keep-alive", [], 15000),
    ("new connection per request", ["Connection: close"], 10000),
]
LOAD_THREADS = 4
LOAD_CONNECTIONS = 32
# A ceiling that ends a stuck run; the requests normally finish in a few seconds.
LOAD_SECONDS = 120


def run_wrk(argv):
    """wrk runs for its whole --duration; once every thread has said it is done, SIGINT
    ends it early, and it reports as at the end of the duration."""
    with subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          preexec_fn=die_with_parent) as wrk:
        lines = []
        for line in wrk.stdout:
            lines.append(line)
            if line == "thread done\n" and lines.count(line) == LOAD_THREADS:
                wrk.send_signal(signal.SIGINT)
        return "".join(line for line in lines if line != "thread done\n"), wrk.wait()


def load_test(args):
    wrk = need("wrk", "wrk")
    with Site("lighttpd", args.program) as site:
        failures, checked = [], 0
        for label, headers, requests in LOAD_PHASES:
            argv = [wrk, "--threads", str(LOAD_THREADS), "--connections", str(LOAD_CONNECTIONS),
                    "--duration", f"{LOAD_SECONDS}s", "--timeout", "10s",
                    "--script", str(HERE / "load_check.lua")]
            for header in headers:
                argv += ["--header", header]
            argv += [site.url("/data1/load/path?n=1"), "--", str(requests // LOAD_THREADS)]
            output, returncode = run_wrk(argv)
            result = next((json.loads(line) for line in output.splitlines()
                           if line.startswith("{")), None)
            if returncode != 0 or result is None:
                raise Failure(f"wrk failed ({returncode}):\n{output}")
            checked += result["responses"]
            p = result["latency_us"]
            print(f"info: {label}: {result['responses']} responses at {LOAD_CONNECTIONS} "
                  f"connections, {result['requests_per_second']:.0f} req/s, latency "
                  f"p50 {p['50'] / 1000:.2f} ms, p90 {p['90'] / 1000:.2f} ms, "
                  f"p99 {p['99'] / 1000:.2f} ms, max {p['max'] / 1000:.2f} ms")
            if result["responses"] < requests:
                failures.append(f"{label}: {result['responses']} of {requests} responses "
                                f"within {LOAD_SECONDS} s")
            if result["mismatches"]:
                failures.append(f"{label}: {result['mismatches']} responses were not the "
                                f"program's, the first: {result['first_mismatch']}")
            errors = {k: v for k, v in result["errors"].items() if v}
            if errors:
                failures.append(f"{label}: wrk counted errors {errors}")

        # Every CGI process must have been reaped once its response was out; give the last
        # ones a moment to exit, no more.
        deadline = time.monotonic() + 5
        while True:
            lighttpd = site.processes[0].pid
            children = {pid: info for pid, info in process_table().items() if info[0] == lighttpd}
            if not children or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        failures += [f"after the load: {describe(pid, info)} is left under lighttpd"
                     for pid, info in children.items()]

        problems = program_response_problems(curl(site.url("/data1/after/load")), "GET")
        failures += [f"after the load: {p}" for p in problems]
        failures += [f"error log: {line}" for line in site.stop_and_check_logs()]
    if failures:
        raise Failure("\n".join(failures))
    print(f"ok   {checked} responses checked, no process left, error log clean")


# --- client.chromium ----------------------------------------------------------------------

BROWSER_SECONDS = 120


def browser_test(args):
    node = need("node", "nodejs")
    chromium = os.environ.get("DATA1_CHROMIUM") or need("chromium", "chromium")
    if not (HERE / "node_modules" / "playwright-core").is_dir():
        raise Failure(f"playwright-core is not installed; run: npm ci --prefix {HERE}")
    with Site("lighttpd", args.program, docroot=HERE / "browser" / "site") as site:
        env = dict(os.environ, DATA1_CHROMIUM=chromium, DATA1_ORIGIN=site.origin,
                   DATA1_PREFIX=PREFIX)
        # Its own process group, so that no chromium process outlives node.
        client = Started("chromium_test", [node, str(HERE / "browser" / "chromium_test.mjs")],
                         f"{site.scratch}/chromium_test.out", env=env)
        try:
            client.popen.wait(BROWSER_SECONDS)
        except subprocess.TimeoutExpired:
            pass
        status = client.popen.poll()
        client.stop()
        left = {pid: info for pid, info in process_table().items() if info[1] == client.pid}
        print(client.output())
        failures = []
        if status is None:
            failures.append(f"chromium_test.mjs still running after {BROWSER_SECONDS} s")
        elif status != 0:
            failures.append(f"chromium_test.mjs exited with status {status}")
        failures += [f"outlived the browser test: {describe(pid, info)}" for pid, info in left.items()]
        failures += [f"error log: {line}" for line in site.stop_and_check_logs()]
    if failures:
        raise Failure("\n".join(failures))


# --- scripts/serve ------------------------------------------------------------------------

def serve(args):
    try:
        bind = str(ipaddress.ip_address(args.bind))
    except ValueError:
        raise Failure(f"BIND={args.bind!r} is not an IP address")
    if not (args.port.isdigit() and 0 < int(args.port) < 65536):
        raise Failure(f"PORT={args.port!r} is not a TCP port")
    port = int(args.port)
    if port_in_use(bind, port):
        raise Failure(f"{bind} port {port} is already in use; set PORT to another one")
    # The empty prefix gives every path to the program.
    with Site("lighttpd", args.program, bind=bind, port=port, prefix="") as site:
        as_user = f" as {site.user.pw_name}" if site.user else ""
        print(f"serve: lighttpd{as_user} is serving data1 at {site.origin}/ (every path); "
              "Ctrl-C stops it", flush=True)
        print(f"  curl -i '{site.url('/any/path?x=1')}'", flush=True)
        while not site.processes[0].died():
            time.sleep(0.5)
        raise Failure(f"lighttpd exited:\n{site.processes[0].output()}\n{site.read_error_log()}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    host = commands.add_parser("host", help="one host test")
    host.add_argument("host", choices=sorted(HOSTS))
    load = commands.add_parser("load", help="the soak through lighttpd")
    browser = commands.add_parser("browser", help="fetch() from headless chromium")
    served = commands.add_parser("serve", help="serve every path until interrupted")
    served.add_argument("--bind", default="127.0.0.1")
    served.add_argument("--port", default="8080")
    for sub in (host, load, browser, served):
        sub.add_argument("--program", required=True, help="the built data1")
    args = parser.parse_args()

    # SIGTERM and SIGHUP unwind like Ctrl-C does, so every server is stopped on the way out
    # (SIGINT too when the shell that started us in the background ignored it).
    def interrupted(signum, frame):
        raise KeyboardInterrupt
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, interrupted)

    name = {"host": lambda: f"host.{args.host}", "load": lambda: "load.lighttpd",
            "browser": lambda: "client.chromium", "serve": lambda: "serve"}[args.command]()
    try:
        if not os.access(args.program, os.X_OK):
            raise Failure(f"{args.program} is not an executable; build it first")
        {"host": host_test, "load": load_test, "browser": browser_test, "serve": serve}[args.command](args)
    except Failure as failure:
        print(f"{name}: {failure}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print(f"{name}: stopped", file=sys.stderr)
        return 0 if args.command == "serve" else 130
    return 0


if __name__ == "__main__":
    sys.exit(main())
