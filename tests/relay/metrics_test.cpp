// The hub's counters and their Prometheus text: what each event counts, the
// text as a real parser reads it (Debian's python3-prometheus-client), the
// fixed buffer it must fit, and counts from many threads at once.

#include "relay/metrics.h"

#include "support/version.h"
#include "tests/common/testkit.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string render(const Q_METRICS& m, std::uint32_t in_use = 0, std::uint32_t max = 32)
{
    std::string text(Q_METRICS::TEXT_SIZE, '\0');
    const std::uint64_t n = m.render(text.data(), text.size(), in_use, max);
    text.resize(n);
    return text;
}

// The samples as the parser read them, one "name{labels} value" line each;
// empty with a reason in `why` when the parser cannot run.
std::string parsed_by_prometheus_client(const std::string& text, std::string& why)
{
    testkit::temp_dir dir;
    const std::string file = dir.file("metrics.txt");
    std::ofstream(file, std::ios::binary) << text;
    const std::string common = std::filesystem::path(__FILE__).parent_path().parent_path().string() + "/common";
    std::string output;
    const int code = testkit::run("cd '" + common + "' && '" + testkit::python() + "' -m hubtest.metrics '" + file + "'",
                                  &output);
    if (code == 2) {
        why = "python3-prometheus-client is not installed";
        return "";
    }
    EXPECT_EQ(code, 0) << output;
    return output;
}

bool has_line(const std::string& text, const std::string& line)
{
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l))
        if (l == line)
            return true;
    return false;
}

} // namespace

TEST(Metrics, EventsCountWhereTheTextShowsThem)
{
    Q_METRICS m;
    m.opened(Q_METRICS::WS);
    m.opened(Q_METRICS::WS);
    m.opened(Q_METRICS::RAW);
    m.opened(Q_METRICS::WSS);
    m.closed(Q_METRICS::WS);
    m.refused_at_accept(Q_METRICS::PER_ADDRESS_LIMIT);
    m.refused_opening(Q_METRICS::OPENING_408);
    m.refused_opening(Q_METRICS::OPENING_431);
    m.refused_opening(Q_METRICS::OPENING_431);
    m.http_answered(200, false);
    m.http_answered(200, true);
    m.http_answered(404, false);
    m.http_answered(503, false);
    m.let_go_stalled();
    m.received(0, 10);
    m.received(31, 5);
    m.received(32, 1000);  // no such slot: not counted
    m.sent(3, 7);
    m.sent(3, 7);
    m.sent(4, 7);

    const std::string text = render(m, 3, 8);
    struct {
        const char* line;
    } lines[] = {
        {"relayhub_build_info{version=\"" RELAYHUB_VERSION "\"} 1"},
        {"relayhub_slots 8"},
        {"relayhub_slots_in_use 3"},
        {"relayhub_connections_accepted_total{kind=\"raw\"} 1"},
        {"relayhub_connections_accepted_total{kind=\"tls\"} 0"},
        {"relayhub_connections_accepted_total{kind=\"ws\"} 2"},
        {"relayhub_connections_accepted_total{kind=\"wss\"} 1"},
        {"relayhub_connections_open{kind=\"ws\"} 1"},
        {"relayhub_connections_open{kind=\"raw\"} 1"},
        {"relayhub_refused_total{reason=\"address_not_allowed\"} 0"},
        {"relayhub_refused_total{reason=\"per_address_limit\"} 1"},
        {"relayhub_opening_refused_total{code=\"403\"} 0"},
        {"relayhub_opening_refused_total{code=\"408\"} 1"},
        {"relayhub_opening_refused_total{code=\"431\"} 2"},
        {"relayhub_http_responses_total{code=\"200\"} 2"},
        {"relayhub_http_responses_total{code=\"404\"} 1"},
        {"relayhub_http_responses_total{code=\"405\"} 0"},
        {"relayhub_http_responses_total{code=\"other\"} 1"},
        {"relayhub_http_cut_off_total 1"},
        {"relayhub_received_bytes_total 15"},
        {"relayhub_received_messages_total 2"},
        {"relayhub_sent_bytes_total 21"},
        {"relayhub_sent_messages_total 3"},
        {"relayhub_stalled_receivers_total 1"},
        {"# TYPE relayhub_received_bytes_total counter"},
        {"# TYPE relayhub_connections_open gauge"},
    };
    for (const auto& l : lines)
        EXPECT_TRUE(has_line(text, l.line)) << l.line << "\nin:\n" << text;
    EXPECT_EQ(text.find("backplane"), std::string::npos);
    EXPECT_EQ(text.back(), '\n');
}

