// The FastCGI responder: worker processes by the CPUs it may run on, each one event loop,
// every connection a fixed slot.
//
// A FastCGI server (systemd's socket unit, lighttpd's bin-path, Apache's mod_fcgid,
// spawn-fcgi) starts the program with a listening socket as standard input, or hands it
// over as systemd's socket passing does, and connects to it; on every connection it sends
// records (FastCGI 1.0, Open Market, 1996). Each request gets the 77 bytes the CGI program
// writes (a HEAD request the first 49) behind a content-length field, as one FCGI_STDOUT
// stream, then FCGI_END_REQUEST. Nothing is allocated once the loop runs: the connections
// live in one static table, and a peer that misbehaves costs its own slot and nothing
// more. Handed the listener by systemd's socket passing, with CPUs enough for more than one
// worker, the first process only supervises: it starts the workers, each with the loop and
// table of its own on the one listener, and starts a worker again when one dies. A server
// that hands it over as standard input runs the copies itself.

#include "fastcgi.h"

#include <errno.h>
#include <sched.h>
#include <stdint.h>
#include <stdlib.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// The test suite builds a copy with a shorter bound, to watch a silent peer being closed
// without waiting the full time.
#ifndef DATA1_FASTCGI_SILENCE_MS
#define DATA1_FASTCGI_SILENCE_MS 75000
#endif
// The benchmark builds copies with a fixed number of workers (a positive number), to set the
// rule in workers_for() beside the alternatives on the same machine, and the test suite one
// with a worker per CPU (-1), to get the workers a test needs from the CPUs it gives. The
// program has no such option.
#ifndef DATA1_FASTCGI_WORKERS
#define DATA1_FASTCGI_WORKERS 0
#endif

