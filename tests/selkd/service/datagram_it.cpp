// selkd's UDP path from outside: calls cut short inside their header or
// their arguments, and the address replies leave from.  The real daemon in
// the sandbox with the real rpcbind, and the mount daemon stand-in of
// tests/selkd/support (no real mount daemon can run here).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "datagram_checks.h"
#include "rpc.h"
#include "sandbox.h"
#include "selkd_support.h"

namespace {

using wire::Writer;

constexpr uint32_t kProg = selkd_test::kProgram;

class SelkdDatagrams : public ::testing::Test {
protected:
    void SetUp() override
    {
        mountd = selkd_test::start_mount_standin({});
        ASSERT_GT(mountd.pid, 0);
        daemon = selkd_test::start_selkd({selkd_test::kSpool});
        ASSERT_TRUE(daemon.registered) << daemon.out << daemon.err;
        port = daemon.port;
    }
    void TearDown() override
    {
        if (daemon.daemon > 0) {
            EXPECT_TRUE(sandbox::alive(daemon.daemon)) << "selkd died\n" << daemon.output();
            selkd_test::stop_selkd(daemon);
        }
    }
    selkd_test::MountStandin mountd;
    selkd_test::Selkd daemon;
    uint16_t port = 0;
    uint32_t xid = 0x5e000000;
};

// A datagram cut anywhere inside the call header gets no reply, and the
// call after it is answered.
TEST_F(SelkdDatagrams, CallCutInsideItsHeaderGetsNoReply)
{
    datagram_checks::expect_cut_headers_unanswered({kProg, port, xid}, {1});
}

// A header that decodes with arguments cut short gets GARBAGE_ARGS.
TEST_F(SelkdDatagrams, ArgumentsCutShortGetGarbageArgs)
{
    datagram_checks::expect_cut_arguments_garbage(
        {kProg, port, xid},
        {{"proc_group_gid", 1, 4, Writer().string("a-group-name").bytes()},
         {"proc_group_names", 1, 5, Writer().u32(3).u32(0).u32(100).u32(65534).bytes()},
         {"proc_host_name", 1, 6, Writer().u32(0x7f000001).bytes()}});
}

// With several local addresses, each reply leaves from the address its call
// was sent to: calls of procedures 0 and 1, in turn.
TEST_F(SelkdDatagrams, RepliesLeaveFromTheCalledAddress)
{
    datagram_checks::expect_replies_from_called_address(
        {kProg, port, xid}, {{"proc_null", 1, 0, {}}, {"proc_spool_handle", 1, 1, {}}},
        {"proc_null", 1, 0, {}});
}

} // namespace
