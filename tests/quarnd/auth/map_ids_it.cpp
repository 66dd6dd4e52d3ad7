// quarnd's identity mapping through the wire: every kind, found and not
// found, order, the empty list, and the daemon's memory over many calls.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "quarnd_client.h"

using namespace quarnd_client;

namespace {

constexpr int32_t kFound = 0, kNotFound = 1;

Daemon started()
{
    const auto d = start_daemon();
    if (!d) {
        ADD_FAILURE() << "quarnd did not start";
        return {};
    }
    return *d;
}

// User ids (8001, 8002) and group ids (8100, 8200) do not overlap, nor do the names, so an answer
// taken from the wrong database cannot match by accident.
void add_fixtures()
{
    sandbox::add_group("pcusers", 8100, {"mapper"});
    sandbox::add_group("printops", 8200, {});
    sandbox::add_user({.name = "mapper", .uid = 8001, .gid = 8100, .password = "pw"});
    sandbox::add_user({.name = "other", .uid = 8002, .gid = 8200, .password = "pw"});
}

// Sends the whole list in one call. An empty result means that parse_map_ids has already recorded
// a failure.
std::optional<MapReply> map_ids(wire::Udp &udp, const std::vector<MapRequest> &requests)
{
    return parse_map_ids(udp.call(kProg, kV2, kV2MapIds, map_ids_args(requests)));
}

TEST(QuarndMapIds, EveryKindFoundAndNotFoundInRequestOrder)
{
    add_fixtures();
    const Daemon d = started();
    wire::Udp udp("127.0.0.1", d.udp_port);

    // Kinds 0 and 1 look up a user or group by id and ignore the name; kinds 2 and 3 look up by
    // name and ignore the id. So {2, 77, "other"} gives id 8002, the 77 being dropped. When
    // nothing is found the id comes back as sent, and the name only for kinds 2 and 3. Other kinds
    // count as not found and do not fail the call.
    struct Case {
        MapRequest request;
        MapResult result;
    } cases[] = {
        {{0, 8001, "ignored"}, {0, kFound, 8001, "mapper"}},
        {{0, 8999, "ignored"}, {0, kNotFound, 8999, ""}},
        {{0, -2, ""}, {0, kNotFound, -2, ""}},
        {{1, 8200, ""}, {1, kFound, 8200, "printops"}},
        {{1, 8999, "pcusers"}, {1, kNotFound, 8999, ""}},
        {{2, 77, "other"}, {2, kFound, 8002, "other"}},
        {{2, 77, "nobody-such"}, {2, kNotFound, 77, "nobody-such"}},
        {{2, 5, ""}, {2, kNotFound, 5, ""}},
        {{3, -9, "pcusers"}, {3, kFound, 8100, "pcusers"}},
        {{3, 12, "nogroup-such"}, {3, kNotFound, 12, "nogroup-such"}},
        {{7, 8001, "mapper"}, {7, kNotFound, 8001, ""}},
        {{-1, 8001, "mapper"}, {-1, kNotFound, 8001, ""}},
        {{0, 8002, ""}, {0, kFound, 8002, "other"}},
        {{2, 0, "mapper"}, {2, kFound, 8001, "mapper"}},
    };
    std::vector<MapRequest> requests;
    std::vector<MapResult> expected;
    for (const Case &c : cases) {
        requests.push_back(c.request);
        expected.push_back(c.result);
    }
    const auto reply = map_ids(udp, requests);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->comment, "No comment");
    // Compares the order as well as the contents, since the vectors are matched element by
    // element.
    EXPECT_EQ(reply->results, expected);

    // The same list reversed: the results follow the new order.
    std::vector<MapRequest> reversed(requests.rbegin(), requests.rend());
    // Rules out an order that only happened to fit the first list, such as one sorted by some key.
    const auto again = map_ids(udp, reversed);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->results, std::vector<MapResult>(expected.rbegin(), expected.rend()));

    const auto single = map_ids(udp, {{1, 8100, ""}});
    ASSERT_TRUE(single);
    EXPECT_EQ(single->results, (std::vector<MapResult>{{1, kFound, 8100, "pcusers"}}));
}

TEST(QuarndMapIds, EmptyListGivesEmptyResults)
{
    add_fixtures();
    const Daemon d = started();
    wire::Udp udp("127.0.0.1", d.udp_port);
    // After a call with results, too: the old list is not sent again.
    ASSERT_TRUE(map_ids(udp, {{0, 8001, ""}, {3, 0, "printops"}}));
    // The second round covers an empty list that follows another empty one.
    for (int i = 0; i < 2; ++i) {
        const auto reply = map_ids(udp, {});
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->comment, "No comment");
        EXPECT_TRUE(reply->results.empty());
    }
}

TEST(QuarndMapIds, RepeatedCallsDoNotGrowTheDaemon)
{
    if (daemon_sanitized())
        GTEST_SKIP() << "memory figures mean nothing under AddressSanitizer";
    add_fixtures();
    const Daemon d = started();
    wire::Udp udp("127.0.0.1", d.udp_port);
    std::vector<MapRequest> requests;
    // Five rounds of four make 20 mappings per call: three that are found and one missing group,
    // under a different name each round.
    for (int i = 0; i < 5; ++i) {
        requests.push_back({0, 8001, ""});
        requests.push_back({1, 8100, ""});
        requests.push_back({2, 0, "other"});
        requests.push_back({3, 0, "no-such-group-name-" + std::to_string(i)});
    }
    const auto call = [&] {
        const auto reply = udp.call(kProg, kV2, kV2MapIds, map_ids_args(requests));
        return reply && reply->success();
    };
    // Warm-up: what the daemon allocates once and keeps should be in place before the first
    // reading.
    for (int i = 0; i < 500; ++i)
        ASSERT_TRUE(call());
    const long before = sandbox::rss_kb(d.pid);
    // Failures are counted, not asserted, inside the loop, so the memory figures are still printed
    // when some calls go unanswered.
    int answered = 0;
    for (int i = 0; i < 10000; ++i)
        answered += call() ? 1 : 0;
    const long after = sandbox::rss_kb(d.pid);
    std::printf("V2_MAP_IDS, 20 mappings per call: RSS %ld kB before and %ld kB after 10000 "
                "calls (%+ld kB)\n",
                before, after, after - before);
    EXPECT_EQ(answered, 10000);
    // A reading of zero or less is no usable baseline, and the difference below would mean
    // nothing.
    ASSERT_GT(before, 0);
    // A result list kept per call would add megabytes here.
    EXPECT_LT(after - before, 512);
}

}  // namespace
