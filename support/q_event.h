// Q_EVENT: an auto-reset event with a `valid` flag.
//
// A release clears `valid` before it wakes the waiters, so a thread woken by a
// release sees `valid` 0 and stops instead of taking the wake-up as a go. The
// event's storage is part of the record and is never freed while the record
// lives, so a late waiter never touches freed memory.
//
// The event is one word of its own, `state`: a set and a wait on a signalled
// event are a single atomic operation each, and the system is entered only
// to block a waiter or to wake one that blocks.
#pragma once

#include <atomic>
#include <cstdint>

struct Q_EVENT {
    static constexpr std::uint32_t INFINITE = 0xFFFFFFFFu;
    static constexpr std::uint32_t WAIT_INVALID = 111;  // waited on an event that is not valid
    static constexpr std::uint32_t WAIT_TIMED_OUT = 138;

    // The bits of `state`; the bits above them count the threads inside a
    // blocking wait (a set wakes one of them only when there is one).
    static constexpr std::uint32_t SIGNALLED = 1;
    static constexpr std::uint32_t RELEASED = 2;  // every wait goes through, for good
    static constexpr std::uint32_t WAITER = 4;

    // The platform's event object; not null while the event is created. The
    // Linux implementation needs no object besides `state` and points here
    // at `state` itself.
    std::atomic<void*> handle{nullptr};
    std::atomic<std::uint8_t> valid{0};
    std::atomic<std::uint32_t> state{0};

    Q_EVENT() = default;
    Q_EVENT(const Q_EVENT&) = delete;
    Q_EVENT& operator=(const Q_EVENT&) = delete;
    ~Q_EVENT() { release(); }

    // Creates the event (auto-reset) in the given initial state; 0 or the
    // error. Its result may go unread: an event whose creation failed stays
    // not valid, which every wait and set allows for.
    int create(bool initially_signalled);
    // Lets exactly one wait through, the present one or the next.
    void set();
    // 0 when woken (look at `valid` afterwards), 111 when not valid, 138 on time-out.
    [[nodiscard]] std::uint32_t wait_status(std::uint32_t milliseconds = INFINITE);
    // A wait whose outcome does not matter: the caller looks at `valid`
    // (or at the state it waited for) afterwards.
    void wait() { (void)wait_status(INFINITE); }
    // Clears `valid`, then wakes every waiter, present and future.
    void release();

    [[nodiscard]] bool is_valid() const { return valid.load(std::memory_order_relaxed) != 0; }
    // Threads inside a blocking wait right now.
    [[nodiscard]] std::uint32_t waiters() const { return state.load(std::memory_order_relaxed) / WAITER; }
};

// An event used as a lock (created signalled, so one holder at a time), held
// from construction to the end of the scope. An event that is not valid (its
// creation failed, or its record is being destroyed) lets the scope run
// unlocked, so a tear-down never waits on a lock that no one will give back.
// unlock and lock let it go around a call that must not hold it (a socket
// call) and take it again; the end of the scope gives back only what is held.
struct Q_EVENT_LOCK {
    Q_EVENT& event;
    bool held = false;

    explicit Q_EVENT_LOCK(Q_EVENT& e) : event(e) { lock(); }
    ~Q_EVENT_LOCK()
    {
        if (held)
            unlock();
    }
    Q_EVENT_LOCK(const Q_EVENT_LOCK&) = delete;
    Q_EVENT_LOCK& operator=(const Q_EVENT_LOCK&) = delete;

    void lock()
    {
        if (event.is_valid())
            event.wait();
        held = true;
    }
    void unlock()
    {
        held = false;
        if (event.is_valid())
            event.set();
    }
};
