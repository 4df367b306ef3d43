// The loop of a worker: one epoll, every connection a fixed slot, until SIGTERM.
#ifndef DATA1_LOOP_H
#define DATA1_LOOP_H

#include "records.h"

// Connections served at once by the responder, its workers' shares together (fastcgi.cpp);
// fewer where the descriptor limit is lower. A worker's table has room for them all.
constexpr int max_connections = 1000;
// Descriptors the process holds besides its connections: the three standard ones, epoll,
// the signal descriptor, and room for a few it may have inherited.
constexpr int reserved_descriptors = 8;

// Serves every connection accepted on the listener, at most connection_limit at once,
// until SIGTERM and the last request under way are done; among_workers when other workers
// wait on the same listener. Returns the exit status.
int serve_connections(int listener, int connection_limit, bool among_workers);

// The monotonic clock in ms.
long long now_ms();

// One line on standard error: "data1: what: reason".
void complain(const char* what, const char* reason);

#endif
