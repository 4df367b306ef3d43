// Runs data1 as a FastCGI server starts it, with a listening Unix socket of the test's own
// as standard input, and talks to it with a small FastCGI client written here: the records
// it sends, byte for byte what comes back, when the connection closes, how the process
// ends.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "test_support.h"

namespace {

// The cases below are in this namespace, where GoogleTest looks for their printer.
using ::operator<<;

using namespace std::string_literals;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// What a HEAD request gets: the CGI program's header block (test_support.h) with the body's
// length in a field ahead of it, so that a server need not chunk the body or close the
// connection to end it.
const std::string head_response =
	"content-length: " + std::to_string(cgi_response().body.size()) + "\r\n" + cgi_response().head;
// What every other request gets: that header block and the body.
const std::string response = head_response + cgi_response().body;

// Record types and the other numbers of the protocol.
enum : uint8_t {
	BEGIN_REQUEST = 1,
	ABORT_REQUEST = 2,
	END_REQUEST = 3,
	PARAMS = 4,
	STDIN = 5,
	STDOUT = 6,
	STDERR = 7,
	DATA = 8,
	GET_VALUES = 9,
	GET_VALUES_RESULT = 10,
	UNKNOWN_TYPE = 11,
};
constexpr uint16_t RESPONDER = 1, AUTHORIZER = 2, FILTER = 3;
constexpr uint8_t KEEP_CONN = 1;
constexpr uint8_t REQUEST_COMPLETE = 0, CANT_MPX_CONN = 1, UNKNOWN_ROLE = 3;

constexpr auto time_limit = std::chrono::seconds(10);
// The test-only build's silence bound, and how long past it a close may take.
constexpr auto short_silence = milliseconds(1000);
constexpr auto close_margin = std::chrono::seconds(4);


std::string header(uint8_t type, uint16_t id, size_t length, uint8_t padding, uint8_t version = 1)
{
	return {static_cast<char>(version), static_cast<char>(type), static_cast<char>(id >> 8),
		static_cast<char>(id & 0xff), static_cast<char>(length >> 8),
		static_cast<char>(length & 0xff), static_cast<char>(padding), '\0'};
}

// A record; its padding bytes are not zeros, so that a reader that takes them for content
// is caught.
std::string record(uint8_t type, uint16_t id, const std::string& content, uint8_t padding = 0,
	uint8_t version = 1)
{
	return header(type, id, content.size(), padding, version) + content + std::string(padding, '\xa5');
}

std::string begin(uint16_t id, uint8_t flags = 0, uint16_t role = RESPONDER, uint8_t padding = 0)
{
	const std::string body{static_cast<char>(role >> 8), static_cast<char>(role & 0xff),
		static_cast<char>(flags), 0, 0, 0, 0, 0};
	return record(BEGIN_REQUEST, id, body, padding);
}

std::string pair_length(size_t n)
{
	if (n < 128)
		return std::string(1, static_cast<char>(n));
	return {static_cast<char>(0x80 | (n >> 24)), static_cast<char>((n >> 16) & 0xff),
		static_cast<char>((n >> 8) & 0xff), static_cast<char>(n & 0xff)};
}

std::string pair(const std::string& name, const std::string& value)
{
	return pair_length(name.size()) + pair_length(value.size()) + name + value;
}

// A pair with four-byte lengths, as a server may send even short ones.
std::string long_form_pair(const std::string& name, const std::string& value)
{
	auto four = [](size_t n) {
		return std::string{static_cast<char>(0x80 | (n >> 24)), static_cast<char>((n >> 16) & 0xff),
			static_cast<char>((n >> 8) & 0xff), static_cast<char>(n & 0xff)};
	};
	return four(name.size()) + four(value.size()) + name + value;
}

std::string typical_params()
{
	return pair("REQUEST_METHOD", "GET") + pair("SCRIPT_NAME", "/data1") +
	       pair("QUERY_STRING", "x=1") + pair("SERVER_PROTOCOL", "HTTP/1.1") +
	       pair("HTTP_HOST", "localhost");
}

// A whole request: BEGIN_REQUEST, the parameters, an empty STDIN.
std::string simple_request(uint16_t id, uint8_t flags = 0)
{
	return begin(id, flags) + record(PARAMS, id, typical_params()) + record(PARAMS, id, "") +
	       record(STDIN, id, "");
}

std::string end_request(uint16_t id, uint8_t status)
{
	return header(END_REQUEST, id, 8, 0) + std::string{0, 0, 0, 0, static_cast<char>(status), 0, 0, 0};
}

// The whole reply to one request: the content in one STDOUT record padded to eight bytes,
// the empty STDOUT that ends the stream, END_REQUEST with status 0.
std::string expected_reply(uint16_t id, const std::string& content = response)
{
	const auto padding = static_cast<uint8_t>((8 - content.size() % 8) % 8);
	return header(STDOUT, id, content.size(), padding) + content + std::string(padding, '\0') +
	       header(STDOUT, id, 0, 0) + end_request(id, REQUEST_COMPLETE);
}

struct Record {
	uint8_t version, type;
	uint16_t id;
	std::string content;
};

// Splits bytes into records; false if they do not end on a record's end.
bool parse_records(const std::string& bytes, std::vector<Record>& records)
{
	size_t at = 0;
	while (bytes.size() - at >= 8) {
		const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
		const size_t length = static_cast<size_t>(p[4] << 8 | p[5]);
		if (bytes.size() - at < 8 + length + p[6])
			return false;
		records.push_back({p[0], p[1], static_cast<uint16_t>(p[2] << 8 | p[3]),
			bytes.substr(at + 8, length)});
		at += 8 + length + p[6];
	}
	return at == bytes.size();
}


// What came back on a connection and how it ended.
struct Received {
	std::string bytes;
	bool closed = false;	// end of file or reset
	int error = 0;	// errno of the read that ended it, 0 for end of file
};

// Reads until the connection closes, n bytes have come (if n is set), or the time is up.
Received receive(int fd, Clock::duration limit = time_limit, size_t n = SIZE_MAX)
{
	Received r;
	const auto deadline = Clock::now() + limit;
	while (r.bytes.size() < n) {
		const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
		if (left <= 0)
			break;
		pollfd p{fd, POLLIN, 0};
		if (poll(&p, 1, static_cast<int>(left)) <= 0)
			continue;
		char buffer[65536];
		const ssize_t got = read(fd, buffer, std::min(sizeof buffer, n - r.bytes.size()));
		if (got <= 0) {
			r.closed = true;
			r.error = got < 0 ? errno : 0;
			break;
		}
		r.bytes.append(buffer, static_cast<size_t>(got));
	}
	return r;
}

// One whole record, by the length its header gives, however slowly it comes.
Received receive_record(int fd)
{
	Received r = receive(fd, time_limit, 8);
	if (r.bytes.size() == 8) {
		const auto* p = reinterpret_cast<const unsigned char*>(r.bytes.data());
		const Received rest = receive(fd, time_limit, static_cast<size_t>(p[4] << 8 | p[5]) + p[6]);
		r.bytes += rest.bytes;
		r.closed = rest.closed;
		r.error = rest.error;
	}
	return r;
}

// Nothing arrives, and the connection stays open, for this long.
::testing::AssertionResult quiet_for(int fd, milliseconds how_long)
{
	pollfd p{fd, POLLIN, 0};
	const int ready = poll(&p, 1, static_cast<int>(how_long.count()));
	if (ready == 0)
		return ::testing::AssertionSuccess();
	const Received r = receive(fd, milliseconds(100));
	return ::testing::AssertionFailure() << (r.closed ? "closed" : "not closed") << " after "
					     << r.bytes.size() << " bytes";
}

struct Options {
	const char* program = DATA1_PROGRAM;
	bool standard_output_closed = false;	// descriptors 1 and 2 closed at start
	rlim_t descriptor_limit = 0;	// RLIMIT_NOFILE, 0 to leave it
	// The CPUs it may run on: one is one process; more, a worker each under a supervisor
	// for the test copy that runs a worker per CPU (with_workers).
	int cpus = 1;
	// The workers it is to run, when not one per CPU (the program's own rule); 1 is one
	// process.
	int workers = 0;
	// The listener as descriptor 3 with LISTEN_PID and LISTEN_FDS, as systemd passes it,
	// and /dev/null as standard input.
	bool passed_as_descriptor_3 = false;
	// RLIMIT_NPROC, 0 to leave it; it holds only for a user other than root, so the program
	// then runs as a user id no other process has.
	rlim_t process_limit = 0;
	// In a sanitized build, ASan's check of stack use after return, which Debian 13's
	// runtime turns on: its fake stack is one large mapping that the program's calls touch
	// page after page, so a test that weighs the program's own memory turns it off.
	bool fake_stack = true;
};

// The open descriptors of a process, by what they are.
std::vector<std::string> descriptors_of(pid_t pid)
{
	std::vector<std::string> targets;
	for (int fd = 0; fd < 4096; ++fd) {
		char target[256];
		const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
		const ssize_t n = readlink(link.c_str(), target, sizeof target);
		if (n > 0)
			targets.emplace_back(target, static_cast<size_t>(n));
	}
	return targets;
}

bool has_signal_descriptor(pid_t pid)
{
	for (const auto& fd : descriptors_of(pid))
		if (fd == "anon_inode:[signalfd]")
			return true;
	return false;
}

// A file under /proc, or nothing once its process is gone: a read there fails with ESRCH
// when the process exits between open and read, which std::ifstream turns into an exception.
std::string proc_file(const std::string& path)
{
	std::string text;
	const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return text;
	char buffer[4096];
	ssize_t n;
	while ((n = read(fd, buffer, sizeof buffer)) > 0)
		text.append(buffer, static_cast<size_t>(n));
	close(fd);
	return n < 0 ? std::string() : text;
}

// Whether the test may give the program a user id of its own: root, with every id mapped.
// In a user namespace (the cross builds' run under qemu) root may hold its own id alone.
bool may_take_other_user_ids()
{
	return geteuid() == 0 &&
	       proc_file("/proc/self/uid_map").find("4294967295") != std::string::npos;
}

// The children of a process that have not exited.
std::vector<pid_t> children_of(pid_t parent)
{
	std::vector<pid_t> children;
	DIR* proc = opendir("/proc");
	if (!proc)
		return children;
	while (const dirent* entry = readdir(proc)) {
		const pid_t pid = static_cast<pid_t>(atoi(entry->d_name));
		if (pid <= 0)
			continue;
		const std::string stat = proc_file("/proc/" + std::to_string(pid) + "/stat");
		const size_t name_end = stat.rfind(')');
		if (name_end == std::string::npos)
			continue;
		char state = 0;
		int ppid = 0;
		if (sscanf(stat.c_str() + name_end + 1, " %c %d", &state, &ppid) == 2 &&
		    ppid == parent && state != 'Z')
			children.push_back(pid);
	}
	closedir(proc);
	return children;
}

// Whether the process still runs: a zombie has ended, and waits only for a parent to reap
// it, which an orphan's may never do where the nearest subreaper does not (autopkgtest's).
bool process_exists(pid_t pid)
{
	std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
	std::string stat;
	if (!std::getline(stat_file, stat))
		return false;
	// The state follows the command's name in parentheses, which may hold anything.
	const auto name_end = stat.rfind(')');
	return name_end == std::string::npos || name_end + 2 >= stat.size() ||
	       (stat[name_end + 2] != 'Z' && stat[name_end + 2] != 'X');
}

// Whether any process on the machine has this real user id, the one RLIMIT_NPROC counts by.
bool user_has_processes(uid_t uid)
{
	const std::string line = "\nUid:\t" + std::to_string(uid) + "\t";
	DIR* proc = opendir("/proc");
	if (!proc)
		throw std::system_error(errno, std::generic_category(), "opendir /proc");
	bool found = false;
	while (const dirent* entry = readdir(proc))
		if (atoi(entry->d_name) > 0 &&
		    proc_file("/proc/"s + entry->d_name + "/status").find(line) != std::string::npos)
			found = true;
	closedir(proc);
	return found;
}

// A user and group id for the program alone, when the test runs as root. RLIMIT_NPROC counts
// every process of the user on the machine, so the id is one no process has, kept from the
// other copies of these tests (ctest runs several at once, and another suite may run beside)
// by a lock on its byte of a file they share, held for as long as the program runs.
class LoneUser {
public:
	LoneUser()
	{
		lock = checked(open("/tmp/data1-test-uids.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600),
			"open /tmp/data1-test-uids.lock");
		for (uid_t n = 0; n < range; ++n) {
			const uid_t candidate = first + (static_cast<uid_t>(getpid()) + n) % range;
			struct flock byte = {};
			byte.l_type = F_WRLCK;
			byte.l_whence = SEEK_SET;
			byte.l_start = candidate - first;
			byte.l_len = 1;
			if (fcntl(lock, F_OFD_SETLK, &byte) != 0)
				continue;
			if (!user_has_processes(candidate)) {
				uid = candidate;
				return;
			}
			byte.l_type = F_UNLCK;
			fcntl(lock, F_OFD_SETLK, &byte);
		}
		close(lock);
		throw std::runtime_error("no user id from " + std::to_string(first) + " to " +
					 std::to_string(first + range - 1) + " is free of processes");
	}
	~LoneUser() { close(lock); }
	LoneUser(const LoneUser&) = delete;
	LoneUser& operator=(const LoneUser&) = delete;

	uid_t uid = 0;

private:
	static constexpr uid_t first = 50000, range = 10000;
	int lock = -1;
};

// The program on a listening socket of the test's own, as systemd or lighttpd starts it. The
// test keeps its copy of the listener, as they do.
class Responder {
public:
	explicit Responder(Options options = {})
	{
		char dir[] = "/tmp/data1-fastcgi-XXXXXX";
		if (!mkdtemp(dir))
			throw std::system_error(errno, std::generic_category(), "mkdtemp");
		directory = dir;
		path = directory + "/socket";
		listener = checked(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0), "socket");
		const sockaddr_un address = unix_address();
		checked(bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), "bind");
		checked(listen(listener, 128), "listen");
		const int err = checked(open((directory + "/stderr").c_str(),
			O_WRONLY | O_CREAT | O_CLOEXEC, 0600), "open");
		cpu_set_t allowed, chosen;
		CPU_ZERO(&allowed);
		CPU_ZERO(&chosen);
		checked(sched_getaffinity(0, sizeof allowed, &allowed), "sched_getaffinity");
		for (int cpu = 0, n = 0; cpu < CPU_SETSIZE && n < options.cpus; ++cpu)
			if (CPU_ISSET(cpu, &allowed))
				CPU_SET(cpu, &chosen), ++n;
		// The processes that serve: workers only for systemd's socket passing, as many as
		// the program's rule gives where the test says so, else one per CPU.
		cpus = !options.passed_as_descriptor_3 ? 1 : options.workers ? options.workers
									 : options.cpus;
		// The program as that user runs it: a copy in a folder only the user may enter,
		// since the checkout it was built in may be closed to others (root's home is).
		std::string program = options.program;
		if (options.process_limit) {
			user = std::make_unique<LoneUser>();
			program = directory + "/program";
			{
				std::ifstream from(options.program, std::ios::binary);
				std::ofstream to(program, std::ios::binary);
				to << from.rdbuf();
				if (!from || !to.flush())
					throw std::runtime_error("copying " + std::string(options.program));
			}
			checked(chown(program.c_str(), user->uid, user->uid), "chown");
			checked(chmod(program.c_str(), 0500), "chmod");
			checked(chown(directory.c_str(), 0, user->uid), "chown");
			checked(chmod(directory.c_str(), 0710), "chmod");
		}
		char listen_pid[32] = "LISTEN_PID=";
		const uid_t lone_uid_of_test = user ? user->uid : 0;
		char listen_fds[] = "LISTEN_FDS=1";
		// LeakSanitizer checks at exit from a process of its own, which the process limit
		// may not leave room for. Outside a sanitized build nothing reads these; made before
		// the fork, which leaves the child no allocator it may call.
		std::string asan_options = "ASAN_OPTIONS=";
		if (options.process_limit)
			asan_options += "detect_leaks=0:";
		if (!options.fake_stack)
			asan_options += "detect_stack_use_after_return=0:";
		pid = fork();
		if (pid < 0)
			throw std::system_error(errno, std::generic_category(), "fork");
		if (pid == 0) {
			char* envp[4] = {};
			if (options.passed_as_descriptor_3) {
				dup2(open("/dev/null", O_RDONLY | O_CLOEXEC), STDIN_FILENO);
				write_own_pid(listen_pid + strlen(listen_pid));
				envp[0] = listen_pid;
				envp[1] = listen_fds;
			} else {
				dup2(listener, STDIN_FILENO);
			}
			if (asan_options.back() == ':')
				envp[envp[0] ? 2 : 0] = asan_options.data();
			if (options.standard_output_closed) {
				close(STDOUT_FILENO);
				close(STDERR_FILENO);
			} else {
				const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
				dup2(null, STDOUT_FILENO);
				dup2(err, STDERR_FILENO);
			}
			if (options.descriptor_limit) {
				const rlimit limit{options.descriptor_limit, options.descriptor_limit};
				setrlimit(RLIMIT_NOFILE, &limit);
			}
			if (options.process_limit) {
				const rlimit limit{options.process_limit, options.process_limit};
				const uid_t uid = lone_uid_of_test;
				if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 ||
				    setrlimit(RLIMIT_NPROC, &limit) != 0 || setuid(uid) != 0)
					_exit(126);
			}
			if (options.passed_as_descriptor_3) {
				dup2(listener, 3);
				fcntl(3, F_SETFD, 0);	// it may have been 3 already, close-on-exec
			}
			// Nothing else of the test's (ctest hands it descriptors of its own), as a
			// server starts its program.
			for (int fd = options.passed_as_descriptor_3 ? 4 : 3; fd < 1024; ++fd)
				close(fd);
			sched_setaffinity(0, sizeof chosen, &chosen);
			signal(SIGPIPE, SIG_DFL);
			char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
			execve(argv[0], argv, envp);
			_exit(127);
		}
		close(err);
		// Ready once each process that serves has its signal descriptor: a SIGTERM before
		// that would find the signal's default action still in place, as for any program
		// just started.
		for (auto until = Clock::now() + time_limit; Clock::now() < until && running();) {
			if (ready())
				break;
			std::this_thread::sleep_for(milliseconds(2));
		}
	}

	// Every worker is running, and has its signal descriptor.
	bool ready()
	{
		if (cpus == 1)
			return has_signal_descriptor(pid);
		const auto all = workers();
		if (all.size() != static_cast<size_t>(cpus))
			return false;
		for (pid_t w : all)
			if (!has_signal_descriptor(w))
				return false;
		return true;
	}

	std::vector<pid_t> workers() const { return children_of(pid); }

	~Responder()
	{
		if (pid > 0 && !exited) {
			for (pid_t w : workers())
				kill(w, SIGKILL);
			kill(pid, SIGKILL);
			waitpid(pid, nullptr, 0);
		}
		close(listener);
		unlink(path.c_str());
		unlink((directory + "/stderr").c_str());
		unlink((directory + "/program").c_str());
		rmdir(directory.c_str());
	}

	Responder(const Responder&) = delete;
	Responder& operator=(const Responder&) = delete;

	sockaddr_un unix_address() const
	{
		sockaddr_un address{};
		address.sun_family = AF_UNIX;
		std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
		return address;
	}

	// A new connection, closed when the returned object goes.
	struct Connection {
		int fd = -1;
		explicit Connection(int f) : fd(f) {}
		Connection(Connection&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
		Connection(const Connection&) = delete;
		~Connection()
		{
			if (fd >= 0)
				close(fd);
		}
		operator int() const { return fd; }
		void reset()
		{
			if (fd >= 0)
				close(fd);
			fd = -1;
		}
	};

	Connection connect() const
	{
		Connection c(checked(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0), "socket"));
		const sockaddr_un address = unix_address();
		checked(::connect(c.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), "connect");
		return c;
	}

	// Waits for the process to end; its wait status, or -1 if it is still running.
	int wait_for_exit(Clock::duration limit = time_limit)
	{
		const auto deadline = Clock::now() + limit;
		int status = 0;
		while (Clock::now() < deadline) {
			if (waitpid(pid, &status, WNOHANG) == pid) {
				exited = true;
				return status;
			}
			std::this_thread::sleep_for(milliseconds(5));
		}
		return -1;
	}

	// Left to wait_for_exit to reap, so that it gets the status of a quick exit too.
	bool running()
	{
		siginfo_t info{};
		return !exited && waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
		       info.si_pid == 0;
	}

	std::string standard_error() const
	{
		std::ifstream in(directory + "/stderr");
		return {std::istreambuf_iterator<char>(in), {}};
	}

	std::vector<std::string> descriptors() const { return descriptors_of(pid); }

	long resident_kib() const
	{
		std::istringstream in(proc_file("/proc/" + std::to_string(pid) + "/status"));
		for (std::string line; std::getline(in, line);)
			if (line.rfind("VmRSS:", 0) == 0)
				return std::stol(line.substr(6));
		return -1;
	}

	pid_t pid = -1;
	int listener = -1;
	int cpus = 1;	// the processes that serve: its workers, or 1 for itself alone

