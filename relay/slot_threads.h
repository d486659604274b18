// The thread entry routines of the engine: a slot's reader and writer, and
// the companion thread; beside them work_loop, the loop a writer (and a
// client-mode reader) runs. Each routine takes its parameter as the thread
// start gives it and returns 0.
//
// The calls run one way: the threads (here) -> the loops (accept_loop.cpp,
// relay_loop.cpp, client_mode.cpp, with classify, opening and admission) ->
// the writer (writer.cpp) -> the record (q_task.cpp). Nothing lower calls
// back up.
#pragma once

#include <cstdint>

// The reader: waits for start_r, then runs the accept loop (listen mode) or
// the client reader; at its end it releases the slot's events and joins the
// writer.
std::uint32_t bootstrap_r(void* slot);
// The writer: work_loop in the writer role until its events are released.
std::uint32_t bootstrap_w(void* slot);
// The companion, taking `tasks`: waits on event_p until that is released
// or fails, or the first slot stops running.
std::uint32_t bootstrap_p(void* tasks);
