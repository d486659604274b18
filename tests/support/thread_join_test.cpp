// Q_THREAD joined by two threads at once: built and run on both systems.
#include "support/q_event.h"
#include "support/q_thread.h"

#include "tests/common/testkit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace std::chrono_literals;
using testkit::eventually;

namespace {

struct gated_routine {
    Q_EVENT go;
    std::atomic<std::uint8_t> finished{0};
};

// Runs until the go, and notes that it got there as its last act.
std::uint32_t run_until_go(void* parameter)
{
    auto* ctx = static_cast<gated_routine*>(parameter);
    ctx->go.wait();
    ctx->finished.store(1);
    return 0;
}

// A helper thread with a time limit for its end; on a time-out it is left
// behind: the test has failed anyway.
bool ends_within(std::thread& helper, const std::atomic<std::uint8_t>& done, std::chrono::milliseconds limit = 10s)
{
    if (!eventually([&] { return done.load() != 0; }, limit)) {
        helper.detach();
        return false;
    }
    helper.join();
    return true;
}

} // namespace

// One thread joins, and while it waits a second thread joins the same record
// or gives it back: the second call must wait for the thread's end as well,
// not return because the first one holds the thread. A release that returned
// early would zero a record whose thread still runs.
TEST(ThreadJoin, SecondCallerBesideAJoinWaitsForTheEnd)
{
    const struct {
        const char* name;
        void (*call)(Q_THREAD&);
    } cases[] = {
        {"a second join", [](Q_THREAD& t) { t.join(); }},
        {"a release", [](Q_THREAD& t) { t.release(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (int round = 0; round < 20; ++round) {
            gated_routine ctx;
            ASSERT_EQ(ctx.go.create(false), 0);
            Q_THREAD t;
            ASSERT_EQ(t.start(run_until_go, &ctx, 0), 0);

            std::atomic<std::uint8_t> first_done{0};
            std::thread first([&] {
                t.join();
                first_done.store(1);
            });
            ASSERT_TRUE(eventually([&] { return t.claimed.load() != 0; })) << "round " << round;

            std::atomic<std::uint8_t> second_entered{0};
            std::atomic<std::uint8_t> second_done{0};
            std::atomic<std::uint8_t> finished_at_return{0};
            std::thread second([&] {
                second_entered.store(1);
                c.call(t);
                finished_at_return.store(ctx.finished.load());
                second_done.store(1);
            });
            ASSERT_TRUE(eventually([&] { return second_entered.load() != 0; }));
            ctx.go.set();

            ASSERT_TRUE(ends_within(second, second_done)) << "round " << round;
            ASSERT_TRUE(ends_within(first, first_done)) << "round " << round;
            EXPECT_EQ(finished_at_return.load(), 1) << c.name << " returned while the thread still ran, round "
                                                    << round;
            t.release();
            EXPECT_FALSE(t.is_created());
        }
    }
}
