// What the two harnesses, the CGI program's and the FastCGI responder's, both need.
#ifndef DATA1_TEST_SUPPORT_H
#define DATA1_TEST_SUPPORT_H

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <system_error>
#include <utility>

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
