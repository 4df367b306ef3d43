"""The hosts: the web servers that run data1, each as Site (server.py) starts it.

A host writes its configuration into the site's scratch folder (configure), says how to start
it (start: the processes, in the foreground), and picks out what in its logs is amiss
(log_problems). The main configuration is our own, standing in for Debian's stock one; the
file it includes is the deploy/ file with the Debian paths replaced.
"""

import contextlib
import os
import pwd
import re
import shutil
import subprocess
from pathlib import Path

from .common import (DEBIAN_CGI_BIN, DEBIAN_FASTCGI_SOCKET, DEBIAN_FCGIWRAP_SOCKET,
                     DEBIAN_PROGRAM, DEPLOY, PREFIX, Failure, address, config_safe, free_port,
                     need, need_file, own_cpus, substitute)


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
    # How long it may take to accept connections, in seconds; None: Site's usual bound.
    start_seconds = None
    # The most of one request body, in bytes, the host keeps on disk while it arrives;
    # None: not measured, and the largest bodies are not sent.
    stored_body_bound = None
    # What the host does to the response of any CGI program, measured with a shell script
    # in the program's place: whether it rewrites the program's content-type field in its
    # own spelling, without the space after a semicolon;
    content_type_unspaced = False
    # it takes the CR LF that starts the body for part of the end of the header block.
    drops_body_line_ends = False
    # Whether it hands the program a body sent chunked.
    chunked_body = True
    # What a FastCGI host logs when a connection it kept to the responder was closed at a
    # restart and it sends the request again on a new one; None: it logs nothing, or does
    # not send again.
    resent_after_restart = None
    # It matches the prefix in any case, so that /DATA1 is the program too.
    prefix_ignores_case = False
    # It speaks HTTP/2 without TLS to a client that starts with it (prior knowledge).
    cleartext_http2 = False
    # A FastCGI host that starts the responder itself and must start it again when it dies.
    starts_responder = False
    # The CPUs it runs on (and so the program), when that matters: None, all of ours.
    cpus = None

    def pinned(self, argv):
        """argv under taskset, on self.cpus CPUs of our own."""
        if self.cpus is None:
            return argv
        cpus = own_cpus(self.cpus, self.name)
        return [need("taskset", "util-linux"), "-c", ",".join(map(str, cpus))] + argv

    def __init__(self, site):
        self.site = site

    def http2_origin(self):
        """Where it speaks HTTP/2 without TLS (prior knowledge); None: nowhere."""
        return self.site.origin if self.cleartext_http2 else None

    def only_the_deploy_prefix(self, prefix):
        if prefix != PREFIX:
            raise Failure(f"{self.name} serves the program at {self.program_path or PREFIX} only")


def debian_python():
    """Debian's own python3, rather than one a user installed in front of it on PATH."""
    debian = "/usr/bin/python3"
    return debian if os.access(debian, os.X_OK) else need("python3", "python3")


