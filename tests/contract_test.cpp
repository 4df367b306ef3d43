// Runs data1 the way a web server does, as a fresh process with a chosen argument vector,
// environment and standard streams, and checks what it wrote byte for byte, what it wrote
// to standard error and how it ended.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

// The cases below are in this namespace, where GoogleTest looks for their printer.
using ::operator<<;

using namespace std::string_literals;

// A CGI program's bytes carry no length: the host counts or frames the body. The FastCGI
// responder adds one (fastcgi_test.cpp).
const std::string expected_response = cgi_response().whole;
// What a HEAD request gets: the header block alone, up to and with its empty line.
const std::string expected_head = cgi_response().head;

// What the program finds on standard input.
enum class Input {
	dev_null,
	closed,
	megabyte_body,	// a request body, already waiting in the pipe, followed by EOF
	held_open,	// a pipe whose writer neither writes nor closes
	// As Apache's mod_cgid does it: one socket for the request body and the response,
	// the server's side shut for writing after the body.
	socket_shared_with_output,
	// One end of a connection made by the test, which keeps its own copy of that end so
	// that what the program left unread can be read afterwards.
	connection,
};

// Where its standard output goes.
enum class Output {
	pipe,
	closed,
	dev_full,
	reader_gone,	// a pipe whose read end is already closed
};

// What the program finds as descriptor 3, where systemd's socket passing puts a socket.
enum class Descriptor3 {
	closed,
	listening,	// a listening Unix socket
	connected,	// one end of a connected pair, not listening
};

// In the environment, "LISTEN_PID=" followed by this is the program's own process id.
const std::string own_pid = "(own)";

struct Invocation {
	std::vector<std::string> args;
	std::vector<std::string> env;
	Input input = Input::dev_null;
	Output output = Output::pipe;
	bool sigpipe_ignored = false;	// an ignored signal stays ignored across exec
	int connection = -1;	// standard input, with Input::connection
	Descriptor3 descriptor_3 = Descriptor3::closed;
};

struct Outcome {
	std::string out;
	std::string err;
	int wait_status = 0;
	bool timed_out = false;
	int read_error = 0;	// errno of a failed read of the output, as a reset connection gives
	std::chrono::duration<double> elapsed{};	// from the start until the program was reaped
};

constexpr auto time_limit = std::chrono::seconds(10);
constexpr size_t megabyte = 1 << 20;
constexpr size_t socket_body = 64 * 1024;	// fits the socket's buffer before the program starts

std::vector<char*> c_strings(std::vector<std::string>& strings)
{
	std::vector<char*> pointers;
	for (auto& s : strings)
		pointers.push_back(s.data());
	pointers.push_back(nullptr);
	return pointers;
}

void make_pipe(int fds[2])
{
	if (pipe2(fds, O_CLOEXEC) != 0)
		throw std::system_error(errno, std::generic_category(), "pipe2");
}


