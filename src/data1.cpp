// data1: a CGI program that answers every request with the same JSON record.
//
// It reads no argument and no file, and no request body but to throw one away where the
// host needs that: whatever the method, path, query or body, the response is the same 77
// bytes below, of which a HEAD request gets the first 49, the header block. Started on a
// listening socket, it is a FastCGI responder instead (fastcgi.cpp), which sends the same.

// The C library's own headers: libstdc++'s <cstdio> and friends are made for glibc, and the
// static build compiles against musl.
#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fastcgi.h"

// The header block, all that a HEAD request gets (RFC 3875 4.3.2): the one header line, and
// the empty line that ends the block.
const char response_head[] =
	"content-type: application/json; charset=utf-8\r\n"
	"\r\n";
// The body. The CR LF starts it: JSON allows white space before a value, and clients get
// exactly the bytes they always have.
const char response_body[] =
	"\r\n"
	"{\"id\": 1, \"name\": \"varko\"}";

int main(int, char**)
{
	// A FastCGI server (systemd's socket, lighttpd's bin-path, spawn-fcgi) hands its
	// program a listening socket; no CGI host does.
	const int listener = fastcgi_listener();
	if (listener >= 0)
		return serve_fastcgi(listener);

	// A buffer of our own spares the run stdio's allocation of one, and fputs spares
	// it printf: a web server pays for every page a run touches, on every request.
	// 16 KiB, because the body below is read into it too, a system call per buffer.
	static char buffer[16 * 1024];
	setvbuf(stdout, buffer, _IOFBF, sizeof buffer);

	fputs(response_head, stdout);
	// RFC 3875 4.3.2: no body for HEAD. Not every host drops one: h2o and Python's
	// http.server pass it on, and a client takes it for the start of the next response.
	const char* method = getenv("REQUEST_METHOD");
	if (!method || strcmp(method, "HEAD") != 0)
		fputs(response_body, stdout);

	// The writes above may only have filled the buffer, and the flush can still fail (a
	// closed descriptor, a full disk). Close here, where a failure can be told: a
	// truncated response must not leave behind a successful exit status.
	const bool failed = ferror(stdout);
	if (fclose(stdout) != 0 || failed) {
		perror("data1: write error");
		return 1;
	}

	// Many hosts write the whole request body before they read the response (Tomcat,
	// WEBrick, civetweb, uWSGI, mod_cgi), or hand over the client's own connection and
	// reset it when it is closed with data unread (an inetd service, Apache's mod_cgid on
	// its Unix socket). So the body is read and thrown away, once the response is out.
	// Without a length or a transfer coding there is none (RFC 9112, 6.3), and an empty
	// length is how Tomcat and Python's http.server say so: nothing to wait for.
	const char* content_length = getenv("CONTENT_LENGTH");
	if ((!content_length || !*content_length) && !getenv("HTTP_TRANSFER_ENCODING"))
		return 0;
	// Only a pipe or a socket has a writer that may wait on us; a file, /dev/null or a
	// terminal has not, and a closed descriptor fails fstat.
	struct stat input;
	if (fstat(STDIN_FILENO, &input) != 0 || !(S_ISFIFO(input.st_mode) || S_ISSOCK(input.st_mode)))
		return 0;
	// Each read waits a bounded time for its first byte: a host may keep the descriptor
	// open and never send the rest (mini_httpd, which took part of the body itself), and a
	// body without a length on a client's connection never ends. A host feeding a pipe or
	// a Unix socket relays a client that may pause mid-body, so that gets 2 s; on the
	// client's own TCP connection, anything not already there when the response has gone
	// out is the client's next request or nothing, so 200 ms. No bound suits every client:
	// WEBrick relays the body in 64 KiB blocks, so a client pausing longer than 2 s there
	// loses its answer.
	int wait_ms = 2000;
	sockaddr_storage address;
	socklen_t length = sizeof address;
	if (S_ISSOCK(input.st_mode) &&
	    getsockname(STDIN_FILENO, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
	    (address.ss_family == AF_INET || address.ss_family == AF_INET6))
		wait_ms = 200;
	// RFC 3875: no more than CONTENT_LENGTH bytes, when it is a plain decimal number; what
	// follows on a socket is not ours. Without one (a chunked body), with one too large to
	// count (a body longer than any read here), or with anything else, read to end of file.
	unsigned long long left = ULLONG_MAX;
	if (content_length && *content_length >= '0' && *content_length <= '9') {
		char* end;
		errno = 0;
		const unsigned long long n = strtoull(content_length, &end, 10);
		if (*end == '\0' && errno != ERANGE)
			left = n;
	}
	// The stream is closed, so its buffer is free.
	pollfd in = {STDIN_FILENO, POLLIN, 0};
	while (left > 0 && poll(&in, 1, wait_ms) > 0) {
		const ssize_t n = read(STDIN_FILENO, buffer,
				       static_cast<size_t>(left < sizeof buffer ? left : sizeof buffer));
		if (n <= 0)
			break;
		left -= static_cast<unsigned long long>(n);
	}
	return 0;
}
