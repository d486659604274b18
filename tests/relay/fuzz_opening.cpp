// Fuzz target: what the accept path reads from an opening request and from
// the access options, on hostile bytes.
//
// The input is an opening request as it arrived: complete_request_length
// must name a length within it (a complete request ends with its empty line
// or hixie-76's key bytes), and every header value found lies inside the
// request. The same bytes as text go to the address and Origin list parsers,
// which either take a list that then answers questions, or leave the
// record as it was.
//
// The HTTP side: the first bytes' verdict (raw, more needed, a request)
// never changes its mind as more bytes arrive; a complete request's pieces
// lie inside it, its room path is a printable prefix of its target, its log
// line stays in its buffer; a target, whatever its bytes, decodes only
// to a path below the folder that the name rules serve; and the answer the
// hub sends to a plain request is one HTTP/1.1 answer whose Content-Length
// is the body it carries (none for HEAD), 200 only for /healthz and
// /metrics when no folder is served.
//
// The rooms (-r): the room a request names is its room path or, refused,
// the name stays "/"; a refused WebSocket request gets one 400 answer; the
// bytes as a request target name a room exactly when their path (up to a
// '?') is 1 to 255 printable bytes, and a room and its name with a query
// added share one id, which is free again once both have left.
#include "relay/http_answer.h"
#include "relay/http_request.h"
#include "relay/metrics.h"
#include "relay/opening.h"
#include "relay/q_access.h"
#include "relay/rooms.h"
#include "relay/web_files.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

void fuzz_request(const std::uint8_t* data, std::size_t size)
{
    const std::uint64_t length = complete_request_length(data, size);
    check(length <= size);
    if (length == 0)
        return;
    check(length >= 2);
    // The request is read in place, as the accept path does.
    std::string copy(reinterpret_cast<const char*>(data), size);
    opening_request request;
    request.buffer = reinterpret_cast<std::uint8_t*>(copy.data());
    request.held = size;
    request.length = length;
    for (const char* name : {"Origin", "Host", "Sec-WebSocket-Key", "X"}) {
        const char* value = nullptr;
        std::uint64_t n = 0;
        if (!request.header(name, value, n))
            continue;
        const auto* v = reinterpret_cast<const std::uint8_t*>(value);
        check(v >= request.buffer && v + n <= request.buffer + length);
    }
}

void fuzz_lists(const std::uint8_t* data, std::size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.substr(0, std::strlen(text.c_str()));
    Q_ACCESS access;
    if (access.set_allow(text.c_str()) == 0) {
        check(access.allow_count > 0 && access.allow_count <= Q_ACCESS::MAX_BLOCKS);
        for (std::uint32_t i = 0; i < access.allow_count; ++i)
            check(access.admits_address(access.allow[i].network));
    } else {
        check(access.allow_count == 0);
    }
    if (access.set_origins(text.c_str()) == 0) {
        check(access.origin_count > 0);
        check(std::strlen(access.origins) < Q_ACCESS::TEXT_SIZE);
        // The first Origin of the list is admitted, in any letter case.
        const char* comma = std::strchr(access.origins, ',');
        const std::size_t first = comma ? static_cast<std::size_t>(comma - access.origins) : std::strlen(access.origins);
        check(access.admits_origin(access.origins, first));
    } else {
        check(access.origin_count == 0);
    }
    ws2::address address{};
    ip_block block{};
    if (parse_ip_address(text.data(), text.size(), address)) {
        check(parse_ip_block(text.data(), text.size(), block));
        // A whole address is a block of itself alone (a mapped one as IPv4).
        check(block.holds(address.unmapped()) && block.prefix == (block.network.is_ipv6() ? 128 : 32));
        char written[ip_text::SIZE];
        std::memcpy(written, ip_text(address).text, sizeof(written));
        ws2::address again{};
        check(parse_ip_address(written, std::strlen(written), again) && again.same_ip(address));
    }
}

bool inside(const char* p, std::uint64_t n, const std::uint8_t* buffer, std::uint64_t length)
{
    const auto* b = reinterpret_cast<const char*>(buffer);
    return n == 0 || (p >= b && p + n <= b + length);
}

// The verdict on the first n bytes holds for every longer prefix once it is
// raw or a request, and "GET " alone opens no more than any method does.
void fuzz_request_start(const std::uint8_t* data, std::size_t size)
{
    const std::uint64_t limit = size < REQUEST_START_PEEK + 4 ? size : REQUEST_START_PEEK + 4;
    request_start settled[2] = {request_start::need_more, request_start::need_more};
    for (std::uint64_t n = 0; n <= limit; ++n) {
        for (int any = 0; any < 2; ++any) {
            const request_start v = classify_request_start(data, n, any != 0);
            if (settled[any] != request_start::need_more)
                check(v == settled[any]);
            if (v != request_start::need_more)
                settled[any] = v;
            // A verdict waits only while fewer bytes came than a method and its space.
            check(v != request_start::need_more || n < REQUEST_START_PEEK);
        }
        const request_start get_only = classify_request_start(data, n, false);
        const request_start any_method = classify_request_start(data, n, true);
        check(get_only != request_start::request || any_method == request_start::request);
        check(any_method != request_start::raw || get_only == request_start::raw);
    }
}