Outcome run(Invocation inv)
{
	std::vector<std::string> argv_strings{DATA1_PROGRAM};
	argv_strings.insert(argv_strings.end(), inv.args.begin(), inv.args.end());
	auto argv = c_strings(argv_strings);
	auto envp = c_strings(inv.env);

	int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2];
	make_pipe(err);
	if (inv.input == Input::dev_null)
		in[0] = open("/dev/null", O_RDONLY | O_CLOEXEC);
	if (inv.input == Input::connection)
		in[0] = inv.connection;
	if (inv.input == Input::megabyte_body || inv.input == Input::held_open)
		make_pipe(in);
	if (inv.input == Input::megabyte_body) {
		// Room for the whole body, so it is all there before the program starts.
		if (fcntl(in[1], F_SETPIPE_SZ, megabyte) < static_cast<int>(megabyte))
			throw std::system_error(errno, std::generic_category(), "F_SETPIPE_SZ");
		write_all(in[1], std::string(megabyte, 'b'));
		close(in[1]);
		in[1] = -1;
	}
	if (inv.input == Input::socket_shared_with_output) {
		int sv[2];
		if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
			throw std::system_error(errno, std::generic_category(), "socketpair");
		write_all(sv[0], std::string(socket_body, 'b'));
		shutdown(sv[0], SHUT_WR);
		in[0] = out[1] = sv[1];
		out[0] = sv[0];
	} else if (inv.output == Output::pipe || inv.output == Output::reader_gone) {
		make_pipe(out);
	}
	if (inv.output == Output::reader_gone) {
		close(out[0]);
		out[0] = -1;
	}
	if (inv.output == Output::dev_full)
		out[1] = open("/dev/full", O_WRONLY | O_CLOEXEC);

	int third = -1;
	if (inv.descriptor_3 == Descriptor3::listening) {
		third = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
		sockaddr_un address{};
		address.sun_family = AF_UNIX;	// an abstract name of its own
		if (third < 0 || bind(third, reinterpret_cast<const sockaddr*>(&address),
			sizeof(sa_family_t)) != 0 || listen(third, 8) != 0)
			throw std::system_error(errno, std::generic_category(), "listening socket");
	}
	int pair[2] = {-1, -1};
	if (inv.descriptor_3 == Descriptor3::connected) {
		if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
			throw std::system_error(errno, std::generic_category(), "socketpair");
		third = pair[0];
	}
	// Room for the child to write its own id in, without allocating.
	char* listen_pid = nullptr;
	for (auto& e : inv.env)
		if (e == "LISTEN_PID=" + own_pid) {
			e = "LISTEN_PID=" + std::string(16, '\0');
			listen_pid = e.data() + e.find('=') + 1;
		}
	envp = c_strings(inv.env);

	const auto started = std::chrono::steady_clock::now();
	pid_t pid = fork();
	if (pid < 0)
		throw std::system_error(errno, std::generic_category(), "fork");
	if (pid == 0) {
		// Only async-signal-safe calls between fork and exec.
		if (in[0] >= 0)
			dup2(in[0], STDIN_FILENO);
		else
			close(STDIN_FILENO);
		if (out[1] >= 0)
			dup2(out[1], STDOUT_FILENO);
		else
			close(STDOUT_FILENO);
		dup2(err[1], STDERR_FILENO);
		if (third >= 0 && third != 3)
			dup2(third, 3);
		if (third >= 0)
			fcntl(3, F_SETFD, 0);
		else
			close(3);
		if (listen_pid)
			write_own_pid(listen_pid);
		signal(SIGPIPE, inv.sigpipe_ignored ? SIG_IGN : SIG_DFL);
		execve(argv[0], argv.data(), envp.data());
		_exit(127);
	}

	// The child's ends; with a shared socket, stdin and stdout are one descriptor.
	if (out[1] >= 0 && out[1] != in[0])
		close(out[1]);
	if (in[0] >= 0 && inv.input != Input::connection)
		close(in[0]);
	close(err[1]);
	for (int fd : {third, pair[1]})
		if (fd >= 0)
			close(fd);

	Outcome outcome;
	const auto deadline = std::chrono::steady_clock::now() + time_limit;
	std::vector<pollfd> readers;
	if (out[0] >= 0)
		readers.push_back({out[0], POLLIN, 0});
	readers.push_back({err[0], POLLIN, 0});
	while (!readers.empty() && std::chrono::steady_clock::now() < deadline) {
		if (poll(readers.data(), readers.size(), 100) <= 0)
			continue;
		for (auto it = readers.begin(); it != readers.end();) {
			if (!it->revents) {
				++it;
				continue;
			}
			char buffer[65536];
			ssize_t n = read(it->fd, buffer, sizeof buffer);
			if (n > 0) {
				(it->fd == out[0] ? outcome.out : outcome.err).append(buffer, static_cast<size_t>(n));
				++it;
			} else {
				if (n < 0)
					outcome.read_error = errno;
				close(it->fd);
				it = readers.erase(it);
			}
		}
	}
	for (auto& r : readers)
		close(r.fd);

	while (waitpid(pid, &outcome.wait_status, WNOHANG) == 0) {
		if (std::chrono::steady_clock::now() >= deadline) {
			outcome.timed_out = true;
			kill(pid, SIGKILL);
			waitpid(pid, &outcome.wait_status, 0);
			break;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	outcome.elapsed = std::chrono::steady_clock::now() - started;
	if (in[1] >= 0)
		close(in[1]);
	return outcome;
}

::testing::AssertionResult exited_with(const Outcome& o, int code)
{
	if (o.timed_out)
		return ::testing::AssertionFailure() << "still running after " << time_limit.count() << " s";
	if (WIFSIGNALED(o.wait_status))
		return ::testing::AssertionFailure() << "ended by signal " << WTERMSIG(o.wait_status);
	if (WEXITSTATUS(o.wait_status) != code)
		return ::testing::AssertionFailure() << "exit status " << WEXITSTATUS(o.wait_status);
	return ::testing::AssertionSuccess();
}

// The meta-variables a server sets for one request.
std::vector<std::string> cgi_environment(const std::string& method, const std::string& path,
	const std::string& query, size_t content_length = 0)
{
	std::vector<std::string> env{
		"GATEWAY_INTERFACE=CGI/1.1",
		"SERVER_PROTOCOL=HTTP/1.1",
		"SERVER_SOFTWARE=test",
		"SERVER_NAME=localhost",
		"SERVER_PORT=8080",
		"REMOTE_ADDR=127.0.0.1",
		"REMOTE_PORT=40000",
		"REQUEST_METHOD=" + method,
		"SCRIPT_NAME=/data1",
		"PATH_INFO=" + path,
		"PATH_TRANSLATED=/var/www/html" + path,
		"QUERY_STRING=" + query,
		"REQUEST_URI=/data1" + path + (query.empty() ? "" : "?" + query),
		"HTTP_HOST=localhost:8080",
		"HTTP_USER_AGENT=curl/7.88.1",
		"HTTP_ACCEPT=*/*",
		"PATH=/usr/bin:/bin",
	};
	if (content_length) {
		env.push_back("CONTENT_LENGTH=" + std::to_string(content_length));
		env.push_back("CONTENT_TYPE=application/octet-stream");
	}
	return env;
}

std::vector<std::string> thousands_of_arguments()
{
	std::vector<std::string> args;
	for (int i = 0; i < 5000; ++i)
		args.push_back("argument-" + std::to_string(i));
	args.insert(args.end(), {"", "--help", "-v", "%s%n%x", "\xff\xfe"});
	return args;
}

Invocation with(std::vector<std::string> env, const std::vector<std::string>& more,
	Descriptor3 descriptor_3)
{
	env.insert(env.end(), more.begin(), more.end());
	Invocation inv{{}, env};
	inv.descriptor_3 = descriptor_3;
	return inv;
}

struct InvocationCase {
	const char* name;
	Invocation invocation;
};


class AnyInvocation : public ::testing::TestWithParam<InvocationCase> {};

TEST_P(AnyInvocation, writes_the_same_response_and_exits_0)
{
	const Outcome o = run(GetParam().invocation);
	EXPECT_TRUE(exited_with(o, 0));
	EXPECT_EQ(o.out, expected_response);
	EXPECT_EQ(o.err, "");
	EXPECT_EQ(o.read_error, 0) << std::strerror(o.read_error);
}

INSTANTIATE_TEST_SUITE_P(Requests, AnyInvocation, ::testing::Values(
	InvocationCase{"no_arguments_empty_environment", {}},
	InvocationCase{"thousands_of_arguments", {thousands_of_arguments(), {}}},
	InvocationCase{"get_with_query", {{}, cgi_environment("GET", "/any/path", "x=1&y=2")}},
	InvocationCase{"post_with_megabyte_body_waiting",
		{{}, cgi_environment("POST", "/", "", megabyte), Input::megabyte_body}},
	InvocationCase{"put", {{}, cgi_environment("PUT", "/records/1", "")}},
	InvocationCase{"delete", {{}, cgi_environment("DELETE", "/records/1", "force=1")}},
	InvocationCase{"options", {{}, cgi_environment("OPTIONS", "*", "")}},
	InvocationCase{"percent_encoded_nul", {{}, cgi_environment("GET", "/a%00b", "name=%00%0d%0a")}},
	InvocationCase{"path_traversal", {{}, cgi_environment("GET", "/../../etc/passwd", "f=../../etc/shadow")}},
	InvocationCase{"shell_metacharacters",
		{{"; id", "$(id)"}, cgi_environment("GET", "/`id`", "a=;rm -rf /|cat $(id)&&>/tmp/x'\"\\")}},
	InvocationCase{"format_directives", {{"%n%n%s"}, cgi_environment("GET", "/%s%n", "%n%p%x%s")}},
	InvocationCase{"query_string_of_100_kb",
		{{}, cgi_environment("GET", "/", "q=" + std::string(100 * 1024, 'x'))}},
	InvocationCase{"stdin_closed", {{}, cgi_environment("GET", "/", ""), Input::closed}},
	InvocationCase{"body_on_a_socket_shared_with_output",
		{{}, cgi_environment("POST", "/", "", socket_body), Input::socket_shared_with_output}},
	// The writer may never send the body: the program waits for it a bounded time only.
	InvocationCase{"stdin_held_open_ends_within_the_bound",
		{{}, cgi_environment("POST", "/", "", 10), Input::held_open}},
	// systemd's socket passing is for the process LISTEN_PID names, of one listening
	// socket; a CGI program started with a descriptor 3 and these left behind by a
	// server's own start stays one. (With its own LISTEN_PID and anything else as
	// descriptor 3, it says so and exits 1: fastcgi_test's BadPassedListener.)
	InvocationCase{"listening_descriptor_3_for_another_process",
		with(cgi_environment("GET", "/", ""), {"LISTEN_PID=1", "LISTEN_FDS=1"},
			Descriptor3::listening)},
	InvocationCase{"listening_descriptor_3_of_two_passed",
		with(cgi_environment("GET", "/", ""), {"LISTEN_PID=" + own_pid, "LISTEN_FDS=2"},
			Descriptor3::listening)},
	InvocationCase{"listening_descriptor_3_without_listen_pid",
		with(cgi_environment("GET", "/", ""), {"LISTEN_FDS=1"}, Descriptor3::listening)}),
	[](const auto& info) { return std::string(info.param.name); });

struct MethodCase {
	const char* name;
	Invocation invocation;
	const std::string& response;
};


class RequestMethod : public ::testing::TestWithParam<MethodCase> {};

TEST_P(RequestMethod, only_head_gets_the_header_block_alone)
{
	const Outcome o = run(GetParam().invocation);
	EXPECT_TRUE(exited_with(o, 0));
	EXPECT_EQ(o.out, GetParam().response);
	EXPECT_EQ(o.err, "");
	EXPECT_EQ(o.read_error, 0) << std::strerror(o.read_error);
}

Invocation method_only(const std::string& assignment)
{
	return {{}, {assignment, "PATH=/usr/bin:/bin"}};
}

// Only the method exactly as RFC 9110 spells it is HEAD; a host passes any other on as the
// client sent it, and it gets the whole response.
INSTANTIATE_TEST_SUITE_P(Methods, RequestMethod, ::testing::Values(
	MethodCase{"head", {{}, cgi_environment("HEAD", "/", "")}, expected_head},
	MethodCase{"head_alone_in_the_environment", method_only("REQUEST_METHOD=HEAD"), expected_head},
	// The body is still taken from a host that sends one, and a host that hands the
	// client's connection over still finds it drained.
	MethodCase{"head_with_a_body_on_a_shared_socket",
		{{}, cgi_environment("HEAD", "/", "", socket_body), Input::socket_shared_with_output},
		expected_head},
	MethodCase{"get", {{}, cgi_environment("GET", "/", "")}, expected_response},
	MethodCase{"lower_case_head", method_only("REQUEST_METHOD=head"), expected_response},
	MethodCase{"head_with_a_space", method_only("REQUEST_METHOD=HEAD "), expected_response},
	MethodCase{"longer_than_head", method_only("REQUEST_METHOD=HEADER"), expected_response},
	MethodCase{"prefix_of_head", method_only("REQUEST_METHOD=HEA"), expected_response},
	MethodCase{"empty_method", method_only("REQUEST_METHOD="), expected_response},
	MethodCase{"no_method", method_only("HTTP_X_METHOD=HEAD"), expected_response}),
	[](const auto& info) { return std::string(info.param.name); });

// A pipe or a connection whose one end becomes the program's standard input, as a host
// hands it over.
// Both ends stay open here until the case is done, so the peer never goes away by itself.
struct Connection {
	int program_end = -1;
	int peer = -1;
	Connection() = default;
	Connection(const Connection&) = delete;
	Connection& operator=(const Connection&) = delete;
	~Connection()
	{
		for (int fd : {program_end, peer})
			if (fd >= 0)
				close(fd);
	}
};

enum class Transport {
	pipe,	// lighttpd, mod_cgi, fcgiwrap, Tomcat, WEBrick, civetweb
	tcp,	// the client's own connection (Python's http.server, mini_httpd, an inetd service)
	unix_stream,	// Apache's mod_cgid
};


void connect_tcp(Connection& c)
{
	const int listener = checked(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), "socket");
	sockaddr_in address{};
	address.sin_family = AF_INET;
	address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t length = sizeof address;
	auto* any = reinterpret_cast<sockaddr*>(&address);
	checked(bind(listener, any, length), "bind");
	checked(listen(listener, 1), "listen");
	checked(getsockname(listener, any, &length), "getsockname");
	c.peer = checked(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), "socket");
	checked(connect(c.peer, any, length), "connect");
	c.program_end = checked(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC), "accept4");
	close(listener);
}

