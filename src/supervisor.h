// The supervisor: the workers, each the loop of loop.cpp on the one listener.
#ifndef DATA1_SUPERVISOR_H
#define DATA1_SUPERVISOR_H

#include <sched.h>

#include "loop.h"

// Workers at most: as many as an affinity mask of the C library's size holds CPUs.
constexpr int max_workers = CPU_SETSIZE;

// Runs count workers on the listener, each with connection_limit connections, until
// SIGTERM; returns the exit status.
int supervise(int listener, int count, int connection_limit);

#endif