class Lighttpd(Host):
    name = "lighttpd"
    deploy = DEPLOY / "lighttpd.conf"
    # The most of one request body it keeps on disk for the program: a chunked body, up to
    # the snippet's server.max-request-size (a body with a length is streamed).
    stored_body_bound = 2 * 1024 * 1024

    def __init__(self, site):
        super().__init__(site)
        self.binary = need("lighttpd", "lighttpd")

    def configure(self, prefix):
        s = self.site
        # The empty prefix gives every path on the site to the program (scripts/serve).
        prefix = config_safe(prefix)
        snippet = substitute(self.deploy.read_text(), {
            f'$HTTP["url"] =~ "^{PREFIX}(/|$)"': f'$HTTP["url"] =~ "^{prefix}(/|$)"',
            f'( "{PREFIX}" => "{DEBIAN_PROGRAM}" )': f'( "{prefix}" => "{s.program}" )',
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
        argv = [self.binary, "-D", "-f", f"{s.scratch}/lighttpd.conf"]
        return [s.spawn("lighttpd", self.pinned(argv), user=s.user)]

    def log_problems(self, text):
        # The 413 for a body above the snippet's server.max-request-size is logged too.
        ordinary = re.compile(r"\(server\.c\.\d+\) server (started|stopped)"
                              r"|\(\w+\.c\.\d+\) request-size too long: \d+ -> 413$")
        return [line for line in text.splitlines() if not ordinary.search(line)]


class Apache2(Host):
    """Apache httpd 2.4 as Debian enables CGI by default: mpm_event with mod_cgid."""
    name = "apache2"
    deploy = DEPLOY / "apache2.conf"
    modules = "/usr/lib/apache2/modules"
    mpm, cgi = "mpm_event", "cgid"
    # The master keeps root to bind and reopen logs; its children run the programs.
    masters = ("apache2",)
    # It streams a body to the program and keeps none of it on disk.
    stored_body_bound = 0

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
                       for m in (self.mpm, "authz_core", "alias", self.cgi, "mime", "dir",
                                 "headers", "env"))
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
        return [line for line in text.splitlines()
                if re.search(r"\[[\w:]*(warn|error|crit|alert|emerg)\]", line)]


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
    # The snippet's client_max_body_size: nginx keeps a body in a file up to that, and
    # answers 413 to a larger one.
    stored_body_bound = 1024 * 1024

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
        os.makedirs(f"{s.scratch}/conf.d", mode=0o755, exist_ok=True)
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
{temp}	# As Debian's nginx.conf does, before the sites.
	include {s.scratch}/conf.d/*.conf;
	server {{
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
        fcgiwrap = s.spawn("fcgiwrap",
                           [self.fcgiwrap, "-f", "-c", "4", "-s", f"unix:{self.socket}"],
                           user=s.user)
        s.wait_until(lambda: Path(self.socket).is_socket(), [fcgiwrap],
                     f"fcgiwrap socket {self.socket}")
        # -e: the error log is open before the configuration is read; keep it in scratch too.
        nginx = s.spawn("nginx", [self.binary, "-c", f"{s.scratch}/nginx.conf", "-e", s.error_log])
        return [fcgiwrap, nginx]

    def log_problems(self, text):
        # nginx warns when it keeps a large request body in a file, and logs the 413 for one
        # above client_max_body_size; that is its own business, not the program's.
        ordinary = re.compile(r"a client request body is buffered to a temporary file"
                              r"|client intended to send too large (chunked )?body")
        lines = [line for line in text.splitlines()
                 if re.search(r"\[(warn|error|crit|alert|emerg)\]", line)
                 and not ordinary.search(line)]
        return lines + self.runner_problems()

    def runner_problems(self):
        """What the process that runs the program wrote: fcgiwrap here."""
        return [f"fcgiwrap: {line}" for line in Path(self.site.processes[0].log)
                .read_text(errors="replace").splitlines()]


class Python(Host):
    """python3 -m http.server --cgi, the standard library's CGI host, which gives the program
    the client's own TCP connection as standard input. It needs no deploy file: it runs
    every executable in cgi-bin/ under its folder, so the program is the only one there;
    the decoys stay outside that folder, where the probes check that nothing is reachable."""
    name = "python"
    program_path = "/cgi-bin/data1"
    # It answers PUT, DELETE and OPTIONS with 501 itself. It passes on any body the program
    # writes after HEAD, and then ends the connection (HTTP/1.0).
    methods = ("GET", "HEAD", "POST")

    def __init__(self, site):
        super().__init__(site)
        self.binary = debian_python()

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
        # sends itself, such as the 404s the probes ask for. Python 3.13 (Debian 13) warns
        # there, each warning with the source line it names after it, that the CGI handler
        # is to be removed in 3.15, and, from 3.12 on, that its threaded server forks for
        # each program: facts about Python's host, not about what the program did.
        ordinary = re.compile(r'^Serving HTTP on |\] ("[A-Z]+ \S+ HTTP/1\.1" \d+ -$|code 40[34], )')
        python_warning = re.compile(
            r"^/usr/lib/python3[.\d]*/http/server\.py:\d+: DeprecationWarning: "
            r"('http\.server\.CGIHTTPRequestHandler' is deprecated and slated for removal"
            r"|This process \(pid=\d+\) is multi-threaded, use of fork\(\) may lead to deadlocks)")
        problems = []
        warned = False
        for line in self.site.processes[0].output().splitlines():
            if python_warning.search(line):
                warned = True
            elif not (warned and line.startswith("  ")) and not ordinary.search(line):
                problems.append(line)
            else:
                warned = False
        return problems


# The fixtures of the hosts that have no deploy file: scripts that stand in for one.
FIXTURES = Path(__file__).resolve().parents[1] / "fixtures"


def install_fixture(site, name):
    """A copy in the scratch folder, which the server's user can reach; the tree may not be."""
    copy = f"{site.scratch}/{name}"
    shutil.copyfile(FIXTURES / name, copy)
    os.chmod(copy, 0o644)
    return copy


