// The record protocol on one connection: what each record a server sends does to the
// connection's exchange, and the answers it gets. One request at a time: a second one begun
// while one is in flight is refused (FCGI_MPXS_CONNS is 0), and a record for an id not in
// flight is dropped. That id has ended here (refused, aborted, answered), and its server may
// have sent more of it before it read the end; a server that multiplexes none (nginx,
// Apache, lighttpd, Caddy) has nothing else in flight for the record to be mistaken for.

#include "records.h"

#include <string.h>

namespace {

constexpr unsigned responder_role = 1;
constexpr unsigned char keep_connection = 1;	// FCGI_KEEP_CONN, in BEGIN_REQUEST's flags
// A BEGIN_REQUEST body is always eight bytes.
constexpr size_t begin_request_length = 8;

enum ProtocolStatus : unsigned char {
	request_complete = 0,
	cannot_multiplex = 1,
	unknown_role = 3,
};

// The parameter whose value decides the reply, and the value that makes it the head alone.
constexpr char method_name[] = "REQUEST_METHOD";
constexpr char head_method[] = "HEAD";
constexpr uint32_t method_name_length = sizeof method_name - 1;
constexpr uint32_t head_method_length = sizeof head_method - 1;

// A record's header, decoded.
struct Record {
	unsigned char type;
	unsigned id;
	size_t length;
	size_t padding;
};

// What became of the record at the head of the input: taken (its answer, if it has one, is
// in the output), not all here yet, or malformed.
enum class Taken : unsigned char {
	taken,
	incomplete,
	malformed,
};

char limit_text[limit_text_size];

// ---- In the order they come below.

Taken take_begin_request(Exchange& e, ExchangeBuffers& b, const Record& r);
Taken take_abort_request(Exchange& e, ExchangeBuffers& b, const Record& r);
Taken take_stream(Exchange& e, const Record& r, long long now);
Taken take_get_values(Exchange& e, ExchangeBuffers& b, const Record& r);
Taken take_unknown_type(Exchange& e, ExchangeBuffers& b, const Record& r);
void reply(Exchange& e, ExchangeBuffers& b);
void end(Exchange& e, ExchangeBuffers& b, unsigned id, unsigned char status, bool keep);
bool answer_values(Exchange& e, ExchangeBuffers& b, const unsigned char* p, size_t length);
void parse_params(ParamsParse& s, const unsigned char* p, const unsigned char* end);
size_t length_size(unsigned char first);
uint32_t pair_length(const unsigned char* p);
void put(Exchange& e, ExchangeBuffers& b, const void* bytes, size_t length);
void put_zeros(Exchange& e, ExchangeBuffers& b, size_t length);
void put_header(Exchange& e, ExchangeBuffers& b, unsigned char type, unsigned id, size_t length,
	size_t padding);

}  // namespace

void set_values_limit(unsigned long long connections)
{
	limit_text[put_decimal(connections, limit_text)] = '\0';
}

bool take_records(Exchange& e, ExchangeBuffers& b, long long now)
{
	while (e.out_end == 0 && e.phase != Phase::closing && e.phase != Phase::lingering) {
		const size_t have = e.in_end - e.in_start;
		if (e.skip) {
			const size_t n = e.skip < have ? e.skip : have;
			// A PARAMS record's content is parsed on its way out, ahead of its padding.
			const size_t content = n < e.params.record_left ? n : e.params.record_left;
			if (content) {
				const unsigned char* p = b.in + e.in_start;
				parse_params(e.params, p, p + content);
				e.params.record_left -= content;
			}
			e.in_start += n;
			e.skip -= n;
			if (e.skip)
				break;
			continue;
		}
		if (e.phase == Phase::reply_due) {
			reply(e, b);
			continue;
		}
		if (have < sizeof(RecordHeader))
			break;

		RecordHeader h;
		memcpy(&h, b.in + e.in_start, sizeof h);
		if (h.version != version_1)
			return false;
		const Record r = {
			h.type,
			static_cast<unsigned>(h.request_id_high << 8 | h.request_id_low),
			static_cast<size_t>(h.content_length_high << 8 | h.content_length_low),
			h.padding_length,
		};
		Taken taken;
		// Management records (id 0): GET_VALUES is the one this program knows.
		if (r.id == 0)
			taken = r.type == get_values ? take_get_values(e, b, r) : take_unknown_type(e, b, r);
		else if (r.type == begin_request)
			taken = take_begin_request(e, b, r);
		else if (r.type == abort_request)
			taken = take_abort_request(e, b, r);
		else if (r.type == params || r.type == stdin_stream || r.type == data_stream)
			taken = take_stream(e, r, now);
		else
			return false;
		if (taken == Taken::malformed)
			return false;
		if (taken == Taken::incomplete)
			break;
	}
	return true;
}