namespace {

// ---- Limits.

// Connections served at once by each worker; fewer where the descriptor limit is lower.
constexpr int max_connections = 1000;
// Descriptors the process holds besides its connections: the three standard ones, epoll,
// the signal descriptor, and room for a few it may have inherited.
constexpr int reserved_descriptors = 8;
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
// once it has come), and one reply (reply_size, below) is some hundred bytes, where a Unix
// socket holds hundreds of them unread: only a peer that sends request after request and
// reads nothing fills it.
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
// while it keeps up: light load stays on one worker, each of whose wakeups finds more to
// do, and the next worker takes a connection only when the first is busy. From this many
// on, the worker goes to the end of the queue after each accept, so that the kept
// connections of a busy server share the workers and a worker stopped or slow holds up
// only its own.
constexpr int spread_after = 32;

// A BEGIN_REQUEST body is always eight bytes. GET_VALUES asks for at most three names that
// mean anything here; a server's query is a few dozen bytes, so anything much longer is not
// one.
constexpr size_t begin_request_length = 8;
constexpr size_t get_values_limit = 1024;
// Input is read into each connection's buffer; it must hold the longest record that is
// kept whole (a GET_VALUES query and its header), and holds a server's usual request
// (BEGIN_REQUEST, parameters of a kilobyte or less, the empty streams) in one read. Stream
// content is dropped as it comes. No larger: a slot's pages are what a connection costs,
// and under a memory limit, with every slot taken, the buffers are most of the workers'.
constexpr size_t input_size = 2048;
// GET_VALUES_RESULT's content at most: three names, each with a value of up to 7 digits.
constexpr size_t values_content_size = 64;

// Workers at most: as many as an affinity mask of the C library's size holds CPUs.
constexpr int max_workers = CPU_SETSIZE;
// A worker that exits with a failure this soon after its start, this many times in a row,
// cannot run, and is not started again; when no worker is left, the program ends with
// status 1 and its service manager takes over. One ended by a signal was killed from
// outside (the OOM killer, an operator) and is started again however often, as is one that
// exits 0 on a SIGTERM of its own.
constexpr long long early_end_ms = 1000;
constexpr int early_ends_allowed = 3;
// A worker is started again at once after a long run; after a short one, the wait doubles
// from the first to the last of these, so that a worker killed over and over costs little.
constexpr long long restart_first_ms = 50;
constexpr long long restart_last_ms = 1000;
// How long to wait before a fork that failed (RLIMIT_NPROC, memory) is tried again.
constexpr long long fork_retry_ms = 1000;

// ---- The protocol.

// The record header, eight bytes on the wire; numbers are big-endian byte pairs.
struct RecordHeader {
	unsigned char version;
	unsigned char type;
	unsigned char request_id_high;
	unsigned char request_id_low;
	unsigned char content_length_high;
	unsigned char content_length_low;
	unsigned char padding_length;
	unsigned char reserved;
};
static_assert(sizeof(RecordHeader) == 8, "the record header is eight bytes");
static_assert(input_size >= sizeof(RecordHeader) + get_values_limit,
	"a whole GET_VALUES record fits the input buffer");

constexpr unsigned char version_1 = 1;

enum RecordType : unsigned char {
	begin_request = 1,
	abort_request = 2,
	end_request = 3,
	params = 4,
	stdin_stream = 5,
	stdout_stream = 6,
	data_stream = 8,
	get_values = 9,
	get_values_result = 10,
	unknown_type = 11,
};

constexpr unsigned responder_role = 1;
constexpr unsigned char keep_connection = 1;	// FCGI_KEEP_CONN, in BEGIN_REQUEST's flags

enum ProtocolStatus : unsigned char {
	request_complete = 0,
	cannot_multiplex = 1,
	unknown_role = 3,
};

// A record's header, decoded.
struct Record {
	unsigned char type;
	unsigned id;
	size_t length;
	size_t padding;
};

// What became of the record at the head of the input: taken (its answer, if it has one, is
// in the output buffer), not all here yet, or malformed.
enum Taken : unsigned char {
	record_taken,
	record_incomplete,
	record_malformed,
};

// The response (data1.cpp) goes out as the content of one STDOUT record, padded to a
// multiple of eight bytes, as the protocol recommends; a HEAD request gets its header block
// alone (RFC 3875 4.3.2).
constexpr size_t head_length = sizeof response_head - 1;
constexpr size_t body_length = sizeof response_body - 1;

// Ahead of the header block, a content-length field with the body's length, which the CGI
// program leaves out (its bytes are fixed). Told the length, the servers pass it on; without
// it nginx, Apache and h2o chunk the body for HTTP/1.1 clients, and nginx and Apache close
// every HTTP/1.0 connection after one answer. A HEAD request gets the same field, as HTTP
// has it, and no body.
struct LengthField {
	char text[32];
	size_t length;
};
constexpr LengthField length_field_for(size_t n)
{
	LengthField f = {};
	for (const char* p = "content-length: "; *p; ++p)
		f.text[f.length++] = *p;
	char digits[20] = {};
	size_t count = 0;
	do
		digits[count++] = static_cast<char>('0' + n % 10);
	while ((n /= 10) > 0);
	while (count > 0)
		f.text[f.length++] = digits[--count];
	f.text[f.length++] = '\r';
	f.text[f.length++] = '\n';
	return f;
}
constexpr LengthField length_field = length_field_for(body_length);
constexpr size_t reply_head_length = length_field.length + head_length;
constexpr size_t reply_length = reply_head_length + body_length;

constexpr size_t padded(size_t n)
{
	return n + (8 - n % 8) % 8;
}
// The longest answer to one record, from the bytes each is made of, so that no change to
// them can overrun the buffer: the reply (the STDOUT record, the empty one that ends the
// stream, END_REQUEST with its eight bytes) or GET_VALUES_RESULT. No record is read while an
// answer is waiting, so one answer is all the buffer ever holds.
constexpr size_t reply_size = sizeof(RecordHeader) + padded(reply_length) +
	sizeof(RecordHeader) + sizeof(RecordHeader) + 8;
constexpr size_t values_result_size = sizeof(RecordHeader) + padded(values_content_size);
constexpr size_t output_size = reply_size > values_result_size ? reply_size : values_result_size;
static_assert(reply_length <= 0xffff, "the reply is the content of one STDOUT record");

// The parameter whose value decides the reply, and the value that makes it the head alone.
constexpr const char* method_name = "REQUEST_METHOD";
constexpr const char* head_method = "HEAD";
constexpr uint32_t method_name_length = 14, head_method_length = 4;
static_assert(method_name[method_name_length] == '\0' && head_method[head_method_length] == '\0',
	"the lengths are the strings'");

// ---- The state of a worker: its connections and its loop.

// What the next byte of a PARAMS stream belongs to.
enum PairPart : unsigned char {
	name_length_part,
	value_length_part,
	name_part,
	value_part,
};

// The parse of a PARAMS stream, as its bytes come: a pair may be cut anywhere, across
// records or into records of one byte, and a cookie may run to 60 KB. Only what decides
// the reply is kept.
struct ParamsParse {
	size_t record_left;	// content of the PARAMS record being read, not yet parsed
	PairPart part;
	unsigned char length_bytes;	// of the length being read, those read
	uint32_t name_length, value_length;
	uint32_t seen;	// of the name or value being read, the bytes read
	bool matches;	// what was read of it is the start of method_name, or of head_method
	bool method_pair;	// the pair's name is method_name
	bool head;	// the last such pair's value is head_method
};

// What a connection's slot knows of it, all of it reset when the slot is taken: an accepted
// connection starts from zero but for what accept_connections sets.
struct ConnectionState {
	bool open;
	int fd;
	unsigned watching;	// EPOLLIN or EPOLLOUT; 0 until it is in the epoll set
	bool lingering;	// write side shut; input is dropped until end of file
	bool close_after_write;	// the answer being written is the connection's last
	bool served;	// at least one answer has gone out
	unsigned request;	// the request in flight, or 0
	bool keep;	// its FCGI_KEEP_CONN
	bool params_open;
	bool stdin_open;
	bool reply_due;	// both streams have ended; the reply follows the last padding
	ParamsParse params;	// the request's, from its BEGIN_REQUEST on
	long long begun;	// monotonic ms: the accept, or the first byte of a request
	long long taken;	// the accept, or the last time the peer took bytes of a reply
	int unread;	// bytes of its replies its socket held unread when last looked at
	long long body_begun;	// when the parameters ended
	long long body_bytes;	// of FCGI_STDIN so far
	size_t skip;	// bytes of the current record still to drop
	size_t in_start, in_end;
	size_t out_start, out_end;
};

// One slot of the connection table: the state, and the buffers, which are never cleared (only
// the bytes between the indexes above count). All zero is a free slot, so the table costs no
// page until a connection uses it.
struct Connection : ConnectionState {
	unsigned char in[input_size];
	unsigned char out[output_size];
};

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
char limit_text[8];	// connection_limit times the workers in decimal, for GET_VALUES
int live = 0;

int listener_fd = STDIN_FILENO;	// FCGI_LISTENSOCK_FILENO, or systemd's descriptor 3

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

// ---- The state of the supervisor: its workers.

struct Worker {
	pid_t pid;	// 0: not running
	long long started;
	int early_ends;	// exits with a failure soon after the start, in a row
	bool given_up;	// cannot run
	long long restart_at;	// when to start it again
	long long restart_wait;	// the wait after its last short run
};
Worker workers[max_workers];

bool restarts_over = false;	// SIGTERM came, or no worker can run: none is started again
bool fork_failing = false;	// a fork failed, and has been said; until every worker runs again

// ---- In the order they come below.

int supervise(int count);
bool start_worker(Worker& w);
void schedule_restart(Worker& w, int wait_status, long long now);
void stop_workers();
int serve_connections();
void stop();

void accept_connections();
int oldest_waiting(long long& next_eviction);
long long eviction_retry(long long next_eviction);
void service(Connection& c);
bool take_records(Connection& c);
bool write_out(Connection& c);
void close_connection(Connection& c);

Taken take_begin_request(Connection& c, const Record& r);
Taken take_abort_request(Connection& c, const Record& r);
Taken take_stream(Connection& c, const Record& r);
Taken take_get_values(Connection& c, const Record& r);
Taken take_unknown_type(Connection& c, const Record& r);
bool answer_values(Connection& c, const unsigned char* p, size_t length);
void reply(Connection& c);
void end(Connection& c, unsigned id, unsigned char status, bool keep);

void parse_params(ParamsParse& s, const unsigned char* p, const unsigned char* end);
bool pair_length(const unsigned char*& p, const unsigned char* end, size_t& length);
void set_deadline(Connection& c, long long now);
long long& deadline(const Connection& c);
long long stop_end(const Connection& c);
size_t slot_of(const Connection& c);
bool at_rest(const Connection& c);
bool idle(const Connection& c);
bool reading(Connection& c);
int unread_bytes(const Connection& c);
bool watch_listener(bool on);
void watch(Connection& c, unsigned events);
void put(Connection& c, const void* bytes, size_t length);
void put_header(Connection& c, unsigned char type, unsigned id, size_t length, size_t padding);
long long now_ms();
void complain(const char* what, const char* reason = strerror(errno));
bool descriptors_for_one_connection();
int workers_for(int cpus);

}  // namespace

