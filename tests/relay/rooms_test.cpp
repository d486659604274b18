// Rooms: the room a WebSocket request names (its path without the query,
// byte for byte, at most 255 printable bytes), the room "/" of every other
// connection, and the ids that slots of one room share and that come free
// when a room's last connection leaves.
#include "relay/opening.h"
#include "relay/rooms.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A room name from a WebSocket request for `target`; false when it is
// refused.
bool room_of(const std::string& target, room_name& name)
{
    std::string text = "GET " + target + " HTTP/1.1\r\nUpgrade: websocket\r\nSec-WebSocket-Key: x\r\n\r\n";
    opening_request request;
    request.buffer = reinterpret_cast<std::uint8_t*>(text.data());
    request.held = text.size();
    request.length = complete_request_length(request.buffer, request.held);
    EXPECT_EQ(request.length, text.size());
    http_request parsed;
    parsed.parse(request);
    return name.set_from(parsed);
}

std::string text_of(const room_name& name)
{
    return std::string(name.bytes, name.length);
}

room_name named(const std::string& target)
{
    room_name name;
    EXPECT_TRUE(room_of(target, name)) << target;
    return name;
}

} // namespace

TEST(Rooms, NameIsThePathWithoutItsQueryWithinTheLimits)
{
    const std::string longest = "/" + std::string(254, 'r');
    struct {
        std::string target;
        bool taken;
        std::string room;
    } cases[] = {
        {"/", true, "/"},
        {"/lobby", true, "/lobby"},
        {"/a?x=1", true, "/a"},
        {"/a/?x=1&y=2", true, "/a/"},
        {"/a/", true, "/a/"},
        {"/%2e%2E", true, "/%2e%2E"},  // not decoded
        {"/a/./b", true, "/a/./b"},    // not normalised
        {longest, true, longest},      // 255 bytes
        {longest + "?" + std::string(300, 'q'), true, longest},
        {longest + "r", false, ""},    // 256 bytes
        {"/" + std::string(1000, 'r'), false, ""},
        {"/caf\xc3\xa9", false, ""},
        {"/a\x7f", false, ""},
        {"/a\x01", false, ""},
        {"/a\tb", false, ""},
        {"?only=query", false, ""},
        {"/ok?\x01\xff", true, "/ok"},  // the query is no part of the room
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target.substr(0, 40));
        room_name name;
        EXPECT_EQ(room_of(c.target, name), c.taken);
        // A refused path leaves the name as it was: "/".
        EXPECT_EQ(text_of(name), c.taken ? c.room : "/");
    }
}

TEST(Rooms, NamesCompareByteForByte)
{
    EXPECT_TRUE(named("/a").same(named("/a?x=1")));
    EXPECT_FALSE(named("/a").same(named("/a/")));
    EXPECT_FALSE(named("/a").same(named("/A")));
    EXPECT_FALSE(named("/ab").same(named("/a")));
    room_name root;
    EXPECT_TRUE(root.same(named("/")));
    room_name reset = named("/lobby");
    reset.set_root();
    EXPECT_EQ(text_of(reset), "/");
}

TEST(Rooms, IdsAreSharedWithinARoomAndFreeWhenItsLastMemberLeaves)
{
    Q_ROOMS rooms;
    const std::uint8_t a1 = rooms.join(named("/a"));
    const std::uint8_t b = rooms.join(named("/b"));
    const std::uint8_t a2 = rooms.join(named("/a?x=1"));
    const std::uint8_t root = rooms.join(room_name{});
    EXPECT_NE(a1, ROOM_NONE);
    EXPECT_EQ(a1, a2);
    EXPECT_NE(a1, b);
    EXPECT_NE(root, a1);
    EXPECT_NE(root, b);
    EXPECT_EQ(rooms.members_of(a1), 2u);
    EXPECT_EQ(rooms.members_of(b), 1u);

    // One member of /a left: the room and its id stay.
    rooms.leave(a1);
    EXPECT_EQ(rooms.join(named("/a")), a1);
    rooms.leave(a1);
    rooms.leave(a1);
    EXPECT_EQ(rooms.members_of(a1), 0u);
    // /a is empty: its id goes to the next new room, and /a comes back under
    // whatever id is free then.
    const std::uint8_t c = rooms.join(named("/c"));
    EXPECT_EQ(c, a1);
    const std::uint8_t a3 = rooms.join(named("/a"));
    EXPECT_NE(a3, c);
    EXPECT_NE(a3, b);
    EXPECT_NE(a3, root);

    // Leaving no room, or an id out of the table, changes nothing.
    rooms.leave(ROOM_NONE);
    rooms.leave(0xFF);
    EXPECT_EQ(rooms.members_of(c), 1u);
}

TEST(Rooms, AsManyRoomsAsSlotsThenNone)
{
    Q_ROOMS rooms;
    std::vector<std::uint8_t> ids;
    for (std::uint32_t i = 0; i < Q_ROOMS::MAX; ++i) {
        const std::uint8_t id = rooms.join(named("/" + std::to_string(i)));
        ASSERT_NE(id, ROOM_NONE) << i;
        for (const std::uint8_t other : ids)
            ASSERT_NE(id, other) << i;
        ids.push_back(id);
    }
    EXPECT_EQ(rooms.join(named("/one-too-many")), ROOM_NONE);
    // An existing room still takes members, and a freed id a new room.
    EXPECT_EQ(rooms.join(named("/7")), ids[7]);
    rooms.leave(ids[3]);
    EXPECT_EQ(rooms.join(named("/one-too-many")), ids[3]);
}

TEST(Rooms, SlotLeavesItsRoomAndGoesBackToTheRoot)
{
    const std::uint8_t before = g_rooms.enabled.load();
    g_rooms.enabled.store(1);
    slot_room first;
    slot_room second;
    first.name = named("/lobby");
    second.name = named("/lobby?me=2");
    join_room(first);
    join_room(second);
    EXPECT_NE(first.id.load(), ROOM_NONE);
    EXPECT_EQ(first.id.load(), second.id.load());
    const std::uint8_t id = first.id.load();
    leave_room(first);
    EXPECT_EQ(first.id.load(), ROOM_NONE);
    EXPECT_EQ(text_of(first.name), "/");
    EXPECT_EQ(g_rooms.members_of(id), 1u);
    leave_room(second);
    EXPECT_EQ(g_rooms.members_of(id), 0u);

    // Without -r a connection joins nothing: every slot stays in ROOM_NONE.
    g_rooms.enabled.store(0);
    slot_room plain;
    plain.name = named("/lobby");
    join_room(plain);
    EXPECT_EQ(plain.id.load(), ROOM_NONE);
    leave_room(plain);
    g_rooms.enabled.store(before);
}