void connect_pipe(Connection& c)
{
	int fds[2];
	make_pipe(fds);
	c.program_end = fds[0];
	c.peer = fds[1];
}

void connect_unix(Connection& c)
{
	int sv[2];
	checked(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), "socketpair");
	c.program_end = sv[0];
	c.peer = sv[1];
}

// What is waiting on a pipe or a socket, without waiting for more.
std::string unread(int fd)
{
	checked(fcntl(fd, F_SETFL, O_NONBLOCK), "fcntl");
	std::string left;
	char buffer[4096];
	ssize_t n;
	while ((n = read(fd, buffer, sizeof buffer)) > 0)
		left.append(buffer, static_cast<size_t>(n));
	return left;
}

struct StdinCase {
	const char* name;
	Transport transport;
	const char* content_length;	// nullptr: not set, as for a GET or a chunked body
	std::string waiting;	// sent by the peer before the program starts
	bool peer_shut;	// the peer has shut its side for writing after it
	std::string left;	// what the program must leave unread
	bool chunked = false;	// the request came with Transfer-Encoding: chunked
	// Written by the peer once the program runs: a client that pauses mid-body.
	std::string later = "";
	// The program must have ended by then; 0: the hang bound alone.
	double within_seconds = 0;
};


class RequestBody : public ::testing::TestWithParam<StdinCase> {};

