// Fuzz target: what a hub reads from the broker, on hostile bytes.
//
// The input is cut at its first NULs into header values (hub, seq, conn,
// front, cut; then hello and length) and a subject, the rest being the
// payload. Whatever the headers say, parsing either refuses them or gives
// values that format back to the same text; the rebuilt views lie inside the
// payload and the bytes written in front of it; a room token that decodes
// encodes back to itself; the hub tables stay within their bounds.
#include "relay/backplane_wire.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

struct fields {
    std::vector<std::string> values;
    std::vector<std::uint8_t> payload;
};

fields split(const std::uint8_t* data, std::size_t size, std::size_t count)
{
    fields f;
    std::size_t at = 0;
    while (f.values.size() < count && at <= size) {
        std::size_t end = at;
        while (end < size && data[end] != 0)
            ++end;
        f.values.emplace_back(reinterpret_cast<const char*>(data + at), end - at);
        at = end + 1;
    }
    if (at < size)
        f.payload.assign(data + at, data + size);
    return f;
}

// An empty field is an absent header; one starting with '*' is repeated.
broker_header_value value_of(const fields& f, std::size_t i)
{
    broker_header_value v;
    if (i >= f.values.size() || f.values[i].empty())
        return v;
    const std::string& s = f.values[i];
    const bool repeated = s[0] == '*';
    v.text = s.c_str() + (repeated ? 1 : 0);
    v.length = static_cast<std::uint32_t>(s.size() - (repeated ? 1 : 0));
    v.count = repeated ? 2 : 1;
    return v;
}

hub_table g_hubs;
sequence_tracker g_sequences;
std::int64_t g_now = 0;

void fuzz_packet(const fields& f)
{
    const packet_header_values v{value_of(f, 0), value_of(f, 1), value_of(f, 2), value_of(f, 3), value_of(f, 4)};
    packet_headers h;
    const wire_result r = parse_packet_headers(v, h);
    if (r == wire_result::malformed)
        return;
    if (r == wire_result::ours) {
        check(h.hub != 0 && h.seq != 0 && h.front_length <= CUT_MAX && h.cut <= CUT_MAX);
        packet_header_text t;
        t.format(h);
        for (std::uint32_t i = 0; i < t.count; ++i) {
            const std::string name = t.list[i].name;
            const broker_header_value& given = name == HEADER_HUB    ? v.hub
                                               : name == HEADER_SEQ  ? v.seq
                                               : name == HEADER_CONN ? v.conn
                                               : name == HEADER_FRONT ? v.front
                                                                     : v.cut;
            check(given.length == std::strlen(t.list[i].value) &&
                  std::memcmp(given.text, t.list[i].value, given.length) == 0);
        }
    }
    // The payload as the reader would hold it: room in front, nothing after.
    const std::size_t n = f.payload.size();
    std::vector<std::uint8_t> buffer(CUT_MAX + n);
    if (n)
        std::memcpy(buffer.data() + CUT_MAX, f.payload.data(), n);
    std::uint8_t* payload = buffer.data() + CUT_MAX;
    payload_ref out{};
    if (!receiving_views(h, payload, n, out))
        return;
    check(out.data == payload && out.length == n);
    check(out.ws_data == payload - h.front_length && out.ws_length + h.cut == h.front_length + n);
    check(out.ws_message == (h.cut == 0 || out.ws_length != 0));
    if (r == wire_result::ours) {
        const char* subject = "relayhub.main.data";
        g_sequences.observe(h.hub, subject, static_cast<std::uint32_t>(std::strlen(subject)), h.seq);
    }
}

void fuzz_hello(const fields& f)
{
    const hello_header_values v{value_of(f, 0), value_of(f, 1), value_of(f, 5), value_of(f, 6)};
    hello_message m;
    if (!parse_hello(v, f.payload.size(), m))
        return;
    check(m.hub != 0 && m.seq != 0 && m.packet_length != 0);
    g_now += 1000;
    const hub_table::outcome o = g_hubs.hear(m, g_now);
    if (o.forgotten)
        g_sequences.forget(o.forgotten);
    std::uint64_t gone[8];
    g_hubs.sweep(g_now, gone, 8);
    check(g_hubs.count <= hub_table::CAPACITY);
}

void fuzz_subject(const fields& f)
{
    static relay_subjects subjects;
    if (!subjects.all[0])
        check(subjects.set("main"));
    const std::string subject = f.values.size() > 7 ? f.values[7] : std::string();
    std::uint8_t path[ROOM_PATH_MAX];
    std::uint32_t path_n = 0;
    const subject_kind k = subjects.classify(subject.data(), static_cast<std::uint32_t>(subject.size()), path, path_n);
    if (k != subject_kind::room) {
        check(path_n == 0);
        return;
    }
    check(path_n >= 1 && path_n <= ROOM_PATH_MAX);
    char again[SUBJECT_MAX + 1];
    check(subjects.room_subject(path, path_n, again));
    check(subject == again);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (g_hubs.own_id == 0)
        g_hubs.reset(1, 4096);
    const fields f = split(data, size, 8);
    fuzz_packet(f);
    fuzz_hello(f);
    fuzz_subject(f);
    // Any bytes as a token: decoded or refused, never past the path buffer.
    std::uint8_t path[ROOM_PATH_MAX];
    std::uint32_t path_n = 0;
    if (decode_room_token(reinterpret_cast<const char*>(data), static_cast<std::uint32_t>(size), path, path_n)) {
        char token[ROOM_TOKEN_MAX + 1];
        check(encode_room_token(path, path_n, token) == size && std::memcmp(token, data, size) == 0);
    }
    return 0;
}
