// The loop of a worker: one epoll over the listener, the signal descriptor and every
// connection; each connection a fixed slot of one static table, so that nothing is allocated
// once the loop runs and a peer that misbehaves costs its own slot and nothing more. Each
// bound a peer is held to is a switch on its connection's phase (records.h).

#include "loop.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

// The test suite builds a copy with a shorter bound, to watch a silent peer being closed
// without waiting the full time.
#ifndef DATA1_FASTCGI_SILENCE_MS
#define DATA1_FASTCGI_SILENCE_MS 75000
#endif

namespace {

// ---- Limits.

// How long a connection may stay silent: longer than nginx's 60 s upstream keep-alive, so
// that the server, not the program, closes an idle connection.
constexpr int silence_ms = DATA1_FASTCGI_SILENCE_MS;
// After the last reply on a connection that is not kept, its write side is shut and whatever
// the server still sends is read and dropped until its end of file, for this long at most,
// as php-fpm closes: a server may write after its request ended (a second empty STDIN, a
// refused request's streams), and on TCP a socket closed with data unread is reset, which
// can destroy the reply before the server reads it; on a Unix socket the late write fails
// with EPIPE, and some clients give up the reply for it. A server reads the reply and closes
// at once, so a connection still open after this is a peer holding its slot.
constexpr int linger_ms = silence_ms < 2000 ? silence_ms : 2000;
// After SIGTERM, how long a connection accepted before it has to send its first bytes: its
// server sends the request as soon as it has connected, and a peer that sends nothing must
// not hold up a restart until the silence bound.
constexpr int stop_grace_ms = silence_ms < 2000 ? silence_ms : 2000;
// After SIGTERM, how long a request under way has to finish; then its connection is closed,
// so that a restart takes this long at most whatever the peers do.
constexpr int stop_drain_ms = 5000;
// Bounds no byte resets, so that a peer cannot hold a slot by sending a little now and then
// (the header and body timeouts of Apache's mod_reqtimeout). A server sends BEGIN_REQUEST
// and the parameters in one go as soon as it has a request, so the header part of a new
// connection, or of the next request on a kept one, has this long from its first byte (on a
// new connection, from the accept):
constexpr int header_ms = silence_ms < 10000 ? silence_ms : 10000;
// and then the body this long, plus a second for each body_rate bytes of it that came. A
// server passes the body on as its client sends it (Apache's mod_proxy_fcgi, lighttpd's
// streaming), so these are those of mod_reqtimeout's defaults, which Apache holds its own
// clients to: a client that keeps a server's patience keeps the program's.
constexpr int body_ms = silence_ms < 20000 ? silence_ms : 20000;
constexpr long long body_rate = 500;
// How long a reply may wait with no byte of it taken. A server reads its reply as it comes
// (nginx, Apache's mod_proxy_fcgi, lighttpd and Caddy each read a reply into a buffer of
// their own before they pass it on, and send the next request on a kept connection only
// once it has come), and one reply (reply_size) is some hundred bytes, where a Unix socket
// holds hundreds of them unread: only a peer that sends request after request and reads
// nothing fills it.
constexpr int unread_ms = silence_ms < 10000 ? silence_ms : 10000;
// With every slot taken, a connection that has waited this long gives its slot up to a new
// one: one without a whole request (one younger may have its request unread yet), one whose
// reply has had no byte taken for this long, or one lingering this long after its last.
constexpr long long evict_after_ms = 500;
// A lingering one sooner: its request was read and its reply written, and a server reads a
// reply and closes within a wakeup or two, so what is left waiting is a peer that holds its
// end open. On a Unix socket its close loses nothing the server has not got already.
constexpr long long evict_lingering_after_ms = 50;
// How long to wait before accepting again when the system is out of descriptors.
constexpr int accept_retry_ms = 1000;
constexpr int events_per_wait = 64;
// Connections a worker holds before it lets the other workers have the new ones. Below
// this, a new connection goes to the first worker waiting on the listener, the same one
// while it keeps up: under light load one worker's wakeups each find more to do, and the
// others cost nothing. From this many on, the worker goes to the end of the queue after each
// accept, so that the kept connections of a busy server share the workers and a worker
// stopped or slow holds up only its own.
constexpr int spread_after = 32;

// ---- The state of a worker: its connections and its loop.

// What a connection's slot knows of it, all of it reset when the slot is taken.
struct ConnectionState : Exchange {
	bool open;
	int fd;
	int slot;	// its index in the table
	unsigned watching;	// EPOLLIN or EPOLLOUT; 0 until it is in the epoll set
	long long begun;	// monotonic ms: the accept, the first byte after a rest, or the linger
	long long taken;	// the accept, or the last time the peer took bytes of a reply
	int unread;	// bytes of its replies its socket held unread when last looked at
};

// One slot of the connection table: the state, and the buffers. All zero is a free slot,
// so the table costs no page until a connection uses it.
struct Connection : ConnectionState, ExchangeBuffers {};

Connection connections[max_connections];
// Each slot's deadline, in monotonic milliseconds, in a table of its own: the loop looks at
// every slot's on each wakeup, and here that reads a few cache lines where the slots would
// cost one page each. A free slot's is no_deadline.
constexpr long long no_deadline = 0x7fffffffffffffffLL;
long long deadlines[max_connections];
int free_slots[max_connections];	// taken from the end, lowest slot first
int free_count = 0;
int slots_used = 0;	// slots below this one have been handed out at least once
int connection_limit = max_connections;
int live = 0;

int listener_fd = -1;
bool among_workers = false;	// other workers wait on the same listener

int epoll_fd = -1;
int signal_fd = -1;
bool listening = false;	// the listener is in the epoll set
// The monotonic clock in milliseconds, read once each time the loop wakes: what happens in
// one wakeup takes microseconds, far below any bound it is measured against.
long long clock_ms = 0;
bool stopping = false;	// SIGTERM came
long long stop_began = 0;	// when
long long accept_retry_at = 0;

// epoll's tags for the two descriptors that are not connections.
constexpr uint64_t listener_tag = max_connections;
constexpr uint64_t signal_tag = max_connections + 1;

// ---- In the order they come below.

void stop();
void accept_connections();
int oldest_waiting(long long& next_eviction);
long long eviction_retry(long long next_eviction);
void service(Connection& c);
bool write_out(Connection& c);
void close_connection(Connection& c);
void set_deadline(Connection& c, long long now);
long long stop_end(const Connection& c);
bool reading(Connection& c);
int unread_bytes(const Connection& c);
bool watch_listener(bool on);
void watch(Connection& c, unsigned events);

}  // namespace