TEST_P(RequestBody, is_read_up_to_content_length_with_a_bounded_wait)
{
	const StdinCase& c = GetParam();
	Connection connection;
	(c.transport == Transport::tcp ? connect_tcp
		: c.transport == Transport::pipe ? connect_pipe : connect_unix)(connection);
	write_all(connection.peer, c.waiting);
	if (c.peer_shut && c.transport == Transport::pipe) {
		close(connection.peer);
		connection.peer = -1;
	} else if (c.peer_shut) {
		checked(shutdown(connection.peer, SHUT_WR), "shutdown");
	}

	Invocation inv;
	inv.env = cgi_environment(c.content_length || c.chunked ? "POST" : "GET", "/", "");
	if (c.content_length)
		inv.env.push_back("CONTENT_LENGTH="s + c.content_length);
	if (c.chunked)
		inv.env.push_back("HTTP_TRANSFER_ENCODING=chunked");
	inv.input = Input::connection;
	inv.connection = connection.program_end;
	std::thread pausing_client;
	if (!c.later.empty())
		pausing_client = std::thread([&] {
			std::this_thread::sleep_for(std::chrono::milliseconds(500));
			write_all(connection.peer, c.later);
		});
	const Outcome o = run(inv);
	if (pausing_client.joinable())
		pausing_client.join();
	EXPECT_TRUE(exited_with(o, 0));
	EXPECT_EQ(o.out, expected_response);
	EXPECT_EQ(o.err, "");
	EXPECT_EQ(unread(connection.program_end), c.left);
	if (c.within_seconds) {
		EXPECT_LT(o.elapsed.count(), c.within_seconds) << "the program waited too long";
	}
}