class Tomcat(Host):
    """Tomcat 10's CGIServlet, in a CATALINA_BASE of the site's own; it hands the program
    the request body on a pipe."""
    name = "tomcat"
    home = "/usr/share/tomcat10"
    # Tomcat's own convention: the servlet at /cgi-bin/*, which runs the program in
    # WEB-INF/cgi that the first segment below it names, the rest being PATH_INFO. Mapped
    # at /data1/*, it would look for a program named after the next segment instead.
    program_path = "/cgi-bin/data1"
    # cgiMethods * gives the program every method, but it hands the program a body for POST
    # alone: a PUT with a body ends in a NullPointerException, and a 500.
    methods = ("GET", "HEAD", "POST", "DELETE", "OPTIONS")
    # It rewrites the program's content-type field in its own spelling, without the space.
    content_type_unspaced = True
    # The JVM's start, then the deployment of the site: about 5 s on an idle machine, and
    # several times that with the suite's other tests running beside it.
    start_seconds = 60
    # It streams a body into the program's pipe and keeps none of it on disk.
    stored_body_bound = 0

    def __init__(self, site):
        super().__init__(site)
        self.java = need("java", "default-jre-headless")
        self.catalina = need_file(f"{self.home}/bin/catalina.sh", "tomcat10-common")

    def configure(self, prefix):
        s = self.site
        self.only_the_deploy_prefix(prefix)
        # In the writable folder, where the host tests measure what it stores.
        self.base = f"{s.writable}/tomcat"
        cgi = Path(s.www, "WEB-INF", "cgi")
        cgi.mkdir(parents=True, exist_ok=True)
        for folder in (cgi.parent, cgi):
            folder.chmod(0o755)
        shutil.copyfile(s.program, cgi / "data1")
        (cgi / "data1").chmod(0o755)
        os.makedirs(f"{self.base}/conf", mode=0o755, exist_ok=True)
        # Its own folders, which it writes as the server's user: conf/Catalina/localhost is
        # where it would look for a context file of the site.
        for folder in ("logs", "temp", "work", "webapps", "conf/Catalina/localhost"):
            os.makedirs(f"{self.base}/{folder}", mode=0o755, exist_ok=True)
            if s.user:
                os.chown(f"{self.base}/{folder}", s.user.pw_uid, s.user.pw_gid)
        Path(self.base, "conf", "server.xml").write_text(f"""\
<?xml version="1.0" encoding="UTF-8"?>
<!-- No shutdown port: SIGTERM stops it. -->
<Server port="-1">
  <Service name="Catalina">
    <!-- The port opens once the site is ready: bound at once, it would take connections
         and leave them waiting through the start. -->
    <Connector address="{s.bind}" port="{s.port}" protocol="HTTP/1.1" bindOnInit="false" />
    <Engine name="Catalina" defaultHost="localhost">
      <Host name="localhost" appBase="{self.base}/webapps" autoDeploy="false"
            deployOnStartup="false">
        <!-- Error pages without the request's path or the server's version in them. -->
        <Valve className="org.apache.catalina.valves.ErrorReportValve" showReport="false"
               showServerInfo="false" />
        <!-- The CGIServlet runs only in a privileged context. -->
        <Context path="" docBase="{s.www}" privileged="true" />
      </Host>
    </Engine>
  </Service>
</Server>
""")
        Path(self.base, "conf", "web.xml").write_text("""\
<?xml version="1.0" encoding="UTF-8"?>
<web-app xmlns="https://jakarta.ee/xml/ns/jakartaee" version="6.0">
  <servlet>
    <servlet-name>default</servlet-name>
    <servlet-class>org.apache.catalina.servlets.DefaultServlet</servlet-class>
    <load-on-startup>1</load-on-startup>
  </servlet>
  <servlet>
    <servlet-name>cgi</servlet-name>
    <servlet-class>org.apache.catalina.servlets.CGIServlet</servlet-class>
    <init-param>
      <param-name>cgiPathPrefix</param-name><param-value>WEB-INF/cgi</param-value>
    </init-param>
    <!-- Run the program itself, not through perl. -->
    <init-param><param-name>executable</param-name><param-value></param-value></init-param>
    <init-param><param-name>cgiMethods</param-name><param-value>*</param-value></init-param>
    <!-- Ready before the port opens, rather than on the first request. -->
    <load-on-startup>1</load-on-startup>
  </servlet>
  <servlet-mapping>
    <servlet-name>default</servlet-name><url-pattern>/</url-pattern>
  </servlet-mapping>
  <servlet-mapping>
    <servlet-name>cgi</servlet-name><url-pattern>/cgi-bin/*</url-pattern>
  </servlet-mapping>
  <mime-mapping>
    <extension>html</extension><mime-type>text/html;charset=utf-8</mime-type>
  </mime-mapping>
  <welcome-file-list><welcome-file>index.html</welcome-file></welcome-file-list>
</web-app>
""")

    def start(self):
        s = self.site
        env = [f"CATALINA_HOME={self.home}", f"CATALINA_BASE={self.base}",
               f"CATALINA_TMPDIR={self.base}/temp",
               # A small heap and the quick compiler: a test site, started often, beside others.
               "JAVA_OPTS=-Xmx256m -XX:+UseSerialGC -XX:TieredStopAtLevel=1"]
        # catalina.sh run: java in the foreground, its log on standard output.
        return [s.spawn("tomcat", ["/usr/bin/env", *env, self.catalina, "run"], user=s.user)]

    def log_problems(self, text):
        # Its log is its standard output, java.util.logging's: a line of date and source,
        # then the level and the message. Now and then its thread that copies the program's
        # standard error finds that stream closed already, whatever the program: 5 of 50
        # GETs of a shell script in the program's place logged that warning.
        return [line for line in self.site.processes[0].output().splitlines()
                if re.match(r"(SEVERE|WARNING): ", line)
                and line != "WARNING: I/O problems with stderr"]


