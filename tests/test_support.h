// What the two harnesses, the CGI program's and the FastCGI responder's, both need.
#ifndef DATA1_TEST_SUPPORT_H
#define DATA1_TEST_SUPPORT_H

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <ostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

// The CGI program's answer as the fixture the tests share states it (DATA1_CGI_RESPONSE, the
// file's path): kept apart from the program's own literals, so that a change to either side
// shows up as a failure. The header block runs to the first empty line and includes it;
// what follows is the body.
struct CgiResponse {
	std::string whole, head, body;
};

inline CgiResponse read_cgi_response()
{
	std::ifstream file(DATA1_CGI_RESPONSE, std::ios::binary);
	const std::string whole{std::istreambuf_iterator<char>(file), {}};
	const auto blank_line = whole.find("\r\n\r\n");
	if (!file || blank_line == std::string::npos)
		throw std::runtime_error(DATA1_CGI_RESPONSE ": no header block ended by an empty line");
	const auto body_start = blank_line + 4;
	return {whole, whole.substr(0, body_start), whole.substr(body_start)};
}

inline const CgiResponse& cgi_response()
{
	static const CgiResponse response = read_cgi_response();
	return response;
}

// A system call's result, or an exception naming the call.
inline int checked(int result, const char* what)
{
	if (result < 0)
		throw std::system_error(errno, std::generic_category(), what);
	return result;
}

// Writes all of data to a pipe or a socket; a peer gone is an exception, not SIGPIPE.
inline void write_all(int fd, const std::string& data)
{
	for (size_t done = 0; done < data.size();) {
		ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
		if (n < 0 && errno == ENOTSOCK)
			n = write(fd, data.data() + done, data.size() - done);
		if (n < 0)
			throw std::system_error(errno, std::generic_category(), "write");
		done += static_cast<size_t>(n);
	}
}

// Writes as much of data as the peer takes before it closes: a program that has read enough
// to judge what it was sent may close with the rest unread, and the rest then meets a closed
// socket (EPIPE, or ECONNRESET).
inline void write_until_closed(int fd, const std::string& data)
{
	for (size_t done = 0; done < data.size();) {
		const ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
		if (n < 0 && (errno == EPIPE || errno == ECONNRESET))
			return;
		if (n < 0)
			throw std::system_error(errno, std::generic_category(), "send");
		done += static_cast<size_t>(n);
	}
}

// Writes the process's own id in decimal at `at`, and returns the end: in a child between
// fork and exec, where nothing may be allocated.
inline char* write_own_pid(char* at)
{
	char digits[16];
	int n = 0;
	for (pid_t own = getpid(); own > 0; own /= 10)
		digits[n++] = static_cast<char>('0' + own % 10);
	while (n > 0)
		*at++ = digits[--n];
	return at;
}

// A table's case is shown by its name, in GoogleTest's messages.
template <typename Case, typename = decltype(std::declval<const Case&>().name)>
std::ostream& operator<<(std::ostream& os, const Case& c)
{
	return os << c.name;
}

#endif
