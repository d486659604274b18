// What every broker engine shares: the -x and -g values and the secret file,
// read as plain text with no engine in sight.
#include "relay/broker.h"

#include "relay/q_access.h"

#include <cstring>

namespace {

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

bool is_letter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_hex(char c)
{
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Compares the first strlen(prefix) bytes of text, lowered, with prefix as it stands, so prefix
// must be written in lowercase. Text shorter than prefix fails before any byte past n is read.
bool starts_with_nocase(const char* text, std::size_t n, const char* prefix)
{
    const std::size_t k = std::strlen(prefix);
    if (n < k)
        return false;
    for (std::size_t i = 0; i < k; ++i)
        if (lower(text[i]) != prefix[i])
            return false;
    return true;
}

// A host name or dotted IPv4: labels of 1 to 63 letters, digits and '-',
// neither beginning nor ending with '-', separated by single dots.
bool valid_name(const char* p, std::size_t n)
{
    // 253 is the longest a whole host name may be. label counts the characters of the current
    // label.
    if (n == 0 || n > 253)
        return false;
    std::size_t label = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const char c = p[i];
        if (c == '.') {
            // A dot fails when no label comes before it, as in a leading dot or "a..b", or when a
            // '-' comes just before it.
            if (label == 0 || p[i - 1] == '-')
                return false;
            label = 0;
            continue;
        }
        if (!is_letter(c) && !is_digit(c) && c != '-')
            return false;
        if (c == '-' && label == 0)
            return false;
        if (++label > 63)
            return false;
    }
    // A trailing dot leaves label at 0 and is refused, as is a final '-'.
    return label != 0 && p[n - 1] != '-';
}

// The inside of [...]: hex digits, ':' and '.' (an embedded IPv4 tail), with
// at least two colons.
bool valid_ipv6(const char* p, std::size_t n)
{
    // Only the characters and the number of colons are checked; the grouping of the address is
    // not.
    if (n < 2 || n > 45)
        return false;
    std::uint32_t colons = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (p[i] == ':')
            ++colons;
        else if (!is_hex(p[i]) && p[i] != '.')
            return false;
    }
    return colons >= 2;
}

servers_result parse_port(const char* p, std::size_t n, std::uint16_t& port)
{
    // Five digits at most keep value below 100000, so the arithmetic cannot overflow. "0" and
    // "65536" are still refused below.
    if (n == 0 || n > 5)
        return servers_result::port;
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (!is_digit(p[i]))
            return servers_result::port;
        value = value * 10 + static_cast<std::uint32_t>(p[i] - '0');
    }
    if (value == 0 || value > 65535)
        return servers_result::port;
    port = static_cast<std::uint16_t>(value);
    return servers_result::ok;
}

// One server of the list: scheme://host[:port].
servers_result parse_server(const char* p, std::size_t n, broker_server& s)
{
    std::size_t at = 0;
    if (starts_with_nocase(p, n, "nats://")) {
        s.scheme = broker_scheme::plain;
        at = 7;
    } else if (starts_with_nocase(p, n, "tls://")) {
        s.scheme = broker_scheme::tls;
        at = 6;
    } else {
        return servers_result::scheme;
    }
    const char* host = p + at;
    std::size_t host_n = 0;
    if (at < n && p[at] == '[') {
        const void* close = std::memchr(p + at, ']', n - at);
        if (!close)
            return servers_result::host;
        const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(close) - p);
        if (!valid_ipv6(p + at + 1, end - at - 1))
            return servers_result::host;
        host_n = end + 1 - at;
        at = end + 1;
    } else {
        // The name stops at ':', '/', '?' or '#'. Whatever follows is judged below as a port or a
        // path.
        while (at + host_n < n && p[at + host_n] != ':' && p[at + host_n] != '/' && p[at + host_n] != '?' &&
               p[at + host_n] != '#')
            ++host_n;
        if (!valid_name(host, host_n))
            return servers_result::host;
        at += host_n;
    }
    // With no ":port", the port falls back to 4222.
    s.port = broker_servers::DEFAULT_PORT;
    if (at < n && p[at] == ':') {
        std::size_t end = at + 1;
        while (end < n && is_digit(p[end]))
            ++end;
        // "4222x" is a port error here. "4222/x" passes this check and fails at the path test
        // below.
        if (end < n && p[end] != '/' && p[end] != '?' && p[end] != '#')
            return servers_result::port;
        const servers_result r = parse_port(p + at + 1, end - at - 1, s.port);
        if (r != servers_result::ok)
            return r;
        at = end;
    }
    if (at != n)
        return servers_result::path;
    // host_n is at most 253 for a name and 47 for a bracketed address, so it fits host together
    // with the terminator.
    std::memcpy(s.host, host, host_n);
    s.host[host_n] = 0;
    return servers_result::ok;
}

} // namespace