class Webrick(Host):
    """Ruby's WEBrick, with the program mounted at the prefix by WEBrick::HTTPServlet::
    CGIHandler (tests/hosts/fixtures/webrick.rb). It writes the whole request body into the
    program's pipe, then reads the response from a file once the program has exited."""
    name = "webrick"
    # Its servlets run the program for GET, HEAD and POST; it answers OPTIONS itself (200,
    # an Allow header), and PUT and DELETE with 405.
    methods = ("GET", "HEAD", "POST")
    # It splits the header block from the body at the first run of CR and LF that starts a
    # line, so the body's own leading CR LF is taken as part of the separator: clients get
    # the document alone.
    drops_body_line_ends = True
    # It streams a body into the program's pipe; what it keeps in a file is the program's
    # response, until the program has exited.
    stored_body_bound = 4096

    def __init__(self, site):
        super().__init__(site)
        self.ruby = need("ruby", "ruby")

    def configure(self, prefix):
        s = self.site
        self.only_the_deploy_prefix(prefix)
        self.script = install_fixture(s, "webrick.rb")

    def start(self):
        s = self.site
        return [s.spawn("webrick", [self.ruby, self.script, s.bind, str(s.port), s.program, s.www,
                                    s.writable], user=s.user)]

    def log_problems(self, text):
        # Its log is its standard error; a 404 it sends itself, as the probes ask for, is
        # logged as an error too.
        # WEBrick 1.8 (Debian 12) quotes the path `so', 1.9 (Debian 13) 'so'.
        ordinary = re.compile(r"\] ERROR [`'].*' not found\.$")
        return [line for line in self.site.processes[0].output().splitlines()
                if not ordinary.search(line)]


class Civetweb(Host):
    """civetweb, with the prefix rewritten to the program; it hands the program the request
    body on a pipe."""
    name = "civetweb"
    # It answers PUT and DELETE itself, 401 without a put_delete_auth_file (its own file
    # upload); OPTIONS goes to the program.
    methods = ("GET", "HEAD", "POST", "OPTIONS")
    # It streams a body into the program's pipe and keeps none of it on disk.
    stored_body_bound = 0
    # Its URL patterns ignore case, and so does its cgi_pattern: /DATA1 and /Data1/x run the
    # program too, and a file of the site named DATA1 is out of reach.
    prefix_ignores_case = True

    def __init__(self, site):
        super().__init__(site)
        self.binary = need("civetweb", "civetweb")

    def configure(self, prefix):
        s = self.site
        self.only_the_deploy_prefix(prefix)
        if ":" in s.bind:
            raise Failure("Debian's civetweb is built without IPv6; bind it to an IPv4 address")
        s.write("civetweb.conf", f"""\
listening_ports {address(s.bind, s.port)}
document_root {s.www}
error_log_file {s.error_log}
enable_directory_listing no
# The prefix and the paths below it are the program, and nothing else of its folder is.
url_rewrite_patterns {PREFIX}$={s.program},{PREFIX}/**={s.program}
cgi_pattern {s.program}$
""")

    def start(self):
        s = self.site
        return [s.spawn("civetweb", [self.binary, f"{s.scratch}/civetweb.conf"], user=s.user)]

    def log_problems(self, text):
        return text.splitlines()


