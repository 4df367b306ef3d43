// data1: a CGI program that answers every request with the same JSON record.
//
// It reads no argument, environment variable or file, and no request body but to throw it
// away: whatever the method, path, query or body, the response is the same 77 bytes.

#include <cstdio>

#include <sys/socket.h>
#include <unistd.h>

int main(int, char**)
{
	// A buffer of our own spares the run stdio's allocation of one, and a single fputs
	// spares it printf: a web server pays for every page a run touches, on every request.
	static char buffer[BUFSIZ];
	std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);

	std::fputs(
		"content-type: application/json; charset=utf-8\r\n"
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
	const bool failed = std::ferror(stdout);
	if (std::fclose(stdout) != 0 || failed) {
		std::perror("data1: write error");
		return 1;
	}

	// Apache's mod_cgid hands the program one socket for both the request body and the
	// response, and a socket closed with data still unread is reset, which makes the
	// server lose the response it has not yet read to its end. So there, and only there,
	// the body is read to its end and thrown away: the server closes its side after the
	// body. recv reads nothing from a pipe, a file or /dev/null (it fails with ENOTSOCK),
	// so those are never read or waited on. The stream is closed, so its buffer is free.
	while (recv(STDIN_FILENO, buffer, sizeof buffer, 0) > 0)
		;
	return 0;
}
