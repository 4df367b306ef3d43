// The FastCGI responder: worker processes by the CPUs it may run on, each one event loop,
// every connection a fixed slot.
//
// A FastCGI server (systemd's socket unit, lighttpd's bin-path, Apache's mod_fcgid,
// spawn-fcgi) starts the program with a listening socket as standard input, or hands it
// over as systemd's socket passing does, and connects to it; on every connection it sends
// records. Each request gets the 77 bytes the CGI program writes (a HEAD request the first
// 49) behind a content-length field, as one FCGI_STDOUT stream, then FCGI_END_REQUEST.
// Handed the listener by systemd's socket passing, with CPUs enough for more than one
// worker, the first process only supervises: it starts the workers, each with the loop and
// table of its own on the one listener, and starts a worker again when one ends. A server
// that hands it over as standard input runs the copies itself.
//
// Here, the start: which listener, how many workers, how many connections each. Then
// supervisor.cpp (the workers), loop.cpp (the loop of each and its connections) and
// records.cpp (the record protocol), each using the next.

#include "fastcgi.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "supervisor.h"

// The benchmark builds copies with a fixed number of workers (a positive number), to set the
// rule in workers_for() beside the alternatives on the same machine, and the test suite one
// with a worker per CPU (-1), to get the workers a test needs from the CPUs it gives. The
// program has no such option.
#ifndef DATA1_FASTCGI_WORKERS
#define DATA1_FASTCGI_WORKERS 0
#endif

namespace {

bool descriptors_for_one_connection(int listener);
int workers_for(int cpus);

}  // namespace