private:
	std::string directory, path;
	bool exited = false;
	std::unique_ptr<LoneUser> user;	// held until the program's processes are gone
};

::testing::AssertionResult exited_with_0(int status)
{
	if (status == -1)
		return ::testing::AssertionFailure() << "still running after the time limit";
	if (WIFSIGNALED(status))
		return ::testing::AssertionFailure() << "ended by signal " << WTERMSIG(status);
	if (WEXITSTATUS(status) != 0)
		return ::testing::AssertionFailure() << "exit status " << WEXITSTATUS(status);
	return ::testing::AssertionSuccess();
}

// One request and its whole reply, then the connection closed by the program.
void expect_served_and_closed(const Responder& program, uint16_t id = 1)
{
	auto c = program.connect();
	write_all(c, simple_request(id));
	const Received r = receive(c);
	EXPECT_EQ(r.bytes, expected_reply(id));
	EXPECT_TRUE(r.closed);
}

// ---- Requests and their replies, byte for byte.

struct RequestCase {
	const char* name;
	uint16_t id;
	std::string bytes;	// everything the client sends
	size_t write_size;	// sent in pieces of this size, with a pause between them
};


std::string in_records(uint8_t type, uint16_t id, const std::string& stream, size_t piece,
	uint8_t padding = 0)
{
	std::string out;
	for (size_t at = 0; at < stream.size(); at += piece)
		out += record(type, id, stream.substr(at, piece), padding);
	return out + record(type, id, "", padding);
}

class Request : public ::testing::TestWithParam<RequestCase> {};

TEST_P(Request, gets_the_response_then_the_connection_closes)
{
	const RequestCase& c = GetParam();
	Responder program;
	auto connection = program.connect();
	for (size_t at = 0; at < c.bytes.size(); at += c.write_size) {
		write_all(connection, c.bytes.substr(at, c.write_size));
		if (c.write_size < c.bytes.size())
			std::this_thread::sleep_for(milliseconds(1));
	}
	const Received r = receive(connection);
	EXPECT_EQ(r.bytes, expected_reply(c.id));
	EXPECT_TRUE(r.closed);
	EXPECT_EQ(r.error, 0) << std::strerror(r.error);
	EXPECT_EQ(program.standard_error(), "");
}

const std::string long_pairs = pair("HTTP_COOKIE", std::string(300, 'c')) +
			       pair(std::string(200, 'N'), "v") + pair("EMPTY", "");

INSTANTIATE_TEST_SUITE_P(Responder, Request, ::testing::Values(
	RequestCase{"no_parameters_no_body", 1,
		begin(1) + record(PARAMS, 1, "") + record(STDIN, 1, ""), SIZE_MAX},
	RequestCase{"typical_get", 1, simple_request(1), SIZE_MAX},
	RequestCase{"highest_id", 65535, simple_request(65535), SIZE_MAX},
	RequestCase{"id_with_both_bytes", 0x1234, simple_request(0x1234), SIZE_MAX},
	RequestCase{"pairs_split_across_records", 7,
		begin(7) + in_records(PARAMS, 7, typical_params() + long_pairs, 5) + record(STDIN, 7, ""),
		SIZE_MAX},
	RequestCase{"post_body_in_records", 2,
		begin(2) + record(PARAMS, 2, typical_params()) + record(PARAMS, 2, "") +
			in_records(STDIN, 2, std::string(10000, 'b'), 999),
		SIZE_MAX},
	RequestCase{"padding_on_every_record", 3,
		begin(3, 0, RESPONDER, 255) + in_records(PARAMS, 3, typical_params(), 10, 7) +
			in_records(STDIN, 3, "body", 3, 255),
		SIZE_MAX},
	RequestCase{"body_ends_before_parameters", 4,
		begin(4) + record(PARAMS, 4, typical_params()) + record(STDIN, 4, "body") +
			record(STDIN, 4, "") + record(PARAMS, 4, ""),
		SIZE_MAX},
	RequestCase{"data_stream_is_dropped", 5,
		begin(5) + record(PARAMS, 5, "") + record(DATA, 5, "data") + record(STDIN, 5, ""), SIZE_MAX},
	RequestCase{"sent_one_byte_at_a_time", 6, begin(6) + record(PARAMS, 6, typical_params(), 3) +
		record(PARAMS, 6, "") + record(STDIN, 6, "x", 1) + record(STDIN, 6, ""), 1},
	RequestCase{"sent_in_pieces_of_five", 8, simple_request(8) , 5}),
	[](const auto& info) { return std::string(info.param.name); });

TEST(Request, header_bytes_are_as_on_the_wire)
{
	// The reply's first record header for id 0x0102, spelt out rather than made by header():
	// version 1, FCGI_STDOUT, the id and the response's length big-endian, the padding to
	// eight bytes.
	const size_t length = response.size();
	const size_t padding = (8 - length % 8) % 8;
	const std::string first_header{'\x01', '\x06', '\x01', '\x02', static_cast<char>(length / 256),
		static_cast<char>(length % 256), static_cast<char>(padding), '\x00'};
	Responder program;
	auto c = program.connect();
	write_all(c, simple_request(0x0102));
	const Received r = receive(c);
	ASSERT_GE(r.bytes.size(), 8u);
	EXPECT_EQ(r.bytes.substr(0, 8), first_header);
	EXPECT_EQ(r.bytes.size(), 8 + length + padding + 8 + 16);
	EXPECT_EQ(r.bytes.substr(r.bytes.size() - 16),
		"\x01\x03\x01\x02\x00\x08\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"s);
}

TEST(Request, body_of_three_megabytes)
{
	Responder program;
	auto c = program.connect();
	write_all(c, begin(9) + record(PARAMS, 9, pair("CONTENT_LENGTH", "3145728")) + record(PARAMS, 9, ""));
	std::mt19937 random(9);
	std::string body(3 << 20, '\0');
	for (auto& b : body)
		b = static_cast<char>(random());
	// 65535-byte records, the largest there is, each with one byte of padding.
	write_all(c, in_records(STDIN, 9, body, 65535, 1));
	const Received r = receive(c);
	EXPECT_EQ(r.bytes, expected_reply(9));
	EXPECT_TRUE(r.closed);
}

// ---- The reply waits until the request is all read.

struct PartialCase {
	const char* name;
	std::string first;	// sent first: the reply must not come yet
	std::string rest;
};


class PartialRequest : public ::testing::TestWithParam<PartialCase> {};

TEST_P(PartialRequest, is_answered_only_once_both_streams_end)
{
	Responder program;
	auto c = program.connect();
	write_all(c, GetParam().first);
	EXPECT_TRUE(quiet_for(c, milliseconds(300)));
	write_all(c, GetParam().rest);
	const Received r = receive(c);
	EXPECT_EQ(r.bytes, expected_reply(1));
	EXPECT_TRUE(r.closed);
}

INSTANTIATE_TEST_SUITE_P(Responder, PartialRequest, ::testing::Values(
	PartialCase{"body_still_coming", begin(1) + record(PARAMS, 1, typical_params()) +
		record(PARAMS, 1, "") + record(STDIN, 1, "part"), record(STDIN, 1, "")},
	PartialCase{"parameters_still_coming", begin(1) + record(STDIN, 1, "") +
		record(PARAMS, 1, typical_params()), record(PARAMS, 1, "")},
	PartialCase{"end_of_body_header_half_sent",
		begin(1) + record(PARAMS, 1, "") + header(STDIN, 1, 0, 0).substr(0, 5),
		header(STDIN, 1, 0, 0).substr(5)},
	PartialCase{"padding_of_last_record_still_coming",
		begin(1) + record(PARAMS, 1, "") + header(STDIN, 1, 0, 4) + "\xa5\xa5",
		"\xa5\xa5"}),
	[](const auto& info) { return std::string(info.param.name); });

// ---- HEAD: the header block alone (RFC 3875 4.3.2), however the parameters are encoded.