// What a target decodes to, whatever its bytes: a path below the folder.
void check_decoded(const char* target, std::uint64_t length)
{
    web_target out;
    const target_status s = decode_target(target, length, out);
    if (s != target_status::ok) {
        check(out.length == 0);
        return;
    }
    check(out.length > 0 && out.length <= web_target::PATH_MAX_LENGTH && out.path[out.length] == 0);
    check(out.path[0] != '/' && out.path[out.length - 1] != '/');
    check(is_served_path(out.path, out.length, '/'));
    std::uint64_t name = 0;
    for (std::uint64_t i = 0; i <= out.length; ++i) {
        if (i < out.length && out.path[i] != '/') {
            const auto c = static_cast<std::uint8_t>(out.path[i]);
            check(c >= 0x20 && c != 0x7F && !std::strchr("\\:%*?\"<>|#", c));
            continue;
        }
        const std::uint64_t n = i - name;
        check(n > 0 && out.path[name] != '.');
        name = i + 1;
    }
    check(content_type_of(out.path, out.length) != nullptr);
}

// An answer's bytes, as the client would read them.
struct collected_answer final : answer_sink {
    std::string bytes;
    bool send(const void* data, std::uint64_t length, steady_time) override
    {
        bytes.append(static_cast<const char*>(data), length);
        return true;
    }
    void finish(steady_time) override {}
};

void check_answer(const http_request& r, bool may_read_metrics)
{
    static const Q_WEB_ROOT no_folder;
    static Q_METRICS counts;
    collected_answer sink;
    const answer_setup setup{no_folder, counts, may_read_metrics, 1, 32};
    const http_answer_result result =
        answer_http(r, sink, setup, std::chrono::steady_clock::now() + std::chrono::seconds(10));
    check(result.how == http_answer_result::outcome::complete);
    const std::string& a = sink.bytes;
    check(a.compare(0, 9, "HTTP/1.1 ") == 0 && a.size() > 12);
    check(std::atoi(a.c_str() + 9) == result.status);
    check(result.status == 200 || result.status == 400 || result.status == 403 || result.status == 404 ||
          result.status == 405);
    if (result.status == 200)
        check(r.path_length() == 8 && (std::memcmp(r.target, "/healthz", 8) == 0 ||
                                       (std::memcmp(r.target, "/metrics", 8) == 0 && may_read_metrics)));
    const std::size_t head_end = a.find("\r\n\r\n");
    check(head_end != std::string::npos);
    const std::size_t length_at = a.find("\r\nContent-Length: ");
    check(length_at != std::string::npos && length_at < head_end);
    const std::uint64_t length = std::strtoull(a.c_str() + length_at + 18, nullptr, 10);
    const std::uint64_t body = a.size() - head_end - 4;
    check(body == (r.what == http_request::kind::plain && r.is_method("HEAD") && result.status != 405 ? 0 : length));
}

// The room rule as the hub states it, from the target's bytes alone.
bool names_a_room(const char* target, std::uint64_t n, std::uint64_t& path)
{
    path = 0;
    while (path < n && target[path] != '?')
        ++path;
    if (path == 0 || path > ROOM_PATH_MAX)
        return false;
    for (std::uint64_t i = 0; i < path; ++i) {
        const auto c = static_cast<std::uint8_t>(target[i]);
        if (c <= 0x20 || c >= 0x7F)
            return false;
    }
    return true;
}

// A room joined twice and left twice leaves the table as it was; the root
// shares its id only with a room named "/".
void check_room_ids(const room_name& name)
{
    static Q_ROOMS rooms;
    const room_name root;
    const std::uint8_t id = rooms.join(name);
    const std::uint8_t again = rooms.join(name);
    const std::uint8_t root_id = rooms.join(root);
    check(id != ROOM_NONE && id == again && root_id != ROOM_NONE);
    check((id == root_id) == name.same(root));
    check(rooms.members_of(id) == (name.same(root) ? 3u : 2u));
    rooms.leave(root_id);
    rooms.leave(again);
    rooms.leave(id);
    check(rooms.members_of(id) == 0 && rooms.members_of(root_id) == 0);
}

