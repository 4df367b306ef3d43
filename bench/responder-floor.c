// The floor for a FastCGI responder: one epoll loop on the listener it is given, as data1 is
// (descriptor 3 where systemd's LISTEN_FDS says so, else standard input), that answers every request with the bytes of data1's reply, made once.
// It checks nothing: a record is taken at its header's word, and only the end of a request's
// STDIN and BEGIN_REQUEST's keep-connection flag are looked at. What it costs is what any
// responder must spend on the system calls; it is a measure, not a program to run.
//
// Built with -DLOOPS=N it forks into N such loops on the one listener, each waiting on it
// with EPOLLEXCLUSIVE, so that the kernel wakes the first that is waiting: what a second
// process costs with nothing of data1's in it.
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#ifndef LOOPS
#define LOOPS 1
#endif

#define SLOTS 4096
#define INPUT 8192

static const char body[] =
	"content-length: 28\r\ncontent-type: application/json; charset=utf-8\r\n\r\n"
	"\r\n{\"id\": 1, \"name\": \"varko\"}";

// STDOUT of 97 bytes padded by 7, the empty STDOUT, END_REQUEST: id in bytes 2-3 of each.
static unsigned char reply[8 + 104 + 8 + 16];
static const int id_at[] = {2, 8 + 104 + 2, 8 + 104 + 8 + 2};

static struct {
	unsigned char in[INPUT];
	size_t have;
	int keep;
} slot[SLOTS];

static void stop(int signal)
{
	(void)signal;
	_exit(0);
}

int main(void)
{
	static const unsigned char stdout_header[] = {1, 6, 0, 1, 0, 97, 7, 0};
	static const unsigned char end_stdout[] = {1, 6, 0, 1, 0, 0, 0, 0};
	static const unsigned char end_request[] = {1, 3, 0, 1, 0, 8, 0, 0};
	memcpy(reply, stdout_header, 8);
	memcpy(reply + 8, body, 97);
	memcpy(reply + 112, end_stdout, 8);
	memcpy(reply + 120, end_request, 8);

	signal(SIGTERM, stop);
	signal(SIGPIPE, SIG_IGN);
	const int listener = getenv("LISTEN_FDS") ? 3 : 0;
	struct epoll_event e = {.events = EPOLLIN, .data.u64 = SLOTS};
	if (LOOPS > 1) {
		// A loop woken for a connection that another took must not wait in accept.
		fcntl(listener, F_SETFL, fcntl(listener, F_GETFL) | O_NONBLOCK);
		e.events |= EPOLLEXCLUSIVE;
		const pid_t parent = getpid();
		for (int i = 1; i < LOOPS; ++i)
			if (fork() == 0) {
				prctl(PR_SET_PDEATHSIG, SIGTERM);
				if (getppid() != parent)
					_exit(0);
				break;
			}
	}
	int ep = epoll_create1(0);
	epoll_ctl(ep, EPOLL_CTL_ADD, listener, &e);
	e.events = EPOLLIN;
	struct epoll_event ready[64];
	for (;;) {
		int n = epoll_wait(ep, ready, 64, -1);
		for (int i = 0; i < n; ++i) {
			if (ready[i].data.u64 == SLOTS) {
				int fd = accept4(listener, NULL, NULL, SOCK_NONBLOCK);
				if (fd < 0 || fd >= SLOTS) {
					if (fd >= 0)
						close(fd);
					continue;
				}
				slot[fd].have = 0;
				e.data.u64 = (unsigned)fd;
				epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e);
				continue;
			}
			int fd = (int)ready[i].data.u64;
			ssize_t got = recv(fd, slot[fd].in + slot[fd].have, INPUT - slot[fd].have, 0);
			if (got <= 0) {
				close(fd);
				continue;
			}
			slot[fd].have += (size_t)got;
			size_t at = 0;
			int close_it = 0;
			// Whole records only; a partial one waits for the rest.
			while (slot[fd].have - at >= 8) {
				unsigned char* h = slot[fd].in + at;
				size_t length = 8 + (size_t)(h[4] << 8 | h[5]) + h[6];
				if (slot[fd].have - at < length)
					break;
				if (h[1] == 1)
					slot[fd].keep = h[10] & 1;
				if (h[1] == 5 && h[4] == 0 && h[5] == 0) {
					for (int k = 0; k < 3; ++k) {
						reply[id_at[k]] = h[2];
						reply[id_at[k] + 1] = h[3];
					}
					send(fd, reply, sizeof reply, MSG_NOSIGNAL);
					if (!slot[fd].keep)
						close_it = 1;
				}
				at += length;
			}
			memmove(slot[fd].in, slot[fd].in + at, slot[fd].have - at);
			slot[fd].have -= at;
			if (close_it)
				close(fd);
		}
	}
}