std::string expected_head_reply(uint16_t id)
{
	return expected_reply(id, head_response);
}

struct MethodCase {
	const char* name;
	std::string params;	// the whole PARAMS stream
	size_t piece;	// in records of this much of it
	bool head;	// answered with the header block alone
};


class RequestMethod : public ::testing::TestWithParam<MethodCase> {};

TEST_P(RequestMethod, only_head_gets_the_header_block_alone)
{
	const MethodCase& c = GetParam();
	Responder program;
	auto connection = program.connect();
	write_all(connection, begin(1) + in_records(PARAMS, 1, c.params, c.piece, 3) + record(STDIN, 1, ""));
	const Received r = receive(connection);
	EXPECT_EQ(r.bytes, c.head ? expected_head_reply(1) : expected_reply(1));
	EXPECT_TRUE(r.closed);
	EXPECT_EQ(program.standard_error(), "");
}

const std::string head_pair = pair("REQUEST_METHOD", "HEAD");
const std::string others = pair("SCRIPT_NAME", "/data1") + pair("SERVER_PROTOCOL", "HTTP/1.1");
const std::string cookie = pair("HTTP_COOKIE", std::string(60 * 1024, 'c'));

INSTANTIATE_TEST_SUITE_P(Params, RequestMethod, ::testing::Values(
	MethodCase{"head_first", head_pair + others, SIZE_MAX, true},
	MethodCase{"head_last", others + head_pair, SIZE_MAX, true},
	MethodCase{"head_alone", head_pair, SIZE_MAX, true},
	MethodCase{"head_after_a_60_kb_cookie", cookie + others + head_pair, SIZE_MAX, true},
	MethodCase{"head_after_a_60_kb_cookie_in_records_of_999", cookie + head_pair, 999, true},
	MethodCase{"head_in_four_byte_lengths", others + long_form_pair("REQUEST_METHOD", "HEAD"),
		SIZE_MAX, true},
	// Every cut there is: inside a length, between the name and the value, inside each.
	MethodCase{"head_in_records_of_one_byte", others + long_form_pair("REQUEST_METHOD", "HEAD") +
		others, 1, true},
	MethodCase{"head_in_records_of_five_bytes", others + head_pair + others, 5, true},
	MethodCase{"head_after_empty_names_and_values", pair("", "") + pair("EMPTY", "") + pair("", "x") +
		head_pair, SIZE_MAX, true},
	MethodCase{"get", others + pair("REQUEST_METHOD", "GET"), SIZE_MAX, false},
	MethodCase{"lower_case_head", pair("REQUEST_METHOD", "head"), SIZE_MAX, false},
	MethodCase{"longer_than_head", pair("REQUEST_METHOD", "HEADER"), 1, false},
	MethodCase{"prefix_of_head", pair("REQUEST_METHOD", "HEA"), 1, false},
	MethodCase{"empty_method", pair("REQUEST_METHOD", ""), SIZE_MAX, false},
	MethodCase{"no_method", others, SIZE_MAX, false},
	MethodCase{"longer_name", pair("REQUEST_METHODS", "HEAD"), 1, false},
	MethodCase{"prefix_of_the_name", pair("REQUEST_METHO", "HEAD"), 1, false},
	MethodCase{"name_with_a_prefix", pair("HTTP_REQUEST_METHOD", "HEAD"), SIZE_MAX, false},
	// The bytes of the pair inside another's value, and a value that starts like it.
	MethodCase{"head_pair_inside_a_value", pair("QUERY_STRING", head_pair) +
		pair("REQUEST_METHOD", "GET"), 1, false},
	MethodCase{"name_inside_a_value", pair("HTTP_X", "REQUEST_METHOD") + pair("HEAD", "HEAD"),
		SIZE_MAX, false},
	// A stream that does not parse as pairs gets the whole response, as it always has.
	MethodCase{"length_past_the_end_of_the_stream", head_pair + "\x05\x10" "abc", SIZE_MAX, false},
	MethodCase{"four_byte_length_cut_by_the_end", head_pair + "\x80\x00"s, 1, false},
	MethodCase{"value_cut_by_the_end", others + pair("REQUEST_METHOD", "HEAD").substr(0, 17),
		SIZE_MAX, false},
	MethodCase{"garbage", "\xff\xff\xff\xff\x0e\x04REQUEST_METHODHEAD"s, SIZE_MAX, false}),
	[](const auto& info) { return std::string(info.param.name); });

TEST(RequestMethod, each_request_on_a_kept_connection_has_its_own)
{
	Responder program;
	auto c = program.connect();
	auto request = [](uint16_t id, const std::string& params, uint8_t flags) {
		return begin(id, flags) + record(PARAMS, id, params) + record(PARAMS, id, "") +
		       record(STDIN, id, "");
	};
	// The last has no method at all: nothing of the HEAD before it may carry over.
	write_all(c, request(1, head_pair, KEEP_CONN) + request(2, pair("REQUEST_METHOD", "GET"),
		KEEP_CONN) + request(3, others + head_pair, KEEP_CONN) + request(4, others, 0));
	const Received r = receive(c);
	EXPECT_EQ(r.bytes, expected_head_reply(1) + expected_reply(2) + expected_head_reply(3) +
		expected_reply(4));
	EXPECT_TRUE(r.closed);
}

TEST(RequestMethod, a_connection_closed_inside_a_pair_leaves_nothing_to_the_next)
{
	// The next connection takes the same slot of the program's table.
	Responder program;
	for (const bool head : {false, true}) {
		auto first = program.connect();
		write_all(first, begin(1) + record(PARAMS, 1, head_pair + cookie.substr(0, 2000)));
		first.reset();
		auto next = program.connect();
		write_all(next, begin(1) + record(PARAMS, 1, head ? head_pair : others) +
			record(PARAMS, 1, "") + record(STDIN, 1, ""));
		EXPECT_EQ(receive(next).bytes, head ? expected_head_reply(1) : expected_reply(1));
	}
}

// ---- FCGI_KEEP_CONN.

TEST(KeepConnection, two_requests_on_one_connection)
{
	Responder program;
	auto c = program.connect();
	write_all(c, simple_request(1, KEEP_CONN));
	Received r = receive(c, time_limit, expected_reply(1).size());
	EXPECT_EQ(r.bytes, expected_reply(1));
	EXPECT_TRUE(quiet_for(c, milliseconds(200)));
	// The id may be used again once its request has ended.
	write_all(c, simple_request(1, KEEP_CONN));
	r = receive(c, time_limit, expected_reply(1).size());
	EXPECT_EQ(r.bytes, expected_reply(1));
	write_all(c, simple_request(2));
	r = receive(c);
	EXPECT_EQ(r.bytes, expected_reply(2));
	EXPECT_TRUE(r.closed);
}

TEST(KeepConnection, pipelined_requests_are_answered_in_order)
{
	Responder program;
	auto c = program.connect();
	std::string requests, replies;
	for (uint16_t id = 1; id <= 50; ++id) {
		requests += simple_request(id, id < 50 ? KEEP_CONN : 0);
		replies += expected_reply(id);
	}
	write_all(c, requests);
	const Received r = receive(c);
	EXPECT_EQ(r.bytes, replies);
	EXPECT_TRUE(r.closed);
}

TEST(KeepConnection, without_it_what_follows_the_request_is_not_answered)
{
	// The program shuts its writing after the reply and drops the rest unread
	// (UnixSocketClose below).
	Responder program;
	auto c = program.connect();
	// The program may close before all of this is written: what follows the request is
	// not the program's to read.
	write_until_closed(c, simple_request(1) + simple_request(2, KEEP_CONN) +
				      std::string(100000, 'x'));
	const Received r = receive(c);
	EXPECT_EQ(r.bytes, expected_reply(1));
	EXPECT_TRUE(r.closed);
	EXPECT_TRUE(r.error == 0 || r.error == ECONNRESET) << std::strerror(r.error);
}

// ---- The other outcomes a request can have: aborted, refused for its role, refused because
// another is in flight.

struct EndCase {
	const char* name;
	std::string sent;
	std::string expected;
	bool keep;	// the connection must then serve another request
	std::string after = "";	// sent after the answer, before the next request: must be dropped
};


class EndedRequest : public ::testing::TestWithParam<EndCase> {};

TEST_P(EndedRequest, gets_its_end_request)
{
	const EndCase& c = GetParam();
	Responder program;
	auto connection = program.connect();
	write_all(connection, c.sent);
	Received r = receive(connection, time_limit, c.keep ? c.expected.size() : SIZE_MAX);
	EXPECT_EQ(r.bytes, c.expected);
	EXPECT_EQ(r.closed, !c.keep);
	if (c.keep) {
		write_all(connection, c.after + simple_request(9));
		r = receive(connection);
		EXPECT_EQ(r.bytes, expected_reply(9));
		EXPECT_TRUE(r.closed);
	}
}

// Some of request 1's parameters, or of its body, as a trickling peer sends them.
const std::string params_byte = record(PARAMS, 1, "x");
const std::string stdin_byte = record(STDIN, 1, "x");
const std::string request_1_begun = begin(1, KEEP_CONN) + record(PARAMS, 1, typical_params());
const std::string rest_of_2 = record(PARAMS, 2, typical_params()) + record(PARAMS, 2, "") +
			      record(STDIN, 2, "body") + record(STDIN, 2, "");

INSTANTIATE_TEST_SUITE_P(Responder, EndedRequest, ::testing::Values(
	EndCase{"abort_while_parameters_come", begin(1) + record(PARAMS, 1, typical_params()) +
		record(ABORT_REQUEST, 1, ""), end_request(1, REQUEST_COMPLETE), false},
	EndCase{"abort_while_body_comes", begin(1) + record(PARAMS, 1, "") + record(STDIN, 1, "x") +
		record(ABORT_REQUEST, 1, "", 3), end_request(1, REQUEST_COMPLETE), false},
	EndCase{"abort_kept_connection_drops_the_rest", request_1_begun + record(ABORT_REQUEST, 1, ""),
		end_request(1, REQUEST_COMPLETE), true, record(PARAMS, 1, "") + record(STDIN, 1, "late")},
	EndCase{"abort_for_an_ended_request_is_ignored",
		simple_request(1, KEEP_CONN) + record(ABORT_REQUEST, 1, ""), expected_reply(1), true},
	EndCase{"role_authorizer", begin(1, 0, AUTHORIZER) + record(PARAMS, 1, typical_params()),
		end_request(1, UNKNOWN_ROLE), false},
	EndCase{"role_filter", begin(1, 0, FILTER), end_request(1, UNKNOWN_ROLE), false},
	EndCase{"role_0", begin(1, 0, 0), end_request(1, UNKNOWN_ROLE), false},
	EndCase{"role_ffff", begin(1, 0, 0xffff), end_request(1, UNKNOWN_ROLE), false},
	EndCase{"role_refused_kept_connection_drops_its_streams", begin(4, KEEP_CONN, AUTHORIZER),
		end_request(4, UNKNOWN_ROLE), true, record(PARAMS, 4, typical_params()) + record(PARAMS, 4, "")},
	EndCase{"refused_request_streams_dropped_first_one_served",
		request_1_begun + begin(2) + rest_of_2 + record(PARAMS, 1, "") + record(STDIN, 1, ""),
		end_request(2, CANT_MPX_CONN) + expected_reply(1), true},
	// A stream record for an id never begun, among those of refused ids, is dropped as
	// theirs are.
	EndCase{"stray_id_among_refused_ones_is_dropped",
		request_1_begun + begin(2, KEEP_CONN) + begin(3, KEEP_CONN) + begin(4, KEEP_CONN) +
		record(PARAMS, 2, "") + record(PARAMS, 3, "") + record(PARAMS, 4, "") +
		record(PARAMS, 9, "x") + record(PARAMS, 1, "") + record(STDIN, 1, ""),
		end_request(2, CANT_MPX_CONN) + end_request(3, CANT_MPX_CONN) +
		end_request(4, CANT_MPX_CONN) + expected_reply(1), true}),
	[](const auto& info) { return std::string(info.param.name); });

// A server that goes on sending BEGIN_REQUESTs while one is in flight, each with some of
// its parameters before it has read the refusal: more refused ids than the program keeps
// in mind, and the request in flight is still answered.
TEST(EndedRequest, many_refused_ids_cost_nothing_of_the_request_in_flight)
{
	Responder program;
	auto c = program.connect();
	std::string sent = request_1_begun, expected;
	for (uint16_t id = 2; id <= 21; ++id) {
		sent += begin(id, KEEP_CONN);
		expected += end_request(id, CANT_MPX_CONN);
	}
	for (uint16_t id = 2; id <= 21; ++id)
		sent += record(PARAMS, id, typical_params());
	write_all(c, sent + record(PARAMS, 1, "") + record(STDIN, 1, ""));
	expected += expected_reply(1);
	EXPECT_EQ(receive(c, time_limit, expected.size()).bytes, expected);
	// Kept, and still taking requests.
	write_all(c, simple_request(1, KEEP_CONN));
	EXPECT_EQ(receive(c, time_limit, expected_reply(1).size()).bytes, expected_reply(1));
}

// A server that aborts request after request on a kept connection while their streams are
// open, and has sent the rest of their streams before it reads the ends: each aborted id's
// records are dropped however many there were, and the request in flight is answered.
TEST(EndedRequest, many_aborted_ids_cost_nothing_of_the_request_in_flight)
{
	Responder program;
	auto c = program.connect();
	std::string sent, expected;
	for (uint16_t id = 1; id <= 12; ++id) {
		sent += begin(id, KEEP_CONN) + record(PARAMS, id, typical_params()) +
			record(ABORT_REQUEST, id, "");
		expected += end_request(id, REQUEST_COMPLETE);
	}
	sent += begin(20, KEEP_CONN) + record(PARAMS, 20, typical_params());
	for (uint16_t id = 1; id <= 12; ++id)
		sent += record(PARAMS, id, "") + record(STDIN, id, "late") + record(STDIN, id, "");
	write_all(c, sent + record(PARAMS, 20, "") + record(STDIN, 20, ""));
	expected += expected_reply(20);
	EXPECT_EQ(receive(c, time_limit, expected.size()).bytes, expected);
	write_all(c, simple_request(1, KEEP_CONN));
	EXPECT_EQ(receive(c, time_limit, expected_reply(1).size()).bytes, expected_reply(1));
}

// ---- Management records (request id 0).

struct ValuesCase {
	const char* name;
	std::string query;
	std::map<std::string, std::string> expected;
	rlim_t descriptor_limit = 0;
};


class GetValues : public ::testing::TestWithParam<ValuesCase> {};