class Uwsgi(Host):
    """uWSGI's cgi plugin on an HTTP socket, with the site's files served before it; it
    hands the program the request body on a pipe."""
    name = "uwsgi"
    plugin = "/usr/lib/uwsgi/plugins/cgi_plugin.so"
    # Its HTTP socket reads no chunked body: the program gets none, and the connection is
    # closed with the chunks unread, which resets it. With a shell script in the program's
    # place, 19 of 20 POSTs of 100 KiB sent chunked got no response.
    chunked_body = False
    # It streams a body into the program's pipe and keeps none of it on disk.
    stored_body_bound = 0

    def __init__(self, site):
        super().__init__(site)
        self.binary = need("uwsgi", "uwsgi-core")
        need_file(self.plugin, "uwsgi-core")

    def configure(self, prefix):
        s = self.site
        self.only_the_deploy_prefix(prefix)
        # A folder that holds the program alone, as the cgi plugin's root for every path the
        # site's files do not answer: it runs the program the path's first segment names,
        # the rest being PATH_INFO. A mount of the program itself at the prefix would match
        # /data1.bak too, as a prefix of letters.
        self.root = f"{s.scratch}/uwsgi-cgi"
        os.makedirs(self.root, mode=0o755, exist_ok=True)
        shutil.copyfile(s.program, f"{self.root}/data1")
        os.chmod(f"{self.root}/data1", 0o755)

    def start(self):
        s = self.site
        return [s.spawn("uwsgi", [
            self.binary, "--plugin", "cgi", "--http-socket", address(s.bind, s.port),
            # The cgi plugin takes what the HTTP socket marks with its number, 9.
            "--http-socket-modifier1", "9",
            "--check-static", s.www, "--static-index", "index.html",
            "--cgi", f"/={self.root}",
            # It runs the program for /data1/../secret.txt (and its spellings %2e%2e and
            # ..%2f), with that PATH_INFO: it resolves no dot segment itself.
            "--route", r"(^|/)\.\.(/|$) break:404",
            # A master that stops its workers on SIGTERM, and no line per request.
            "--master", "--processes", "2", "--die-on-term", "--disable-logging",
            # A stop signals each worker twice: the SIGTERM a service manager sends the whole
            # group, and the master's SIGINT. The handler's exit() runs the exit handlers, and
            # the second signal landing among them calls exit() again, which waits forever on
            # glibc's lock of them until the master kills the worker 60 s later; on a busy
            # machine 22 of 300 stops so. With this the handler ends the worker with _exit().
            "--skip-atexit",
            "--logto", s.error_log], user=s.user)]

    def log_problems(self, text):
        # Its log starts with a banner of what it found and ends with its goodbye; what
        # comes between is a problem.
        lines = text.splitlines()
        started = max((i for i, line in enumerate(lines)
                       if line.startswith("spawned uWSGI worker")), default=-1)
        ordinary = re.compile(r"^(SIGINT/SIGTERM received\.\.\.killing workers\.\.\.|"
                              r"worker \d+ buried after \d+ seconds|goodbye to uWSGI\.)$")
        return [line for line in lines[started + 1:] if not ordinary.search(line)]


class Inetd(Host):
    """openbsd-inetd with one service: tests/hosts/fixtures/inetd_cgi.py, which reads the
    request's head from the client's connection, writes the status line and execs the
    program on that connection, as inetd CGI wrappers do."""
    name = "inetd"
    # The body stays in the client's connection until the program reads it.
    stored_body_bound = 0

    def __init__(self, site):
        super().__init__(site)
        self.binary = need("inetd", "openbsd-inetd")
        self.python = debian_python()

    def configure(self, prefix):
        s = self.site
        self.only_the_deploy_prefix(prefix)
        wrapper = install_fixture(s, "inetd_cgi.py")
        user = s.user.pw_name if s.user else pwd.getpwuid(os.getuid()).pw_name
        proto = "tcp6" if ":" in s.bind else "tcp"
        s.write("inetd.conf", f"{address(s.bind, s.port)} stream {proto} nowait {user} "
                              f"{self.python} python3 {wrapper} {s.program} {s.www} "
                              f"{s.error_log}\n")

    def start(self):
        s = self.site
        # -d: in the foreground, with a few lines per connection on standard error.
        return [s.spawn("inetd", [self.binary, "-d", f"{s.scratch}/inetd.conf"], user=s.user)]

    def log_problems(self, text):
        # The error log is the wrapper's standard error and the program's. inetd's own
        # lines say what it started and reaped; any other, or a service that exited with
        # another status than 0, is amiss.
        ordinary = re.compile(r"^(ADD: |someone wants \d+$|accept, ctrl \d+$|\d+ execv |"
                              r"reaping asked for$|\d+ reaped, status 0$)")
        return text.splitlines() + [
            f"inetd: {line}" for line in self.site.processes[0].output().splitlines()
            if not ordinary.search(line)]


# --- FastCGI: one long-lived program for every request -----------------------------------
# nginx, Apache and Caddy reach it on the socket data1.socket holds, which Site makes as
# systemd would (start_responder); lighttpd starts it itself.

def responder_problems(site):
    # The program writes nothing in this mode unless something failed.
    return [f"data1: {line}" for p in site.responders
            for line in p.output().splitlines()]


class FastcgiSnippet:
    """For a CGI host's class: its own main configuration, which includes data1.conf, and in
    that file the FastCGI deploy file instead, with the Debian paths replaced."""

    def configure(self, prefix):
        self.only_the_deploy_prefix(prefix)
        super().configure(prefix)
        self.site.write("data1.conf", substitute(self.fastcgi_deploy.read_text(),
                                                 self.fastcgi_paths(), self.fastcgi_deploy))


