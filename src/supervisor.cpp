// The supervisor: the workers, each the loop of loop.cpp on the shared listener. The kernel
// hands each connection to one of the workers that wait on the listener.

#include "supervisor.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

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

int listener_fd = -1;
int worker_connection_limit = 0;

bool start_worker(Worker& w);
void schedule_restart(Worker& w, int wait_status, long long now);
void stop_workers();

}  // namespace

// Starts the workers and waits. SIGTERM is passed on to each; the exit status is 0 only if
// every worker exited with 0. A worker that ends is started again unless it cannot run; a
// fork that fails is tried again while the others serve.
int supervise(int listener, int count, int connection_limit)
{
	listener_fd = listener;
	worker_connection_limit = connection_limit;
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
		complain("sigprocmask", strerror(errno));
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

namespace {

// false when the fork failed; it is tried again later.
bool start_worker(Worker& w)
{
	const pid_t supervisor = getpid();
	const pid_t pid = fork();
	if (pid < 0) {
		if (!fork_failing)
			complain("fork", strerror(errno));
		fork_failing = true;
		return false;
	}

	if (pid == 0) {
		// A worker goes when the supervisor does, however it ends (lighttpd stops the one
		// process it started), and finishes its requests under way as on SIGTERM. The
		// supervisor may have gone before the signal was asked for.
		if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != supervisor)
			_exit(1);
		_exit(serve_connections(listener_fd, worker_connection_limit, true));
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

}  // namespace