const std::string body_and_more = "bodyMORE";
// Longer than any number a careless parse could make of the malformed lengths below.
const std::string long_body(100, 'b');

INSTANTIATE_TEST_SUITE_P(Stdin, RequestBody, ::testing::Values(
	StdinCase{"pipe_reads_content_length_only", Transport::pipe, "4", body_and_more, false, "MORE"},
	// The writer holds the pipe open and sends nothing: the 2 s bound ends the wait.
	StdinCase{"pipe_held_open_ends_within_the_bound", Transport::pipe, "10", "", false, "", false,
		"", 6},
	// A client that pauses half a second mid-body still has all of it taken.
	StdinCase{"pipe_pause_mid_body_is_waited_for", Transport::pipe, "8", "body", false, "", false,
		"MORE"},
	// Tomcat and Python's http.server pass an empty length when there is no body.
	StdinCase{"pipe_empty_content_length_reads_nothing", Transport::pipe, "", long_body, true,
		long_body},
	// The client is still connected and waiting for the answer: a request without a body
	// is never waited on, and what follows a body is the client's next request.
	StdinCase{"tcp_get", Transport::tcp, nullptr, "", false, "", false, "", 1.5},
	StdinCase{"tcp_reads_content_length_only", Transport::tcp, "5", "HELLOnext request", false,
		"next request"},
	// Fewer bytes than the length and the peer still there: the 200 ms bound ends the wait.
	StdinCase{"tcp_short_body_peer_open_ends_within_the_bound", Transport::tcp, "100", "short",
		false, "", false, "", 1.5},
	// A chunked body on a client's connection (an inetd service) has no end of file.
	StdinCase{"tcp_chunked_peer_open_ends_within_the_bound", Transport::tcp, nullptr,
		"5\r\nhello\r\n0\r\n\r\n", false, "", true, "", 1.5},
	StdinCase{"unix_reads_content_length_only", Transport::unix_stream, "4", body_and_more, false, "MORE"},
	StdinCase{"unix_content_length_0_reads_nothing", Transport::unix_stream, "0", body_and_more, false,
		body_and_more},
	StdinCase{"unix_content_length_beyond_end_of_file", Transport::unix_stream, "1000", "short", true, ""},
	// Neither a length nor a transfer coding: the request has no body, and Apache may not
	// have shut its side yet.
	StdinCase{"unix_no_body_is_not_waited_for", Transport::unix_stream, nullptr, "", false, ""},
	StdinCase{"unix_chunked_reads_to_end_of_file", Transport::unix_stream, nullptr, long_body, true, "",
		true},
	StdinCase{"unix_empty_content_length_reads_nothing", Transport::unix_stream, "", long_body, true,
		long_body},
	StdinCase{"unix_negative_content_length", Transport::unix_stream, "-1", long_body, true, ""},
	StdinCase{"unix_signed_content_length", Transport::unix_stream, "+10", long_body, true, ""},
	StdinCase{"unix_trailing_garbage_content_length", Transport::unix_stream, "1x", long_body, true, ""},
	StdinCase{"unix_spaced_content_length", Transport::unix_stream, " 10", long_body, true, ""},
	StdinCase{"unix_overflowing_content_length", Transport::unix_stream,
		"123456789012345678901234567890", long_body, true, ""},
	// A length too large to count is a body longer than any read here: read to its end,
	// not taken for no body, and on a client's connection within the bound.
	StdinCase{"unix_content_length_just_past_counting", Transport::unix_stream,
		"18446744073709551616", long_body, true, ""},
	StdinCase{"unix_content_length_of_twenty_nines", Transport::unix_stream,
		"99999999999999999999", long_body, true, ""},
	StdinCase{"tcp_content_length_of_twenty_nines_peer_open_ends_within_the_bound",
		Transport::tcp, "99999999999999999999", "short", false, "", false, "", 1.5},
	StdinCase{"unix_largest_countable_content_length", Transport::unix_stream,
		"18446744073709551615", long_body, true, ""}),
	[](const auto& info) { return std::string(info.param.name); });