servers_result parse_broker_servers(const char* text, broker_servers& out)
{
    if (!text || !text[0])
        return servers_result::empty;
    const std::size_t n = std::strlen(text);
    if (n > broker_servers::TEXT_MAX)
        return servers_result::too_long;
    // One '@' anywhere refuses the whole list before any server is parsed.
    if (std::memchr(text, '@', n))
        return servers_result::credentials;
    // Filled on the side, so out keeps its old value on every refusal.
    broker_servers parsed;
    std::size_t start = 0;
    for (;;) {
        const void* comma = std::memchr(text + start, ',', n - start);
        const std::size_t end = comma ? static_cast<std::size_t>(static_cast<const char*>(comma) - text) : n;
        // Catches ",a", "a,,b" and a trailing comma. After "a," the search starts at n with
        // nothing left, so end equals start.
        if (end == start)
            return servers_result::empty;
        if (parsed.count == broker_servers::MAX)
            return servers_result::too_many;
        broker_server& s = parsed.list[parsed.count];
        const servers_result r = parse_server(text + start, end - start, s);
        if (r != servers_result::ok)
            return r;
        // Every server is compared with the first one, so one scheme holds for the whole list.
        if (parsed.count > 0 && s.scheme != parsed.list[0].scheme)
            return servers_result::mixed;
        ++parsed.count;
        if (!comma)
            break;
        start = end + 1;
    }
    out = parsed;
    return servers_result::ok;
}

const char* servers_result_text(servers_result r)
{
    switch (r) {
    case servers_result::ok: return "taken";
    case servers_result::empty: return "no server named";
    case servers_result::credentials:
        return "a broker URL carries no credentials (relayhub-broker.creds or relayhub-broker.secret hold them)";
    case servers_result::scheme: return "a server is nats://host[:port] or tls://host[:port]";
    case servers_result::mixed: return "nats:// and tls:// servers mixed in one list";
    case servers_result::host: return "not a host name or address";
    case servers_result::port: return "a port is a number from 1 to 65535";
    case servers_result::path: return "nothing may follow host[:port]";
    // These two texts repeat broker_servers::MAX and TEXT_MAX as literals.
    case servers_result::too_many: return "more than 16 servers";
    case servers_result::too_long: return "longer than 2048 characters";
    }
    // Reached only for a value outside the enumeration.
    return "refused";
}

bool is_loopback_host(const char* host)
{
    const std::size_t n = std::strlen(host);
    // The length test together with the prefix test means the whole host is "localhost", in any
    // letter case.
    if (n == 9 && starts_with_nocase(host, n, "localhost"))
        return true;
    // An exact match only: the bracketed form as parse_server stores it.
    if (std::strcmp(host, "[::1]") == 0)
        return true;
    std::uint32_t address = 0;
    return parse_ipv4(host, n, address) && (address >> 24) == 127;
}

bool needs_plaintext_warning(const broker_server& s)
{
    return s.scheme == broker_scheme::plain && !is_loopback_host(s.host);
}

bool valid_relay_name(const char* name)
{
    if (!name)
        return false;
    std::size_t n = 0;
    for (; name[n]; ++n) {
        const char c = name[n];
        // The length is tested before each character, so a 64-character name ends at its NUL and
        // passes, while a 65th character is refused.
        if (n == RELAY_NAME_MAX || !(is_letter(c) || is_digit(c) || c == '-' || c == '_'))
            return false;
    }
    return n > 0;
}

void broker_secret::wipe()
{
    // Volatile stores, so the compiler keeps them although nothing reads
    // the bytes afterwards.
    for (char* field : {user, password, token}) {
        volatile char* p = field;
        // i <= MAX clears all MAX + 1 bytes of each array, terminator slot included.
        for (std::uint32_t i = 0; i <= MAX; ++i)
            p[i] = 0;
    }
    type = kind::none;
}

secret_result parse_broker_secret(const char* text, std::uint64_t n, broker_secret& out)
{
    // Wiped first, so a refused text leaves out empty with type none.
    out.wipe();
    std::uint64_t line = 0;
    while (line < n && text[line] != '\n')
        ++line;
    // One line end may follow the line, nothing else.
    if (line < n && line + 1 != n)
        return secret_result::two_lines;
    // Drops one '\r' before the LF, so CRLF counts as a line end.
    if (line > 0 && text[line - 1] == '\r')
        --line;
    if (line == 0)
        return secret_result::empty;
    if (line > broker_secret::MAX)
        return secret_result::too_long;
    for (std::uint64_t i = 0; i < line; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Tab and any '\r' other than the final one count as control bytes too.
        if (c < 0x20 || c == 0x7F)
            return secret_result::control;
    }
    const void* colon = std::memchr(text, ':', line);
    if (!colon) {
        // No terminator is written. The wipe above zeroed the array, and line <= MAX leaves the
        // byte at index MAX zero.
        std::memcpy(out.token, text, line);
        out.type = broker_secret::kind::token;
        return secret_result::ok;
    }
    const std::uint64_t name = static_cast<std::uint64_t>(static_cast<const char*>(colon) - text);
    // The split is at the first ':', so a password may itself hold colons. "user:" gives an empty
    // password.
    if (name == 0)
        return secret_result::no_user;
    std::memcpy(out.user, text, name);
    std::memcpy(out.password, text + name + 1, line - name - 1);
    out.type = broker_secret::kind::user_password;
    return secret_result::ok;
}