TEST_P(GetValues, answers_what_was_asked_and_keeps_the_connection)
{
	const ValuesCase& c = GetParam();
	Options options;
	options.descriptor_limit = c.descriptor_limit;
	Responder program(options);
	auto connection = program.connect();
	write_all(connection, record(GET_VALUES, 0, c.query, 5));
	const Received r = receive_record(connection);
	std::vector<Record> records;
	ASSERT_TRUE(parse_records(r.bytes, records)) << r.bytes.size() << " bytes";
	ASSERT_EQ(records.size(), 1u);
	EXPECT_TRUE(quiet_for(connection, milliseconds(200))) << "one record, and nothing after it";
	EXPECT_EQ(records[0].version, 1);
	EXPECT_EQ(records[0].type, GET_VALUES_RESULT);
	EXPECT_EQ(records[0].id, 0);
	EXPECT_EQ(r.bytes.size() % 8, 0u) << "padded to eight bytes";

	std::map<std::string, std::string> answer;
	const std::string& s = records[0].content;
	size_t at = 0;
	while (at + 2 <= s.size()) {
		const auto name = static_cast<unsigned char>(s[at]), value = static_cast<unsigned char>(s[at + 1]);
		ASSERT_LT(name, 128);
		ASSERT_LT(value, 128);
		ASSERT_LE(at + 2 + name + value, s.size());
		EXPECT_TRUE(answer.emplace(s.substr(at + 2, name), s.substr(at + 2 + name, value)).second)
			<< "answered twice";
		at += 2u + name + value;
	}
	EXPECT_EQ(at, s.size());
	EXPECT_EQ(answer, c.expected);

	write_all(connection, simple_request(1));
	EXPECT_EQ(receive(connection).bytes, expected_reply(1));
}

INSTANTIATE_TEST_SUITE_P(Management, GetValues, ::testing::Values(
	ValuesCase{"all_three", pair("FCGI_MAX_CONNS", "") + pair("FCGI_MAX_REQS", "") +
		pair("FCGI_MPXS_CONNS", ""),
		{{"FCGI_MAX_CONNS", "1000"}, {"FCGI_MAX_REQS", "1000"}, {"FCGI_MPXS_CONNS", "0"}}},
	ValuesCase{"multiplexing_only", pair("FCGI_MPXS_CONNS", ""), {{"FCGI_MPXS_CONNS", "0"}}},
	ValuesCase{"unknown_names_only", pair("FCGI_MAX_CONN", "") + pair("fcgi_max_reqs", "") +
		pair("FCGI_MPXS_CONNSX", ""), {}},
	ValuesCase{"empty_query", "", {}},
	ValuesCase{"asked_twice_answered_once", pair("FCGI_MAX_REQS", "") + pair("FCGI_MAX_REQS", "x"),
		{{"FCGI_MAX_REQS", "1000"}}},
	ValuesCase{"long_name_among_them", pair(std::string(300, 'Z'), "") + pair("FCGI_MAX_CONNS", ""),
		{{"FCGI_MAX_CONNS", "1000"}}},
	// 64 descriptors, less those the process keeps for itself.
	ValuesCase{"fewer_descriptors_fewer_connections", pair("FCGI_MAX_CONNS", "") +
		pair("FCGI_MAX_REQS", ""), {{"FCGI_MAX_CONNS", "56"}, {"FCGI_MAX_REQS", "56"}}, 64}),
	[](const auto& info) { return std::string(info.param.name); });

struct TypeCase {
	const char* name;
	std::string sent;
	uint8_t type;
};


class UnknownType : public ::testing::TestWithParam<TypeCase> {};

TEST_P(UnknownType, is_named_back_and_the_connection_goes_on)
{
	Responder program;
	auto c = program.connect();
	write_all(c, GetParam().sent);
	const std::string expected = header(UNKNOWN_TYPE, 0, 8, 0) +
				     std::string{static_cast<char>(GetParam().type), 0, 0, 0, 0, 0, 0, 0};
	EXPECT_EQ(receive(c, time_limit, expected.size()).bytes, expected);
	write_all(c, simple_request(1));
	EXPECT_EQ(receive(c).bytes, expected_reply(1));
}

INSTANTIATE_TEST_SUITE_P(Management, UnknownType, ::testing::Values(
	TypeCase{"type_12", record(12, 0, "what", 4), 12},
	TypeCase{"type_255_long", record(255, 0, std::string(5000, 'q'), 200), 255},
	TypeCase{"type_0", record(0, 0, ""), 0},
	TypeCase{"get_values_result_from_the_server", record(GET_VALUES_RESULT, 0, ""), GET_VALUES_RESULT},
	TypeCase{"begin_request_with_id_0", begin(0), BEGIN_REQUEST},
	TypeCase{"params_with_id_0", record(PARAMS, 0, typical_params()), PARAMS}),
	[](const auto& info) { return std::string(info.param.name); });

// ---- Malformed records close their own connection and no other.

struct MalformedCase {
	const char* name;
	std::string sent;
	bool then_shut = false;	// the client shuts its side after it
	std::string answered = "";	// what the records before the bad one are owed
};


class Malformed : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(Malformed, closes_that_connection_only)
{
	const MalformedCase& c = GetParam();
	Responder program;
	// A request under way on another connection, and an idle one.
	auto other = program.connect();
	write_all(other, request_1_begun);
	auto idle = program.connect();

	auto bad = program.connect();
	// The program may close as soon as it has judged the first bytes.
	write_until_closed(bad, c.sent);
	if (c.then_shut)
		checked(shutdown(bad, SHUT_WR), "shutdown");
	const Received r = receive(bad);
	EXPECT_EQ(r.bytes, c.answered);
	EXPECT_TRUE(r.closed) << "still open after " << time_limit.count() << " s";

	write_all(other, record(PARAMS, 1, "") + record(STDIN, 1, ""));
	EXPECT_EQ(receive(other, time_limit, expected_reply(1).size()).bytes, expected_reply(1));
	write_all(idle, simple_request(2));
	EXPECT_EQ(receive(idle).bytes, expected_reply(2));
	EXPECT_TRUE(program.running());
}