// A response as a server reads it: header fields, each a name and a value, up to the first
// empty line, then a body that parses as a JSON document.
struct ServerReading {
	std::vector<std::pair<std::string, std::string>> fields;
	nlohmann::ordered_json document;
};

void read_as_a_server(const std::string& response, ServerReading& reading)
{
	const auto end_of_headers = response.find("\r\n\r\n");
	ASSERT_NE(end_of_headers, std::string::npos);
	for (size_t start = 0; start < end_of_headers + 2;) {
		const auto eol = response.find("\r\n", start);
		const std::string field = response.substr(start, eol - start);
		const auto colon = field.find(':');
		ASSERT_NE(colon, std::string::npos) << field;
		const auto value = field.find_first_not_of(" \t", colon + 1);
		reading.fields.emplace_back(field.substr(0, colon),
			value == std::string::npos ? "" : field.substr(value));
		start = eol + 2;
	}
	const std::string body = response.substr(end_of_headers + 4);
	reading.document = nlohmann::ordered_json::parse(body, nullptr, false);
	ASSERT_FALSE(reading.document.is_discarded()) << "the body is no JSON document";
}

// The program's response and the fixture, read as a server reads them, give the same fields
// and the same document, keys in the same order: where the byte-for-byte cases say only
// that the two differ, this says how, and a fixture that no server could read fails too.
TEST(ResponseStructure, fields_then_a_json_body_as_the_fixture_says)
{
	const Outcome o = run({});
	ASSERT_TRUE(exited_with(o, 0));
	ServerReading program, fixture;
	ASSERT_NO_FATAL_FAILURE(read_as_a_server(o.out, program));
	ASSERT_NO_FATAL_FAILURE(read_as_a_server(expected_response, fixture));
	EXPECT_EQ(program.fields, fixture.fields);
	ASSERT_FALSE(program.fields.empty());
	EXPECT_EQ(program.fields[0].first, "content-type");
	EXPECT_TRUE(program.document.is_object());
	EXPECT_EQ(program.document, fixture.document);
}

