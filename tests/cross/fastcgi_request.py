#!/usr/bin/env python3
"""One FastCGI request to the program started on a listening socket, as spawn-fcgi and
systemd start it, checked record by record; then SIGTERM, and a clean exit.

    fastcgi_request.py COMMAND...      (qemu-mips-static -cpu 24Kc build/data1)

The request id and every length have two different bytes, so that a parse reading a 16-bit
field in the machine's own byte order, or swapping it where it need not, answers the wrong
request or loses the record boundaries on one of the two byte orders.
"""
import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile
from pathlib import Path

# The CGI program's answer as the tests' fixture states it, with the body's length ahead of
# its header block, which ends at the first empty line.
CGI_RESPONSE = (Path(__file__).resolve().parents[1] / "cgi-response").read_bytes()
RESPONSE_BODY = CGI_RESPONSE[CGI_RESPONSE.index(b"\r\n\r\n") + 4:]
RESPONSE = b"content-length: %d\r\n" % len(RESPONSE_BODY) + CGI_RESPONSE
BEGIN_REQUEST, END_REQUEST, PARAMS, STDIN, STDOUT, STDERR = 1, 3, 4, 5, 6, 7
REQUEST_ID = 0x0102
PARAMS_LENGTH = 0x0105
BODY_LENGTH = 0x0203
BOUND_S = 30  # qemu-user is slow, but not this slow: a hang, not a slow answer


def fail(message):
    sys.exit(f"FAIL: {message}")


def record(kind, content, padding=0):
    header = struct.pack(">BBHHBx", 1, kind, REQUEST_ID, len(content), padding)
    return header + content + b"\0" * padding


def pair(name, value):
    # Both lengths below 128: one byte each.
    return bytes([len(name), len(value)]) + name + value


def params():
    content = (pair(b"REQUEST_METHOD", b"POST") + pair(b"SCRIPT_NAME", b"/data1") +
               pair(b"CONTENT_LENGTH", str(BODY_LENGTH).encode()))
    filler = PARAMS_LENGTH - len(content) - 2 - len(b"HTTP_X_FILLER")
    return content + pair(b"HTTP_X_FILLER", b"x" * filler)


def read_exactly(connection, size):
    data = b""
    while len(data) < size:
        piece = connection.recv(size - len(data))
        if not piece:
            fail(f"the connection closed {len(data)} bytes into a {size}-byte read")
        data += piece
    return data


def main():
    request = (record(BEGIN_REQUEST, struct.pack(">HB5x", 1, 0)) +
               record(PARAMS, params(), padding=3) + record(PARAMS, b"") +
               record(STDIN, b"b" * BODY_LENGTH, padding=5) + record(STDIN, b""))
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "socket")
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(path)
        listener.listen(8)
        program = subprocess.Popen(sys.argv[1:], stdin=listener)
        listener.close()
        try:
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as connection:
                connection.settimeout(BOUND_S)
                connection.connect(path)
                connection.sendall(request)
                stdout, ended = b"", None
                while ended is None:
                    version, kind, rid, length, padding = struct.unpack(
                        ">BBHHBx", read_exactly(connection, 8))
                    content = read_exactly(connection, length + padding)[:length]
                    if version != 1 or rid != REQUEST_ID:
                        fail(f"a record of version {version} for request {rid:#06x}, "
                             f"expected version 1 and request {REQUEST_ID:#06x}")
                    if kind == STDOUT:
                        stdout += content
                    elif kind == END_REQUEST:
                        ended = content
                    else:
                        fail(f"a record of type {kind}: {content[:200]!r}")
                if stdout != RESPONSE:
                    fail(f"the response was {stdout!r}")
                if ended != bytes(8):
                    fail(f"the request ended with {ended!r}, expected status 0, complete")
                # Without FCGI_KEEP_CONN the responder closes the connection.
                if connection.recv(1) != b"":
                    fail("data after the end of the request")
            program.send_signal(signal.SIGTERM)
            status = program.wait(BOUND_S)
        except (OSError, subprocess.TimeoutExpired) as error:
            fail(f"{error}")
        finally:
            if program.poll() is None:
                program.kill()
                program.wait()
    if status != 0:
        fail(f"exit status {status} after SIGTERM")
    print(f"PASS: request {REQUEST_ID:#06x} answered, {PARAMS_LENGTH}-byte parameters, "
          f"{BODY_LENGTH}-byte body, clean exit on SIGTERM")


main()
