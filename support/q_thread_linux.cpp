#include "support/q_thread_system.h"

#include "support/process.h"

#include <cerrno>
#include <chrono>
#include <pthread.h>
#include <sched.h>
#include <thread>

namespace {

// How often a thread waiting beside another thread's join looks again.
constexpr auto BESIDE_POLL = std::chrono::milliseconds(1);

void* trampoline(void* start)
{
    run_started_thread(start);
    return nullptr;
}

pthread_t thread_of(std::uintptr_t thread)
{
    return static_cast<pthread_t>(thread);
}

// A joiner cancelled inside pthread_join gives its claim back, so the thread
// it waited for can still detach itself or be joined by somebody else.
void unclaim_after_cancel(void* claimed)
{
    static_cast<std::atomic<std::uint8_t>*>(claimed)->store(thread_claim::UNCLAIMED, std::memory_order_release);
}

} // namespace

int thread_system::out_of_memory_error()
{
    return ENOMEM;
}

std::uint64_t thread_system::reservation_unit()
{
    return system_page_size();
}

int thread_system::create(const Q_THREAD&, void* start, std::uint64_t reservation, std::uintptr_t* handle,
                          std::uint32_t* id)
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    int rc = pthread_attr_setstacksize(&attr, static_cast<size_t>(reservation));
    pthread_t thread{};
    if (rc == 0)
        rc = pthread_create(&thread, &attr, trampoline, start);
    pthread_attr_destroy(&attr);
    if (rc != 0)
        return rc;
    *handle = static_cast<std::uintptr_t>(thread);
    *id = static_cast<std::uint32_t>(thread);
    return 0;
}

void thread_system::force_end(std::uintptr_t thread)
{
    pthread_cancel(thread_of(thread));
}

void thread_system::join_claimed(std::uintptr_t thread, std::atomic<std::uint8_t>& claimed)
{
    pthread_cleanup_push(unclaim_after_cancel, &claimed);
    pthread_join(thread_of(thread), nullptr);
    pthread_cleanup_pop(0);
}

// Only one thread may join a pthread, and the join frees it: the claimant's
// join is awaited instead. Nor can the end be forced from here, since the
// thread may be gone, and its id reused, the moment that join returns. The
// wait sleeps, so a waiter stays cancellable.
bool thread_system::wait_beside_claimant(std::uintptr_t, const std::atomic<std::uint8_t>& claimed, bool)
{
    std::uint8_t claim = claimed.load(std::memory_order_acquire);
    while (claim == thread_claim::BY_OWNER) {
        std::this_thread::sleep_for(BESIDE_POLL);
        claim = claimed.load(std::memory_order_acquire);
    }
    return claim == thread_claim::ENDED;
}

// pthread_join has freed the thread already.
void thread_system::give_back_ended(std::uintptr_t) {}

void thread_system::let_go(std::uintptr_t thread)
{
    pthread_detach(thread_of(thread));
}

void thread_system::give_back_self(std::uintptr_t)
{
    pthread_detach(pthread_self());
}

void thread_system::yield()
{
    sched_yield();
}