struct FaultCase {
	const char* name;
	Output output;
	bool sigpipe_ignored;
	int signal;	// the signal expected to end it, or 0 for an exit with status 1
	const char* message;
	const char* method = "GET";	// the shorter response to HEAD fails the same way
};


class OutputFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(OutputFault, is_reported_not_hidden)
{
	const FaultCase& c = GetParam();
	Invocation inv;
	inv.env = {"REQUEST_METHOD="s + c.method};
	inv.output = c.output;
	inv.sigpipe_ignored = c.sigpipe_ignored;
	const Outcome o = run(inv);
	ASSERT_FALSE(o.timed_out);
	if (c.signal) {
		ASSERT_TRUE(WIFSIGNALED(o.wait_status)) << "wait status " << o.wait_status;
		EXPECT_EQ(WTERMSIG(o.wait_status), c.signal);
	} else {
		EXPECT_TRUE(exited_with(o, 1));
	}
	EXPECT_EQ(o.err, c.message);
}

INSTANTIATE_TEST_SUITE_P(Stdout, OutputFault, ::testing::Values(
	FaultCase{"closed", Output::closed, false, 0, "data1: write error: Bad file descriptor\n"},
	FaultCase{"dev_full", Output::dev_full, false, 0, "data1: write error: No space left on device\n"},
	FaultCase{"reader_gone", Output::reader_gone, false, SIGPIPE, ""},
	FaultCase{"reader_gone_sigpipe_ignored", Output::reader_gone, true, 0,
		"data1: write error: Broken pipe\n"},
	FaultCase{"head_closed", Output::closed, false, 0, "data1: write error: Bad file descriptor\n",
		"HEAD"},
	FaultCase{"head_dev_full", Output::dev_full, false, 0,
		"data1: write error: No space left on device\n", "HEAD"}),
	[](const auto& info) { return std::string(info.param.name); });

}  // namespace
