/*
 * Keeps a fixed table of rooms, each a path name with a member count, under one lock. join finds
 * the live room with that name or takes the first empty entry, and leave lowers the count.
 * join_room gives a slot an id only when rooms are enabled; leave_room always resets the slot to
 * ROOM_NONE and "/".
 */
#include "relay/rooms.h"

#include "relay/engine_state.h"

#include <cstring>

static_assert(ROOM_PATH_MAX <= 0xFF, "a room's length is one byte");
static_assert(Q_ROOMS::MAX < 0xFF, "a room's id is one byte besides ROOM_NONE");

Q_ROOMS g_rooms;

void room_name::set_root()
{
    length = 1;
    bytes[0] = '/';
}

bool room_name::set_from(const http_request& request)
{
    const char* path = nullptr;
    std::uint64_t n = 0;
    // A path longer than ROOM_PATH_MAX is refused before the copy, so bytes cannot overflow and
    // the one-byte length holds n.
    if (!room_path(request, path, n) || n > ROOM_PATH_MAX)
        return false;
    std::memcpy(bytes, path, n);
    length = static_cast<std::uint8_t>(n);
    return true;
}

bool room_name::same(const room_name& other) const
{
    return length == other.length && std::memcmp(bytes, other.bytes, length) == 0;
}

Q_ROOMS::Q_ROOMS()
{
    (void)lock.create(true);
}

// Ids are the table's index plus one, so that ROOM_NONE is none of them.
std::uint8_t Q_ROOMS::join(const room_name& name)
{
    Q_EVENT_LOCK held(lock);
    std::uint32_t free = MAX;
    for (std::uint32_t i = 0; i < MAX; ++i) {
        // Only an entry with members counts as a room, so a freed entry's stale name never
        // matches.
        if (members[i] && names[i].same(name)) {
            ++members[i];
            return static_cast<std::uint8_t>(i + 1);
        }
        if (!members[i] && free == MAX)
            free = i;
    }
    // All MAX entries hold live rooms of other names.
    if (free == MAX)
        return ROOM_NONE;
    names[free] = name;
    members[free] = 1;
    return static_cast<std::uint8_t>(free + 1);
}

void Q_ROOMS::leave(std::uint8_t id)
{
    if (id == ROOM_NONE || id > MAX)
        return;
    Q_EVENT_LOCK held(lock);
    if (members[id - 1])
        --members[id - 1];
}

std::uint32_t Q_ROOMS::members_of(std::uint8_t id)
{
    if (id == ROOM_NONE || id > MAX)
        return 0;
    Q_EVENT_LOCK held(lock);
    return members[id - 1];
}

bool rooms_enabled()
{
    return load_relaxed(g_rooms.enabled) != 0;
}

void join_room(slot_room& room)
{
    if (rooms_enabled())
        store_relaxed(room.id, g_rooms.join(room.name));
}

void leave_room(slot_room& room)
{
    g_rooms.leave(load_relaxed(room.id));
    store_relaxed(room.id, ROOM_NONE);
    room.name.set_root();
}
