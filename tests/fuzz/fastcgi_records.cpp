// libFuzzer on the record protocol: the input is what one server sends on one connection,
// cut into reads of the sizes its first byte picks. What comes back must be whole,
// well-formed records of the kinds the program sends, and the exchange must stay within its
// buffers, whatever the bytes. The program's own sources are linked in, with the response
// data1.cpp defines.
#include "../../src/records.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

void require(bool holds, const char* what)
{
	if (!holds) {
		fprintf(stderr, "fuzz: %s\n", what);
		abort();
	}
}

// The answer just put in the output buffer, record by record.
void check_answer(const Exchange& e, const ExchangeBuffers& b)
{
	size_t at = e.out_start;
	while (at < e.out_end) {
		require(e.out_end - at >= sizeof(RecordHeader), "a record header cut short");
		RecordHeader h;
		memcpy(&h, b.out + at, sizeof h);
		const size_t length = static_cast<size_t>(h.content_length_high << 8 | h.content_length_low);
		require(h.version == version_1, "a version other than 1");
		require(h.type == stdout_stream || h.type == end_request || h.type == get_values_result ||
			h.type == unknown_type, "a record of a kind the program never sends");
		require(h.type != end_request || length == 8, "END_REQUEST not eight bytes");
		require(h.type != stdout_stream || length == 0 || length == reply_length ||
			length == reply_head_length, "STDOUT other than the response or its header block");
		at += sizeof h + length + h.padding_length;
		require(at <= e.out_end, "a record longer than what was put");
	}
}

ExchangeBuffers buffers;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	if (size == 0)
		return 0;
	set_values_limit(1000);
	const size_t read_size = data[0] % 64 + 1;
	++data;
	--size;

	Exchange e = {};
	ExchangeBuffers& b = buffers;
	long long now = 0;
	while (size > 0 || e.in_start < e.in_end) {
		// As the loop does: what is left moves to the front, then one read's worth.
		if (e.in_start > 0) {
			memmove(b.in, b.in + e.in_start, e.in_end - e.in_start);
			e.in_end -= e.in_start;
			e.in_start = 0;
		}
		size_t n = read_size < size ? read_size : size;
		if (n > input_size - e.in_end)
			n = input_size - e.in_end;
		memcpy(b.in + e.in_end, data, n);
		e.in_end += n;
		data += n;
		size -= n;
		const size_t before = e.in_end - e.in_start;
		if (!take_records(e, b, ++now))
			return 0;	// malformed: the connection is closed
		require(e.in_start <= e.in_end && e.in_end <= input_size, "input beyond its buffer");
		require(e.out_end <= output_size, "output beyond its buffer");
		check_answer(e, b);
		const bool answered = e.out_end > 0;
		// As if written at once.
		if (answered)
			answer_sent(e);
		if (e.phase == Phase::lingering || e.phase == Phase::closing)
			return 0;
		// Nothing taken, nothing answered, nothing more to read: the end of the input, or
		// a buffer full of a record that can never be whole, which must have been refused.
		if (!answered && n == 0 && e.in_end - e.in_start == before) {
			require(size == 0, "stuck with a full buffer");
			break;
		}
	}
	return 0;
}
