// data1: a CGI program that answers every request with the same JSON record.
//
// It reads no argument and no file, and no request body but to throw one away where the
// host needs that: whatever the method, path, query or body, the response is the same 77
// bytes.

// The C library's own headers: libstdc++'s <cstdio> and friends are made for glibc, and the
// static build compiles against musl.
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int, char**)
{
	// A buffer of our own spares the run stdio's allocation of one, and a single fputs
	// spares it printf: a web server pays for every page a run touches, on every request.
	static char buffer[BUFSIZ];
	setvbuf(stdout, buffer, _IOFBF, sizeof buffer);

	fputs("content-type: application/json; charset=utf-8\r\n"
	      // The empty line that ends the header block. The CR LF after it starts the body:
	      // JSON allows white space before a value, and clients get exactly the bytes they
	      // always have.
	      "\r\n"
	      "\r\n"
	      "{\"id\": 1, \"name\": \"varko\"}",
	      stdout);

	// The write above may only have filled the buffer, and the flush can still fail (a
	// closed descriptor, a full disk). Close here, where a failure can be told: a
	// truncated response must not leave behind a successful exit status.
	const bool failed = ferror(stdout);
	if (fclose(stdout) != 0 || failed) {
		perror("data1: write error");
		return 1;
	}

	// Apache's mod_cgid hands the program one Unix socket for both the request body and
	// the response, and the program's exit is the last close of its end: closed with data
	// still unread, the socket is reset, and Apache loses the response it has not yet read
	// to its end. So there, and only there, the body is read and thrown away. Every other
	// standard input is left alone: a pipe, a file or /dev/null (getsockname fails with
	// ENOTSOCK), and above all the client's own TCP connection (Python's http.server,
	// mini_httpd, thttpd), where the client waits for the response with the connection
	// open, so a read would wait for it, and the host closes the connection itself.
	sockaddr_storage address;
	socklen_t length = sizeof address;
	if (getsockname(STDIN_FILENO, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
	    address.ss_family != AF_UNIX)
		return 0;

	// A request with neither a length nor a transfer coding has no body (RFC 9112, 6.3),
	// and Apache passes none: a read would only wait for Apache to shut its side.
	const char* content_length = getenv("CONTENT_LENGTH");
	if (!content_length && !getenv("HTTP_TRANSFER_ENCODING"))
		return 0;
	// RFC 3875: no more than CONTENT_LENGTH bytes, when it is a plain decimal number.
	// Without one (Apache passes a chunked body that way), or with anything else, read to
	// end of file: Apache shuts its side of the socket after the body.
	unsigned long long left = ULLONG_MAX;
	if (content_length && *content_length) {
		unsigned long long n = 0;
		const char* digit = content_length;
		for (; *digit >= '0' && *digit <= '9'; ++digit) {
			const auto value = static_cast<unsigned long long>(*digit - '0');
			if (n > (ULLONG_MAX - value) / 10)
				break;
			n = n * 10 + value;
		}
		if (*digit == '\0')
			left = n;
	}
	// The stream is closed, so its buffer is free.
	while (left > 0) {
		const ssize_t n = read(STDIN_FILENO, buffer, left < sizeof buffer ? left : sizeof buffer);
		if (n <= 0)
			break;
		left -= static_cast<unsigned long long>(n);
	}
	return 0;
}