INSTANTIATE_TEST_SUITE_P(Records, Malformed, ::testing::Values(
	MalformedCase{"version_0", record(BEGIN_REQUEST, 1, std::string(8, '\0'), 0, 0)},
	MalformedCase{"version_2", begin(1) + record(PARAMS, 1, "", 0, 2)},
	MalformedCase{"version_255_in_a_management_record", record(GET_VALUES, 0, "", 0, 255)},
	MalformedCase{"stream_after_its_end", begin(1) + record(PARAMS, 1, "") + record(PARAMS, 1, "x")},
	MalformedCase{"begin_request_of_7_bytes", record(BEGIN_REQUEST, 1, "\0\1\0\0\0\0\0"s)},
	MalformedCase{"begin_request_of_9_bytes", record(BEGIN_REQUEST, 1, "\0\1\0\0\0\0\0\0\0"s)},
	MalformedCase{"begin_request_of_65535_bytes", record(BEGIN_REQUEST, 1, std::string(65535, '\1'))},
	MalformedCase{"same_id_begun_twice", begin(1) + begin(1)},
	MalformedCase{"abort_with_content", begin(1) + record(ABORT_REQUEST, 1, "x")},
	MalformedCase{"get_values_beyond_its_bound", record(GET_VALUES, 0, std::string(2000, '\0'))},
	MalformedCase{"get_values_pair_longer_than_the_record", record(GET_VALUES, 0, "\x7f\x00short"s)},
	MalformedCase{"get_values_four_byte_length_cut", record(GET_VALUES, 0, "\x80\x00"s)},
	MalformedCase{"stdout_from_the_server", begin(1) + record(STDOUT, 1, "x")},
	MalformedCase{"end_request_from_the_server", begin(1) + end_request(1, 0)},
	MalformedCase{"stderr_from_the_server", record(STDERR, 1, "x")},
	MalformedCase{"unknown_type_with_an_id", begin(1) + record(12, 1, "")},
	MalformedCase{"get_values_with_an_id", record(GET_VALUES, 1, "")},
	MalformedCase{"header_cut_then_end_of_file", begin(1).substr(0, 5), true},
	MalformedCase{"content_cut_then_end_of_file", begin(1).substr(0, 12), true},
	MalformedCase{"padding_cut_then_end_of_file", begin(1, 0, RESPONDER, 9).substr(0, 20), true},
	MalformedCase{"request_cut_then_end_of_file", request_1_begun, true},
	MalformedCase{"text_instead_of_records", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"}),
	[](const auto& info) { return std::string(info.param.name); });

// ---- A stream record for an id not in flight is dropped, and the connection goes on: the
// id has ended here (answered, refused, aborted), and its server may have sent more of it
// before it read the end. A server that multiplexes none has nothing else in flight that the
// record could be mistaken for.

struct StrayCase {
	const char* name;
	std::string sent;	// then a request that is not kept
	std::string answered = "";	// what the records before it are owed
};


class StrayRecord : public ::testing::TestWithParam<StrayCase> {};

TEST_P(StrayRecord, is_dropped_and_the_connection_goes_on)
{
	const StrayCase& c = GetParam();
	Responder program;
	auto connection = program.connect();
	write_all(connection, c.sent + simple_request(5));
	const Received r = receive(connection);
	EXPECT_EQ(r.bytes, c.answered + expected_reply(5));
	EXPECT_TRUE(r.closed);
}

INSTANTIATE_TEST_SUITE_P(Records, StrayRecord, ::testing::Values(
	StrayCase{"parameters_for_no_request", record(PARAMS, 1, typical_params()) + record(PARAMS, 1, "")},
	StrayCase{"body_for_no_request", record(STDIN, 3, "x") + record(STDIN, 3, "")},
	StrayCase{"stream_for_another_id_than_the_one_in_flight",
		begin(1, KEEP_CONN) + record(PARAMS, 2, "x") + record(STDIN, 2, "") +
		record(PARAMS, 1, "") + record(STDIN, 1, ""), expected_reply(1)},
	// npm's fastcgi-client sends a second empty STDIN after its request.
	StrayCase{"stream_for_a_finished_request", simple_request(1, KEEP_CONN) + record(STDIN, 1, ""),
		expected_reply(1)}),
	[](const auto& info) { return std::string(info.param.name); });

// ---- The silence bound, with the test-only build's bound of one second.

struct SilentCase {
	const char* name;
	std::string sent;
	bool reads = true;	// false: the client sends, and never reads what comes back
};


class SilentPeer : public ::testing::TestWithParam<SilentCase> {};

TEST_P(SilentPeer, is_closed_after_the_bound)
{
	const SilentCase& c = GetParam();
	Options options;
	options.program = DATA1_SHORT_SILENCE_PROGRAM;
	Responder program(options);
	auto silent = program.connect();
	std::string sent = c.sent;
	if (!c.reads) {
		// Requests until neither side's buffer takes more: the program has a reply it
		// cannot write, and reads no more of them.
		checked(fcntl(silent, F_SETFL, O_NONBLOCK), "fcntl");
		const std::string request = simple_request(1, KEEP_CONN);
		size_t at = 0;
		for (int stalled = 0; stalled < 20;) {
			const ssize_t n = send(silent, request.data() + at, request.size() - at, MSG_NOSIGNAL);
			if (n < 0 && errno == EAGAIN) {
				++stalled;
				std::this_thread::sleep_for(milliseconds(10));
			} else if (n < 0) {
				throw std::system_error(errno, std::generic_category(), "send");
			} else {
				at = (at + static_cast<size_t>(n)) % request.size();
			}
		}
		// Still not reading: the program's end goes away by itself once its reply has
		// waited out the bound, and a send then fails.
		const auto until = Clock::now() + short_silence + close_margin;
		ssize_t n;
		while ((n = send(silent, request.data() + at, 1, MSG_NOSIGNAL)) < 0 && errno == EAGAIN &&
		       Clock::now() < until)
			std::this_thread::sleep_for(milliseconds(20));
		EXPECT_TRUE(n < 0 && (errno == EPIPE || errno == ECONNRESET))
			<< "the program's end is still open, with its reply unread";
		checked(fcntl(silent, F_SETFL, 0), "fcntl");
	} else {
		write_all(silent, sent);
	}
	const auto start = Clock::now();
	// Not at once: well inside the bound the connection is still there.
	if (c.reads) {
		EXPECT_TRUE(quiet_for(silent, short_silence / 3));
	}

	// Meanwhile the process serves others.
	expect_served_and_closed(program);

	// Read on until the close; a peer that did not read finds its replies up to the
	// close, then the end.
	Received r;
	do
		r = receive(silent, short_silence + close_margin);
	while (!r.closed && !r.bytes.empty() && Clock::now() - start < short_silence + close_margin);
	EXPECT_TRUE(r.closed) << "still open after " << (short_silence + close_margin).count() << " ms";
	if (c.reads) {
		EXPECT_EQ(r.bytes, "");
	}
	EXPECT_TRUE(program.running());
}

INSTANTIATE_TEST_SUITE_P(ShortBound, SilentPeer, ::testing::Values(
	SilentCase{"nothing_sent", ""},
	SilentCase{"half_a_header", begin(1).substr(0, 4)},
	SilentCase{"header_without_its_content", begin(1).substr(0, 8)},
	SilentCase{"request_under_way", request_1_begun},
	SilentCase{"replies_never_read", "", false}),
	[](const auto& info) { return std::string(info.param.name); });

// With a reply written and read, a kept connection that then says nothing is closed too;
// reading replies is what counts as the peer's progress, not only sending.
TEST(SilentPeer, kept_connection_closed_after_its_reply)
{
	Options options;
	options.program = DATA1_SHORT_SILENCE_PROGRAM;
	Responder program(options);
	auto c = program.connect();
	write_all(c, simple_request(1, KEEP_CONN));
	const auto start = Clock::now();
	Received r = receive(c, short_silence + close_margin);
	EXPECT_EQ(r.bytes, expected_reply(1));
	EXPECT_TRUE(r.closed);
	EXPECT_GE(Clock::now() - start, short_silence / 2) << "closed long before the bound";
}

// ---- SIGTERM.

// The descriptors the processes that serve (the one process, or its workers) hold in all.
size_t descriptors_held(const Responder& program)
{
	if (program.cpus == 1)
		return program.descriptors().size();
	size_t held = 0;
	for (pid_t w : program.workers())
		held += descriptors_of(w).size();
	return held;
}

// Waits until they hold this many: the connections made so far have been accepted.
::testing::AssertionResult serving_processes_hold(const Responder& program, size_t count)
{
	size_t held = 0;
	for (auto until = Clock::now() + time_limit; Clock::now() < until;) {
		held = descriptors_held(program);
		if (held == count)
			return ::testing::AssertionSuccess();
		std::this_thread::sleep_for(milliseconds(5));
	}
	return ::testing::AssertionFailure() << held << " descriptors, not " << count;
}

TEST(Sigterm, finishes_requests_under_way_then_exits_0)
{
	Responder program;
	auto in_flight = program.connect();
	write_all(in_flight, request_1_begun);
	auto kept = program.connect();
	write_all(kept, simple_request(2, KEEP_CONN));
	EXPECT_EQ(receive(kept, time_limit, expected_reply(2).size()).bytes, expected_reply(2));
	// Accepted by the program, but its server has not sent anything yet.
	const size_t descriptors = descriptors_held(program);
	auto fresh = program.connect();
	ASSERT_TRUE(serving_processes_hold(program, descriptors + 1)) << "the new connection was not accepted";
	ASSERT_TRUE(quiet_for(in_flight, milliseconds(100)));

	checked(kill(program.pid, SIGTERM), "kill");
	// The kept connection between requests is closed at once...
	Received r = receive(kept);
	EXPECT_EQ(r.bytes, "");
	EXPECT_TRUE(r.closed);
	// ...connections made from now on wait on the listener, for the next start...
	auto queued = program.connect();
	// ...and the others are served.
	write_all(fresh, simple_request(3));
	r = receive(fresh);
	EXPECT_EQ(r.bytes, expected_reply(3));
	EXPECT_TRUE(r.closed);
	EXPECT_TRUE(program.running()) << "exited with a request under way";
	write_all(in_flight, record(PARAMS, 1, "") + record(STDIN, 1, ""));
	r = receive(in_flight);
	EXPECT_EQ(r.bytes, expected_reply(1));
	EXPECT_TRUE(r.closed);
	EXPECT_TRUE(exited_with_0(program.wait_for_exit()));
	EXPECT_EQ(program.standard_error(), "");

	// The queued connection is still on the listener, unanswered.
	EXPECT_TRUE(quiet_for(queued, milliseconds(50)));
	pollfd p{program.listener, POLLIN, 0};
	EXPECT_EQ(poll(&p, 1, 0), 1) << "the connection made after SIGTERM is gone";
}

// A connection accepted before the signal that sends nothing: its server would have sent a
// request at once, so the program waits a moment for one, not the 75 s silence bound, which
// would hold up a restart as long.
TEST(Sigterm, does_not_wait_for_a_connection_that_sends_nothing)
{
	Responder program;
	const size_t descriptors = descriptors_held(program);
	auto silent = program.connect();
	ASSERT_TRUE(serving_processes_hold(program, descriptors + 1)) << "the connection was not accepted";
	checked(kill(program.pid, SIGTERM), "kill");
	const Received r = receive(silent);
	EXPECT_EQ(r.bytes, "");
	EXPECT_TRUE(r.closed);
	EXPECT_TRUE(exited_with_0(program.wait_for_exit()));
}

// A request under way whose peer trickles: it has a few seconds to finish, then its
// connection is closed and the program exits 0, whatever the peer does.
TEST(Sigterm, a_request_under_way_has_five_seconds)
{
	Responder program;
	auto c = program.connect();
	write_all(c, begin(1) + record(PARAMS, 1, typical_params()));
	ASSERT_TRUE(quiet_for(c, milliseconds(100)));
	checked(kill(program.pid, SIGTERM), "kill");
	int status = -1;
	for (int i = 0; i < 45 && status == -1; ++i) {
		(void)!send(c, params_byte.data(), params_byte.size(), MSG_NOSIGNAL);
		status = program.wait_for_exit(milliseconds(200));
	}
	EXPECT_TRUE(exited_with_0(status)) << "not within 9 s";
	EXPECT_TRUE(receive(c, milliseconds(100)).closed);
}

// A connection that has had no request yet is not idle, even with nothing under way: after
// SIGTERM, one whose first record needs no answer (an abort for an id not in flight) still
// gets the request its server sends next.
TEST(Sigterm, a_fresh_connection_at_rest_is_not_taken_for_an_idle_one)
{
	Responder program;
	const size_t descriptors = descriptors_held(program);
	auto fresh = program.connect();
	ASSERT_TRUE(serving_processes_hold(program, descriptors + 1)) << "the connection was not accepted";
	checked(kill(program.pid, SIGTERM), "kill");
	write_all(fresh, record(ABORT_REQUEST, 7, ""));
	EXPECT_TRUE(quiet_for(fresh, milliseconds(200)));
	write_all(fresh, simple_request(1));
	const Received r = receive(fresh);
	EXPECT_EQ(r.bytes, expected_reply(1));
	EXPECT_TRUE(r.closed);
	EXPECT_TRUE(exited_with_0(program.wait_for_exit()));
}

struct IdleCase {
	const char* name;
	int kept_connections;
};


class SigtermIdle : public ::testing::TestWithParam<IdleCase> {};

TEST_P(SigtermIdle, exits_0_at_once)
{
	Responder program;
	std::vector<Responder::Connection> kept;
	for (int i = 0; i < GetParam().kept_connections; ++i) {
		kept.push_back(program.connect());
		write_all(kept.back(), simple_request(1, KEEP_CONN) + record(GET_VALUES, 0, ""));
		EXPECT_EQ(receive(kept.back(), time_limit, expected_reply(1).size() + 8).bytes,
			expected_reply(1) + header(GET_VALUES_RESULT, 0, 0, 0));
	}
	checked(kill(program.pid, SIGTERM), "kill");
	// Well before any connection's silence bound.
	EXPECT_TRUE(exited_with_0(program.wait_for_exit(std::chrono::seconds(5))));
	for (auto& c : kept) {
		const Received r = receive(c, milliseconds(100));
		EXPECT_EQ(r.bytes, "");
		EXPECT_TRUE(r.closed);
	}
}

INSTANTIATE_TEST_SUITE_P(Sigterm, SigtermIdle, ::testing::Values(
	IdleCase{"no_connections", 0}, IdleCase{"one_kept_connection", 1},
	IdleCase{"twenty_kept_connections", 20}),
	[](const auto& info) { return std::string(info.param.name); });

// ---- A worker per CPU, under a supervisor that passes SIGTERM on and starts a worker again
// when one dies.

// Whether this many CPUs are there for the program to run a worker on each.
bool have_cpus(int count)
{
	cpu_set_t cpus;
	return sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) >= count;
}

// Workers are for systemd's socket passing; a server that hands over its listener as
// standard input runs a pool of copies itself.
Options with_workers(int count)
{
	Options options;
	options.program = DATA1_WORKER_PER_CPU_PROGRAM;
	options.cpus = count;
	options.passed_as_descriptor_3 = true;
	return options;
}

// A kept connection with one request answered on it, and its descriptor in some worker.
Responder::Connection kept_after_one_request(const Responder& program, uint16_t id)
{
	auto c = program.connect();
	write_all(c, simple_request(id, KEEP_CONN));
	EXPECT_EQ(receive(c, time_limit, expected_reply(id).size()).bytes, expected_reply(id));
	return c;
}

TEST(Workers, one_per_cpu_and_sigterm_ends_them_all_with_0)
{
	if (!have_cpus(3))
		GTEST_SKIP() << "fewer than 3 CPUs";
	Responder program(with_workers(3));
	const auto workers = program.workers();
	ASSERT_EQ(workers.size(), 3u);
	const size_t before = descriptors_held(program);
	std::vector<Responder::Connection> kept, fresh;
	for (uint16_t id = 1; id <= 12; ++id)
		kept.push_back(kept_after_one_request(program, id));
	// Accepted by some worker, but their server has not sent anything yet.
	for (int i = 0; i < 6; ++i)
		fresh.push_back(program.connect());
	ASSERT_TRUE(serving_processes_hold(program, before + kept.size() + fresh.size()));

	checked(kill(program.pid, SIGTERM), "kill");
	for (auto& c : kept) {
		const Received r = receive(c);
		EXPECT_EQ(r.bytes, "");
		EXPECT_TRUE(r.closed);
	}
	// Every worker has had SIGTERM by now, and each still serves what it had accepted.
	std::this_thread::sleep_for(milliseconds(100));
	EXPECT_TRUE(program.running()) << "exited with connections accepted and not yet served";
	uint16_t id = 20;
	for (auto& c : fresh) {
		write_all(c, simple_request(id));
		const Received r = receive(c);
		EXPECT_EQ(r.bytes, expected_reply(id));
		EXPECT_TRUE(r.closed);
		++id;
	}
	EXPECT_TRUE(exited_with_0(program.wait_for_exit()));
	for (pid_t w : workers)
		EXPECT_FALSE(process_exists(w)) << "worker " << w << " outlived the supervisor";
	EXPECT_EQ(program.standard_error(), "");
}

std::string oom_score_adj(pid_t pid)
{
	std::ifstream in("/proc/" + std::to_string(pid) + "/oom_score_adj");
	std::string score;
	in >> score;
	return score;
}

// Under a memory limit the kernel's killer weighs every process of the cgroup: a worker it
// takes is started again, the supervisor would take the rest with it.
TEST(Workers, the_memory_killer_takes_a_worker_before_the_supervisor)
{
	if (!have_cpus(2))
		GTEST_SKIP() << "fewer than 2 CPUs";
	const std::string own = oom_score_adj(getpid());
	Responder program(with_workers(2));
	const auto workers = program.workers();
	ASSERT_EQ(workers.size(), 2u);
	for (pid_t w : workers) {
		const auto deadline = Clock::now() + time_limit;
		while (oom_score_adj(w) == own && Clock::now() < deadline)
			std::this_thread::sleep_for(milliseconds(10));
		EXPECT_GT(std::stoi(oom_score_adj(w)), std::stoi(own)) << "worker " << w;
	}
	EXPECT_EQ(oom_score_adj(program.pid), own);
}

TEST(Workers, a_killed_worker_is_replaced)
{
	if (!have_cpus(2))
		GTEST_SKIP() << "fewer than 2 CPUs";
	Responder program(with_workers(2));
	const auto before = program.workers();
	ASSERT_EQ(before.size(), 2u);
	// Past the start, so that its end is not one at its start.
	std::this_thread::sleep_for(milliseconds(1100));
	checked(kill(before[0], SIGKILL), "kill");
	for (auto until = Clock::now() + time_limit; Clock::now() < until;) {
		const auto now = program.workers();
		if (now.size() == 2 && now[0] != before[0] && now[1] != before[0] && program.ready())
			break;
		std::this_thread::sleep_for(milliseconds(5));
	}
	const auto after = program.workers();
	ASSERT_EQ(after.size(), 2u);
	EXPECT_TRUE(after[0] != before[0] && after[1] != before[0]) << "not replaced";
	for (uint16_t id = 1; id <= 20; ++id)
		expect_served_and_closed(program, id);
	checked(kill(program.pid, SIGTERM), "kill");
	EXPECT_TRUE(exited_with_0(program.wait_for_exit()));
	EXPECT_EQ(program.standard_error(), "");
}

// Waits until the supervisor has this many workers again, none of them one of those gone.
::testing::AssertionResult workers_back(Responder& program, size_t count,
	const std::vector<pid_t>& gone)
{
	for (auto until = Clock::now() + time_limit; Clock::now() < until;) {
		const auto now = program.workers();
		bool fresh = now.size() == count;
		for (pid_t w : now)
			for (pid_t g : gone)
				fresh = fresh && w != g;
		if (fresh && program.ready())
			return ::testing::AssertionSuccess();
		if (!program.running())
			return ::testing::AssertionFailure() << "the supervisor exited";
		std::this_thread::sleep_for(milliseconds(5));
	}
	return ::testing::AssertionFailure() << "not " << count << " fresh workers";
}

// Ended from outside, however often and however soon after its start, a worker is started
// again: by SIGKILL (the OOM killer), or by a SIGTERM of its own, which it obeys with 0.
struct OutsideEndCase {
	const char* name;
	int signal;
};


class WorkerEndedFromOutside : public ::testing::TestWithParam<OutsideEndCase> {};

TEST_P(WorkerEndedFromOutside, is_started_again_every_time)
{
	if (!have_cpus(2))
		GTEST_SKIP() << "fewer than 2 CPUs";
	Responder program(with_workers(2));
	std::vector<pid_t> gone;
	for (int round = 0; round < 15; ++round) {
		const auto workers = program.workers();
		ASSERT_EQ(workers.size(), 2u);
		checked(kill(workers[round % 2], GetParam().signal), "kill");
		gone.push_back(workers[round % 2]);
		ASSERT_TRUE(workers_back(program, 2, gone)) << "after " << round + 1 << " ends";
		expect_served_and_closed(program, static_cast<uint16_t>(round + 1));
	}
	checked(kill(program.pid, SIGTERM), "kill");
	EXPECT_TRUE(exited_with_0(program.wait_for_exit()));
	EXPECT_EQ(program.standard_error(), "");
}

INSTANTIATE_TEST_SUITE_P(Workers, WorkerEndedFromOutside, ::testing::Values(
	OutsideEndCase{"killed", SIGKILL}, OutsideEndCase{"told_to_stop", SIGTERM}),
	[](const auto& info) { return std::string(info.param.name); });

TEST(Workers, none_outlive_a_supervisor_killed_with_sigkill)
{
	if (!have_cpus(2))
		GTEST_SKIP() << "fewer than 2 CPUs";
	Responder program(with_workers(2));
	const auto workers = program.workers();
	ASSERT_EQ(workers.size(), 2u);
	checked(kill(program.pid, SIGKILL), "kill");
	program.wait_for_exit();
	for (auto until = Clock::now() + time_limit; Clock::now() < until;) {
		if (!process_exists(workers[0]) && !process_exists(workers[1]))
			break;
		std::this_thread::sleep_for(milliseconds(5));
	}
	for (pid_t w : workers)
		EXPECT_FALSE(process_exists(w)) << "worker " << w << " outlived the supervisor";
}

// With fewer processes allowed than workers wanted, those that can be forked serve, and
// the others are tried again; with none, the program says so and exits 1.
TEST(Workers, as_many_as_can_be_forked_serve)
{
	if (!have_cpus(4))
		GTEST_SKIP() << "fewer than 4 CPUs";
	if (!may_take_other_user_ids())
		GTEST_SKIP() << "RLIMIT_NPROC needs another user id to hold, and the test may not "
				"take one: not root, or in a user namespace";
	Options options = with_workers(4);
	options.process_limit = 3;	// the supervisor and two workers
	options.workers = 2;	// those that serve, ready when both are
	Responder program(options);
	for (auto until = Clock::now() + time_limit; Clock::now() < until;) {
		if (program.workers().size() == 2)
			break;
		std::this_thread::sleep_for(milliseconds(5));
	}
	ASSERT_EQ(program.workers().size(), 2u);
	for (uint16_t id = 1; id <= 4; ++id)
		expect_served_and_closed(program, id);
	// One dies while the other forks still fail: it is started again when it can be.
	const pid_t killed = program.workers()[0];
	checked(kill(killed, SIGKILL), "kill");
	ASSERT_TRUE(workers_back(program, 2, {killed}));
	for (uint16_t id = 5; id <= 8; ++id)
		expect_served_and_closed(program, id);
	checked(kill(program.pid, SIGTERM), "kill");
	EXPECT_TRUE(exited_with_0(program.wait_for_exit()));
	EXPECT_EQ(program.standard_error(), "data1: fork: Resource temporarily unavailable\n");
}

TEST(Workers, none_forked_at_all_exits_1_saying_why)
{
	if (!have_cpus(2))
		GTEST_SKIP() << "fewer than 2 CPUs";
	if (!may_take_other_user_ids())
		GTEST_SKIP() << "RLIMIT_NPROC needs another user id to hold, and the test may not "
				"take one: not root, or in a user namespace";
	Options options = with_workers(2);
	options.process_limit = 1;	// the supervisor alone
	Responder program(options);
	const int status = program.wait_for_exit();
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "wait status " << status;
	EXPECT_EQ(program.standard_error(), "data1: fork: Resource temporarily unavailable\n");
}

TEST(Workers, each_has_the_connection_bound_of_its_own)
{
	// 32 descriptors, 24 connections for each of the two workers; GET_VALUES tells the
	// whole.
	constexpr int per_worker = 24, workers = 2, extra = 6;
	if (!have_cpus(workers))
		GTEST_SKIP() << "fewer than 2 CPUs";
	Options options = with_workers(workers);
	options.descriptor_limit = per_worker + 8;
	Responder program(options);
	std::vector<Responder::Connection> connections;
	for (int i = 0; i < per_worker * workers + extra; ++i) {
		connections.push_back(program.connect());
		write_all(connections.back(), simple_request(1, KEEP_CONN));
	}
	// Each answered, those beyond the bounds once the connections that have waited longest
	// give up their slots, and no more than both bounds held at once.
	for (auto& c : connections)
		EXPECT_EQ(receive(c, time_limit, expected_reply(1).size()).bytes, expected_reply(1));
	auto asking = program.connect();
	write_all(asking, record(GET_VALUES, 0, pair("FCGI_MAX_CONNS", "")));
	const std::string value = "\x0e\x02" "FCGI_MAX_CONNS" "48";
	EXPECT_EQ(receive(asking, time_limit, 8 + value.size() + 6).bytes,
		header(GET_VALUES_RESULT, 0, value.size(), 6) + value + std::string(6, '\0'));
	int open = 0;
	for (auto& c : connections)
		open += !receive(c, milliseconds(20)).closed;
	EXPECT_LE(open + 1, per_worker * workers);
	EXPECT_GE(open, per_worker);
}

// ---- How many workers the program runs for the CPUs it may run on: one for every four,
// rounded up; with one, the process serves alone.

struct WorkerRuleCase {
	int cpus, workers;
};

class WorkerRule : public ::testing::TestWithParam<WorkerRuleCase> {};

TEST_P(WorkerRule, a_worker_for_every_four_cpus)
{
	const WorkerRuleCase& c = GetParam();
	if (!have_cpus(c.cpus))
		GTEST_SKIP() << "fewer than " << c.cpus << " CPUs";
	Options options;
	options.cpus = c.cpus;
	options.workers = c.workers;
	options.passed_as_descriptor_3 = true;
	Responder program(options);
	ASSERT_TRUE(program.ready());
	EXPECT_EQ(program.workers().size(), c.workers == 1 ? 0u : static_cast<size_t>(c.workers));
	for (uint16_t id = 1; id <= 4; ++id)
		expect_served_and_closed(program, id);
	checked(kill(program.pid, SIGTERM), "kill");
	EXPECT_TRUE(exited_with_0(program.wait_for_exit()));
	EXPECT_EQ(program.standard_error(), "");
}

INSTANTIATE_TEST_SUITE_P(Workers, WorkerRule, ::testing::Values(WorkerRuleCase{1, 1},
	WorkerRuleCase{4, 1}, WorkerRuleCase{5, 2}, WorkerRuleCase{8, 2}, WorkerRuleCase{9, 3},
	WorkerRuleCase{13, 4}, WorkerRuleCase{15, 4}),
	[](const auto& info) { return std::to_string(info.param.cpus) + "_cpus"; });

// ---- Kept connections over the workers: a server opens its pool of kept connections one
// after another. A worker takes them until it holds its share (the program's spread_after),
// so that light load stays on one worker; past that, each worker gets its share, so that a
// worker stopped or slow holds up only its own.

// The connections each worker holds: its sockets but the listener.
std::map<pid_t, int> connections_by_worker(const Responder& program)
{
	std::map<pid_t, int> held;
	for (pid_t w : program.workers()) {
		int sockets = 0;
		for (const auto& fd : descriptors_of(w))
			sockets += fd.rfind("socket:", 0) == 0;
		held[w] = sockets - 1;
	}
	return held;
}

int most_held(const Responder& program)
{
	int most = 0;
	for (const auto& [worker, count] : connections_by_worker(program))
		most = std::max(most, count);
	return most;
}

// The program's spread_after.
constexpr int share = 32;

// The state of a process (R, S, T...) and the kernel function it sleeps in, where the kernel
// names it ("0" where it does not).
std::pair<char, std::string> state_of(pid_t pid)
{
	const std::string stat = proc_file("/proc/" + std::to_string(pid) + "/stat");
	const size_t name_end = stat.rfind(')');
	const char state = name_end != std::string::npos && name_end + 2 < stat.size()
		? stat[name_end + 2] : '?';
	return {state, proc_file("/proc/" + std::to_string(pid) + "/wchan")};
}

// Waits until every worker sleeps in epoll_wait: then a new connection wakes the first of
// them on the listener's queue, and no other. The kernel gives it to one that is not waiting
// when it is readied too (one still writing its last reply, or not given its CPU back yet on
// a busy machine), and such a worker can take it first; the spread is of the connections a
// server opens at the program's pace, not of a race the scheduler decides.
::testing::AssertionResult all_workers_waiting(const Responder& program, size_t count)
{
	for (auto until = Clock::now() + time_limit; Clock::now() < until;) {
		const auto all = program.workers();
		size_t waiting = 0;
		for (pid_t w : all) {
			const auto [state, sleeps_in] = state_of(w);
			waiting += state == 'S' &&
				   (sleeps_in == "0" || sleeps_in.find("epoll") != std::string::npos);
		}
		if (all.size() == count && waiting == count)
			return ::testing::AssertionSuccess();
		std::this_thread::sleep_for(milliseconds(1));
	}
	return ::testing::AssertionFailure() << "not all " << count << " workers in epoll_wait";
}

struct SpreadTest : ::testing::Test {
	static constexpr int workers = 4, connections = workers * share;

	void SetUp() override
	{
		if (!have_cpus(workers))
			GTEST_SKIP() << "fewer than 4 CPUs";
		program = std::make_unique<Responder>(with_workers(workers));
		ASSERT_EQ(program->workers().size(), static_cast<size_t>(workers));
		for (uint16_t id = 1; id <= connections; ++id) {
			ASSERT_TRUE(all_workers_waiting(*program, workers)) << "before connection " << id;
			kept.push_back(kept_after_one_request(*program, id));
			if (id == 8) {
				EXPECT_EQ(most_held(*program), 8) << "the first 8 spread at once";
			}
		}
	}

	std::unique_ptr<Responder> program;
	std::vector<Responder::Connection> kept;
};

TEST_F(SpreadTest, kept_connections_opened_one_after_another_share_the_workers)
{
	const auto held = connections_by_worker(*program);
	int total = 0;
	for (const auto& [worker, count] : held) {
		EXPECT_LE(count, share + workers) << "worker " << worker;
		total += count;
	}
	EXPECT_EQ(total, connections);
}

TEST_F(SpreadTest, a_stopped_worker_holds_up_only_its_own_connections)
{
	pid_t busiest = 0;
	int stalled = 0;
	for (const auto& [worker, count] : connections_by_worker(*program))
		if (count > stalled)
			busiest = worker, stalled = count;
	ASSERT_LE(stalled, share + workers);
	checked(kill(busiest, SIGSTOP), "kill");
	// Stopped before the requests are sent, so that it answers none of them.
	for (auto until = Clock::now() + time_limit; Clock::now() < until;) {
		if (state_of(busiest).first == 'T')
			break;
		std::this_thread::sleep_for(milliseconds(1));
	}
	ASSERT_EQ(state_of(busiest).first, 'T') << "worker " << busiest << " not stopped";
	uint16_t id = 100;
	for (auto& c : kept)
		write_all(c, simple_request(id++, KEEP_CONN));
	// Every connection of the running workers answers; those of the stopped one wait.
	std::vector<std::string> got(kept.size());
	auto answered = [&] {
		int count = 0;
		for (size_t i = 0; i < kept.size(); ++i) {
			const std::string reply = expected_reply(static_cast<uint16_t>(100 + i));
			char bytes[256];
			const ssize_t n = got[i].size() < reply.size()
				? recv(kept[i], bytes, reply.size() - got[i].size(), MSG_DONTWAIT) : 0;
			if (n > 0)
				got[i].append(bytes, static_cast<size_t>(n));
			count += got[i] == reply;
		}
		return count;
	};
	const auto until = Clock::now() + time_limit;
	while (answered() < connections - stalled && Clock::now() < until)
		std::this_thread::sleep_for(milliseconds(5));
	std::this_thread::sleep_for(milliseconds(200));
	EXPECT_EQ(answered(), connections - stalled);
	// A new connection goes to a worker that runs.
	for (uint16_t n = 1; n <= 8; ++n)
		expect_served_and_closed(*program, n);
	checked(kill(busiest, SIGCONT), "kill");
	while (answered() < connections && Clock::now() < until + time_limit)
		std::this_thread::sleep_for(milliseconds(5));
	EXPECT_EQ(answered(), connections);
}

// ---- The close after a connection's last reply, on a Unix socket as on TCP: the program
// shuts its writing side and reads to the server's end of file, so that a server that writes
// after its request ended (npm's fastcgi-client sends a second empty STDIN) meets no EPIPE
// and loses no reply.

struct AfterRequestCase {
	const char* name;
	std::string after;	// sent after a whole request on a connection not kept
	bool with_request;	// in the same write, or once the reply has come
};


class UnixSocketClose : public ::testing::TestWithParam<AfterRequestCase> {};

TEST_P(UnixSocketClose, the_reply_arrives_whole_and_late_writes_are_read)
{
	const AfterRequestCase& c = GetParam();
	Responder program;
	// Many times over, to catch a reply that a close catches half written.
	for (uint16_t id = 1; id <= 50; ++id) {
		auto connection = program.connect();
		write_all(connection, simple_request(id) + (c.with_request ? c.after : ""));
		Received r = receive(connection, time_limit, expected_reply(id).size());
		ASSERT_EQ(r.bytes, expected_reply(id));
		if (!c.with_request && !c.after.empty())
			write_all(connection, c.after);
		r = receive(connection);
		EXPECT_EQ(r.bytes, "");
		ASSERT_TRUE(r.closed);
		EXPECT_EQ(r.error, 0) << std::strerror(r.error);
		// Only the program's writing is shut: a late write is read, not refused, and
		// a write of another empty STDIN as late as a client's next turn too.
		EXPECT_EQ(send(connection, "x", 1, MSG_NOSIGNAL), 1) << std::strerror(errno);
		std::this_thread::sleep_for(milliseconds(2));
		const std::string late = record(STDIN, id, "");
		EXPECT_EQ(send(connection, late.data(), late.size(), MSG_NOSIGNAL),
			static_cast<ssize_t>(late.size())) << std::strerror(errno);
	}
	EXPECT_EQ(program.standard_error(), "");
}

INSTANTIATE_TEST_SUITE_P(Responder, UnixSocketClose, ::testing::Values(
	AfterRequestCase{"nothing_more", "", true},
	AfterRequestCase{"abort_request_with_it", record(ABORT_REQUEST, 1, ""), true},
	AfterRequestCase{"abort_request_after_the_reply", record(ABORT_REQUEST, 1, ""), false},
	AfterRequestCase{"stray_record_with_it", record(STDIN, 1, "x") + std::string(70000, 'y'),
		true},
	AfterRequestCase{"stray_record_after_the_reply", record(PARAMS, 2, "x"), false},
	AfterRequestCase{"another_request_with_it", simple_request(2, KEEP_CONN), true}),
	[](const auto& info) { return std::string(info.param.name); });

// ---- systemd's socket passing: descriptor 3, LISTEN_PID and LISTEN_FDS. The cases where
// the program stays a CGI program are contract_test's.

class PassedSocket : public ::testing::TestWithParam<int> {};

TEST_P(PassedSocket, is_served)
{
	if (!have_cpus(GetParam()))
		GTEST_SKIP() << "fewer CPUs than " << GetParam();
	Options options = with_workers(GetParam());
	options.passed_as_descriptor_3 = true;
	Responder program(options);
	for (uint16_t id = 1; id <= 4; ++id)
		expect_served_and_closed(program, id);
	checked(kill(program.pid, SIGTERM), "kill");
	EXPECT_TRUE(exited_with_0(program.wait_for_exit()));
	EXPECT_EQ(program.standard_error(), "");
}

INSTANTIATE_TEST_SUITE_P(SocketPassing, PassedSocket, ::testing::Values(1, 2),
	[](const auto& info) { return info.param == 1 ? "by_one_process"s : "by_workers"s; });

// ---- The process itself.

TEST(Process, standard_output_and_error_closed_at_start_become_dev_null)
{
	Options options;
	options.standard_output_closed = true;
	Responder program(options);
	auto c = program.connect();
	write_all(c, simple_request(1, KEEP_CONN));
	EXPECT_EQ(receive(c, time_limit, expected_reply(1).size()).bytes, expected_reply(1));
	const auto fds = program.descriptors();
	ASSERT_GE(fds.size(), 3u);
	EXPECT_EQ(fds[1], "/dev/null");
	EXPECT_EQ(fds[2], "/dev/null");
}

// The listener, standard output and error, epoll, the signal descriptor and a connection:
// with less than that the program could never serve, and says so.
struct DescriptorCase {
	rlim_t limit;
	bool serves;
};

std::ostream& operator<<(std::ostream& os, const DescriptorCase& c)
{
	return os << c.limit;
}

class DescriptorLimit : public ::testing::TestWithParam<DescriptorCase> {};

TEST_P(DescriptorLimit, too_low_for_one_connection_exits_1_saying_so)
{
	Options options;
	options.descriptor_limit = GetParam().limit;
	Responder program(options);
	if (GetParam().serves) {
		expect_served_and_closed(program);
		return;
	}
	const int status = program.wait_for_exit();
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "wait status " << status;
	EXPECT_EQ(program.standard_error(), "data1: RLIMIT_NOFILE: too low for a single connection\n");
}

INSTANTIATE_TEST_SUITE_P(Process, DescriptorLimit, ::testing::Values(
	DescriptorCase{5, false}, DescriptorCase{6, true}),
	[](const auto& info) { return "limit_" + std::to_string(info.param.limit); });

// lighttpd, mod_fcgid and spawn-fcgi hand over the listener as standard input and run as
// many copies as they are told, starting each again when it ends: each is one process,
// with no worker that could outlive it and hold the listener.
TEST(Process, a_listener_on_standard_input_is_served_by_that_process_alone)
{
	if (!have_cpus(2))
		GTEST_SKIP() << "fewer than 2 CPUs";
	Options options;
	options.cpus = 2;
	options.descriptor_limit = 2048;	// so that the bound is the table's, 1000
	Responder program(options);
	for (uint16_t id = 1; id <= 4; ++id)
		expect_served_and_closed(program, id);
	EXPECT_EQ(program.workers(), std::vector<pid_t>{});
	auto c = program.connect();
	write_all(c, record(GET_VALUES, 0, pair("FCGI_MAX_CONNS", "")));
	const std::string value = "\x0e\x04" "FCGI_MAX_CONNS" "1000";
	EXPECT_EQ(receive(c, time_limit, 8 + value.size() + 4).bytes,
		header(GET_VALUES_RESULT, 0, value.size(), 4) + value + std::string(4, '\0'));
}

TEST(Process, server_gone_before_the_reply_costs_only_its_connection)
{
	// Each reply is written to a connection whose peer has closed: a SIGPIPE not held back
	// would end the process.
	Responder program;
	for (uint16_t id = 1; id <= 20; ++id) {
		auto c = program.connect();
		write_all(c, simple_request(id) + record(STDIN, id, ""));
	}
	std::this_thread::sleep_for(milliseconds(200));
	ASSERT_TRUE(program.running());
	expect_served_and_closed(program);
}

// Kept connections that fill every slot, each between requests: the next connections
// wait on the listener a moment, then each takes the slot of the one that has waited
// longest, and the process never holds more than its bound.
TEST(Process, connections_beyond_the_bound_take_the_slots_of_those_waiting_longest)
{
	constexpr int limit = 24, extra = 10;
	Options options;
	options.descriptor_limit = limit + 8;
	Responder program(options);
	const size_t before = program.descriptors().size();
	std::vector<Responder::Connection> kept;
	for (uint16_t id = 1; id <= limit; ++id)
		kept.push_back(kept_after_one_request(program, id));
	EXPECT_EQ(program.descriptors().size(), before + limit);
	// Each kept, so that it holds its slot until the end: one that is not kept is closed
	// once answered, and its slot would serve the next.
	std::vector<Responder::Connection> later;
	for (uint16_t id = 100; id < 100 + extra; ++id) {
		later.push_back(program.connect());
		write_all(later.back(), simple_request(id, KEEP_CONN));
		EXPECT_EQ(receive(later.back(), time_limit, expected_reply(id).size()).bytes,
			expected_reply(id));
	}
	for (int i = 0; i < limit; ++i) {
		const Received r = receive(kept[static_cast<size_t>(i)], milliseconds(i < extra ? 2000 : 50));
		EXPECT_EQ(r.bytes, "");
		EXPECT_EQ(r.closed, i < extra) << "kept connection " << i;
	}
	EXPECT_LE(program.descriptors().size(), before + limit);
	EXPECT_TRUE(program.running());
}

// Peers that hold a slot without a request ever coming whole, each against the test-only
// build's bounds (one second each): any byte resets the silence bound, but not these.
struct TrickleCase {
	const char* name;
	std::string opening;	// sent at once
	std::string drop;	// then sent every 200 ms
};


class TricklingPeer : public ::testing::TestWithParam<TrickleCase> {};

TEST_P(TricklingPeer, is_closed_however_often_it_sends)
{
	Options options;
	options.program = DATA1_SHORT_SILENCE_PROGRAM;
	Responder program(options);
	auto c = program.connect();
	write_all(c, GetParam().opening);
	bool closed = false;
	// Ten times the bound: the old rule, a byte every 200 ms, would keep it for ever.
	for (int i = 0; i < 50 && !closed; ++i) {
		pollfd p{c, POLLIN, 0};
		if (poll(&p, 1, 200) > 0)
			closed = receive(c, milliseconds(100)).closed;
		else if (send(c, GetParam().drop.data(), GetParam().drop.size(), MSG_NOSIGNAL) < 0)
			closed = true;
	}
	EXPECT_TRUE(closed) << "still open after 10 s";
	expect_served_and_closed(program);
}

INSTANTIATE_TEST_SUITE_P(Bounds, TricklingPeer, ::testing::Values(
	TrickleCase{"parameters_a_byte_at_a_time", begin(1) + header(PARAMS, 1, 60000, 0), "x"},
	TrickleCase{"parameters_a_record_at_a_time", begin(1), params_byte},
	TrickleCase{"body_a_byte_at_a_time", begin(1) + record(PARAMS, 1, typical_params()) +
		record(PARAMS, 1, ""), stdin_byte}),
	[](const auto& info) { return std::string(info.param.name); });

// ---- An independent client: Debian's cgi-fcgi, with the request in its environment as a
// CGI program would have it, and the body on its standard input.

struct ClientCase {
	const char* name;
	std::string method;
	size_t body;
	const std::string& expected = response;
};


class CgiFcgi : public ::testing::TestWithParam<ClientCase> {};

TEST_P(CgiFcgi, gets_the_response)
{
	const ClientCase& c = GetParam();
	Responder program;
	char body_path[] = "/tmp/data1-fastcgi-body-XXXXXX";
	const int body = checked(mkstemp(body_path), "mkstemp");
	unlink(body_path);
	std::mt19937 random(3);
	std::string content(c.body, '\0');
	for (auto& b : content)
		b = static_cast<char>(random());
	for (size_t done = 0; done < content.size();)
		done += static_cast<size_t>(checked(static_cast<int>(
			write(body, content.data() + done, content.size() - done)), "write"));
	lseek(body, 0, SEEK_SET);

	int out[2];
	checked(pipe2(out, O_CLOEXEC), "pipe2");
	const sockaddr_un address = program.unix_address();
	std::vector<std::string> env{"REQUEST_METHOD=" + c.method, "SCRIPT_NAME=/data1",
		"QUERY_STRING=x=1", "SERVER_PROTOCOL=HTTP/1.1", "GATEWAY_INTERFACE=CGI/1.1",
		"CONTENT_LENGTH=" + std::to_string(c.body), "CONTENT_TYPE=application/octet-stream"};
	std::vector<char*> envp;
	for (auto& e : env)
		envp.push_back(e.data());
	envp.push_back(nullptr);
	const pid_t client = fork();
	if (client == 0) {
		dup2(body, STDIN_FILENO);
		dup2(out[1], STDOUT_FILENO);
		char* const argv[] = {const_cast<char*>(CGI_FCGI_PROGRAM), const_cast<char*>("-bind"),
			const_cast<char*>("-connect"), const_cast<char*>(address.sun_path), nullptr};
		execve(argv[0], argv, envp.data());
		_exit(127);
	}
	close(out[1]);
	close(body);
	const Received r = receive(out[0]);
	close(out[0]);
	int status = -1;
	waitpid(client, &status, 0);
	EXPECT_EQ(r.bytes, c.expected);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
	EXPECT_TRUE(program.running());
}

INSTANTIATE_TEST_SUITE_P(Client, CgiFcgi, ::testing::Values(
	ClientCase{"get", "GET", 0}, ClientCase{"head", "HEAD", 0, head_response},
	ClientCase{"post_of_three_megabytes", "POST", 3 << 20}),
	[](const auto& info) { return std::string(info.param.name); });

// ---- Malformed input in bulk: records cut, corrupted and made up, over many connections.

std::string mutated_case(std::mt19937& random)
{
	auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
	const auto id = static_cast<uint16_t>(pick(4) ? 1 + pick(3) : pick(65536));
	std::string bytes;
	const size_t requests = 1 + pick(3);
	for (size_t i = 0; i < requests; ++i) {
		const auto flags = static_cast<uint8_t>(pick(2) ? KEEP_CONN : pick(256));
		bytes += begin(id, flags, pick(8) ? RESPONDER : static_cast<uint16_t>(pick(5)),
			static_cast<uint8_t>(pick(3) ? 0 : pick(256)));
		bytes += in_records(PARAMS, id, typical_params(), 1 + pick(100), static_cast<uint8_t>(pick(9)));
		if (pick(5) == 0)
			bytes += record(GET_VALUES, 0, pair("FCGI_MAX_CONNS", "") + pair("FCGI_MPXS_CONNS", ""));
		if (pick(8) == 0)
			bytes += record(ABORT_REQUEST, id, "");
		bytes += in_records(STDIN, id, std::string(pick(3000), 's'), 1 + pick(1500),
			static_cast<uint8_t>(pick(9)));
	}
	const size_t mutations = pick(5);
	for (size_t m = 0; m < mutations && !bytes.empty(); ++m) {
		switch (pick(6)) {
		case 0:	// a byte changed anywhere
			bytes[pick(bytes.size())] = static_cast<char>(random());
			break;
		case 1:	// cut short
			bytes.resize(pick(bytes.size()));
			break;
		case 2:	// random bytes put in
			bytes.insert(pick(bytes.size() + 1), std::string(1 + pick(20), static_cast<char>(random())));
			break;
		case 3:	// a made-up record of any type, id, length and padding
			bytes.insert(pick(bytes.size() + 1), record(static_cast<uint8_t>(pick(14)),
				static_cast<uint16_t>(pick(4)), std::string(pick(300), 'r'),
				static_cast<uint8_t>(pick(256)), pick(10) ? 1 : static_cast<uint8_t>(pick(256))));
			break;
		case 4:	// one record header's length bytes set to anything
		{
			const size_t at = pick(bytes.size() / 8 + 1) * 8;
			if (at + 6 <= bytes.size()) {
				bytes[at + 4] = static_cast<char>(random());
				bytes[at + 5] = static_cast<char>(random());
			}
			break;
		}
		default:	// a piece repeated
		{
			const size_t at = pick(bytes.size()), length = pick(bytes.size() - at + 1);
			bytes.insert(at, bytes.substr(at, length));
			break;
		}
		}
	}
	return bytes;
}

// What the program sends back is always whole, well-formed records of the kinds it sends,
// each STDOUT the response or the end of the stream.
::testing::AssertionResult well_formed_reply(const std::string& bytes)
{
	std::vector<Record> records;
	if (!parse_records(bytes, records))
		return ::testing::AssertionFailure() << "a record cut short in " << bytes.size() << " bytes";
	for (const Record& r : records) {
		if (r.version != 1)
			return ::testing::AssertionFailure() << "version " << int(r.version);
		if (r.type == STDOUT && !r.content.empty() && r.content != response &&
		    r.content != head_response)
			return ::testing::AssertionFailure() << "STDOUT of " << r.content.size() << " bytes";
		if (r.type != STDOUT && r.type != END_REQUEST && r.type != GET_VALUES_RESULT &&
		    r.type != UNKNOWN_TYPE)
			return ::testing::AssertionFailure() << "type " << int(r.type);
		if (r.type == END_REQUEST && r.content.size() != 8)
			return ::testing::AssertionFailure() << "END_REQUEST of " << r.content.size() << " bytes";
	}
	return ::testing::AssertionSuccess();
}

TEST(MalformedInBulk, ten_thousand_cases_leave_the_process_as_it_was)
{
	constexpr int cases = 10000, warm_up = 500, clients = 8;
	Options options;
	options.fake_stack = false;
	Responder program(options);
	std::atomic<int> next{0}, failures{0};
	auto run_cases = [&](int until, unsigned seed) {
		std::mt19937 random(seed);
		for (int n; (n = next++) < until;) {
			const std::string bytes = mutated_case(random);
			auto c = program.connect();
			// Each case fits the socket's buffer, so it is all sent before anything is read.
			write_all(c, bytes);
			shutdown(c, SHUT_WR);
			const Received r = receive(c);
			if (!r.closed || !well_formed_reply(r.bytes)) {
				if (failures++ < 5)
					ADD_FAILURE() << "case " << n << " (seed " << seed << "): "
						      << (r.closed ? "" : "not closed; ") << well_formed_reply(r.bytes).message();
			}
		}
	};
	auto run_all = [&](int until, unsigned seed) {
		std::vector<std::thread> threads;
		for (int i = 0; i < clients; ++i)
			threads.emplace_back(run_cases, until, seed + static_cast<unsigned>(i));
		for (auto& t : threads)
			t.join();
	};
	run_all(warm_up, 1);
	ASSERT_EQ(failures, 0);
	ASSERT_TRUE(program.running());
	// Every connection closed is closed in the program too, a moment later.
	std::this_thread::sleep_for(milliseconds(200));
	const auto descriptors = program.descriptors();
	const long resident = program.resident_kib();

	run_all(cases, 1000);
	EXPECT_EQ(failures, 0);
	ASSERT_TRUE(program.running());
	expect_served_and_closed(program);
	std::this_thread::sleep_for(milliseconds(200));
	EXPECT_EQ(program.descriptors(), descriptors);
	// No allocation per connection: whatever it touches, it touched in the warm-up.
	EXPECT_LE(program.resident_kib(), resident + 512) << "VmRSS grew from " << resident << " kB";
	EXPECT_EQ(program.standard_error(), "");
}

// ---- Peers that hold a slot once their request is answered: one that takes none of its
// replies, one that lingers after its last. With the table full, each gives its slot up to
// a new connection once it has stalled for half a second, before a kept connection between
// requests; one whose reply is being read is not cut.

// Requests on a kept connection, sent until the program stops reading because the replies
// fill the socket unread: the peer never reads.
Responder::Connection not_reading(const Responder& program)
{
	auto c = program.connect();
	const std::string requests = [] {
		std::string r;
		for (uint16_t id = 1; id <= 300; ++id)
			r += simple_request(id, KEEP_CONN);
		return r;
	}();
	const auto until = Clock::now() + time_limit;
	size_t sent = 0;
	int quiet = 0;
	// Until the program has stopped taking them for a while: then its replies are stuck.
	while (quiet < 20 && Clock::now() < until) {
		const ssize_t n = send(c, requests.data() + sent % requests.size(),
			requests.size() - sent % requests.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
		if (n > 0) {
			sent += static_cast<size_t>(n);
			quiet = 0;
		} else {
			++quiet;
			std::this_thread::sleep_for(milliseconds(10));
		}
	}
	return c;
}

// A request that is not kept, answered, and then the peer's end held open.
Responder::Connection lingering(const Responder& program, const std::string& request,
	size_t reply_size)
{
	auto c = program.connect();
	write_all(c, request);
	EXPECT_EQ(receive(c, time_limit, reply_size).bytes.size(), reply_size);
	return c;
}

struct StallCase {
	const char* name;
	std::function<Responder::Connection(const Responder&)> stall;
};

class StalledPeer : public ::testing::TestWithParam<StallCase> {};

TEST_P(StalledPeer, gives_its_slot_up_first_when_the_table_is_full)
{
	constexpr int limit = 8;
	Options options;
	options.descriptor_limit = limit + 8;
	Responder program(options);
	// Kept connections between requests, older than the stalled ones.
	std::vector<Responder::Connection> kept;
	for (uint16_t id = 1; id <= limit / 2; ++id)
		kept.push_back(kept_after_one_request(program, id));
	std::this_thread::sleep_for(milliseconds(100));
	std::vector<Responder::Connection> stalled;
	for (int i = 0; i < limit / 2; ++i)
		stalled.push_back(GetParam().stall(program));
	std::this_thread::sleep_for(milliseconds(600));
	// Each new connection takes a stalled one's slot, the longest stalled first, and holds
	// it: kept, so that the table stays full.
	std::vector<Responder::Connection> later;
	for (int i = 0; i < limit / 2; ++i) {
		const auto id = static_cast<uint16_t>(10 + i);
		later.push_back(program.connect());
		write_all(later.back(), simple_request(id, KEEP_CONN));
		EXPECT_EQ(receive(later.back(), time_limit, expected_reply(id).size()).bytes,
			expected_reply(id));
		// Well before its own bound would close it.
		EXPECT_TRUE(receive(stalled[static_cast<size_t>(i)], milliseconds(1500)).closed)
			<< "stalled " << i;
	}
	for (auto& k : kept)
		EXPECT_TRUE(quiet_for(k, milliseconds(50)));
	EXPECT_EQ(program.standard_error(), "");
}

INSTANTIATE_TEST_SUITE_P(Responder, StalledPeer, ::testing::Values(
	StallCase{"replies_not_read", not_reading},
	StallCase{"lingering_after_its_reply", [](const Responder& p) {
		return lingering(p, simple_request(1), expected_reply(1).size()); }},
	StallCase{"lingering_after_a_refused_request", [](const Responder& p) {
		return lingering(p, begin(1, 0, AUTHORIZER) + record(PARAMS, 1, typical_params()),
			end_request(1, UNKNOWN_ROLE).size()); }}),
	[](const auto& info) { return std::string(info.param.name); });

// A peer whose replies wait unread is closed once none of them has been taken for 10 s,
// without waiting out the 75 s silence bound; one that takes its replies, however slowly,
// keeps its connection.
TEST(StalledPeer, replies_unread_for_ten_seconds_close_the_connection)
{
	Responder program;
	auto stalled = not_reading(program);
	auto slow = not_reading(program);
	const auto began = Clock::now();
	// The slow reader takes a little every two seconds.
	bool slow_closed = false, closed = false;
	while (!closed && Clock::now() - began < seconds(25)) {
		char byte[64];
		slow_closed = slow_closed || recv(slow, byte, sizeof byte, MSG_DONTWAIT) == 0;
		// Closed, without a byte read from it.
		pollfd p{stalled, POLLRDHUP, 0};
		closed = poll(&p, 1, 2000) > 0;
	}
	const auto took = Clock::now() - began;
	EXPECT_TRUE(closed);
	EXPECT_GE(took, seconds(9));
	EXPECT_LE(took, seconds(20));
	EXPECT_FALSE(slow_closed);
	char byte[64];
	EXPECT_GT(recv(slow, byte, sizeof byte, MSG_DONTWAIT), 0) << std::strerror(errno);
}

// ---- Signals other than SIGTERM: SIGHUP, SIGUSR1, SIGUSR2 and SIGPIPE are ignored, by the
// process that serves alone (the listener as standard input, as spawn-fcgi and lighttpd hand
// it over), by the supervisor and by each worker (systemd's socket passing): nothing ends,
// no worker is started again, every connection is served.

struct SignalCase {
	const char* name;
	int sig;
	bool workers;	// systemd's socket passing, with two workers
	bool to_a_worker;	// sent to a worker, not to the first process
};

class IgnoredSignal : public ::testing::TestWithParam<SignalCase> {};

TEST_P(IgnoredSignal, ends_nothing_and_the_connections_go_on)
{
	const SignalCase& c = GetParam();
	if (c.workers && !have_cpus(2))
		GTEST_SKIP() << "fewer than 2 CPUs";
	Responder program(c.workers ? with_workers(2) : Options{});
	const auto workers = program.workers();
	ASSERT_EQ(workers.size(), c.workers ? 2u : 0u);
	auto kept = kept_after_one_request(program, 1);
	for (int i = 0; i < 3; ++i) {
		for (const pid_t pid : c.to_a_worker ? workers : std::vector<pid_t>{program.pid})
			checked(kill(pid, c.sig), "kill");
		std::this_thread::sleep_for(milliseconds(100));
	}
	ASSERT_TRUE(program.running());
	EXPECT_EQ(program.workers(), workers);
	write_all(kept, simple_request(2, KEEP_CONN));
	EXPECT_EQ(receive(kept, time_limit, expected_reply(2).size()).bytes, expected_reply(2));
	for (uint16_t id = 3; id <= 6; ++id)
		expect_served_and_closed(program, id);
	EXPECT_EQ(program.standard_error(), "");
}

INSTANTIATE_TEST_SUITE_P(Process, IgnoredSignal, ::testing::Values(
	SignalCase{"sighup_alone", SIGHUP, false, false},
	SignalCase{"sigusr1_alone", SIGUSR1, false, false},
	SignalCase{"sigusr2_alone", SIGUSR2, false, false},
	SignalCase{"sigpipe_alone", SIGPIPE, false, false},
	SignalCase{"sighup_to_the_supervisor", SIGHUP, true, false},
	SignalCase{"sigusr1_to_the_supervisor", SIGUSR1, true, false},
	SignalCase{"sigusr2_to_the_supervisor", SIGUSR2, true, false},
	SignalCase{"sigpipe_to_the_supervisor", SIGPIPE, true, false},
	SignalCase{"sighup_to_the_workers", SIGHUP, true, true},
	SignalCase{"sigusr1_to_the_workers", SIGUSR1, true, true},
	SignalCase{"sigusr2_to_the_workers", SIGUSR2, true, true},
	SignalCase{"sigpipe_to_the_workers", SIGPIPE, true, true}),
	[](const auto& info) { return std::string(info.param.name); });

// ---- systemd's socket passing with something other than a listening stream socket as
// descriptor 3 (Accept=yes passes a connected one; ListenDatagram= a datagram socket): one
// line that says so and exit 1, never the CGI response that no one would read.

enum class BadDescriptor3 { connected, datagram, regular_file, closed };

struct BadListenerCase {
	const char* name;
	BadDescriptor3 kind;
};

class BadPassedListener : public ::testing::TestWithParam<BadListenerCase> {};

// The CGI program's run with this as descriptor 3, LISTEN_FDS=1 and LISTEN_PID set to what
// listen_pid makes of the process's own id: what it wrote, what it said, how it ended.
struct PassedRun {
	int status = 0;
	std::string written, said;
};

PassedRun run_passed(BadDescriptor3 kind, std::function<std::string(pid_t)> listen_pid)
{
	int out[2], err[2];
	checked(pipe(out), "pipe");
	checked(pipe(err), "pipe");
	int pair[2] = {-1, -1};
	if (kind == BadDescriptor3::connected)
		checked(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), "socketpair");
	PassedRun run;
	const pid_t pid = fork();
	if (pid < 0)
		throw std::system_error(errno, std::generic_category(), "fork");
	if (pid == 0) {
		const int null = open("/dev/null", O_RDONLY);
		dup2(null, STDIN_FILENO);
		dup2(out[1], STDOUT_FILENO);
		dup2(err[1], STDERR_FILENO);
		int fd = -1;
		switch (kind) {
		case BadDescriptor3::connected: fd = pair[0]; break;
		case BadDescriptor3::datagram: fd = socket(AF_UNIX, SOCK_DGRAM, 0); break;
		case BadDescriptor3::regular_file: fd = open("/proc/self/cmdline", O_RDONLY); break;
		case BadDescriptor3::closed: break;
		}
		if (fd >= 0 && fd != 3)
			dup2(fd, 3);
		if (kind == BadDescriptor3::closed)
			close(3);
		const std::string listen_pid_entry = "LISTEN_PID=" + listen_pid(getpid());
		char* const argv[] = {const_cast<char*>(DATA1_PROGRAM), nullptr};
		char* const envp[] = {const_cast<char*>(listen_pid_entry.c_str()),
			const_cast<char*>("LISTEN_FDS=1"), const_cast<char*>("REQUEST_METHOD=GET"),
			const_cast<char*>("GATEWAY_INTERFACE=CGI/1.1"), nullptr};
		execve(DATA1_PROGRAM, argv, envp);
		_exit(127);
	}
	close(out[1]);
	close(err[1]);
	run.written = receive(out[0]).bytes;
	run.said = receive(err[0]).bytes;
	waitpid(pid, &run.status, 0);
	close(out[0]);
	close(err[0]);
	if (pair[0] >= 0) {
		close(pair[0]);
		close(pair[1]);
	}
	return run;
}

std::string own_pid(pid_t pid)
{
	return std::to_string(pid);
}

TEST_P(BadPassedListener, is_one_line_and_exit_1)
{
	const PassedRun run = run_passed(GetParam().kind, own_pid);
	EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 1) << "status " << run.status;
	EXPECT_EQ(run.written, "");
	EXPECT_EQ(run.said, "data1: listener: not a listening stream socket\n");
}

