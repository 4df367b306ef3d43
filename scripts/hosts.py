"""The hosts: the web servers that run data1, each as Site (site.py) starts it.

A host writes its configuration into the site's scratch folder (configure), says how to start
it (start: the processes, in the foreground), and picks out what in its logs is amiss
(log_problems). The main configuration is our own, standing in for Debian's stock one; the
file it includes is the deploy/ file with the Debian paths replaced.
"""

import contextlib
import os
import re
import shutil
from pathlib import Path

from .common import (DEBIAN_CGI_BIN, DEBIAN_FCGIWRAP_SOCKET, DEBIAN_PROGRAM, DEPLOY, PREFIX,
                   Failure, address, config_safe, need, need_file, substitute)


class Host:
    """What every host shares: the site it belongs to and its defaults."""
    # The path the program is served at when it is not the site's prefix.
    program_path = None
    # The methods the host runs the program for; it answers any other itself.
    methods = ("GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS")
    # The largest request body, in bytes, the host takes in good time; None: no limit.
    largest_body = None
    # Processes that keep root to listen and run no program themselves.
    masters = ()

    def __init__(self, site):
        self.site = site

    def only_the_deploy_prefix(self, prefix):
        if prefix != PREFIX:
            raise Failure(f"{self.name} serves the program at {self.program_path or PREFIX} only")


class Lighttpd(Host):
    name = "lighttpd"
    deploy = DEPLOY / "lighttpd.conf"

    def __init__(self, site):
        super().__init__(site)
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
mimetype.assign = ( ".html" => "text/html; charset=utf-8",
                    ".json" => "application/json; charset=utf-8" )
include "{s.scratch}/data1.conf"
# And those it loads after them.
server.modules += ( "mod_dirlisting", "mod_staticfile" )
""")

    def start(self):
        s = self.site
        # -D: in the foreground, so that it stays the process we wait for. Started as the
        # unprivileged user instead of switching to it (server.username): a change of user
        # clears the parent-death signal, and lighttpd would outlive a killed harness.
        return [s.spawn("lighttpd", [self.binary, "-D", "-f", f"{s.scratch}/lighttpd.conf"],
                        user=s.user)]

    def log_problems(self, text):
        ordinary = re.compile(r"\(server\.c\.\d+\) server (started|stopped)")
        return [line for line in text.splitlines() if not ordinary.search(line)]


class Apache2(Host):
    """Apache httpd 2.4 as Debian enables CGI by default: mpm_event with mod_cgid."""
    name = "apache2"
    deploy = DEPLOY / "apache2.conf"
    modules = "/usr/lib/apache2/modules"
    mpm, cgi = "mpm_event", "cgid"
    # The master keeps root to bind and reopen logs; its children run the programs.
    masters = ("apache2",)

    def __init__(self, site):
        super().__init__(site)
        self.binary = need("apache2", "apache2")
        need_file(f"{self.modules}/mod_{self.cgi}.so", "apache2")

    def configure(self, prefix):
        s = self.site
        self.only_the_deploy_prefix(prefix)
        snippet = substitute(self.deploy.read_text(), {DEBIAN_CGI_BIN: s.cgi_bin}, self.deploy)
        s.write("data1.conf", snippet)
        user = f"User {s.user.pw_name}\nGroup {s.group}\n" if s.user else ""
        load = "".join(f"LoadModule {m}_module {self.modules}/mod_{m}.so\n"
                       for m in (self.mpm, "authz_core", "alias", self.cgi, "mime", "dir"))
        s.write("apache2.conf", f"""\
ServerRoot "{s.scratch}"
DefaultRuntimeDir "{s.scratch}"
{load}Listen {address(s.bind, s.port)}
ServerName localhost
PidFile "{s.scratch}/apache2.pid"
ErrorLog "{s.error_log}"
LogLevel warn
<IfModule cgid_module>
	ScriptSock "{s.scratch}/cgid.sock"
