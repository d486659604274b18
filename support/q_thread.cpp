#include "support/q_thread.h"

#include "support/q_thread_system.h"

#include <new>

// Who gives the system thread back is decided once, through `claimed`
// (thread_claim). A thread releasing itself touches only `claimed`, `handle`
// and then `created`, and clearing `created` is its very last access to the
// record. A joiner that finds the thread's own claim waits for that last
// access, so the owner may free the record as soon as join returns. A joiner
// that finds another joiner's claim waits for the thread's end beside it.

using namespace thread_claim;

namespace {

struct thread_start {
    Q_THREAD_ROUTINE routine;
    void* parameter;
    const Q_THREAD* record;
};

// The record this thread was started with: a release called from the thread
// itself is told apart without reading the handle, which the owner may be
// storing or clearing at that moment.
thread_local const Q_THREAD* own_record = nullptr;

std::uint64_t stack_reservation(std::uint64_t requested)
{
    const std::uint64_t size = requested < Q_THREAD::MIN_STACK_SIZE ? Q_THREAD::MIN_STACK_SIZE : requested;
    const std::uint64_t unit = thread_system::reservation_unit();
    return (size + unit - 1) / unit * unit;
}

// The thread has claimed itself and is a few instructions away from clearing
// `created`, its last access to the record.
void wait_self_release(const std::atomic<std::uint8_t>& created)
{
    while (created.load(std::memory_order_acquire))
        thread_system::yield();
}

// Exchanged, so that of the claimant and an owner releasing beside it only
// one gives the handle back.
void give_back_ended(Q_THREAD& t)
{
    const std::uintptr_t thread = t.handle.exchange(0, std::memory_order_relaxed);
    if (thread)
        thread_system::give_back_ended(thread);
}

void join_claimed(Q_THREAD& t, bool forced)
{
    const std::uintptr_t thread = t.handle.load(std::memory_order_relaxed);
    if (forced)
        thread_system::force_end(thread);
    thread_system::join_claimed(thread, t.claimed);
    // A thread that released its own record while claimed left its handle to
    // the claimant: no release will follow to give it back.
    if (!t.created.load(std::memory_order_acquire))
        give_back_ended(t);
    // Unless an owner has released the record beside this join meanwhile.
    std::uint8_t claim = BY_OWNER;
    t.claimed.compare_exchange_strong(claim, ENDED, std::memory_order_acq_rel);
}

// join and terminate: the caller waits until the thread has ended.
void wait_for_end(Q_THREAD& t, bool forced)
{
    for (;;) {
        if (!t.created.load(std::memory_order_acquire) || own_record == &t)
            return;
        std::uint8_t holder = UNCLAIMED;
        if (t.claimed.compare_exchange_strong(holder, BY_OWNER, std::memory_order_acq_rel)) {
            join_claimed(t, forced);
            return;
        }
        if (holder == BY_ITSELF) {
            wait_self_release(t.created);
            return;
        }
        if (holder == ENDED)
            return;
        if (thread_system::wait_beside_claimant(t.handle.load(std::memory_order_relaxed), t.claimed, forced)) {
            // What the claimant does, in case it no longer can: a joiner
            // ended by force runs nothing more.
            if (!t.created.load(std::memory_order_acquire))
                give_back_ended(t);
            return;
        }
    }
}

// The owner's release: the system thread is given back by whoever the claim
// names, exactly once.
void give_back_thread(Q_THREAD& t)
{
    for (;;) {
        std::uint8_t holder = UNCLAIMED;
        if (t.claimed.compare_exchange_strong(holder, BY_OWNER, std::memory_order_acq_rel)) {
            thread_system::let_go(t.handle.exchange(0, std::memory_order_relaxed));
            return;
        }
        if (holder == BY_ITSELF) {
            wait_self_release(t.created);
            return;
        }
        if (holder == BY_OWNER &&
            !thread_system::wait_beside_claimant(t.handle.load(std::memory_order_relaxed), t.claimed, false))
            continue;
        give_back_ended(t);
        return;
    }
}

// Only the two flags and the handle are touched: the plain fields are left to
// the owner, who clears them when it releases the record after its join, so
// no two threads ever write them.
void release_itself(Q_THREAD& t)
{
    std::uint8_t holder = UNCLAIMED;
    const bool give_back = t.claimed.compare_exchange_strong(holder, BY_ITSELF, std::memory_order_acq_rel);
    const std::uintptr_t thread = give_back ? t.handle.load(std::memory_order_relaxed) : 0;
    t.created.store(0, std::memory_order_release);
    // From here on the record may already be gone.
    if (give_back)
        thread_system::give_back_self(thread);
}

} // namespace

std::uint32_t run_started_thread(void* arg)
{
    const thread_start start = *static_cast<thread_start*>(arg);
    delete static_cast<thread_start*>(arg);
    own_record = start.record;
    return start.routine(start.parameter);
}

Q_THREAD::~Q_THREAD()
{
    if (is_created()) {
        terminate();
        release();
    }
}

int Q_THREAD::start(Q_THREAD_ROUTINE routine, void* parameter, std::uint64_t stack)
{
    creation_flags |= STACK_SIZE_PARAM_IS_A_RESERVATION;
    stack_size = stack;
    auto* arg = new (std::nothrow) thread_start{routine, parameter, this};
    if (!arg)
        return thread_system::out_of_memory_error();
    claimed.store(UNCLAIMED, std::memory_order_relaxed);
    std::uintptr_t thread = 0;
    std::uint32_t id = 0;
    const int rc = thread_system::create(*this, arg, stack_reservation(stack), &thread, &id);
    if (rc != 0) {
        delete arg;
        return rc;
    }
    handle.store(thread, std::memory_order_relaxed);
    thread_id = id;
    // Published last: whoever sees `created` also sees the handle. A thread
    // that ends before this point finds its record not yet created and leaves
    // itself to be joined by the owner.
    created.store(1, std::memory_order_release);
    return 0;
}

void Q_THREAD::join()
{
    wait_for_end(*this, false);
}

void Q_THREAD::terminate()
{
    wait_for_end(*this, true);
}

void Q_THREAD::release()
{
    if (!created.load(std::memory_order_acquire))
        return;
    if (own_record == this) {
        release_itself(*this);
        return;
    }
    give_back_thread(*this);
    stack_size = 0;
    creation_flags = 0;
    security_attributes = nullptr;
    thread_id = 0;
    handle.store(0, std::memory_order_relaxed);
    claimed.store(UNCLAIMED, std::memory_order_relaxed);
    created.store(0, std::memory_order_release);
}