// ---- The entry points.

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
	int listening = 0;
	socklen_t size = sizeof listening;
	if (fds && strcmp(fds, "1") == 0) {
		long long n = 0;
		const char* digit = pid;
		for (; *digit >= '0' && *digit <= '9' && n < 1LL << 40; ++digit)
			n = n * 10 + (*digit - '0');
		if (digit != pid && *digit == '\0' && n == getpid()) {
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
	if (getsockopt(STDIN_FILENO, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening)
		return STDIN_FILENO;
	return -1;
}

int serve_fastcgi(int listener)
{
	listener_fd = listener;
	// A closed descriptor, a file, a connection or a datagram socket alike: one reason, the
	// same whichever C library names the errors.
	int type = 0, listening = 0;
	socklen_t type_size = sizeof type, listening_size = sizeof listening;
	if (getsockopt(listener_fd, SOL_SOCKET, SO_TYPE, &type, &type_size) != 0 ||
	    type != SOCK_STREAM ||
	    getsockopt(listener_fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &listening_size) != 0 ||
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
		if (fd != listener_fd && fcntl(fd, F_GETFD) < 0 && errno == EBADF &&
		    open("/dev/null", O_RDWR) != fd)
			return 1;

	if (!descriptors_for_one_connection()) {
		complain("RLIMIT_NOFILE", "too low for a single connection");
		return 1;
	}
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
	const int processes = listener_fd == STDIN_FILENO ? 1 : count;
	among_workers = processes > 1;
	// The workers share one process's connections, each its part of them, so that together
	// they touch no more of their tables than one process would: a slot costs its pages
	// once used, and under a memory limit (systemd's MemoryMax) four workers whose peers
	// filled every slot needed four times what one process needs, and were killed for it.
	const int share = (max_connections + processes - 1) / processes;
	if (connection_limit > share)
		connection_limit = share;

	// GET_VALUES tells the bound of all the workers together.
	const long total = static_cast<long>(connection_limit) * processes;
	char* digit = limit_text;
	for (long scale = 1000000; scale > 0; scale /= 10)
		if (total >= scale || scale == 1)
			*digit++ = static_cast<char>('0' + total / scale % 10);

	return processes > 1 ? supervise(processes) : serve_connections();
}

namespace {

// ---- The supervisor: its workers, each running the loop below on the shared listener.
// The kernel hands each connection to one of the workers that wait on the listener.

// Starts the workers and waits. SIGTERM is passed on to each; the exit status is 0 only if
// every worker exited with 0. A worker that ends is started again unless it cannot run; a
// fork that fails is tried again while the others serve.
int supervise(int count)
{
	sigset_t signals;
	sigemptyset(&signals);
	sigaddset(&signals, SIGTERM);
	sigaddset(&signals, SIGCHLD);
	// An ignored SIGCHLD would reap the workers unseen. Blocked from here on, the signals
	// are taken only by sigtimedwait below; a worker starts with SIGTERM blocked too, so one
	// that comes before it is ready waits for its signal descriptor.
	signal(SIGTERM, SIG_DFL);
	signal(SIGCHLD, SIG_DFL);
	if (sigprocmask(SIG_BLOCK, &signals, nullptr) != 0) {
		complain("sigprocmask");
		return 1;
	}
	int running = 0;
	bool failed = false;
	bool started_once = false;
	for (;;) {
		long long now = now_ms();
		long long next = 0;	// the nearest start to come, 0 for none
		int left = 0;	// workers that may still run
		bool fork_failed = false;
		for (Worker* w = workers; w < workers + count && !restarts_over; ++w) {
			if (w->given_up)
				continue;
			++left;
			if (w->pid > 0)
				continue;
			// After a failed fork, the rest wait for the retry too.
			if (w->restart_at <= now && !fork_failed && start_worker(*w)) {
				++running;
			} else if (w->restart_at <= now) {
				fork_failed = true;
				w->restart_at = now + fork_retry_ms;
			}
			if (w->pid == 0 && (next == 0 || w->restart_at < next))
				next = w->restart_at;
		}
		if (!restarts_over && running == 0 && (left == 0 || !started_once)) {
			// Nothing serves, and nothing will: at the start no fork worked (start_worker said so),
			// or every worker has failed at its start over and over.
			if (left == 0)
				complain("worker", "ended at its start, three times in a row");
			failed = restarts_over = true;
		}
		started_once = started_once || running > 0;
		if (running == count)
			fork_failing = false;
		if (running == 0 && restarts_over)
			break;

		siginfo_t info;
		timespec wait = {};
		if (next > now) {
			// time_t is long long on musl's 32-bit machines, as the difference is: no
			// cast, which would be useless there.
			wait.tv_sec = (next - now) / 1000;
			wait.tv_nsec = static_cast<long>((next - now) % 1000 * 1000000);
		}
		const int sig = sigtimedwait(&signals, &info, next ? &wait : nullptr);
		if (sig == SIGTERM && !restarts_over) {
			restarts_over = true;
			stop_workers();
		}
		int wait_status;
		pid_t pid;
		while ((pid = waitpid(-1, &wait_status, WNOHANG)) > 0) {
			for (Worker& w : workers) {
				if (w.pid != pid)
					continue;
				w.pid = 0;
				--running;
				if (restarts_over)
					failed = failed || !WIFEXITED(wait_status) || WEXITSTATUS(wait_status) != 0;
				else
					schedule_restart(w, wait_status, now_ms());
			}
		}
	}
	return failed ? 1 : 0;
}

// false when the fork failed; it is tried again later.
bool start_worker(Worker& w)
{
	const pid_t supervisor = getpid();
	const pid_t pid = fork();
	if (pid < 0) {
		if (!fork_failing)
			complain("fork");
		fork_failing = true;
		return false;
	}

	if (pid == 0) {
		// A worker goes when the supervisor does, however it ends (lighttpd stops the one
		// process it started), and finishes its requests under way as on SIGTERM. The
		// supervisor may have gone before the signal was asked for.
		if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != supervisor)
			_exit(1);
		_exit(serve_connections());
	}
	w.pid = pid;
	w.started = now_ms();
	return true;
}

// When a worker that has ended is started again, from how it ended.
void schedule_restart(Worker& w, int wait_status, long long now)
{
	const bool short_run = now - w.started < early_end_ms;
	const bool failed = WIFEXITED(wait_status) && WEXITSTATUS(wait_status) != 0;
	w.early_ends = failed && short_run ? w.early_ends + 1 : 0;
	if (w.early_ends >= early_ends_allowed)
		w.given_up = true;
	if (!short_run)
		w.restart_wait = 0;
	else if (w.restart_wait < restart_first_ms)
		w.restart_wait = restart_first_ms;
	else if (w.restart_wait * 2 <= restart_last_ms)
		w.restart_wait *= 2;
	else
		w.restart_wait = restart_last_ms;
	w.restart_at = now + w.restart_wait;
}

void stop_workers()
{
	// No worker is started again; connections still queued wait for the next start.
	close(listener_fd);
	for (Worker& w : workers)
		if (w.pid > 0)
			kill(w.pid, SIGTERM);
}

// ---- The loop of a worker.

// The loop of one process: every connection it accepts, until SIGTERM and the last
// request under way are done. Returns the exit status.
int serve_connections()
{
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
		complain("signalfd");
		return 1;
	}
	epoll_fd = epoll_create1(EPOLL_CLOEXEC);
	if (epoll_fd < 0) {
		complain("epoll_create1");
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
		complain("listener");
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
			complain("epoll_wait");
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
		if (idle(c))
			close_connection(c);
		else if (deadline(c) > stop_end(c))
			deadline(c) = stop_end(c);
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
		int rank;
		long long since;
		long long after = evict_after_ms;
		if (c.lingering || c.out_start != c.out_end) {
			rank = 0;
			since = c.taken;
			if (c.lingering)
				after = evict_lingering_after_ms;
		} else if (c.reply_due || c.close_after_write) {
			continue;
		} else {
			rank = c.request != 0 && !c.params_open ? 2 : 1;
			since = c.begun;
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
		unsigned char* into = c.lingering ? c.in : c.in + c.in_end;
		const size_t room = c.lingering ? input_size : input_size - c.in_end;
		const ssize_t n = recv(c.fd, into, room, MSG_DONTWAIT);
		if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
			return;
		// End of file, or an error: with a request half received, or lingering, alike.
		if (n <= 0) {
			close_connection(c);
			return;
		}
		if (c.lingering)
			return;
		// The first byte of the next request on a kept connection starts its header part.
		if (c.served && at_rest(c))
			c.begun = clock_ms;
		c.in_end += static_cast<size_t>(n);
	}
	for (;;) {
		if (c.out_start == c.out_end && !c.lingering && !take_records(c)) {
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
	if (stopping && idle(c))
		close_connection(c);
	else
		set_deadline(c, clock_ms);
}

// Takes the records waiting in the input buffer until one of them needs an answer. False
// for a malformed record: the connection is closed, since nothing after it can be trusted.
bool take_records(Connection& c)
{
	while (c.out_end == 0 && !c.close_after_write) {
		const size_t have = c.in_end - c.in_start;
		if (c.skip) {
			const size_t n = c.skip < have ? c.skip : have;
			// A PARAMS record's content is parsed on its way out, ahead of its padding.
			const size_t content = n < c.params.record_left ? n : c.params.record_left;
			if (content) {
				const unsigned char* p = c.in + c.in_start;
				parse_params(c.params, p, p + content);
				c.params.record_left -= content;
			}
			c.in_start += n;
			c.skip -= n;
			if (c.skip)
				break;
			continue;
		}
		if (c.reply_due) {
			c.reply_due = false;
			reply(c);
			continue;
		}
		if (have < sizeof(RecordHeader))
			break;

		RecordHeader h;
		memcpy(&h, c.in + c.in_start, sizeof h);
		if (h.version != version_1)
			return false;
		const Record r = {
			h.type,
			static_cast<unsigned>(h.request_id_high << 8 | h.request_id_low),
			static_cast<size_t>(h.content_length_high << 8 | h.content_length_low),
			h.padding_length,
		};
		Taken taken;
		// Management records (id 0): GET_VALUES is the one this program knows.
		if (r.id == 0)
			taken = r.type == get_values ? take_get_values(c, r) : take_unknown_type(c, r);
		else if (r.type == begin_request)
			taken = take_begin_request(c, r);
		else if (r.type == abort_request)
			taken = take_abort_request(c, r);
		else if (r.type == params || r.type == stdin_stream || r.type == data_stream)
			taken = take_stream(c, r);
		else
			return false;
		if (taken == record_malformed)
			return false;
		if (taken == record_incomplete)
			break;
	}
	return true;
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
	c.out_start = c.out_end = 0;
	c.served = true;
	if (c.close_after_write) {
		c.lingering = true;
		c.in_start = c.in_end = c.skip = 0;
		// After SIGTERM, service's set_deadline brings it within stop_end.
		shutdown(c.fd, SHUT_WR);
		deadline(c) = clock_ms + linger_ms;
	}
	return true;
}

void close_connection(Connection& c)
{
	// Closing the descriptor takes it out of the epoll set: nothing else holds it.
	close(c.fd);
	c.open = false;
	deadline(c) = no_deadline;
	free_slots[free_count++] = static_cast<int>(slot_of(c));
	--live;
	if (!stopping && !listening && live < connection_limit) {
		accept_retry_at = 0;
		watch_listener(true);
	}
}

// ---- One function for each kind of record.

Taken take_begin_request(Connection& c, const Record& r)
{
	if (r.length != begin_request_length)
		return record_malformed;
	if (c.in_end - c.in_start < sizeof(RecordHeader) + r.length)
		return record_incomplete;
	const unsigned char* body = c.in + c.in_start + sizeof(RecordHeader);
	const unsigned role = static_cast<unsigned>(body[0] << 8 | body[1]);
	const bool keep = body[2] & keep_connection;
	c.in_start += sizeof(RecordHeader) + r.length;
	c.skip = r.padding;
	// The server reuses ids; one in flight cannot be begun again.
	if (r.id == c.request)
		return record_malformed;
	if (c.request != 0) {
		end(c, r.id, cannot_multiplex, true);
		return record_taken;
	}
	if (role != responder_role) {
		end(c, r.id, unknown_role, keep);
		return record_taken;
	}
	c.request = r.id;
	c.keep = keep;
	c.params_open = c.stdin_open = true;
	c.params = {};
	return record_taken;
}

Taken take_abort_request(Connection& c, const Record& r)
{
	if (r.length != 0)
		return record_malformed;
	c.in_start += sizeof(RecordHeader);
	c.skip = r.padding;
	// An abort may cross the reply on the wire; then it is for an inactive id.
	if (r.id == c.request)
		end(c, r.id, request_complete, c.keep);
	return record_taken;
}

// PARAMS, STDIN and DATA: the content is dropped as it comes (that of PARAMS parsed on its
// way out); what counts here is which streams have ended.
Taken take_stream(Connection& c, const Record& r)
{
	c.in_start += sizeof(RecordHeader);
	c.skip = r.length + r.padding;
	// A record for an id not in flight is dropped: the id has ended here (answered,
	// refused, aborted), and its server may have sent more of it before it read the end. A
	// server that multiplexes none (nginx, Apache, lighttpd, Caddy) has nothing else in
	// flight for the record to be mistaken for. A responder gets no FCGI_DATA; whatever
	// comes is dropped too.
	if (r.id != c.request || r.type == data_stream)
		return record_taken;
	bool& open = r.type == params ? c.params_open : c.stdin_open;
	if (!open)
		return record_malformed;
	if (r.length == 0)
		open = false;
	else if (r.type == params)
		c.params.record_left = r.length;
	if (r.type == stdin_stream)
		c.body_bytes += static_cast<long long>(r.length);
	else if (!c.params_open)
		c.body_begun = clock_ms;
	// The reply waits for both streams to end, so that none of the request is left unread
	// when the connection closes.
	if (!c.params_open && !c.stdin_open)
		c.reply_due = true;
	return record_taken;
}

Taken take_get_values(Connection& c, const Record& r)
{
	if (r.length > get_values_limit)
		return record_malformed;
	if (c.in_end - c.in_start < sizeof(RecordHeader) + r.length)
		return record_incomplete;
	if (!answer_values(c, c.in + c.in_start + sizeof(RecordHeader), r.length))
		return record_malformed;
	c.in_start += sizeof(RecordHeader) + r.length;
	c.skip = r.padding;
	return record_taken;
}

// Any other management record is answered UNKNOWN_TYPE, and its content dropped.
Taken take_unknown_type(Connection& c, const Record& r)
{
	c.in_start += sizeof(RecordHeader);
	c.skip = r.length + r.padding;
	static const unsigned char reserved[7] = {};
	put_header(c, unknown_type, 0, 8, 0);
	put(c, &r.type, 1);
	put(c, reserved, sizeof reserved);
	return record_taken;
}

// Answers a GET_VALUES query with the names it knows, each once. False for a query that
// does not parse as name-value pairs.
bool answer_values(Connection& c, const unsigned char* p, size_t length)
{
	// Every name and value is shorter than 128 bytes, so each length is one byte.
	const struct {
		const char* name;
		const char* value;
	} known[] = {
		{"FCGI_MAX_CONNS", limit_text},
		{"FCGI_MAX_REQS", limit_text},	// one request per connection
		{"FCGI_MPXS_CONNS", "0"},
	};
	constexpr int count = sizeof known / sizeof known[0];
	bool asked[count] = {};
	const unsigned char* end = p + length;
	while (p < end) {
		size_t name, value;
		if (!pair_length(p, end, name) || !pair_length(p, end, value) ||
		    name > static_cast<size_t>(end - p) || value > static_cast<size_t>(end - p) - name)
			return false;
		for (int i = 0; i < count; ++i)
			if (strlen(known[i].name) == name && memcmp(p, known[i].name, name) == 0)
				asked[i] = true;
		p += name + value;
	}

	unsigned char content[values_content_size];
	size_t size = 0;
	for (int i = 0; i < count; ++i) {
		if (!asked[i])
			continue;
		const size_t name = strlen(known[i].name), value = strlen(known[i].value);
		content[size++] = static_cast<unsigned char>(name);
		content[size++] = static_cast<unsigned char>(value);
		memcpy(content + size, known[i].name, name);
		memcpy(content + size + name, known[i].value, value);
		size += name + value;
	}
	static const unsigned char zeros[8] = {};
	const size_t padding = (8 - size % 8) % 8;
	put_header(c, get_values_result, 0, size, padding);
	put(c, content, size);
	put(c, zeros, padding);
	return true;
}

void reply(Connection& c)
{
	static const unsigned char zeros[8] = {};
	// A stream that ended inside a pair did not parse: it gets the whole response, as such
	// a stream always has, whatever came before.
	const ParamsParse& p = c.params;
	const bool head = p.head && p.part == name_length_part && p.length_bytes == 0;
	const size_t length = head ? reply_head_length : reply_length;
	const size_t padding = padded(length) - length;
	put_header(c, stdout_stream, c.request, length, padding);
	put(c, length_field.text, length_field.length);
	put(c, response_head, head_length);
	if (!head)
		put(c, response_body, body_length);
	put(c, zeros, padding);
	put_header(c, stdout_stream, c.request, 0, 0);	// the end of the stream
	end(c, c.request, request_complete, c.keep);
}

// END_REQUEST with an application status of 0. Unless kept, the connection ends with it.
void end(Connection& c, unsigned id, unsigned char status, bool keep)
{
	put_header(c, end_request, id, 8, 0);
	const unsigned char body[8] = {0, 0, 0, 0, status, 0, 0, 0};
	put(c, body, sizeof body);
	if (id == c.request)
		c.request = 0;
	if (!keep)
		c.close_after_write = true;
}

// ---- Helpers.

// Takes the next bytes of a PARAMS stream.
void parse_params(ParamsParse& s, const unsigned char* p, const unsigned char* end)
{
	for (;;) {
		// A name or a value whose bytes have all come, an empty one too: on to what
		// follows it.
		if (s.part == name_part && s.seen == s.name_length) {
			s.method_pair = s.matches;
			s.part = value_part;
			s.seen = 0;
			s.matches = s.method_pair && s.value_length == head_method_length;
		}
		if (s.part == value_part && s.seen == s.value_length) {
			if (s.method_pair)
				s.head = s.matches;
			s.part = name_length_part;
		}
		if (p == end)
			return;

		if (s.part == name_length_part || s.part == value_length_part) {
			// One byte below 128, else four with the top bit set.
			uint32_t& length = s.part == name_length_part ? s.name_length : s.value_length;
			if (s.length_bytes == 0) {
				length = *p & 0x7f;
				s.length_bytes = *p++ < 0x80 ? 4 : 1;
			} else {
				length = length << 8 | *p++;
				++s.length_bytes;
			}
			if (s.length_bytes < 4)
				continue;
			s.length_bytes = 0;
			if (s.part == name_length_part) {
				s.part = value_length_part;
			} else {
				s.part = name_part;
				s.seen = 0;
				s.matches = s.name_length == method_name_length;
			}
			continue;
		}

		// Of a name or value, as much as has come; compared only while it may still be
		// the one wanted, whose length it then has.
		const uint32_t length = s.part == name_part ? s.name_length : s.value_length;
		const size_t n = static_cast<size_t>(end - p) < length - s.seen
			? static_cast<size_t>(end - p) : length - s.seen;
		const char* wanted = (s.part == name_part ? method_name : head_method) + s.seen;
		for (size_t i = 0; i < n && s.matches; ++i)
			s.matches = p[i] == static_cast<unsigned char>(wanted[i]);
		p += n;
		s.seen += static_cast<uint32_t>(n);
	}
}

// A name-value pair's length: one byte below 128, else four with the top bit set.
bool pair_length(const unsigned char*& p, const unsigned char* end, size_t& length)
{
	if (p >= end)
		return false;
	if (*p < 0x80) {
		length = *p++;
		return true;
	}
	if (end - p < 4)
		return false;
	length = (static_cast<size_t>(p[0] & 0x7f) << 24) | (static_cast<size_t>(p[1]) << 16) |
		 (static_cast<size_t>(p[2]) << 8) | p[3];
	p += 4;
	return true;
}

// The deadline of a connection where it stands, after some progress at now: silence counts
// from the last byte either way; the header part and the body have bounds of their own that
// no byte resets; after SIGTERM, none is later than stop_end.
void set_deadline(Connection& c, long long now)
{
	long long d = now + silence_ms;
	if (c.lingering)
		d = deadline(c);
	else if (c.out_start != c.out_end)
		d = c.taken + unread_ms;
	else if (at_rest(c) && c.served)
		;	// between requests; a new connection's header part runs from the accept
	else if (c.request == 0 || c.params_open)
		d = c.begun + header_ms;
	else if (c.stdin_open)
		d = c.body_begun + body_ms + c.body_bytes * 1000 / body_rate;
	if (d > now + silence_ms)
		d = now + silence_ms;
	if (stopping && d > stop_end(c))
		d = stop_end(c);
	deadline(c) = d;
}

long long& deadline(const Connection& c)
{
	return deadlines[slot_of(c)];
}

// After SIGTERM, when a connection is closed whatever it is doing: one accepted before the
// signal that has sent nothing yet has stop_grace_ms for its request to come, the others
// stop_drain_ms.
long long stop_end(const Connection& c)
{
	return stop_began + (!c.served && at_rest(c) ? stop_grace_ms : stop_drain_ms);
}

size_t slot_of(const Connection& c)
{
	// By way of size_t: ptrdiff_t is int itself on a 32-bit machine, where a cast to int
	// alone would be flagged as useless.
	return static_cast<size_t>(&c - connections);
}

// Nothing under way: no request, nothing of a record received, nothing left to write.
bool at_rest(const Connection& c)
{
	return !c.lingering && c.request == 0 && c.skip == 0 && c.in_start == c.in_end &&
	       c.out_start == c.out_end;
}

// The one state in which SIGTERM closes a connection at once: a kept connection between
// requests. One at rest that has not yet had its first request is not idle; its server is
// about to send one.
bool idle(const Connection& c)
{
	return c.served && at_rest(c);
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
	e.data.u64 = slot_of(c);
	if (epoll_ctl(epoll_fd, c.watching ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c.fd, &e) == 0 ||
	    c.watching != 0)
		c.watching = events;
}

void put(Connection& c, const void* bytes, size_t length)
{
	memcpy(c.out + c.out_end, bytes, length);
	c.out_end += length;
}

void put_header(Connection& c, unsigned char type, unsigned id, size_t length, size_t padding)
{
	const RecordHeader h = {
		version_1,
		type,
		static_cast<unsigned char>(id >> 8),
		static_cast<unsigned char>(id),
		static_cast<unsigned char>(length >> 8),
		static_cast<unsigned char>(length),
		static_cast<unsigned char>(padding),
		0,
	};
	put(c, &h, sizeof h);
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

// Whether the descriptors the loop needs can be had: epoll, the signal descriptor and one
// connection. With fewer, the program would accept nothing, for ever, and say nothing.
bool descriptors_for_one_connection()
{
	int spare[3];
	int got = 0;
	while (got < 3 && (spare[got] = fcntl(listener_fd, F_DUPFD_CLOEXEC, 0)) >= 0)
		++got;
	const bool enough = got == 3 || errno != EMFILE;
	while (got > 0)
		close(spare[--got]);
	return enough;
}

// How many workers serve on the CPUs the process may run on: one for every four, rounded up.
// The web server in front spends three to five times what the program does on each request,
// so the program's share of the CPUs it shares with its server is about a fifth to a quarter.
// Through nginx, one worker fell behind from six CPUs on, and two on ten, with a new
// connection per request; a worker per CPU cost up to twice one worker's CPU per request, for
// no more requests per second. The workers beyond the first cost little while the load is
// light, since new connections go to the first worker while it keeps up (spread_after).
int workers_for(int cpus)
{
	if (DATA1_FASTCGI_WORKERS < 0)
		return cpus;
	if (DATA1_FASTCGI_WORKERS > 0)
		return DATA1_FASTCGI_WORKERS < max_workers ? DATA1_FASTCGI_WORKERS : max_workers;
	return (cpus + 3) / 4;
}

}  // namespace