INSTANTIATE_TEST_SUITE_P(SocketPassing, BadPassedListener, ::testing::Values(
	BadListenerCase{"connected_socket", BadDescriptor3::connected},
	BadListenerCase{"datagram_socket", BadDescriptor3::datagram},
	BadListenerCase{"regular_file", BadDescriptor3::regular_file},
	BadListenerCase{"closed", BadDescriptor3::closed}),
	[](const auto& info) { return std::string(info.param.name); });

// LISTEN_PID names the process the sockets are for, as a plain decimal number: with a
// datagram socket as descriptor 3, a program that takes them says so and exits 1; one that
// does not is the CGI program, and writes its response. A number that only wraps round to
// the process's id, or one with anything but digits, names no process.
struct ListenPidCase {
	const char* name;
	std::function<std::string(pid_t)> listen_pid;
	bool taken;
};


class ListenPid : public ::testing::TestWithParam<ListenPidCase> {};

TEST_P(ListenPid, names_this_process_as_digits_alone)
{
	const PassedRun run = run_passed(BadDescriptor3::datagram, GetParam().listen_pid);
	ASSERT_TRUE(WIFEXITED(run.status)) << "status " << run.status;
	if (GetParam().taken) {
		EXPECT_EQ(WEXITSTATUS(run.status), 1);
		EXPECT_EQ(run.said, "data1: listener: not a listening stream socket\n");
	} else {
		EXPECT_EQ(WEXITSTATUS(run.status), 0);
		// The CGI response, whose bytes contract_test holds.
		EXPECT_EQ(run.written.rfind("content-type: ", 0), 0u) << run.written;
		EXPECT_EQ(run.said, "");
	}
}

