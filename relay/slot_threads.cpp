#include "relay/slot_threads.h"

#include "relay/engine_state.h"
#include "relay/q_task.h"
#include "relay/writer.h"

int Q_TASK::work_loop(Q_EVENT& idle, role r)
{
    if (!load_relaxed(running))
        return 0;
    // Once woken for a connection, a writer takes hand-overs from then on,
    // even when that connection is already over by the time it looks: a
    // packet handed over while the connection was active must still be
    // taken (its send fails), or buffer_free never comes back and the
    // slot's reader, and every reader sending to the slot, wait for ever.
    bool woken = false;
    for (;;) {
        const bool keep_serving = r == role::writer && woken && data_ready.is_valid();
        if (!keep_serving && (!load_relaxed(connected) || ws.tls.so.load(std::memory_order_relaxed) == INVALID_SOCKET)) {
            std::uint32_t w = idle.wait_status();
            if (!idle.is_valid() || w != 0)
                return -1;
            woken = true;
        } else {
            if (r == role::writer)
                serve_writes(*this);
            else
                serve_client_connection();
            store_relaxed(connected, 0);
            if (load_relaxed(g_engine.stop))
                return 0;
        }
        if (!load_relaxed(running))
            return 0;
    }
}

std::uint32_t bootstrap_r(void* slot)
{
    Q_TASK* t = static_cast<Q_TASK*>(slot);
    if (t->start_r.is_valid()) {
        std::uint32_t w = t->start_r.wait_status();
        if (w == 0 && t->start_r.is_valid()) {
            // How the loop ended changes nothing of the slot's end below.
            if (load_relaxed(g_engine.listen_mode))
                (void)t->accept_loop();
            else
                (void)t->work_loop(t->start_r, Q_TASK::role::reader);
        }
    }
    store_relaxed(t->running, 0);

    // Wakes this slot's writer wherever it waits, and every other slot's
    // reader that waits to hand a packet to this slot.
    t->data_ready.release();
    t->buffer_free.release();
    t->start_w.release();

    t->ws.tls.drop_connection();
    if (t->thread_w.is_created())
        t->thread_w.join();
    t->thread_r.release();
    return 0;
}

std::uint32_t bootstrap_w(void* slot)
{
    Q_TASK* t = static_cast<Q_TASK*>(slot);
    // As for the reader: the writer ends the same way however its loop ended.
    if (load_relaxed(g_engine.listen_mode)) {
        (void)t->work_loop(t->start_w, Q_TASK::role::writer);
    } else if (t->start_w.is_valid()) {
        std::uint32_t w = t->start_w.wait_status();
        if (w == 0 && t->start_w.is_valid())
            (void)t->work_loop(t->start_w, Q_TASK::role::writer);
    }
    store_relaxed(t->running, 0);
    t->start_r.release();
    t->ws.tls.drop_connection();
    t->thread_w.release();
    return 0;
}

std::uint32_t bootstrap_p(void* tasks)
{
    Q_TASK* first = static_cast<Q_TASK*>(tasks);
    std::uint32_t w = 0;
    do {
        w = g_engine.event_p.wait_status();
    } while (load_relaxed(first->running) && w == 0 && g_engine.event_p.is_valid());
    if (g_engine.thread_p.is_created())
        g_engine.thread_p.release();
    return 0;
}
