// data1: a CGI program that answers every request with the same JSON record.
//
// It reads no argument, environment variable or input: whatever the method, path, query
// or body, the response is the same 77 bytes.

#include <cstdio>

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
	return 0;
}