// The decimal digits of 2^64 plus the id: what it would wrap round to in 64 bits.
std::string wrapping_to(pid_t pid)
{
	std::string n = "18446744073709551616";
	unsigned carry = static_cast<unsigned>(pid);
	for (size_t i = n.size(); i-- > 0 && carry;) {
		carry += static_cast<unsigned>(n[i] - '0');
		n[i] = static_cast<char>('0' + carry % 10);
		carry /= 10;
	}
	return carry ? std::to_string(carry) + n : n;
}

INSTANTIATE_TEST_SUITE_P(SocketPassing, ListenPid, ::testing::Values(
	ListenPidCase{"own_id", own_pid, true},
	ListenPidCase{"own_id_after_zeros", [](pid_t p) { return "000" + own_pid(p); }, true},
	ListenPidCase{"id_wrapping_round_to_its_own", wrapping_to, false},
	ListenPidCase{"twenty_nines", [](pid_t) { return "99999999999999999999"s; }, false},
	ListenPidCase{"own_id_after_a_space", [](pid_t p) { return " " + own_pid(p); }, false},
	ListenPidCase{"own_id_after_a_plus", [](pid_t p) { return "+" + own_pid(p); }, false},
	ListenPidCase{"own_id_then_a_space", [](pid_t p) { return own_pid(p) + " "; }, false},
	ListenPidCase{"empty", [](pid_t) { return ""s; }, false}),
	[](const auto& info) { return std::string(info.param.name); });

// The header part's bound runs from the accept on a new connection: one that sends nothing is
// closed after 10 s, as one that sends a part of its header is, not after the 75 s a kept
// connection may rest between requests; that one is still open then.
TEST(HeaderPart, a_new_connection_that_sends_nothing_is_closed_ten_seconds_after_the_accept)
{
	Responder program;
	auto kept = kept_after_one_request(program, 1);
	auto silent = program.connect();
	const auto began = Clock::now();
	const Received r = receive(silent, seconds(25));
	const auto took = Clock::now() - began;
	EXPECT_TRUE(r.closed);
	EXPECT_EQ(r.bytes, "");
	EXPECT_GE(took, seconds(9));
	EXPECT_LE(took, seconds(20));
	EXPECT_TRUE(quiet_for(kept, milliseconds(50)));
	write_all(kept, simple_request(2));
	EXPECT_EQ(receive(kept).bytes, expected_reply(2));
}

}  // namespace
