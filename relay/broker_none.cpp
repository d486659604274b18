// Q_BROKER in a build without a broker engine: nothing connects, and the
// caller can say so (available() is false, connect() not_built).
#include "relay/broker.h"

#include <cstdio>

// The engine calls below are all no-ops; only connect and close leave a trace, connect in
// last_error and close in status.
Q_BROKER::~Q_BROKER() = default;

bool Q_BROKER::available()
{
    return false;
}

connect_result Q_BROKER::connect(const broker_config&)
{
    // The text is bounded by last_error's own size, so a caller that sees not_built can show it as
    // the reason.
    std::snprintf(last_error, sizeof last_error, "this build has no broker engine");
    return connect_result::not_built;
}

publish_result Q_BROKER::publish(const char*, const broker_header*, std::uint32_t, const std::uint8_t*, std::uint64_t)
{
    return publish_result::closed;
}

next_result Q_BROKER::next_message(broker_message& m, std::uint32_t)
{
    // The message is value-initialised before closed is reported, so the caller gets no fields
    // left over from an earlier message.
    m = {};
    return next_result::closed;
}

broker_header_value Q_BROKER::header(const broker_message&, const char*) const
{
    return {};
}

void Q_BROKER::release(broker_message& m)
{
    m = {};
}

bool Q_BROKER::flush(std::uint32_t)
{
    return false;
}

void Q_BROKER::close(std::uint32_t)
{
    // Relaxed order is enough: the status byte is the only thing this store publishes.
    status.store(static_cast<std::uint8_t>(broker_status::closed), std::memory_order_relaxed);
}

std::uint64_t Q_BROKER::dropped() const
{
    return 0;
}

std::uint64_t Q_BROKER::max_payload() const
{
    return 0;
}
