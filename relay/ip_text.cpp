/*
 * Turns IP address text into ws2::address values and back. parse_ip_address tries parse_ipv4 and
 * then parse_ipv6, which gathers groups with take_ipv6_groups (handing a dotted tail to
 * parse_ipv4) and spreads them around the "::" gap into 16 bytes. ip_text writes an address,
 * shortening IPv6 at the run longest_zero_run finds; peer_text adds the port, and brackets for
 * IPv6. No state is shared: each function works on its arguments alone.
 */
#include "relay/ip_text.h"

#include "support/ascii.h"

#include <cstdio>
#include <cstring>

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A group of 1 to 4 hex digits; `at` moves past it.
bool take_group(const char* text, std::size_t length, std::size_t& at, std::uint16_t& group)
{
    std::size_t digits = 0;
    std::uint32_t value = 0;
    // A fifth hex digit fails at once, so value stays below 0x10000 and the cast keeps it whole.
    while (at < length && ascii::hex_value(text[at]) >= 0) {
        if (++digits > 4)
            return false;
        value = value * 16 + static_cast<std::uint32_t>(ascii::hex_value(text[at]));
        ++at;
    }
    group = static_cast<std::uint16_t>(value);
    // No digit at all, such as a ':' where a group should start, fails.
    return digits > 0;
}

bool holds_dot(const char* text, std::size_t from, std::size_t to)
{
    for (std::size_t i = from; i < to; ++i)
        if (text[i] == '.')
            return true;
    return false;
}

// The groups of an IPv6 text and where its "::" stands (-1: none).
struct ipv6_groups {
    // Groups in text order; gap is how many came before "::", and the groups from gap on belong at
    // the end of the address.
    std::uint16_t group[8] = {};
    int count = 0;
    int gap = -1;
};

// The dotted tail: the last two groups, and the end of the text.
bool take_ipv4_tail(const char* text, std::size_t length, std::size_t at, ipv6_groups& g)
{
    std::uint32_t v4 = 0;
    // A dotted tail fills two groups, so at most six may come before it.
    if (g.count > 6 || !parse_ipv4(text + at, length - at, v4))
        return false;
    g.group[g.count++] = static_cast<std::uint16_t>(v4 >> 16);
    g.group[g.count++] = static_cast<std::uint16_t>(v4 & 0xFFFF);
    return true;
}

bool take_ipv6_groups(const char* text, std::size_t length, ipv6_groups& g)
{
    std::size_t at = 0;
    // A leading "::" is taken here, since the loop only sees "::" after a group.
    if (length >= 2 && text[0] == ':' && text[1] == ':') {
        g.gap = 0;
        at = 2;
    }
    while (at < length) {
        std::size_t end = at;
        while (end < length && text[end] != ':')
            ++end;
        // A dot anywhere in the field makes it a dotted tail, which must run to the end of the
        // text.
        if (holds_dot(text, at, end)) {
            if (end != length || !take_ipv4_tail(text, length, at, g))
                return false;
            break;
        }
        if (g.count == 8 || !take_group(text, length, at, g.group[g.count]))
            return false;
        ++g.count;
        if (at == length)
            break;
        if (text[at] != ':' || ++at == length)
            return false;  // a zone, another character, or a ':' at the end
        // A second ':' at once marks the gap, and only one gap is allowed; "1::" ends with one
        // group and gap 1, which is valid.
        if (text[at] == ':') {
            if (g.gap >= 0)
                return false;
            g.gap = g.count;
            ++at;
        }
    }
    // "::" stands for at least one group.
    return g.gap < 0 ? g.count == 8 : g.count < 8;
}

