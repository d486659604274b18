// A connection whose opening is a plain HTTP request, under -w: any method
// opens a request, the request gets its HTTP answer within a deadline
// (relay/http_answer.h) and one connection-log line, and the connection is
// then closed; nothing of it reaches a client.
#pragma once

#include <cstdint>

struct Q_TASK;
struct http_request;

// -w is given: plain HTTP requests are answered.
[[nodiscard]] bool answers_plain_http();
// Answers `request` on t's connection, all of it sent within
// ANSWER_DEADLINE of now, and prints the answer's line. The caller closes
// the connection afterwards.
void answer_plain_request(Q_TASK& t, const http_request& request, bool peer_may_read_metrics);
