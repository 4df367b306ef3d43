"""The client side of the host tests: one request through curl, HEAD and a GET after it on
one connection, and what the program's response must be."""

import socket
import subprocess
import tempfile
from pathlib import Path

from testbed.common import Failure, address, need

# The CGI program's answer, as the tests' fixture states it byte for byte: a header block up
# to and with its empty line, then the body.
CGI_RESPONSE = (Path(__file__).resolve().parents[1] / "cgi-response").read_bytes()
HEAD = CGI_RESPONSE[:CGI_RESPONSE.index(b"\r\n\r\n") + 4]
BODY = CGI_RESPONSE[len(HEAD):]
CONTENT_TYPE = next(line.split(":", 1)[1].strip() for line in HEAD.decode().split("\r\n")
                    if line.lower().startswith("content-type:"))
# What the FastCGI responder hands a server: the CGI program's header block with the body's
# length in a field ahead of it, then the body.
FASTCGI_RESPONSE = f"content-length: {len(BODY)}\r\n".encode() + CGI_RESPONSE

# An exchange that takes longer than this is a hang: the program or the host waits for
# something that never comes. Every answer here is a few dozen bytes, and the largest request
# body takes a fraction of a second on loopback; the rest is room for a machine busy with
# the suite's other tests, where a host such as Tomcat can take seconds over one request.
EXCHANGE_SECONDS = 10
# curl's exit status when --max-time ran out.
CURL_TIMED_OUT = 28


class Response:
    def __init__(self, status, headers, body, version="1.1"):
        self.status, self.headers, self.body, self.version = status, headers, body, version

    def header(self, name):
        return [v for n, v in self.headers if n.lower() == name.lower()]


def curl(url, method="GET", body_file=None, as_is=False, chunked=False, headers=(), http2=False):
    """One request through curl, with the header lines given, over HTTP/1.1 or, with http2,
    HTTP/2 without TLS (prior knowledge). HEAD over HTTP/1.1 is head_then_get's, which looks
    at what follows the head on the connection."""
    # --max-time bounds each transfer of the pair on its own, so each is one exchange.
    common = ["--silent", "--show-error", "--http2-prior-knowledge" if http2 else "--http1.1",
              "--max-time", str(EXCHANGE_SECONDS)]
    if as_is:
        common.append("--path-as-is")
    with tempfile.TemporaryDirectory(prefix="data1-curl-") as tmp:
        def transfer(n, options):
            return common + options + ["--dump-header", f"{tmp}/headers{n}",
                                       "--output", f"{tmp}/body{n}",
                                       "--write-out", "%{http_code} %{http_version}\n", url]
        # Options before --next are the first transfer's alone.
        options = [arg for line in headers for arg in ("--header", line)]
        # --head, for curl to expect no body; it writes the head where the body would go.
        options += {"GET": [], "HEAD": ["--head"]}.get(method, ["--request", method])
        if body_file:
            options += ["--data-binary", f"@{body_file}",
                        "--header", "content-type: application/octet-stream"]
        if chunked:
            options += ["--header", "Transfer-Encoding: chunked"]
        run = subprocess.run([need("curl", "curl")] + transfer(0, options), capture_output=True,
                             text=True)
        if run.returncode == CURL_TIMED_OUT:
            raise Failure(f"hang: {method} {url} had no complete response within "
                          f"{EXCHANGE_SECONDS} s ({run.stderr.strip()})")
        if run.returncode != 0:
            raise Failure(f"curl {method} {url}: {run.stderr.strip()}")
        responses = []
        for n, line in enumerate(run.stdout.splitlines()):
            status, version = line.split()
            raw = Path(tmp, f"headers{n}").read_bytes().decode("iso-8859-1")
            body = Path(tmp, f"body{n}")
            # With "Expect: 100-continue" an interim block comes first; the last is the answer.
            block = [b for b in raw.split("\r\n\r\n") if b.strip()][-1]
            headers = [tuple(part.strip() for part in line.split(":", 1))
                       for line in block.split("\r\n")[1:] if ":" in line]
            responses.append(Response(int(status), headers,
                                      body.read_bytes() if body.exists() and method != "HEAD"
                                      else b"", version))
    return responses[0]


