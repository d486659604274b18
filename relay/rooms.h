// Rooms (-r): a WebSocket client relays only with the clients whose request
// path is the same, byte for byte; raw and TLS clients are in the room "/".
// Without -r every slot stays in ROOM_NONE and all of them relay together.
//
// A room is named by its path (room_path in relay/http_request.h: the
// target without its query string, no decoding, no normalising) and known
// on the relay's path by a one-byte id, shared by every slot in that room:
// a sender hands over to a receiver only when their ids are equal, one byte
// compared per receiver. Ids are given out as connections join and free
// again when a room's last connection leaves, under a lock that only the
// joins and leaves take, never the relay.
//
// The order that keeps a receiver's room right for its senders:
// - a connection joins before its slot turns active (the release store), so
//   a sender that sees the slot active sees its room;
// - it leaves after its writer is idle (wait_until_writer_idle), so while a
//   sender holds the receiver's buffer_free (hand_over_begin) the
//   receiver's room cannot change; the sender looks at it once more then,
//   since the slot may have taken a connection of another room after the
//   sender first looked;
// - a sender is in its own room while it sends, so the id it compares with
//   cannot be given to another room meanwhile.
//
// A room is not access control: anyone who can connect can name any room.
#pragma once

#include "relay/http_request.h"
#include "support/q_event.h"

#include <atomic>
#include <cstdint>

// Without -r, and for a slot whose connection is in no room yet.
inline constexpr std::uint8_t ROOM_NONE = 0;

// A room's path, in a fixed field; "/" until it is set.
struct room_name {
    std::uint8_t length = 1;
    char bytes[ROOM_PATH_MAX] = {'/'};

    // The room of raw and TLS clients: "/".
    void set_root();
    // The room `request` names; false (the name unchanged), to be answered
    // 400, when room_path refuses its path.
    [[nodiscard]] bool set_from(const http_request& request);
    [[nodiscard]] bool same(const room_name& other) const;
};

// A slot's room: the name its connection asked for, and the id it holds
// while it relays (ROOM_NONE otherwise). The slot's own reader writes both;
// senders read the id.
struct slot_room {
    room_name name;
    std::atomic<std::uint8_t> id{ROOM_NONE};
};

struct Q_ROOMS {
    // At most one room per slot.
    static constexpr std::uint32_t MAX = 32;

    std::atomic<std::uint8_t> enabled{0};
    Q_EVENT lock;
    room_name names[MAX];
    std::uint8_t members[MAX] = {};

    Q_ROOMS();
    Q_ROOMS(const Q_ROOMS&) = delete;
    Q_ROOMS& operator=(const Q_ROOMS&) = delete;

    // The id of the room `name`: the one its members share, or a free one
    // for a room nobody is in. ROOM_NONE when MAX rooms are in use.
    [[nodiscard]] std::uint8_t join(const room_name& name);
    // One member of room `id` left; the id is free once none is left.
    void leave(std::uint8_t id);
    // Members of room `id` now.
    [[nodiscard]] std::uint32_t members_of(std::uint8_t id);
};

extern Q_ROOMS g_rooms;

// -r is given.
[[nodiscard]] bool rooms_enabled();
// With -r, the slot's connection joins the room of its name (before the
// slot turns active); without -r it stays in ROOM_NONE.
void join_room(slot_room& room);
// The connection leaves its room (after its writer is idle); its name goes
// back to "/" for the slot's next connection.
void leave_room(slot_room& room);