int fastcgi_listener()
{
	// systemd's socket passing (sd_listen_fds(3)): the sockets from descriptor 3 on, and
	// LISTEN_PID naming the process they are for, so that no other process, such as a CGI
	// program started by it, takes them for its own. One socket, which must be a listening
	// stream socket: anything else there is a socket unit's mistake (Accept=yes, a
	// datagram socket), which serve_fastcgi says, rather than answer as a CGI program
	// nobody will read. A CGI request pays for one look at the environment here, and no
	// system call.
	const char* pid = getenv("LISTEN_PID");
	const char* fds = pid ? getenv("LISTEN_FDS") : nullptr;
	if (fds && strcmp(fds, "1") == 0 && *pid >= '0' && *pid <= '9') {
		// A number too large for the C library names no process, as a sign, a space or
		// anything after the digits makes it none.
		char* end;
		errno = 0;
		const unsigned long n = strtoul(pid, &end, 10);
		if (errno == 0 && *end == '\0' && n == static_cast<unsigned long>(getpid())) {
			// The workers, and anything else, are not the process they were for. Taken
			// out of the environment in place: unsetenv would bring a whole allocator
			// into the static build.
			char** kept = environ;
			for (char** e = environ; *e; ++e)
				if (strncmp(*e, "LISTEN_PID=", 11) != 0 && strncmp(*e, "LISTEN_FDS=", 11) != 0 &&
				    strncmp(*e, "LISTEN_FDNAMES=", 15) != 0)
					*kept++ = *e;
			*kept = nullptr;
			return 3;
		}
	}
	// lighttpd's bin-path, mod_fcgid, spawn-fcgi and systemd's StandardInput=socket hand it
	// over as standard input; no CGI host does.
	int listening = 0;
	socklen_t size = sizeof listening;
	if (getsockopt(STDIN_FILENO, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening)
		return STDIN_FILENO;
	return -1;
}

int serve_fastcgi(int listener)
{
	// A closed descriptor, a file, a connection or a datagram socket alike: one reason, the
	// same whichever C library names the errors.
	int type = 0, listening = 0;
	socklen_t type_size = sizeof type, listening_size = sizeof listening;
	if (getsockopt(listener, SOL_SOCKET, SO_TYPE, &type, &type_size) != 0 ||
	    type != SOCK_STREAM ||
	    getsockopt(listener, SOL_SOCKET, SO_ACCEPTCONN, &listening, &listening_size) != 0 ||
	    !listening) {
		complain("listener", "not a listening stream socket");
		return 1;
	}
	// The program has no configuration to read again and no log to reopen, so SIGHUP,
	// SIGUSR1 and SIGUSR2 are ignored, not the end of every worker: a terminal's hangup or
	// an operator's stray kill costs nothing, under systemd, spawn-fcgi and lighttpd alike.
	// SIGPIPE too: a write to a reader gone fails with EPIPE (the replies' sends ask for
	// that themselves; standard error may be a pipe whose reader is gone). Ignored
	// dispositions pass on to the workers.
	static const int ignored[] = {SIGHUP, SIGUSR1, SIGUSR2, SIGPIPE};
	for (const int sig : ignored)
		signal(sig, SIG_IGN);
	// A server may start the program with these closed; a connection must not land on one
	// of them, where a stray message to standard error would become part of a reply.
	for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
		if (fd != listener && fcntl(fd, F_GETFD) < 0 && errno == EBADF &&
		    open("/dev/null", O_RDWR) != fd)
			return 1;

	if (!descriptors_for_one_connection(listener)) {
		complain("RLIMIT_NOFILE", "too low for a single connection");
		return 1;
	}
	int connection_limit = max_connections;
	rlimit files;
	if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY &&
	    files.rlim_cur < static_cast<rlim_t>(max_connections + reserved_descriptors))
		connection_limit = files.rlim_cur > static_cast<rlim_t>(reserved_descriptors)
			? static_cast<int>(files.rlim_cur) - reserved_descriptors : 1;

	// Workers by the CPUs the process may run on; with one, the process is the worker. A
	// mask larger than the C library's fails, and gets the one process too.
	cpu_set_t cpus;
	const int count =
		workers_for(sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1);

	// A listener handed over as standard input comes from a server that runs a pool of
	// copies itself and starts each again when it ends (lighttpd's bin-path and max-procs,
	// mod_fcgid, spawn-fcgi): each copy is one process, and workers of its own would only
	// outlive a copy killed with SIGKILL, holding the listener, so that lighttpd takes the
	// socket for a server of someone else's and never starts the copy again. systemd's
	// socket passing starts one process, which runs the workers.
	const int processes = listener == STDIN_FILENO ? 1 : count;
	// The workers share one process's connections, each its part of them, so that together
	// they touch no more of their tables than one process would: a slot costs its pages
	// once used, and under a memory limit (systemd's MemoryMax) four workers whose peers
	// filled every slot needed four times what one process needs, and were killed for it.
	const int share = (max_connections + processes - 1) / processes;
	if (connection_limit > share)
		connection_limit = share;

	// GET_VALUES tells the bound of all the workers together.
	set_values_limit(static_cast<unsigned long long>(connection_limit) *
			 static_cast<unsigned long long>(processes));

	return processes > 1 ? supervise(listener, processes, connection_limit)
			     : serve_connections(listener, connection_limit, false);
}

namespace {

// Whether the descriptors the loop needs can be had: epoll, the signal descriptor and one
// connection. With fewer, the program would accept nothing, for ever, and say nothing.
bool descriptors_for_one_connection(int listener)
{
	int spare[3];
	int got = 0;
	while (got < 3 && (spare[got] = fcntl(listener, F_DUPFD_CLOEXEC, 0)) >= 0)
		++got;
	const bool enough = got == 3 || errno != EMFILE;
	while (got > 0)
		close(spare[--got]);
	return enough;
}

// How many workers serve on the CPUs the process may run on: one for every four, rounded up.
// The web server in front spends several times what the program does on each request, so
// the program's share of the CPUs it shares with its server is a fraction of them; workers
// past that share wake to find little to do, and cost CPU for each request they take without
// adding any (docs/benchmark.md has the measurements). The workers beyond the first cost
// little while the load is light, since new connections go to the first worker while it
// keeps up.
int workers_for(int cpus)
{
	if (DATA1_FASTCGI_WORKERS < 0)
		return cpus;
	if (DATA1_FASTCGI_WORKERS > 0)
		return DATA1_FASTCGI_WORKERS < max_workers ? DATA1_FASTCGI_WORKERS : max_workers;
	return (cpus + 3) / 4;
}

}  // namespace
