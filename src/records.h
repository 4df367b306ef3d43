// The record protocol (FastCGI 1.0, Open Market, 1996) on one connection, with no I/O: the
// records a server sent, taken from an input buffer; the answers, put in an output buffer.
// The loop (loop.cpp) reads and writes the buffers; the fuzzer calls these functions alone.
#ifndef DATA1_RECORDS_H
#define DATA1_RECORDS_H

#include <stddef.h>
#include <stdint.h>

#include "fastcgi.h"

// The record header, eight bytes on the wire; numbers are big-endian byte pairs.
struct RecordHeader {
	unsigned char version;
	unsigned char type;
	unsigned char request_id_high;
	unsigned char request_id_low;
	unsigned char content_length_high;
	unsigned char content_length_low;
	unsigned char padding_length;
	unsigned char reserved;
};
static_assert(sizeof(RecordHeader) == 8, "the record header is eight bytes");

constexpr unsigned char version_1 = 1;

enum RecordType : unsigned char {
	begin_request = 1,
	abort_request = 2,
	end_request = 3,
	params = 4,
	stdin_stream = 5,
	stdout_stream = 6,
	data_stream = 8,
	get_values = 9,
	get_values_result = 10,
	unknown_type = 11,
};

// GET_VALUES asks for at most three names that mean anything here; a server's query is a
// few dozen bytes, so anything much longer is not one.
constexpr size_t get_values_limit = 1024;
// Input is read into each connection's buffer; it must hold the longest record that is
// kept whole (a GET_VALUES query and its header), and holds a server's usual request
// (BEGIN_REQUEST, parameters of a kilobyte or less, the empty streams) in one read. Stream
// content is dropped as it comes. No larger: a slot's pages are what a connection costs,
// and under a memory limit, with every slot taken, the buffers are most of the workers'.
constexpr size_t input_size = 2048;
static_assert(input_size >= sizeof(RecordHeader) + get_values_limit,
	"a whole GET_VALUES record fits the input buffer");

// The response (data1.cpp) goes out as the content of one STDOUT record, behind a
// content-length field with the body's length, which the CGI program leaves out (its bytes
// are fixed). Told the length, the servers pass it on; without it nginx, Apache and h2o
// chunk the body for HTTP/1.1 clients, and nginx and Apache close every HTTP/1.0
// connection after one answer. A HEAD request gets the same field, as HTTP has it, and no
// body (RFC 3875 4.3.2).
constexpr size_t head_length = sizeof response_head - 1;
constexpr size_t body_length = sizeof response_body - 1;
// n in decimal at to, which has room for its 20 digits at most; returns how many. The C
// library's snprintf would bring in musl's whole printf, whose float formatting saves the FPU
// registers that a MIPS without FPU (the 24Kc) traps on.
constexpr size_t put_decimal(unsigned long long n, char* to)
{
	char digits[20] = {};
	size_t count = 0;
	do
		digits[count++] = static_cast<char>('0' + n % 10);
	while ((n /= 10) > 0);
	for (size_t i = 0; i < count; ++i)
		to[i] = digits[count - 1 - i];
	return count;
}
struct LengthField {
	char text[40];
	size_t length;
};
constexpr LengthField length_field_for(size_t n)
{
	LengthField f = {};
	for (const char* p = "content-length: "; *p; ++p)
		f.text[f.length++] = *p;
	f.length += put_decimal(n, f.text + f.length);
	f.text[f.length++] = '\r';
	f.text[f.length++] = '\n';
	return f;
}
constexpr LengthField length_field = length_field_for(body_length);
constexpr size_t reply_head_length = length_field.length + head_length;
constexpr size_t reply_length = reply_head_length + body_length;
static_assert(reply_length <= 0xffff, "the reply is the content of one STDOUT record");

// Records are padded to a multiple of eight bytes, as the protocol recommends.
constexpr size_t padded(size_t n)
{
	return n + (8 - n % 8) % 8;
}