int serve_connections(int listener, int limit, bool shared)
{
	listener_fd = listener;
	connection_limit = limit;
	among_workers = shared;
	for (int i = max_connections; i > 0; --i) {
		free_slots[free_count++] = i - 1;
		deadlines[i - 1] = no_deadline;
	}

	// The signal is taken only from its descriptor, inside epoll_wait: blocked everywhere
	// else, it cannot arrive between a check and the wait.
	sigset_t term;
	sigemptyset(&term);
	sigaddset(&term, SIGTERM);
	signal(SIGTERM, SIG_DFL);	// an ignored signal would never reach the descriptor
	if (sigprocmask(SIG_BLOCK, &term, nullptr) != 0 ||
	    (signal_fd = signalfd(-1, &term, SFD_NONBLOCK | SFD_CLOEXEC)) < 0) {
		complain("signalfd", strerror(errno));
		return 1;
	}
	epoll_fd = epoll_create1(EPOLL_CLOEXEC);
	if (epoll_fd < 0) {
		complain("epoll_create1", strerror(errno));
		return 1;
	}
	epoll_event e = {};
	e.events = EPOLLIN;
	e.data.u64 = signal_tag;
	// accept must never wait: another process on the same listener may take the
	// connection that woke this one. The flag is on the shared file, which only copies of
	// a FastCGI program accept on.
	const int flags = fcntl(listener_fd, F_GETFL);
	if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, signal_fd, &e) != 0 || flags < 0 ||
	    fcntl(listener_fd, F_SETFL, flags | O_NONBLOCK) != 0 || !watch_listener(true)) {
		complain("listener", strerror(errno));
		return 1;
	}

	clock_ms = now_ms();
	while (!stopping || live > 0) {
		// The nearest deadline bounds the wait.
		const long long now = clock_ms;
		long long next = now + silence_ms;
		if (!listening && !stopping && accept_retry_at)
			next = accept_retry_at;
		for (int i = 0; i < slots_used; ++i)
			if (deadlines[i] < next)
				next = deadlines[i];
		const int wait = next > now ? static_cast<int>(next - now) : 0;

		epoll_event events[events_per_wait];
		const int n = epoll_wait(epoll_fd, events, events_per_wait, wait);
		if (n < 0 && errno != EINTR) {
			complain("epoll_wait", strerror(errno));
			return 1;
		}
		clock_ms = now_ms();
		for (int i = 0; i < n; ++i) {
			const uint64_t tag = events[i].data.u64;
			if (tag == signal_tag) {
				signalfd_siginfo info;
				while (read(signal_fd, &info, sizeof info) == sizeof info)
					if (!stopping)
						stop();
			} else if (tag == listener_tag) {
				if (listening)
					accept_connections();
			} else if (connections[tag].open) {
				service(connections[tag]);
			}
		}

		// A peer silent for too long, or one that does not take its reply, loses its
		// connection; a lingering one is closed when its time is up.
		// One whose replies wait unread is asked first whether it has taken any.
		for (int i = 0; i < slots_used; ++i) {
			if (deadlines[i] > clock_ms)
				continue;
			Connection& c = connections[i];
			if (!stopping && c.out_start != c.out_end && reading(c))
				set_deadline(c, clock_ms);
			else
				close_connection(c);
		}
		if (!listening && !stopping && accept_retry_at && accept_retry_at <= clock_ms) {
			long long next_eviction;
			accept_retry_at = 0;
			if (live < connection_limit || oldest_waiting(next_eviction) >= 0)
				watch_listener(true);
			else
				accept_retry_at = eviction_retry(next_eviction);
		}
	}
	return 0;
}