class NginxFastcgi(FastcgiSnippet, Nginx):
    name = "nginx-fastcgi"
    fastcgi_deploy = DEPLOY / "nginx-fastcgi.conf"
    # It holds a body in memory up to the snippet's client_body_buffer_size, which is its
    # client_max_body_size too: none of it on disk.
    stored_body_bound = 0

    def __init__(self, site):
        # Nginx's own, but for fcgiwrap, which is not needed here.
        Host.__init__(self, site)
        self.binary = need("nginx", "nginx")
        self.params = need_file("/etc/nginx/fastcgi_params", "nginx-common")

    # The upstream the snippet passes to, which the package puts in /etc/nginx/conf.d/.
    upstream_deploy = DEPLOY / "nginx-upstream.conf"

    # With kept connections: a request written on one the program has just closed, sent
    # again on a new one (fastcgi_next_upstream error).
    resent_after_restart = re.compile(
        r"(writev\(\) failed \(32: Broken pipe\) while sending request"
        r"|recv\(\) failed \(104: Connection reset by peer\) while reading response header"
        r"|upstream prematurely closed connection while reading response header) (?=from |to )")

    def fastcgi_paths(self):
        return {}

    def configure(self, prefix):
        super().configure(prefix)
        s = self.site
        s.write("conf.d/data1-upstream.conf", substitute(self.upstream_deploy.read_text(), {
            f"unix:{DEBIAN_FASTCGI_SOCKET};": f"unix:{s.fastcgi_socket};",
        }, self.upstream_deploy))
        # HTTP/2 without TLS, for a client that starts with it: from nginx 1.25.1 on the site's
        # port does it once told to; before, it takes a port of its own.
        listen = f"\t\tlisten {address(s.bind, s.port)};\n"
        version = re.search(r"nginx/(\d+)\.(\d+)\.(\d+)", subprocess.run(
            [self.binary, "-v"], capture_output=True, text=True).stderr)
        if tuple(map(int, version.groups())) >= (1, 25, 1):
            self.http2_port, http2 = s.port, "\t\thttp2 on;\n"
        else:
            self.http2_port = free_port(s.bind)
            http2 = f"\t\tlisten {address(s.bind, self.http2_port)} http2;\n"
        main = Path(s.scratch, "nginx.conf")
        main.write_text(substitute(main.read_text(), {listen: listen + http2}, main))

    def http2_origin(self):
        return f"http://{address(self.site.bind, self.http2_port)}"

    def start(self):
        s = self.site
        return [s.start_responder(),
                s.spawn("nginx", [self.binary, "-c", f"{s.scratch}/nginx.conf", "-e", s.error_log])]

    def runner_problems(self):
        return responder_problems(self.site)


class Apache2Fastcgi(FastcgiSnippet, Apache2):
    """mpm_event with mod_proxy_fcgi (a2enmod proxy_fcgi, which brings mod_proxy, loaded
    before it) and mod_headers, which Apache2 loads."""
    name = "apache2-fastcgi"
    fastcgi_deploy = DEPLOY / "apache2-fastcgi.conf"
    cgi = "proxy_fcgi"

    def fastcgi_paths(self):
        return {f"unix:{DEBIAN_FASTCGI_SOCKET}|": f"unix:{self.site.fastcgi_socket}|"}

    def configure(self, prefix):
        super().configure(prefix)
        main = Path(self.site.scratch, "apache2.conf")
        main.write_text(substitute(main.read_text(), {
            "LoadModule proxy_fcgi_module": f"LoadModule proxy_module {self.modules}/mod_proxy.so\n"
                                            "LoadModule proxy_fcgi_module",
        }, main))

    def start(self):
        return [self.site.start_responder()] + super().start()

    def log_problems(self, text):
        return super().log_problems(text) + responder_problems(self.site)


class LighttpdFastcgi(FastcgiSnippet, Lighttpd):
    """lighttpd's mod_fastcgi with bin-path: lighttpd starts the program on a socket in its
    run folder, and stops it with SIGTERM when it stops."""
    name = "lighttpd-fastcgi"
    starts_responder = True
    # More than one, as a machine that would have the program run workers of its own.
    cpus = 4
    fastcgi_deploy = DEPLOY / "lighttpd-fastcgi.conf"
    # Any body, up to the snippet's server.max-request-size: mod_fastcgi keeps on disk what
    # the responder has not taken yet, however far behind it is.
    stored_body_bound = 2 * 1024 * 1024

    # What it logs when the host test kills the responder with SIGKILL: the death, the
    # connections refused until it has started the copy again, and, when every copy was
    # killed at once, that none is up for the moment. lighttpd 1.4.69 (Debian 12) logs the
    # refusal as "connect PATH", 1.4.79 (Debian 13) as "connect() PATH"; a request that
    # reaches a killed copy before lighttpd has seen it die is refused too, and sent to
    # another copy while that one is set aside for a second.
    killed_responder = re.compile(r"\(gw_backend\.c\.\d+\) (child signalled: 9$"
                                  r"|connect(\(\))? \S+: Connection refused$"
                                  r"|establishing connection failed: socket: \S+: "
                                  r"Connection refused$"
                                  r"|backend error; we'll disable for \d+secs and send the "
                                  r"request to another backend instead:load: \d+$"
                                  r"|all handlers for \S+ on \S* are down\.$)")

    def log_problems(self, text):
        return [line for line in super().log_problems(text)
                if not self.killed_responder.search(line)]

    def fastcgi_paths(self):
        return {
            f'"bin-path" => "{DEBIAN_PROGRAM}"': f'"bin-path" => "{self.site.program}"',
            '"/run/lighttpd/data1-fastcgi.socket"': f'"{self.site.writable}/data1-fastcgi.socket"',
        }


