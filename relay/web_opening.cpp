/*
 * Answers a plain HTTP request from the web root and metrics through the connection's transport
 * within ANSWER_DEADLINE, then logs one line if connection logging is on.
 */
#include "relay/web_opening.h"

#include "relay/engine_state.h"
#include "relay/http_answer.h"
#include "relay/http_request.h"
#include "relay/metrics.h"
#include "relay/q_task.h"
#include "relay/web_files.h"
#include "shell/console.h"

bool answers_plain_http()
{
    return g_web.enabled();
}

void answer_plain_request(Q_TASK& t, const http_request& request, bool peer_may_read_metrics)
{
    const std::int32_t in_use = load_relaxed(g_engine.active_count);
    // active_count is signed; a negative reading is reported as 0 slots in use.
    const answer_setup setup{g_web, g_metrics, peer_may_read_metrics, static_cast<std::uint32_t>(in_use > 0 ? in_use : 0),
                             load_relaxed(g_engine.slot_count)};
    http_answer_result result;
    {
        // The sink's scope ends with answer_http, before any line is formatted.
        transport_sink sink(t.ws.tls);
        result = answer_http(request, sink, setup, std::chrono::steady_clock::now() + ANSWER_DEADLINE);
    }
    if (!t.log_connections)
        return;
    char line[512];
    if (format_answer_line(line, sizeof(line), request, result) > 0)
        out("%s", line);
}
