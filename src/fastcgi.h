// The FastCGI responder: data1 as one long-lived process, for servers that speak FastCGI.
#ifndef DATA1_FASTCGI_H
#define DATA1_FASTCGI_H

// Serves every request on the listening socket that is standard input, until SIGTERM;
// returns the exit status.
int serve_fastcgi();

#endif
