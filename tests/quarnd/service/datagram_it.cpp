// quarnd's UDP path from outside: calls cut short inside their header or
// their arguments, and the address replies leave from.  The real daemon,
// started by hand in the sandbox with the real rpcbind.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "datagram_checks.h"
#include "rpc.h"
#include "sandbox.h"

namespace {

using namespace std::chrono_literals;
using wire::Writer;

constexpr uint32_t kProg = 150001;

// Starts quarnd by hand and gives its UDP port, 0 when it did not come up.
uint16_t start_quarnd()
{
    pid_t parent = sandbox::spawn({sandbox::daemon_path("quarnd")});
    auto status = sandbox::wait_for(parent, 10s);
    if (!status || sandbox::exit_code(*status) != 0)
        return 0;
    uint16_t port = 0;
    sandbox::wait_until(
        [&] {
            auto dump = wire::pmap_dump();
            if (!dump)
                return false;
            for (const wire::Mapping &m : wire::mappings_of(*dump, kProg))
                if (m.vers == 2 && m.prot == wire::IPPROTO_UDP_)
                    port = static_cast<uint16_t>(m.port);
            if (port == 0)
                return false;
            wire::Udp udp("127.0.0.1", port);
            return udp.call(kProg, 2, 0, {}, 200).has_value();
        },
        10s);
    return port;
}

class QuarndDatagrams : public ::testing::Test {
protected:
    void SetUp() override
    {
        port = start_quarnd();
        ASSERT_NE(port, 0) << "quarnd did not come up";
    }
    uint16_t port = 0;
    uint32_t xid = 0x51000000;
};

// A datagram cut anywhere inside the call header gets no reply, in both
// versions of the program, and the call after it is answered.
TEST_F(QuarndDatagrams, CallCutInsideItsHeaderGetsNoReply)
{
    datagram_checks::expect_cut_headers_unanswered({kProg, port, xid}, {1, 2});
}

// A header that decodes with arguments cut short gets GARBAGE_ARGS.
TEST_F(QuarndDatagrams, ArgumentsCutShortGetGarbageArgs)
{
    datagram_checks::expect_cut_arguments_garbage(
        {kProg, port, xid},
        {{"V2_SERVER_INFO", 2, 1, Writer().string("client 1.0").string("a comment").bytes()},
         {"V2_RESERVED_9", 2, 9,
          Writer().string("lp").string("pc1").string("ann").string("17").i32(3).string("x").bytes()}});
}

// With several local addresses, each reply leaves from the address its call
// was sent to: null calls of both versions, in turn.
TEST_F(QuarndDatagrams, RepliesLeaveFromTheCalledAddress)
{
    datagram_checks::expect_replies_from_called_address(
        {kProg, port, xid}, {{"V1_NULL", 1, 0, {}}, {"V2_NULL", 2, 0, {}}}, {"V2_NULL", 2, 0, {}});
}

} // namespace