</IfModule>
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
        # mod_cgi logs AH02651 when the program has ended before it took the whole body from
        # its pipe, and drops the rest itself: RFC 3875 lets a program read none of it, and
        # the response is whole (the host test checks it).
        return [line for line in text.splitlines()
                if re.search(r"\[[\w:]*(warn|error|crit|alert|emerg)\]", line)
                and "AH02651: Error writing request body to script" not in line]


class Apache2Prefork(Apache2):
    """Apache as Debian has it wherever mod_php is installed (a2dismod mpm_event; a2enmod
    mpm_prefork cgi): mod_cgi, which hands the program its body on a pipe."""
    name = "apache2-prefork"
    mpm, cgi = "mpm_prefork", "cgi"


class Nginx(Host):
    name = "nginx"
    deploy = DEPLOY / "nginx.conf"
    # The master keeps root to bind and reopen logs; fcgiwrap runs the program.
    masters = ("nginx",)

    def __init__(self, site):
        super().__init__(site)
        self.binary = need("nginx", "nginx")
        self.fcgiwrap = need("fcgiwrap", "fcgiwrap")
        self.params = need_file("/etc/nginx/fastcgi_params", "nginx-common")

    def configure(self, prefix):
        s = self.site
        self.only_the_deploy_prefix(prefix)
        self.socket = f"{s.writable}/fcgiwrap.socket"
        snippet = substitute(self.deploy.read_text(), {
            DEBIAN_PROGRAM: s.program,
            f"unix:{DEBIAN_FCGIWRAP_SOCKET}": f"unix:{self.socket}",
        }, self.deploy)
        s.write("data1.conf", snippet)
        # "include fastcgi_params" is relative to the main configuration's folder.
        shutil.copy(self.params, f"{s.scratch}/fastcgi_params")
        user = f"user {s.user.pw_name} {s.group};\n" if s.user else ""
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
		listen {address(s.bind, s.port)};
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


class Python(Host):
    """python3 -m http.server --cgi, the standard library's CGI host, which gives the program
    the client's own TCP connection as standard input. It needs no deploy file: it runs
    every executable in cgi-bin/ under its folder, so the program is the only one there;
    the decoys stay outside that folder, where the probes check that nothing is reachable."""
    name = "python"
    program_path = "/cgi-bin/data1"
    # It answers PUT, DELETE and OPTIONS with 501 itself, and sends a body after HEAD.
    methods = ("GET", "POST")

    def __init__(self, site):
        super().__init__(site)
        # Debian's own, rather than one a user installed in front of it on PATH.
        debian = "/usr/bin/python3"
        self.binary = debian if os.access(debian, os.X_OK) else need("python3", "python3")

    def configure(self, prefix):
        s = self.site
        self.only_the_deploy_prefix(prefix)
        cgi_bin = Path(s.www, "cgi-bin")
        cgi_bin.mkdir(mode=0o755, exist_ok=True)
        shutil.copyfile(s.program, cgi_bin / "data1")
        (cgi_bin / "data1").chmod(0o755)

    def start(self):
        s = self.site
        # Started as the unprivileged user: as root it would run the program as nobody but
        # keep group root, and a change of user would clear the parent-death signal.
        return [s.spawn("python", [self.binary, "-m", "http.server", "--cgi", "--bind", s.bind,
                                   "--directory", s.www, str(s.port)], user=s.user)]

    def log_problems(self, text):
        # Its log is its standard error: a line per request, and one per error response it
        # sends itself, such as the 404s the probes ask for.
        ordinary = re.compile(r'^Serving HTTP on |\] ("[A-Z]+ \S+ HTTP/1\.1" \d+ -$|code 40[34], )')
        return [line for line in self.site.processes[0].output().splitlines()
                if not ordinary.search(line)]


# The hosts that start the program for each request, and those that reach the long-lived
# FastCGI responder.
CGI_HOSTS = (Lighttpd, Apache2, Apache2Prefork, Nginx, Python)
FASTCGI_HOSTS = ()
HOSTS = {host.name: host for host in CGI_HOSTS + FASTCGI_HOSTS}