long long now_ms()
{
	timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	// time_t is long on 64-bit machines and long long on musl's 32-bit ones: the product is
	// long long, and no cast, on both.
	return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

void complain(const char* what, const char* reason)
{
	char colon[] = ": ", newline[] = "\n", prefix[] = "data1: ";
	iovec parts[] = {
		{prefix, sizeof prefix - 1},
		{const_cast<char*>(what), strlen(what)},
		{colon, sizeof colon - 1},
		{const_cast<char*>(reason), strlen(reason)},
		{newline, sizeof newline - 1},
	};
	(void)!writev(STDERR_FILENO, parts, sizeof parts / sizeof parts[0]);
}

namespace {

// SIGTERM: the listener goes back to whoever else holds it (systemd, lighttpd, the other
// workers), so queued connections wait there for the next start; connections between
// requests close; the requests under way have stop_drain_ms to finish, and a connection
// accepted before the signal stop_grace_ms for its request to come.
void stop()
{
	stopping = true;
	stop_began = clock_ms;
	// The listener's file is shared with the process that made it, so closing our
	// descriptor would not take it out of the epoll set.
	watch_listener(false);
	close(listener_fd);
	for (int i = 0; i < slots_used; ++i) {
		Connection& c = connections[i];
		if (!c.open)
			continue;
		if (c.phase == Phase::resting && at_rest(c))
			close_connection(c);
		else if (deadlines[c.slot] > stop_end(c))
			deadlines[c.slot] = stop_end(c);
	}
}

// ---- A connection's life: accepted, served, its records taken, its answers written, closed.

void accept_connections()
{
	for (;;) {
		// At the bound, a slot is made only once there is a connection to take it.
		long long next_eviction;
		int oldest = live < connection_limit ? -1 : oldest_waiting(next_eviction);
		// A peer that reads, however slowly, is not the one: each one found reading is
		// fresh again, so this ends.
		while (oldest >= 0 && connections[oldest].out_start != connections[oldest].out_end &&
		       reading(connections[oldest]))
			oldest = oldest_waiting(next_eviction);
		if (live >= connection_limit && oldest < 0) {
			// Look again once the first may have waited long enough.
			accept_retry_at = eviction_retry(next_eviction);
			break;
		}
		const int fd = accept4(listener_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
		if (fd < 0) {
			if (errno == EAGAIN || errno == EWOULDBLOCK)
				return;
			if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO)
				continue;
			// Out of descriptors or memory, or worse: the listener stays ready, so
			// waiting on it would spin. Try again in a while, or when a slot frees.
			watch_listener(false);
			accept_retry_at = clock_ms + accept_retry_ms;
			return;
		}
		if (oldest >= 0)
			close_connection(connections[oldest]);
		const int slot = free_slots[--free_count];
		if (slot >= slots_used)
			slots_used = slot + 1;
		Connection& c = connections[slot];
		static_cast<ConnectionState&>(c) = {};
		c.open = true;
		c.fd = fd;
		c.slot = slot;
		c.begun = c.taken = clock_ms;
		set_deadline(c, c.begun);
		++live;
		// With EPOLLEXCLUSIVE the kernel wakes the first idle waiter on the listener's
		// queue, the same one each time: a server that opens its kept connections one
		// after another would put all of them on one worker. Taken out and put back
		// once it holds its share, this worker goes to the end of the queue before its
		// reply lets the server open the next, and accepts no more in this wakeup, so
		// that the next connection wakes another.
		const bool spread = among_workers && live >= spread_after;
		if (spread && watch_listener(false))
			watch_listener(true);
		// A server on a Unix socket has written its request by the time the connection is
		// accepted: it is read now, and the connection goes into the epoll set only if it
		// is still open after that, so a peer that connects and closes costs an accept, a
		// read and a close. On TCP the request may not have come yet; the read finds
		// nothing, and the connection waits for it in the set.
		service(c);
		if (c.open && c.watching == 0)
			watch(c, EPOLLIN);
		if (c.open && c.watching == 0)
			close_connection(c);
		if (spread)
			return;
	}
	// At the bound: leave the rest queued on the listener, where the kernel holds them,
	// instead of taking descriptors the process may not have.
	watch_listener(false);
}

// With every slot taken, the connection to close so that a new one is served, as nginx
// reuses its kept connections when it runs out: first one that has not taken a byte of its
// reply, or is lingering after its last, the longest stalled first (a peer that reads,
// however slowly, has taken bytes lately and comes after them); then one between requests
// or in its header part, and last one whose body is coming, the one that has waited longest
// first. One with a whole request has its answer coming. -1 if none has waited
// evict_after_ms; then next_eviction is when the first will have.
int oldest_waiting(long long& next_eviction)
{
	int oldest = -1;
	int oldest_rank = 0;
	long long oldest_since = 0;
	next_eviction = no_deadline;
	for (int i = 0; i < slots_used; ++i) {
		const Connection& c = connections[i];
		if (!c.open)
			continue;
		int rank = 0;
		long long since = c.taken;
		long long after = evict_after_ms;
		if (c.out_start != c.out_end) {
			// its reply unread
		} else {
			switch (c.phase) {
			case Phase::lingering:
				after = evict_lingering_after_ms;
				break;
			case Phase::fresh:
			case Phase::resting:
			case Phase::header:
				rank = 1;
				since = c.begun;
				break;
			case Phase::body:
				rank = 2;
				since = c.begun;
				break;
			case Phase::reply_due:
			case Phase::closing:
				continue;
			}
		}
		if (clock_ms - since < after) {
			if (since + after < next_eviction)
				next_eviction = since + after;
			continue;
		}
		if (oldest < 0 || rank < oldest_rank || (rank == oldest_rank && since < oldest_since)) {
			oldest = i;
			oldest_rank = rank;
			oldest_since = since;
		}
	}
	return oldest;
}

// When to look for a connection to evict again: when the first may be evicted, or, with
// every one of them answering a whole request, once that may be done.
long long eviction_retry(long long next_eviction)
{
	return next_eviction != no_deadline ? next_eviction : clock_ms + evict_after_ms;
}

// Everything one readiness event of a connection leads to: read, take records, answer.
void service(Connection& c)
{
	if (c.out_start == c.out_end) {
		if (c.in_start > 0) {
			memmove(c.in, c.in + c.in_start, c.in_end - c.in_start);
			c.in_end -= c.in_start;
			c.in_start = 0;
		}
		const bool lingering = c.phase == Phase::lingering;
		unsigned char* into = lingering ? c.in : c.in + c.in_end;
		const size_t room = lingering ? input_size : input_size - c.in_end;
		const ssize_t n = recv(c.fd, into, room, MSG_DONTWAIT);
		if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
			return;
		// End of file, or an error: with a request half received, or lingering, alike.
		if (n <= 0) {
			close_connection(c);
			return;
		}
		if (lingering)
			return;
		// The first byte of the next request on a kept connection starts its header part.
		if (c.phase == Phase::resting && at_rest(c))
			c.begun = clock_ms;
		c.in_end += static_cast<size_t>(n);
	}
	for (;;) {
		if (c.out_start == c.out_end && !take_records(c, c, clock_ms)) {
			close_connection(c);
			return;
		}
		if (c.out_start == c.out_end)
			break;
		if (!write_out(c)) {
			close_connection(c);
			return;
		}
		// A peer that does not read: wait until it does, and read nothing more meanwhile.
		if (c.out_start != c.out_end) {
			watch(c, EPOLLOUT);
			set_deadline(c, clock_ms);
			return;
		}
	}
	watch(c, EPOLLIN);
	if (stopping && c.phase == Phase::resting && at_rest(c))
		close_connection(c);
	else
		set_deadline(c, clock_ms);
}

// Writes what is waiting. False when the peer is gone.
bool write_out(Connection& c)
{
	while (c.out_start < c.out_end) {
		// MSG_NOSIGNAL: a server that has gone away costs its connection, not the process.
		const ssize_t n = send(c.fd, c.out + c.out_start, c.out_end - c.out_start,
			MSG_NOSIGNAL | MSG_DONTWAIT);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			if (errno != EAGAIN && errno != EWOULDBLOCK)
				return false;
			// The socket is full of replies the peer has not read: how much, to tell
			// later whether it is reading them.
			c.unread = unread_bytes(c);
			return true;
		}
		c.out_start += static_cast<size_t>(n);
		c.taken = clock_ms;
		set_deadline(c, clock_ms);
	}
	answer_sent(c);
	if (c.phase == Phase::lingering) {
		shutdown(c.fd, SHUT_WR);
		c.begun = clock_ms;
	}
	return true;
}

void close_connection(Connection& c)
{
	// Closing the descriptor takes it out of the epoll set: nothing else holds it.
	close(c.fd);
	c.open = false;
	deadlines[c.slot] = no_deadline;
	free_slots[free_count++] = c.slot;
	--live;
	if (!stopping && !listening && live < connection_limit) {
		accept_retry_at = 0;
		watch_listener(true);
	}
}

// ---- Helpers.

// The deadline of a connection where it stands, after some progress at now: silence counts
// from the last byte either way; the header part and the body have bounds of their own that
// no byte resets; after SIGTERM, none is later than stop_end.
void set_deadline(Connection& c, long long now)
{
	long long d = now + silence_ms;
	if (c.out_start != c.out_end) {
		d = c.taken + unread_ms;
	} else {
		switch (c.phase) {
		case Phase::lingering:
			d = c.begun + linger_ms;
			break;
		case Phase::resting:
			// Between requests; the next one's header part runs from its first byte.
			if (!at_rest(c))
				d = c.begun + header_ms;
			break;
		case Phase::fresh:	// a new connection's header part runs from the accept
		case Phase::header:
			d = c.begun + header_ms;
			break;
		case Phase::body:
			d = c.body_begun + body_ms + c.body_bytes * 1000 / body_rate;
			break;
		case Phase::reply_due:
		case Phase::closing:
			break;
		}
	}
	if (d > now + silence_ms)
		d = now + silence_ms;
	if (stopping && d > stop_end(c))
		d = stop_end(c);
	deadlines[c.slot] = d;
}

// After SIGTERM, when a connection is closed whatever it is doing: one accepted before the
// signal that has sent nothing yet has stop_grace_ms for its request to come, the others
// stop_drain_ms.
long long stop_end(const Connection& c)
{
	return stop_began + (c.phase == Phase::fresh && at_rest(c) ? stop_grace_ms : stop_drain_ms);
}

// Whether a peer whose replies wait has read some of them since it was last looked at: the
// kernel wakes a writer on a Unix socket only once most of what it holds has been read, so
// a peer that reads slowly takes no byte from the program for a long while.
bool reading(Connection& c)
{
	const int unread = unread_bytes(c);
	const bool took = unread < c.unread;
	c.unread = unread;
	if (took)
		c.taken = clock_ms;
	return took;
}

// SIOCOUTQ, by its other name (linux/sockios.h defines it as TIOCOUTQ).
int unread_bytes(const Connection& c)
{
	int unread = 0;
	return ioctl(c.fd, TIOCOUTQ, &unread) == 0 ? unread : 0;
}

bool watch_listener(bool on)
{
	if (on == listening)
		return true;
	epoll_event e = {};
	// Every worker waits on the one listener: without EPOLLEXCLUSIVE a new connection
	// wakes them all, and all but one find nothing to accept. Linux before 4.5 refuses the
	// flag; there each connection wakes every worker, as before.
	e.events = EPOLLIN | EPOLLEXCLUSIVE;
	e.data.u64 = listener_tag;
	int status = epoll_ctl(epoll_fd, on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, listener_fd, &e);
	if (status != 0 && on && errno == EINVAL) {
		e.events = EPOLLIN;
		status = epoll_ctl(epoll_fd, EPOLL_CTL_ADD, listener_fd, &e);
	}
	if (status != 0)
		return false;
	listening = on;
	return true;
}

// Into the epoll set, the first time, or another event watched.
void watch(Connection& c, unsigned events)
{
	if (c.watching == events)
		return;
	epoll_event e = {};
	e.events = events;
	e.data.u64 = static_cast<uint64_t>(c.slot);
	if (epoll_ctl(epoll_fd, c.watching ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c.fd, &e) == 0 ||
	    c.watching != 0)
		c.watching = events;
}

}  // namespace
