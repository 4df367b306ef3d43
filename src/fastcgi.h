// The FastCGI responder: data1 as one long-lived program, for servers that speak FastCGI.
#ifndef DATA1_FASTCGI_H
#define DATA1_FASTCGI_H

// The listening socket a FastCGI server handed the program, or -1 for none: then it is a
// CGI program.
int fastcgi_listener();

// Serves every request on that listener until SIGTERM; returns the exit status.
int serve_fastcgi(int listener);

// The CGI response: data1.cpp holds it and writes it as a CGI program. The header block, all
// that a HEAD request gets, is 49 bytes; with the body, 77. The responder sends the same
// bytes with a content-length field ahead of them (fastcgi.cpp), the one thing it adds.
extern const char response_head[49 + 1];
extern const char response_body[28 + 1];

#endif
