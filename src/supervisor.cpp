// The supervisor starts the workers and waits. It keeps runit's rule: a worker that ends is
// started again, and one whose run was shorter than a second a second later, so that a
// worker killed over and over, a fork that fails, or a worker that exits with a failure
// within a second of its start (it has said why: memory, a limit), costs one fork a second,
// and the others serve meanwhile. SIGTERM is passed on to every worker; the exit status is 0
// only if each of them then exited with 0, and 1 when none can run: no fork worked at the
// start, or every worker's last run failed at its start, so that the service manager, which
// can change what the program is given, hears of it.

#include "supervisor.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr long long pause_ms = 1000;
constexpr long long never = 0x7fffffffffffffffLL;

// Running (pid), or waiting to start at start_at.
struct Worker {
	pid_t pid;
	long long started;
	long long start_at;
	bool failed_at_start;	// its last run exited with a failure within a second
};
Worker workers[max_workers];

// A fork failed and has been said; until every worker runs again.
bool fork_failure_said = false;

// False when the fork failed.
bool start_worker(Worker& w, int listener, int connection_limit)
{
	const pid_t supervisor = getpid();
	const pid_t pid = fork();
	if (pid < 0) {
		if (!fork_failure_said)
			complain("fork", strerror(errno));
		fork_failure_said = true;
		return false;
	}
	if (pid == 0) {
		// A worker goes when the supervisor does, however it ends (lighttpd stops the one
		// process it started), and finishes its requests under way as on SIGTERM. The
		// supervisor may have gone before the signal was asked for.
		if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != supervisor)
			_exit(1);
		// Under a memory limit (systemd's MemoryMax=), the kernel's killer is to take a
		// worker, which is started again, not the supervisor, whose end ends them all.
		// Raising one's own score needs no privilege; where /proc is not there, nothing
		// else depends on it.
		const int score = open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
		if (score >= 0) {
			(void)!write(score, "100", 3);
			close(score);
		}
		_exit(serve_connections(listener, connection_limit, true));
	}
	w.pid = pid;
	w.started = now_ms();
	return true;
}

}  // namespace

int supervise(int listener, int count, int connection_limit)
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
		complain("sigprocmask", strerror(errno));
		return 1;
	}
	bool stopping = false, failed = false;
	int running = 0;
	for (bool first = true;; first = false) {
		const long long now = now_ms();
		long long next = never;	// the nearest start to come
		int failing = 0;	// workers whose last run failed at its start
		bool fork_failed = false;
		for (Worker* w = workers; w < workers + count && !stopping; ++w) {
			if (w->pid > 0)
				continue;
			failing += w->failed_at_start;
			if (w->start_at <= now) {
				// After a failed fork, the rest wait for the retry too.
				if (!fork_failed && start_worker(*w, listener, connection_limit)) {
					++running;
					continue;
				}
				fork_failed = true;
				w->start_at = now + pause_ms;
			}
			if (w->start_at < next)
				next = w->start_at;
		}
		if (running == count)
			fork_failure_said = false;
		if (!stopping && running == 0 && (first || failing == count)) {
			if (failing == count)
				complain("worker", "ended with a failure at its start");
			return 1;
		}
		if (stopping && running == 0)
			break;

		siginfo_t info;
		timespec wait = {};
		if (next != never) {
			// time_t is long long on musl's 32-bit machines, as the difference is: no
			// cast, which would be useless there.
			wait.tv_sec = (next - now) / 1000;
			wait.tv_nsec = static_cast<long>((next - now) % 1000 * 1000000);
		}
		if (sigtimedwait(&signals, &info, next != never ? &wait : nullptr) == SIGTERM &&
		    !stopping) {
			// No worker is started again; connections still queued wait for the next
			// start.
			stopping = true;
			close(listener);
			for (Worker& w : workers)
				if (w.pid > 0)
					kill(w.pid, SIGTERM);
		}
		int status;
		pid_t pid;
		while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
			for (Worker& w : workers) {
				if (w.pid != pid)
					continue;
				w.pid = 0;
				--running;
				const bool exited_0 = WIFEXITED(status) && WEXITSTATUS(status) == 0;
				const long long ended = now_ms();
				const bool short_run = ended - w.started < pause_ms;
				if (stopping)
					failed = failed || !exited_0;
				w.failed_at_start = short_run && WIFEXITED(status) && !exited_0;
				w.start_at = short_run ? ended + pause_ms : ended;
			}
		}
	}
	return failed ? 1 : 0;
}