// The request's room, as the opening takes it under -r.
void check_room_of(const http_request& r)
{
    const char* path = nullptr;
    std::uint64_t path_length = 0;
    const bool taken = room_path(r, path, path_length);
    room_name name;
    check(name.set_from(r) == taken);
    if (taken)
        check(name.length == path_length && std::memcmp(name.bytes, path, path_length) == 0);
    else
        check(name.length == 1 && name.bytes[0] == '/');
    check_room_ids(name);
    if (taken || r.what != http_request::kind::websocket)
        return;
    // A WebSocket request no room can take gets one 400 answer.
    static const Q_WEB_ROOT no_folder;
    static Q_METRICS counts;
    struct collected final : answer_sink {
        std::string bytes;
        bool send(const void* d, std::uint64_t n, steady_time) override
        {
            bytes.append(static_cast<const char*>(d), n);
            return true;
        }
        void finish(steady_time) override {}
    } sink;
    const answer_setup setup{no_folder, counts, false, 1, 32};
    const http_answer_result result =
        answer_http(r, sink, setup, std::chrono::steady_clock::now() + std::chrono::seconds(10));
    const std::string status_line = "HTTP/1.1 400 Bad Request\r\n";
    check(result.status == 400 && sink.bytes.compare(0, status_line.size(), status_line) == 0);
}

// The bytes, up to a blank or a line end, as the target of a WebSocket
// request: whatever they hold, the room is the rule's.
void fuzz_room_target(const std::uint8_t* data, std::size_t size)
{
    std::uint64_t n = 0;
    while (n < size && n < 600 && data[n] != ' ' && data[n] != '\r' && data[n] != '\n')
        ++n;
    std::string text = "GET ";
    text.append(reinterpret_cast<const char*>(data), n);
    text += " HTTP/1.1\r\nUpgrade: websocket\r\nSec-WebSocket-Key: k\r\n\r\n";
    opening_request request;
    request.buffer = reinterpret_cast<std::uint8_t*>(text.data());
    request.held = text.size();
    request.length = complete_request_length(request.buffer, request.held);
    check(request.length == text.size());
    http_request r;
    r.parse(request);
    check(r.what == http_request::kind::websocket && r.target_length == n);
    std::uint64_t path = 0;
    const bool named = names_a_room(r.target, r.target_length, path);
    room_name name;
    check(name.set_from(r) == named);
    check(!named || (name.length == path && std::memcmp(name.bytes, r.target, path) == 0));
    check_room_of(r);
    if (!named)
        return;
    // The same path with a query is the same room.
    std::string with_query = text;
    with_query.insert(4 + path, "?q=1");
    opening_request second;
    second.buffer = reinterpret_cast<std::uint8_t*>(with_query.data());
    second.held = with_query.size();
    second.length = complete_request_length(second.buffer, second.held);
    http_request r2;
    r2.parse(second);
    room_name same;
    check(same.set_from(r2) && same.same(name));
}

void fuzz_http(const std::uint8_t* data, std::size_t size)
{
    fuzz_request_start(data, size);
    // The bytes as a target, as a browser or an attacker may send it.
    check_decoded(reinterpret_cast<const char*>(data), size < 2048 ? size : 2048);

    const std::uint64_t length = complete_request_length(data, size);
    if (length == 0)
        return;
    std::string copy(reinterpret_cast<const char*>(data), size);
    opening_request request;
    request.buffer = reinterpret_cast<std::uint8_t*>(copy.data());
    request.held = size;
    request.length = length;
    http_request r;
    r.parse(request);
    check(inside(r.method, r.method_length, request.buffer, length));
    check(inside(r.target, r.target_length, request.buffer, length));
    check(r.path_length() <= r.target_length);
    if (r.what == http_request::kind::websocket)
        check(r.is_method("GET"));
    if (r.what == http_request::kind::plain) {
        check(r.method_length > 0 && r.method_length <= METHOD_MAX && r.target_length > 0);
        check_decoded(r.target, r.target_length);
    }
    if (r.what != http_request::kind::websocket)
        check_answer(r, size % 3 == 0);
    const char* path = nullptr;
    std::uint64_t path_length = 0;
    if (room_path(r, path, path_length)) {
        check(path == r.target && path_length > 0 && path_length <= ROOM_PATH_MAX);
        for (std::uint64_t i = 0; i < path_length; ++i)
            check(path[i] > 0x20 && path[i] < 0x7F && path[i] != '?');
    }
    check_room_of(r);
    (void)origin_is_own(request, size % 2 == 0);
    for (const auto how : {http_answer_result::outcome::complete, http_answer_result::outcome::cut_off}) {
        http_answer_result result;
        result.status = 404;
        result.how = how;
        char line[300];
        const std::uint64_t n = format_answer_line(line, sizeof(line), r, result);
        check(n < sizeof(line) && line[n] == 0 && std::strlen(line) == n);
        for (std::uint64_t i = 0; i < n; ++i)
            check((line[i] >= 0x20 && line[i] < 0x7F) || line[i] == '\n' || line[i] == '\t');
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz_request(data, size);
    fuzz_lists(data, size);
    fuzz_http(data, size);
    fuzz_room_target(data, size);
    return 0;
}