class Apache2Fcgid(Apache2):
    """mpm_event with mod_fcgid (a2enmod fcgid): Apache starts copies of the program on
    sockets of its own, with the listener as standard input, and starts them again."""
    name = "apache2-fcgid"
    deploy = DEPLOY / "apache2-fcgid.conf"
    cgi = "fcgid"
    starts_responder = True
    cpus = 4
    # The deploy file's FcgidMaxRequestLen; mod_fcgid answers 500 to a longer body, which
    # it keeps in a temporary file of the system's while it arrives.
    largest_body = 1024 * 1024

    def __init__(self, site):
        Host.__init__(self, site)
        self.binary = need("apache2", "apache2")
        need_file(f"{self.modules}/mod_fcgid.so", "libapache2-mod-fcgid")

    def configure(self, prefix):
        super().configure(prefix)
        # Its sockets and process table, which Debian keeps under /var/lib/apache2/fcgid.
        s = self.site
        with open(f"{s.scratch}/apache2.conf", "a") as main:
            main.write(f'FcgidIPCDir "{s.writable}/fcgid"\n'
                       f'FcgidProcessTableFile "{s.writable}/fcgid-table"\n')

    def start(self):
        s = self.site
        return [s.spawn("apache2", self.pinned([self.binary, "-d", s.scratch, "-f",
                                                f"{s.scratch}/apache2.conf", "-DFOREGROUND"]))]

    def log_problems(self, text):
        return super().log_problems(text) + responder_problems(self.site)


class Caddy(Host):
    """Debian's caddy, with our own Caddyfile for the site that imports the deploy file."""
    name = "caddy"
    deploy = DEPLOY / "caddy-fastcgi.caddy"
    # reverse_proxy streams a body to the program and keeps none of it.
    stored_body_bound = 0

    def __init__(self, site):
        super().__init__(site)
        self.binary = need("caddy", "caddy")

    def configure(self, prefix):
        s = self.site
        self.only_the_deploy_prefix(prefix)
        s.write("data1-fastcgi.caddy", substitute(self.deploy.read_text(), {
            f"unix/{DEBIAN_FASTCGI_SOCKET} ": f"unix/{s.fastcgi_socket} ",
            f"root {DEBIAN_CGI_BIN}\n": f"root {s.cgi_bin}\n",
        }, self.deploy))
        # No admin endpoint, no saved configuration and no certificates: nothing of Caddy's
        # outside the scratch folder.
        s.write("Caddyfile", f"""\
{{
	admin off
	auto_https off
	storage file_system {s.writable}/caddy
}}

http://{address(s.bind, s.port)} {{
	bind {s.bind}
	root * {s.www}
	import {s.scratch}/data1-fastcgi.caddy
	file_server
}}
""")

    def start(self):
        s = self.site
        # Caddy keeps its state under the XDG folders of its user's home; keep them here.
        env = dict(os.environ, HOME=s.writable, XDG_CONFIG_HOME=f"{s.writable}/config",
                   XDG_DATA_HOME=f"{s.writable}/data")
        return [s.start_responder(),
                s.spawn("caddy", [self.binary, "run", "--adapter", "caddyfile",
                                  "--config", f"{s.scratch}/Caddyfile"], user=s.user, env=env)]

    def log_problems(self, text):
        # Its log is its standard error, a JSON object per line. It warns of what this
        # configuration turns off, and of the signal that stops it.
        ordinary = re.compile(r'"msg":"(admin endpoint disabled|automatic HTTPS is completely '
                              r'disabled for server|exiting; byeee!! \S+)"')
        caddy = next(p for p in self.site.processes if p.name == "caddy")
        return [line for line in caddy.output().splitlines()
                if re.search(r'"level":"(warn|error|panic|fatal)"', line)
                and not ordinary.search(line)] + responder_problems(self.site)


def release_without_h2o():
    """Skips the test where h2o is missing because the release has none (Debian 13 has
    none): apt, asked about the package, knows of no version of it."""
    # The harness's exception for a test that cannot run here (exit 77).
    from browser_test import Skipped
    try:
        policy = subprocess.run(["apt-cache", "policy", "h2o"], capture_output=True, text=True,
                                timeout=60).stdout
    except FileNotFoundError:
        return
    if not policy.strip():
        with open("/etc/os-release") as os_release:
            release = dict(line.rstrip("\n").split("=", 1) for line in os_release if "=" in line)
        raise Skipped(f"{release.get('PRETTY_NAME', 'this release').strip(chr(34))} has no h2o "
                      f"(apt-cache policy h2o knows no version of it)")