// The longest run of two or more zero groups, the first of equal runs.
void longest_zero_run(const std::uint16_t (&group)[8], int& start, int& length)
{
    start = -1;
    length = 0;
    for (int i = 0; i < 8;) {
        if (group[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && group[j] == 0)
            ++j;
        // Runs shorter than two are left as "0", and the strict '>' keeps the first of equal runs:
        // groups 1,0,0,2,0,0,3,4 give start 1, length 2.
        if (j - i >= 2 && j - i > length) {
            start = i;
            length = j - i;
        }
        i = j;
    }
}

void write_ipv6(const std::uint8_t (&ip)[16], char (&out)[ip_text::SIZE])
{
    std::uint16_t group[8];
    for (int i = 0; i < 8; ++i)
        group[i] = static_cast<std::uint16_t>((ip[2 * i] << 8) | ip[2 * i + 1]);
    int run = 0;
    int run_length = 0;
    longest_zero_run(group, run, run_length);
    std::size_t used = 0;
    for (int i = 0; i < 8; ++i) {
        // The group before already wrote its ':', so one more makes "::"; at group 0 there is
        // none, hence two. For the run at 1 above the text is "1::2:0:0:3:4", and all zeros give
        // "::".
        if (i == run) {
            out[used++] = ':';
            if (i == 0)
                out[used++] = ':';
            i += run_length - 1;
            continue;
        }
        // "%x" writes lower case without leading zeros.
        const int n = std::snprintf(out + used, sizeof(out) - used, "%x%s", group[i], i < 7 ? ":" : "");
        used += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    // Terminates at used, held to the last byte of out.
    out[used < sizeof(out) ? used : sizeof(out) - 1] = 0;
}

} // namespace

bool take_decimal(const char* text, std::size_t length, std::size_t& at, std::uint32_t limit, std::uint32_t& value)
{
    std::size_t digits = 0;
    value = 0;
    // At most three digits are taken; the check after the loop refuses a fourth one rather than
    // splitting "1234". Leading zeros pass: "010" is 10.
    while (at < length && is_digit(text[at]) && digits < 3) {
        value = value * 10 + static_cast<std::uint32_t>(text[at] - '0');
        ++at;
        ++digits;
    }
    return digits > 0 && value <= limit && !(at < length && is_digit(text[at]));
}

bool parse_ipv4(const char* text, std::size_t length, std::uint32_t& address)
{
    std::size_t at = 0;
    std::uint32_t result = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (at >= length || text[at] != '.')
                return false;
            ++at;
        }
        std::uint32_t value = 0;
        if (!take_decimal(text, length, at, 255, value))
            return false;
        result = (result << 8) | value;
    }
    if (at != length)
        return false;
    address = result;
    return true;
}

bool parse_ipv6(const char* text, std::size_t length, std::uint8_t (&bytes)[16])
{
    ipv6_groups g;
    if (!take_ipv6_groups(text, length, g))
        return false;
    std::uint16_t full[8] = {};
    // "1::2" has count 2 and gap 1, so one group goes first and one last: 1,0,0,0,0,0,0,2. Without
    // a gap all eight go first.
    const int after_gap = g.gap < 0 ? 0 : g.count - g.gap;
    const int before_gap = g.count - after_gap;
    for (int i = 0; i < before_gap; ++i)
        full[i] = g.group[i];
    for (int i = 0; i < after_gap; ++i)
        full[8 - after_gap + i] = g.group[before_gap + i];
    for (int i = 0; i < 8; ++i) {
        bytes[2 * i] = static_cast<std::uint8_t>(full[i] >> 8);
        bytes[2 * i + 1] = static_cast<std::uint8_t>(full[i] & 0xFF);
    }
    return true;
}

bool parse_ip_address(const char* text, std::size_t length, ws2::address& address)
{
    std::uint32_t v4 = 0;
    if (parse_ipv4(text, length, v4)) {
        const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(v4 >> 24), static_cast<std::uint8_t>(v4 >> 16),
                                       static_cast<std::uint8_t>(v4 >> 8), static_cast<std::uint8_t>(v4)};
        // The address is zeroed first, so only the first four bytes of ip are set, in network
        // order, and the port stays 0.
        address = {};
        std::memcpy(address.ip, bytes, sizeof(bytes));
        return true;
    }
    // Brackets come off only as a pair; "[::1" is parsed as it stands and fails on '['.
    if (length >= 2 && text[0] == '[' && text[length - 1] == ']') {
        ++text;
        length -= 2;
    }
    std::uint8_t bytes[16] = {};
    if (!parse_ipv6(text, length, bytes))
        return false;
    address = ws2::address::from_ipv6(bytes, 0);
    return true;
}

ip_text::ip_text(const ws2::address& address)
{
    if (address.is_ipv6()) {
        write_ipv6(address.ip, text);
        return;
    }
    const std::uint8_t* a = address.ip;
    // IPv4 is read from the first four bytes of ip, where parse_ip_address puts it.
    std::snprintf(text, sizeof(text), "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
}

peer_text::peer_text(const ws2::address& peer)
{
    const ip_text ip(peer);
    // The port is held in network order; it is turned into a number before it is printed.
    const unsigned port = ws2::net_to_host16(peer.port);
    if (peer.is_ipv6())
        std::snprintf(text, sizeof(text), "[%s]:%u", ip.text, port);
    else
        std::snprintf(text, sizeof(text), "%s:%u", ip.text, port);
}