// The names GET_VALUES knows, and the room for the connection count that is the value of
// the first two, in decimal: enough for any count.
constexpr char max_conns_name[] = "FCGI_MAX_CONNS";
constexpr char max_reqs_name[] = "FCGI_MAX_REQS";
constexpr char mpxs_conns_name[] = "FCGI_MPXS_CONNS";
constexpr char mpxs_conns_value[] = "0";
constexpr size_t limit_text_size = sizeof "18446744073709551615";
// GET_VALUES_RESULT's content at most: each pair's two one-byte lengths, its name and its
// value (each size below counts one byte past the text, two a pair).
constexpr size_t values_content_size = sizeof max_conns_name + limit_text_size +
	sizeof max_reqs_name + limit_text_size + sizeof mpxs_conns_name + sizeof mpxs_conns_value;
static_assert(sizeof max_conns_name < 128 && sizeof max_reqs_name < 128 &&
	sizeof mpxs_conns_name < 128 && limit_text_size < 128,
	"every name and value has a one-byte length");

// The longest answer to one record, from the bytes each is made of, so that no change to
// them can overrun the buffer: the reply (the STDOUT record, the empty one that ends the
// stream, END_REQUEST with its eight bytes) or GET_VALUES_RESULT. No record is taken while
// an answer is waiting, so one answer is all the buffer ever holds.
constexpr size_t reply_size = sizeof(RecordHeader) + padded(reply_length) +
	sizeof(RecordHeader) + sizeof(RecordHeader) + 8;
constexpr size_t values_result_size = sizeof(RecordHeader) + padded(values_content_size);
constexpr size_t output_size = reply_size > values_result_size ? reply_size : values_result_size;

// Where a connection stands in its requests. Each bound and each eviction rule is a switch
// on it (loop.cpp).
enum class Phase : unsigned char {
	fresh,	// accepted, and nothing answered yet: its server is about to send a request
	resting,	// between requests on a kept connection
	header,	// a request begun: its parameters are coming
	body,	// the parameters have ended, the body (STDIN) is coming
	reply_due,	// both streams have ended: the reply follows the last padding
	closing,	// the answer being written is the connection's last
	lingering,	// all written and the write side shut: input is dropped until end of file
};

// What the next byte of a PARAMS stream belongs to.
enum class PairPart : unsigned char {
	name_length,
	value_length,
	name,
	value,
};

// Of the pair being read, what it may still be.
enum class PairMatch : unsigned char {
	other,	// not the method: nothing of it counts
	method_name,	// what has come of its name is the start of method_name
	head_value,	// the method, and what has come of its value is the start of head_method
	other_value,	// the method, with a value other than head_method
};

// The parse of a PARAMS stream, as its bytes come: a pair may be cut anywhere, across
// records or into records of one byte, and a cookie may run to 60 KB. Only what decides
// the reply is kept.
struct ParamsParse {
	size_t record_left;	// content of the PARAMS record being read, not yet parsed
	PairPart part;
	unsigned char length[4];	// of the name or value length being read, the bytes come
	unsigned char length_have;
	uint32_t name_length, value_length;
	uint32_t seen;	// of the name or value being read, the bytes come
	PairMatch match;
	bool head;	// the last method pair's value is head_method
};

// The protocol's state of one connection; all zero at its accept.
struct Exchange {
	Phase phase;
	unsigned request;	// the id in flight, or 0
	bool keep;	// its FCGI_KEEP_CONN
	bool stdin_ended;	// its body ended before its parameters did
	ParamsParse params;
	long long body_begun;	// monotonic ms: when the parameters ended
	long long body_bytes;	// of FCGI_STDIN so far
	size_t skip;	// bytes of the current record still to drop
	size_t in_start, in_end;
	size_t out_start, out_end;
};

// The buffers the indexes above count in; never cleared, only the bytes between the indexes
// count.
struct ExchangeBuffers {
	unsigned char in[input_size];
	unsigned char out[output_size];
};

// The count of connections GET_VALUES tells, once, before any record is taken.
void set_values_limit(unsigned long long connections);

// Takes the records waiting in the input until one of them needs an answer, which is then
// in the output; now is the monotonic clock in ms. False for a malformed record: the
// connection is closed, since nothing after it can be trusted.
bool take_records(Exchange& e, ExchangeBuffers& b, long long now);

// The output has all gone out: the next phase.
void answer_sent(Exchange& e);

// Nothing under way: no request, nothing of a record received, nothing left to write.
inline bool at_rest(const Exchange& e)
{
	return (e.phase == Phase::fresh || e.phase == Phase::resting) && e.skip == 0 &&
	       e.in_start == e.in_end && e.out_start == e.out_end;
}

#endif