class H2o(Host):
    """Debian's h2o, which runs a CGI program through the gateway it ships, fastcgi-cgi: a
    FastCGI server of its own that starts the program for each request, with the body in a
    file. The path maps to the program by file.file; the gateway is the handler for its
    name's extension, so the program goes by a link named data1.cgi."""
    name = "h2o"
    gateway = "/usr/share/h2o/fastcgi-cgi"
    # It passes on any body the program writes after HEAD, and keeps the connection open;
    # over HTTP/2 it sends it as DATA on the HEAD's stream, which a client takes for a
    # protocol error.
    cleartext_http2 = True
    # It and the gateway keep a body in files of /tmp, outside the site's folder: not
    # measured.
    stored_body_bound = None

    def __init__(self, site):
        super().__init__(site)
        if not shutil.which("h2o", path=os.environ.get("PATH", "") + ":/usr/sbin"):
            release_without_h2o()
        self.binary = need("h2o", "h2o")
        need_file(self.gateway, "h2o")

    def handler(self):
        """The path's handler, in h2o's YAML, indented for its place."""
        link = f"{self.site.cgi_bin}/data1.cgi"
        with contextlib.suppress(FileNotFoundError):
            os.unlink(link)
        os.symlink("data1", link)
        return (f"        file.file: {link}\n"
                f"        file.custom-handler:\n"
                f"          extension: .cgi\n"
                f"          fastcgi.spawn: \"exec {self.gateway}\"\n")

    def configure(self, prefix):
        s = self.site
        self.only_the_deploy_prefix(prefix)
        s.write("h2o.conf", f"""\
listen:
  host: {s.bind}
  port: {s.port}
pid-file: {s.writable}/h2o.pid
error-log: {s.error_log}
hosts:
  default:
    paths:
      {PREFIX}:
{self.handler()}      /:
        file.dir: {s.www}
""")

    def start(self):
        s = self.site
        # Started as the unprivileged user: no user directive, and no process of it as root.
        return [s.spawn("h2o", [self.binary, "-c", f"{s.scratch}/h2o.conf"], user=s.user)]

    def log_problems(self, text):
        ordinary = re.compile(r"^(\[INFO\] raised RLIMIT_NOFILE to \d+"
                              r"|h2o server \(pid:\d+\) is ready to serve requests"
                              # Either, as the stop finds its threads.
                              r"|received SIGTERM[;,] .*)$")
        lines = text.splitlines()
        # Its last line may still be being written as it exits: a start of that line is
        # the line.
        if lines and not text.endswith("\n") and "received SIGTERM".startswith(lines[-1][:16]):
            lines.pop()
        return [line for line in lines if not ordinary.search(line)]


class H2oFastcgi(H2o):
    """h2o's fastcgi.connect to the socket data1.socket would hold, its connections to the
    program kept between requests."""
    name = "h2o-fastcgi"

    def handler(self):
        return (f"        fastcgi.connect:\n"
                f"          port: {self.site.fastcgi_socket}\n"
                f"          type: unix\n"
                f"        fastcgi.timeout.keepalive: 30000\n")

    def start(self):
        return [self.site.start_responder()] + super().start()

    def log_problems(self, text):
        return super().log_problems(text) + responder_problems(self.site)


# The hosts that start the program for each request, and those that reach the long-lived
# FastCGI responder; each has a host test (tests/hosts/CMakeLists.txt asks the harness).
# apache2 is mpm_event with mod_cgid (a Unix socket to the program), apache2-prefork is
# mpm_prefork with mod_cgi (pipes); python gives the program the client's TCP connection.
# tomcat (Tomcat 10's CGIServlet), webrick (Ruby's CGIHandler), civetweb and uwsgi (its cgi
# plugin) hand it the body on a pipe; inetd runs it on the client's TCP connection through
# a wrapper that reads the request's head (fixtures/); h2o runs it through the CGI gateway
# its package ships. nginx, Apache's mod_proxy_fcgi, Caddy and h2o reach the one long-lived
# FastCGI process on the socket data1.socket would hold; lighttpd and Apache's mod_fcgid
# start copies of the program themselves.
CGI_HOSTS = (Lighttpd, Apache2, Apache2Prefork, Nginx, Python, Tomcat, Webrick, Civetweb, Uwsgi,
             Inetd, H2o)
FASTCGI_HOSTS = (NginxFastcgi, Apache2Fastcgi, LighttpdFastcgi, Apache2Fcgid, Caddy, H2oFastcgi)
HOSTS = {host.name: host for host in CGI_HOSTS + FASTCGI_HOSTS}