class Connection:
    """One HTTP/1.1 connection to the host, read as it comes; every read waits
    EXCHANGE_SECONDS at most."""

    def __init__(self, bind, port):
        self.host = address(bind, port)
        try:
            self.socket = socket.create_connection((bind, port), timeout=EXCHANGE_SECONDS)
        except OSError as error:
            raise Failure(f"cannot connect to {self.host}: {error}")
        self.buffer = b""
        self.ended = False

    def close(self):
        self.socket.close()

    def send(self, method, path, headers=()):
        fields = "".join(f"{line}\r\n" for line in (f"Host: {self.host}", *headers))
        try:
            self.socket.sendall(f"{method} {path} HTTP/1.1\r\n{fields}\r\n".encode())
        except OSError as error:
            raise Failure(f"{method} {path}: {error}")

    def more(self):
        """Reads once; False at the end of the connection."""
        try:
            data = self.socket.recv(65536)
        except socket.timeout:
            raise Failure(f"hang: nothing more from {self.host} within {EXCHANGE_SECONDS} s")
        except ConnectionResetError:
            data = b""
        self.buffer += data
        self.ended = not data
        return bool(data)

    def take(self, n):
        while len(self.buffer) < n:
            if not self.more():
                raise Failure(f"the connection ended {n - len(self.buffer)} bytes short")
        taken, self.buffer = self.buffer[:n], self.buffer[n:]
        return taken

    def take_line(self, end=b"\r\n"):
        while end not in self.buffer:
            if not self.more():
                raise Failure(f"the connection ended inside a line: {self.buffer[:200]!r}")
        return self.take(self.buffer.index(end) + len(end))

    def rest(self):
        """Everything up to the end of the connection."""
        while self.more():
            pass
        taken, self.buffer = self.buffer, b""
        return taken

    def response_head(self):
        """The status and header fields of the next response, and whether the host ends
        the connection after it."""
        block = self.take_line(b"\r\n\r\n").decode("iso-8859-1")
        status_line, *lines = block.split("\r\n")[:-2]
        version, status = status_line.split(" ")[:2]
        headers = [tuple(part.strip() for part in line.split(":", 1)) for line in lines]
        tokens = ",".join(v for n, v in headers if n.lower() == "connection").lower()
        closes = "close" in tokens or (version == "HTTP/1.0" and "keep-alive" not in tokens)
        return int(status), headers, closes

    def body(self, response):
        """The body of a response to anything but HEAD, as its framing says."""
        if any(v.lower() == "chunked" for v in response.header("transfer-encoding")):
            body = b""
            while size := int(self.take_line().split(b";")[0], 16):
                body += self.take(size)
                self.take_line()
            while self.take_line() != b"\r\n":
                pass
            return body
        lengths = response.header("content-length")
        return self.take(int(lengths[0])) if lengths else self.rest()


def head_then_get(bind, port, path, headers=()):
    """HEAD with the header lines given, then a plain GET of the same path on the same
    connection, as a client that keeps its connection does. Returns the HEAD's response,
    the bytes that followed its header block (none, from a host that honours RFC 9110: a
    body sent anyway would be read as the start of the next response), and the GET's.
    A host that ends the connection after the HEAD gets the GET on a new one."""
    connection = Connection(bind, port)
    try:
        connection.send("HEAD", path, headers)
        status, fields, closes = connection.response_head()
        head = Response(status, fields, b"")
        if closes:
            following = connection.rest()
        else:
            # What is there by the time the GET's response begins: a body sent after the
            # HEAD comes first.
            connection.send("GET", path)
            while b"HTTP/" not in connection.buffer and connection.more():
                pass
            start = connection.buffer.find(b"HTTP/")
            following = connection.buffer[:start] if start >= 0 else connection.buffer
            connection.buffer = connection.buffer[len(following):]
            # Ended with nothing said, as a host may end any connection it keeps: a client
            # sends its GET again.
            closes = connection.ended and not connection.buffer
        if closes:
            connection.close()
            connection = Connection(bind, port)
            connection.send("GET", path)
        status, fields, _ = connection.response_head()
        get = Response(status, fields, b"")
        get.body = connection.body(get)
        return head, following, get
    finally:
        connection.close()


def program_response_problems(response, method, content_type=CONTENT_TYPE, body=BODY,
                              length=None):
    """How a response differs from the program's as the host hands it on (its content type
    and body, and with length, the one Content-Length it must say for GET and HEAD alike,
    with no transfer coding); empty when it is the program's."""
    problems = []
    if length is not None and response.header("content-length") != [str(length)]:
        problems.append(f"content-length {response.header('content-length')}, not ['{length}']")
    if length is not None:
        problems += [f"transfer-encoding {value}" for value in response.header("transfer-encoding")]
    if response.status != 200:
        problems.append(f"status {response.status}, not 200")
    content_types = response.header("content-type")
    if content_types != [content_type]:
        problems.append(f"content-type {content_types}, not [{content_type!r}]")
    expected = b"" if method == "HEAD" else body
    if response.body != expected:
        problems.append(f"body {response.body[:200]!r}, not {expected!r}")
    return problems