TEST(Metrics, TheTextParsesAsThePrometheusFormat)
{
    Q_METRICS m;
    m.opened(Q_METRICS::TLS);
    m.http_answered(405, false);
    m.received(1, 4096);
    m.backplane.enabled.store(1);
    m.backplane.state.store(2);
    m.backplane.dropped_messages.store(9);
    m.backplane.lost_messages.store(4);
    m.backplane.malformed_messages.store(5);
    std::string why;
    const std::string samples = parsed_by_prometheus_client(render(m, 1, 32), why);
    if (!why.empty())
        GTEST_SKIP() << why;
    for (const char* line : {
             "# TYPE relayhub_build_info gauge",
             "# TYPE relayhub_connections_accepted counter",
             "# TYPE relayhub_http_responses counter",
             "# TYPE relayhub_slots_in_use gauge",
             "relayhub_build_info{version=" RELAYHUB_VERSION "} 1",
             "relayhub_connections_accepted_total{kind=tls} 1",
             "relayhub_connections_open{kind=tls} 1",
             "relayhub_http_responses_total{code=405} 1",
             "relayhub_received_bytes_total{} 4096",
             "relayhub_slots{} 32",
             "relayhub_backplane_state{} 2",
             "relayhub_backplane_dropped_messages_total{} 9",
             "relayhub_backplane_lost_messages_total{} 4",
             "relayhub_backplane_malformed_messages_total{} 5",
         })
        EXPECT_TRUE(has_line(samples, line)) << line << "\nin:\n" << samples;
}

TEST(Metrics, TheTextFitsItsRoomOrNothingIsGiven)
{
    Q_METRICS m;
    // The largest counts and every family there is.
    m.backplane.enabled.store(1);
    for (auto& c : m.accepted)
        c.store(~std::uint64_t{0});
    for (auto& s : m.slots)
        s.received_bytes.store(~std::uint64_t{0} / 64);
    const std::string whole = render(m, 32, 32);
    ASSERT_FALSE(whole.empty());
    EXPECT_LT(whole.size(), Q_METRICS::TEXT_SIZE);

    std::vector<char> small(whole.size());  // one byte short of the text and its NUL
    EXPECT_EQ(m.render(small.data(), small.size(), 32, 32), 0u);
    EXPECT_EQ(small[0], 0);
    std::vector<char> exact(whole.size() + 1);
    EXPECT_EQ(m.render(exact.data(), exact.size(), 32, 32), whole.size());
    EXPECT_EQ(m.render(nullptr, 100, 0, 0), 0u);
}

TEST(Metrics, CountsFromManyThreadsAddUp)
{
    Q_METRICS m;
    constexpr int THREADS = 8;
    constexpr int ROUNDS = 20000;
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i)
        threads.emplace_back([&m, i] {
            for (int r = 0; r < ROUNDS; ++r) {
                m.received(static_cast<std::uint32_t>(i), 3);
                m.sent(static_cast<std::uint32_t>(r % 4), 2);
                m.opened(Q_METRICS::RAW);
                m.closed(Q_METRICS::RAW);
            }
        });
    // A reader beside the writers, as /metrics is.
    std::string during = render(m);
    for (auto& t : threads)
        t.join();
    EXPECT_FALSE(during.empty());
    const std::string text = render(m);
    const std::uint64_t total = std::uint64_t{THREADS} * ROUNDS;
    EXPECT_TRUE(has_line(text, "relayhub_received_bytes_total " + std::to_string(3 * total)));
    EXPECT_TRUE(has_line(text, "relayhub_sent_messages_total " + std::to_string(total)));
    EXPECT_TRUE(has_line(text, "relayhub_connections_accepted_total{kind=\"raw\"} " + std::to_string(total)));
    EXPECT_TRUE(has_line(text, "relayhub_connections_open{kind=\"raw\"} 0"));
}
