// The FastCGI responder: data1 as one long-lived program, for servers that speak FastCGI.
#ifndef DATA1_FASTCGI_H
#define DATA1_FASTCGI_H

// The listening socket a FastCGI server handed the program, or -1 for none: then it is a
// CGI program.
int fastcgi_listener();

// Serves every request on that listener until SIGTERM; returns the exit status.
int serve_fastcgi(int listener);

#endif
