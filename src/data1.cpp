// data1: a CGI program that answers every request with the same JSON record.
//
// It reads no argument, environment variable or input: whatever the method, path, query
// or body, the response is the same 77 bytes.

#include <cstdio>

int main(int, char**)
{
	// puts supplies the LF of each CR LF. The second line ends the header block and also
	// starts the body with CR LF: JSON allows white space before a value, and clients
	// get exactly the bytes they always have.
	std::puts("content-type: application/json; charset=utf-8\r");
	std::puts("\r\n\r");
	std::printf("{\"id\": 1, \"name\": \"varko\"}");

	// The writes above may only have filled the buffer, and the flush at exit can still
	// fail (a closed descriptor, a full disk). Close here, where a failure can be told:
	// a truncated response must not leave behind a successful exit status.
	const bool failed = std::ferror(stdout);
	if (std::fclose(stdout) != 0 || failed) {
		std::perror("data1: write error");
		return 1;
	}
	return 0;
}
