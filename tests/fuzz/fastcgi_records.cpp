// libFuzzer on the responder's record handling: the input is what one server sends on one
// connection, cut into reads of the sizes its first byte picks. What comes back must be
// whole, well-formed records of the kinds the program sends, and the connection's state
// must stay within its buffers, whatever the bytes.
//
// The responder's own source, so that its internal functions are the ones fuzzed.
#include "../../src/fastcgi.cpp"

#include <stdio.h>

// The response, which data1.cpp defines for the program: the harness is the responder alone.
const char response_head[] = "content-type: application/json; charset=utf-8\r\n\r\n";
const char response_body[] = "\r\n{\"id\": 1, \"name\": \"varko\"}";

namespace {

void require(bool holds, const char* what)
{
	if (!holds) {
		fprintf(stderr, "fuzz: %s\n", what);
		abort();
	}
}

// The answer just put in the output buffer, record by record.
void check_answer(const Connection& c)
{
	size_t at = c.out_start;
	while (at < c.out_end) {
		require(c.out_end - at >= sizeof(RecordHeader), "a record header cut short");
		RecordHeader h;
		memcpy(&h, c.out + at, sizeof h);
		const size_t length = static_cast<size_t>(h.content_length_high << 8 | h.content_length_low);
		require(h.version == version_1, "a version other than 1");
		require(h.type == stdout_stream || h.type == end_request || h.type == get_values_result ||
			h.type == unknown_type, "a record of a kind the program never sends");
		require(h.type != end_request || length == 8, "END_REQUEST not eight bytes");
		require(h.type != stdout_stream || length == 0 || length == reply_length ||
			length == reply_head_length, "STDOUT other than the response or its header block");
		at += sizeof h + length + h.padding_length;
		require(at <= c.out_end, "a record longer than what was put");
	}
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	if (size == 0)
		return 0;
	memcpy(limit_text, "1000", 5);
	const size_t read_size = data[0] % 64 + 1;
	++data;
	--size;

	Connection& c = connections[0];
	memset(&c, 0, sizeof c);
	c.open = true;
	c.fd = -1;
	while (size > 0 || c.in_start < c.in_end) {
		// As service() does: what is left moves to the front, then one read's worth.
		if (c.in_start > 0) {
			memmove(c.in, c.in + c.in_start, c.in_end - c.in_start);
			c.in_end -= c.in_start;
			c.in_start = 0;
		}
		size_t n = read_size < size ? read_size : size;
		if (n > input_size - c.in_end)
			n = input_size - c.in_end;
		memcpy(c.in + c.in_end, data, n);
		c.in_end += n;
		data += n;
		size -= n;
		const size_t before = c.in_end - c.in_start;
		if (!take_records(c))
			return 0;	// malformed: the connection is closed
		require(c.in_start <= c.in_end && c.in_end <= input_size, "input beyond its buffer");
		require(c.out_end <= output_size, "output beyond its buffer");
		check_answer(c);
		const bool answered = c.out_end > 0;
		// As if written at once.
		c.out_start = c.out_end = 0;
		if (c.close_after_write)
			return 0;
		// Nothing taken, nothing answered, nothing more to read: the end of the input, or
		// a buffer full of a record that can never be whole, which must have been refused.
		if (!answered && n == 0 && c.in_end - c.in_start == before) {
			require(size == 0, "stuck with a full buffer");
			break;
		}
	}
	return 0;
}
