// Measures what one CGI request costs a web server when the answer is a process: the time from
// spawning a program to reaping it, with its output going to /dev/null.
//
//   spawn time ROUNDS SPAWNS PROGRAM...
//	Runs each PROGRAM SPAWNS times per round, the programs' rounds interleaved, so that the
//	machine's drift in speed over the run hits all of them alike. Prints each round's median
//	microseconds per spawn of each program ("round R PROGRAM MICROS"), then per program the
//	median over all its spawns of microseconds and minor page faults ("spawn PROGRAM MICROS
//	FAULTS").
//   spawn memory SPAWNS PROGRAM...
//	Prints per program the mean peak resident set in KiB and minor page faults per spawn
//	("memory PROGRAM KIB FAULTS").
//
// Lines are tab-separated; programs come in the order given.

#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

static int null_fd;

static void die(const char* what, const char* program)
{
	fprintf(stderr, "spawn: %s: %s\n", program, what);
	exit(1);
}

static void reap(pid_t pid, const char* program, struct rusage* usage)
{
	int status;
	while (wait4(pid, &status, 0, usage) < 0)
		if (errno != EINTR)
			die(strerror(errno), program);
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
		die("did not exit with status 0", program);
}

// posix_spawn shares the parent's memory until exec, as a web server's spawn does: the
// cheapest way there is to start a program, so that the program's own cost is what shows.
static double spawn_once(const char* program, long* minflt)
{
	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_adddup2(&actions, null_fd, STDIN_FILENO);
	posix_spawn_file_actions_adddup2(&actions, null_fd, STDOUT_FILENO);
	char* argv[] = {(char*)program, NULL};
	struct timespec start, end;
	struct rusage usage;
	pid_t pid;

	clock_gettime(CLOCK_MONOTONIC, &start);
	int error = posix_spawn(&pid, program, &actions, NULL, argv, environ);
	if (error)
		die(strerror(error), program);
	reap(pid, program, &usage);
	clock_gettime(CLOCK_MONOTONIC, &end);
	posix_spawn_file_actions_destroy(&actions);
	*minflt = usage.ru_minflt;
	return (double)(end.tv_sec - start.tv_sec) * 1e6 + (double)(end.tv_nsec - start.tv_nsec) / 1e3;
}

// The kernel carries the peak resident set of the memory a process had before exec into the
// one it reports. A spawn that shares the parent's memory would therefore report the parent's
// size; a forked child holds only the pages it has copied, so this pass forks, and the
// driver is linked statically to keep those few.
static long peak_rss_once(const char* program, long* minflt)
{
	pid_t pid = fork();
	if (pid < 0)
		die(strerror(errno), program);
	if (pid == 0) {
		char* argv[] = {(char*)program, NULL};
		dup2(null_fd, STDIN_FILENO);
		dup2(null_fd, STDOUT_FILENO);
		execve(program, argv, environ);
		_exit(127);
	}
	struct rusage usage;
	reap(pid, program, &usage);
	*minflt = usage.ru_minflt;
	return usage.ru_maxrss;
}

static int by_value(const void* a, const void* b)
{
	double x = *(const double*)a, y = *(const double*)b;
	return (x > y) - (x < y);
}

// The q-quantile of n values, sorting them in place.
static double quantile(double* values, size_t n, double q)
{
	qsort(values, n, sizeof *values, by_value);
	double position = q * (double)(n - 1);
	size_t below = (size_t)position;
	if (below + 1 >= n)
		return values[n - 1];
	return values[below] + (position - (double)below) * (values[below + 1] - values[below]);
}

static long count(const char* text, const char* what)
{
	char* end;
	long n = strtol(text, &end, 10);
	if (*end || n < 1)
		die("must be a positive number", what);
	return n;
}

static void* allocate(size_t n, size_t size)
{
	void* p = calloc(n, size);
	if (!p)
		die("out of memory", "spawn");
	return p;
}

static void measure_time(size_t rounds, size_t spawns, size_t programs, char** program)
{
	// micros[p][r * spawns + s], and the same for faults
	double* micros = allocate(programs * rounds * spawns, sizeof *micros);
	double* faults = allocate(programs * rounds * spawns, sizeof *faults);
	double* scratch = allocate(rounds * spawns, sizeof *scratch);
	long minflt;

	// Page cache, dentries and the CPU's caches get to see every program before timing.
	for (size_t p = 0; p < programs; p++)
		for (size_t s = 0; s < spawns; s++)
			spawn_once(program[p], &minflt);

	for (size_t r = 0; r < rounds; r++)
		for (size_t p = 0; p < programs; p++) {
			size_t first = p * rounds * spawns + r * spawns;
			for (size_t s = 0; s < spawns; s++) {
				micros[first + s] = spawn_once(program[p], &minflt);
				faults[first + s] = (double)minflt;
			}
			memcpy(scratch, micros + first, spawns * sizeof *scratch);
			printf("round\t%zu\t%s\t%.2f\n", r, program[p], quantile(scratch, spawns, 0.5));
		}

	for (size_t p = 0; p < programs; p++) {
		size_t first = p * rounds * spawns;
		printf("spawn\t%s\t%.2f\t%.0f\n", program[p],
			quantile(micros + first, rounds * spawns, 0.5),
			quantile(faults + first, rounds * spawns, 0.5));
	}
}

// The peak resident set of a run is bimodal: where address randomization puts libc decides
// which of its pages the kernel maps around each fault, and a median lands on either mode from
// one run to the next. The mean over many runs, interleaved like the timings, is steady.
static void measure_memory(size_t spawns, size_t programs, char** program)
{
	double* rss = allocate(programs, sizeof *rss);
	double* faults = allocate(programs, sizeof *faults);
	for (size_t s = 0; s < spawns; s++)
		for (size_t p = 0; p < programs; p++) {
			long minflt;
			rss[p] += (double)peak_rss_once(program[p], &minflt);
			faults[p] += (double)minflt;
		}
	for (size_t p = 0; p < programs; p++)
		printf("memory\t%s\t%.0f\t%.0f\n", program[p], rss[p] / (double)spawns,
			faults[p] / (double)spawns);
}

int main(int argc, char** argv)
{
	null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
	if (null_fd < 0)
		die(strerror(errno), "/dev/null");
	if (argc >= 5 && strcmp(argv[1], "time") == 0)
		measure_time((size_t)count(argv[2], "ROUNDS"), (size_t)count(argv[3], "SPAWNS"),
			(size_t)(argc - 4), argv + 4);
	else if (argc >= 4 && strcmp(argv[1], "memory") == 0)
		measure_memory((size_t)count(argv[2], "SPAWNS"), (size_t)(argc - 3), argv + 3);
	else {
		fprintf(stderr, "usage: spawn time ROUNDS SPAWNS PROGRAM...\n"
				"       spawn memory SPAWNS PROGRAM...\n");
		return 2;
	}
	return fflush(stdout) == 0 ? 0 : 1;
}