void answer_sent(Exchange& e)
{
	e.out_start = e.out_end = 0;
	if (e.phase == Phase::fresh) {
		e.phase = Phase::resting;
	} else if (e.phase == Phase::closing) {
		e.phase = Phase::lingering;
		e.in_start = e.in_end = e.skip = 0;
	}
}

namespace {

// ---- One function for each kind of record.

Taken take_begin_request(Exchange& e, ExchangeBuffers& b, const Record& r)
{
	if (r.length != begin_request_length)
		return Taken::malformed;
	if (e.in_end - e.in_start < sizeof(RecordHeader) + r.length)
		return Taken::incomplete;
	const unsigned char* body = b.in + e.in_start + sizeof(RecordHeader);
	const unsigned role = static_cast<unsigned>(body[0] << 8 | body[1]);
	const bool keep = body[2] & keep_connection;
	e.in_start += sizeof(RecordHeader) + r.length;
	e.skip = r.padding;
	// The server reuses ids; one in flight cannot be begun again.
	if (r.id == e.request)
		return Taken::malformed;
	if (e.request != 0) {
		end(e, b, r.id, cannot_multiplex, true);
		return Taken::taken;
	}
	if (role != responder_role) {
		end(e, b, r.id, unknown_role, keep);
		return Taken::taken;
	}
	e.phase = Phase::header;
	e.request = r.id;
	e.keep = keep;
	e.stdin_ended = false;
	e.params = {};
	e.body_bytes = 0;
	return Taken::taken;
}

Taken take_abort_request(Exchange& e, ExchangeBuffers& b, const Record& r)
{
	if (r.length != 0)
		return Taken::malformed;
	e.in_start += sizeof(RecordHeader);
	e.skip = r.padding;
	// An abort may cross the reply on the wire; then it is for an id not in flight.
	if (r.id == e.request)
		end(e, b, r.id, request_complete, e.keep);
	return Taken::taken;
}

// PARAMS, STDIN and DATA: the content is dropped as it comes (that of PARAMS parsed on its
// way out); what counts here is which streams have ended.
Taken take_stream(Exchange& e, const Record& r, long long now)
{
	e.in_start += sizeof(RecordHeader);
	e.skip = r.length + r.padding;
	// A responder gets no FCGI_DATA; whatever comes is dropped, as is a record for an id
	// not in flight.
	if (r.id != e.request || r.type == data_stream)
		return Taken::taken;
	if (r.type == params) {
		if (e.phase != Phase::header)
			return Taken::malformed;
		if (r.length != 0) {
			e.params.record_left = r.length;
			return Taken::taken;
		}
		e.body_begun = now;
		// The reply waits for both streams to end, so that none of the request is left
		// unread when the connection closes.
		e.phase = e.stdin_ended ? Phase::reply_due : Phase::body;
		return Taken::taken;
	}
	const bool body_open = e.phase == Phase::body || (e.phase == Phase::header && !e.stdin_ended);
	if (!body_open)
		return Taken::malformed;
	e.body_bytes += static_cast<long long>(r.length);
	if (r.length != 0)
		return Taken::taken;
	if (e.phase == Phase::body)
		e.phase = Phase::reply_due;
	else
		e.stdin_ended = true;
	return Taken::taken;
}

Taken take_get_values(Exchange& e, ExchangeBuffers& b, const Record& r)
{
	if (r.length > get_values_limit)
		return Taken::malformed;
	if (e.in_end - e.in_start < sizeof(RecordHeader) + r.length)
		return Taken::incomplete;
	if (!answer_values(e, b, b.in + e.in_start + sizeof(RecordHeader), r.length))
		return Taken::malformed;
	e.in_start += sizeof(RecordHeader) + r.length;
	e.skip = r.padding;
	return Taken::taken;
}

// Any other management record is answered UNKNOWN_TYPE, and its content dropped.
Taken take_unknown_type(Exchange& e, ExchangeBuffers& b, const Record& r)
{
	e.in_start += sizeof(RecordHeader);
	e.skip = r.length + r.padding;
	put_header(e, b, unknown_type, 0, 8, 0);
	put(e, b, &r.type, 1);
	put_zeros(e, b, 7);	// reserved
	return Taken::taken;
}

// ---- The answers.

void reply(Exchange& e, ExchangeBuffers& b)
{
	// A stream that ended inside a pair did not parse: it gets the whole response, as such
	// a stream always has, whatever came before.
	const ParamsParse& p = e.params;
	const bool head = p.head && p.part == PairPart::name_length && p.length_have == 0;
	const size_t length = head ? reply_head_length : reply_length;
	const size_t padding = padded(length) - length;
	put_header(e, b, stdout_stream, e.request, length, padding);
	put(e, b, length_field.text, length_field.length);
	put(e, b, response_head, head_length);
	if (!head)
		put(e, b, response_body, body_length);
	put_zeros(e, b, padding);
	put_header(e, b, stdout_stream, e.request, 0, 0);	// the end of the stream
	end(e, b, e.request, request_complete, e.keep);
}

// END_REQUEST with an application status of 0. Once the request in flight has ended, the
// connection waits for the next one, or, unless kept, ends with this answer.
void end(Exchange& e, ExchangeBuffers& b, unsigned id, unsigned char status, bool keep)
{
	put_header(e, b, end_request, id, 8, 0);
	const unsigned char body[8] = {0, 0, 0, 0, status, 0, 0, 0};
	put(e, b, body, sizeof body);
	if (id == e.request)
		e.request = 0;
	if (e.request == 0)
		e.phase = keep ? Phase::resting : Phase::closing;
}

// Answers a GET_VALUES query with the names it knows, each once. False for a query that
// does not parse as name-value pairs.
bool answer_values(Exchange& e, ExchangeBuffers& b, const unsigned char* p, size_t length)
{
	const struct {
		const char* name;
		const char* value;
	} known[] = {
		{max_conns_name, limit_text},
		{max_reqs_name, limit_text},	// one request per connection
		{mpxs_conns_name, mpxs_conns_value},
	};
	constexpr int count = sizeof known / sizeof known[0];
	bool asked[count] = {};
	const unsigned char* end = p + length;
	while (p < end) {
		if (length_size(*p) > static_cast<size_t>(end - p))
			return false;
		const size_t name = pair_length(p);
		p += length_size(*p);
		if (p == end || length_size(*p) > static_cast<size_t>(end - p))
			return false;
		const size_t value = pair_length(p);
		p += length_size(*p);
		if (name > static_cast<size_t>(end - p) || value > static_cast<size_t>(end - p) - name)
			return false;
		for (int i = 0; i < count; ++i)
			if (strlen(known[i].name) == name && memcmp(p, known[i].name, name) == 0)
				asked[i] = true;
		p += name + value;
	}

	unsigned char content[values_content_size];
	size_t size = 0;
	for (int i = 0; i < count; ++i) {
		if (!asked[i])
			continue;
		const size_t name = strlen(known[i].name), value = strlen(known[i].value);
		content[size++] = static_cast<unsigned char>(name);
		content[size++] = static_cast<unsigned char>(value);
		memcpy(content + size, known[i].name, name);
		memcpy(content + size + name, known[i].value, value);
		size += name + value;
	}
	const size_t padding = padded(size) - size;
	put_header(e, b, get_values_result, 0, size, padding);
	put(e, b, content, size);
	put_zeros(e, b, padding);
	return true;
}

// ---- The parameters.

// Takes the next bytes of a PARAMS stream.
void parse_params(ParamsParse& s, const unsigned char* p, const unsigned char* end)
{
	for (;;) {
		// A name or a value whose bytes have all come, an empty one too: on to what
		// follows it.
		if (s.part == PairPart::name && s.seen == s.name_length) {
			s.part = PairPart::value;
			s.seen = 0;
			if (s.match == PairMatch::method_name)
				s.match = s.value_length == head_method_length ? PairMatch::head_value
									       : PairMatch::other_value;
		}
		if (s.part == PairPart::value && s.seen == s.value_length) {
			if (s.match == PairMatch::head_value || s.match == PairMatch::other_value)
				s.head = s.match == PairMatch::head_value;
			s.part = PairPart::name_length;
		}
		if (p == end)
			return;

		if (s.part == PairPart::name_length || s.part == PairPart::value_length) {
			s.length[s.length_have++] = *p++;
			if (s.length_have < length_size(s.length[0]))
				continue;
			s.length_have = 0;
			if (s.part == PairPart::name_length) {
				s.name_length = pair_length(s.length);
				s.part = PairPart::value_length;
			} else {
				s.value_length = pair_length(s.length);
				s.part = PairPart::name;
				s.seen = 0;
				s.match = s.name_length == method_name_length ? PairMatch::method_name
									      : PairMatch::other;
			}
			continue;
		}

		// Of a name or value, as much as has come; compared only while it may still be
		// the one wanted, whose length it then has.
		const uint32_t length = s.part == PairPart::name ? s.name_length : s.value_length;
		const size_t n = static_cast<size_t>(end - p) < length - s.seen
			? static_cast<size_t>(end - p) : length - s.seen;
		const bool wanted = s.match == (s.part == PairPart::name ? PairMatch::method_name
									  : PairMatch::head_value);
		const char* text = (s.part == PairPart::name ? method_name : head_method) + s.seen;
		for (size_t i = 0; i < n && wanted; ++i)
			if (p[i] != static_cast<unsigned char>(text[i])) {
				s.match = s.part == PairPart::name ? PairMatch::other : PairMatch::other_value;
				break;
			}
		p += n;
		s.seen += static_cast<uint32_t>(n);
	}
}

// A name or value length is one byte below 128, else four with the top bit set.
size_t length_size(unsigned char first)
{
	return first < 0x80 ? 1 : 4;
}

// The length that starts at p, whose length_size bytes are all there.
uint32_t pair_length(const unsigned char* p)
{
	if (p[0] < 0x80)
		return p[0];
	return static_cast<uint32_t>(p[0] & 0x7f) << 24 | static_cast<uint32_t>(p[1]) << 16 |
	       static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// ---- The output.

void put(Exchange& e, ExchangeBuffers& b, const void* bytes, size_t length)
{
	memcpy(b.out + e.out_end, bytes, length);
	e.out_end += length;
}

// Padding, or a reserved field.
void put_zeros(Exchange& e, ExchangeBuffers& b, size_t length)
{
	memset(b.out + e.out_end, 0, length);
	e.out_end += length;
}

void put_header(Exchange& e, ExchangeBuffers& b, unsigned char type, unsigned id, size_t length,
	size_t padding)
{
	const RecordHeader h = {
		version_1,
		type,
		static_cast<unsigned char>(id >> 8),
		static_cast<unsigned char>(id),
		static_cast<unsigned char>(length >> 8),
		static_cast<unsigned char>(length),
		static_cast<unsigned char>(padding),
		0,
	};
	put(e, b, &h, sizeof h);
}

}  // namespace
