// The response, the same bytes in both modes: data1.cpp writes them as a CGI program, and
// fastcgi.cpp as the content of one FCGI_STDOUT stream.
#ifndef DATA1_RESPONSE_H
#define DATA1_RESPONSE_H

// The header block, all that a HEAD request gets (RFC 3875 4.3.2): the one header line,
inline constexpr char response_head[] =
	"content-type: application/json; charset=utf-8\r\n"
	// and the empty line that ends the header block.
	"\r\n";
// The body. The CR LF starts it: JSON allows white space before a value, and clients get
// exactly the bytes they always have.
inline constexpr char response_body[] =
	"\r\n"
	"{\"id\": 1, \"name\": \"varko\"}";

static_assert(sizeof response_head - 1 == 49, "the header block is 49 bytes");
static_assert(sizeof response_head - 1 + sizeof response_body - 1 == 77, "the response is 77 bytes");

#endif
