// Dispatch of a few calls in memory: the reply goes to one end of a
// datagram socket pair and is read back with the tests' own decoding.
// Answers given on the loop (NULL, errors of the RPC layer, EXPORT), a
// handle that was never given out, and a changing call sent again.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "call.h"
#include "dispatch.h"
#include "udp_transport.h"
#include "wire_bytes.h"

namespace {

using wire::bytes;

// Each test plays the daemon's event loop by hand: send_call hands a call in with ends[0] as its
// socket, and reply() reads ends[1] while collecting what the pool has finished. The dispatcher
// and the export table are set up once for the suite and the socket pair anew for each test, so
// the tests keep to separate ranges of transaction ids, lest one call pass for another sent again.
class Dispatch : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dispatch_start(2);
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
        char dir[] = "/tmp/nfs2d-dispatch-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        export_dir = dir;
        std::vector<std::string> messages;
        // ExportListNamesEveryClientWord expects these three client words in this order, without
        // their options.
        const std::string text = export_dir + " 10.1.0.0/16(rw) 192.168.1.7(ro) *(insecure)\n";
        replace_exports(parse_exports(text, "test-exports", messages));
        // A complaint of the parser fails the suite here, where its cause is plain.
        for (const std::string &m : messages)
            ADD_FAILURE() << m;
    }
    static void TearDownTestSuite()
    {
        replace_exports(nullptr);
        // rmdir removes only an empty directory, so a test that leaves a file in the export leaves
        // the directory behind too.
        rmdir(export_dir.c_str());
    }

    void SetUp() override
    {
        // Datagrams keep their boundaries, so one recv in reply() takes exactly one reply.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, ends), 0);
    }
    void TearDown() override
    {
        close(ends[0]);
        close(ends[1]);
    }

    // Dispatches a call as if it came in on the daemon's end.
    void send_call(std::uint32_t xid, std::uint32_t program, std::uint32_t version, std::uint32_t procedure,
                   const bytes &arguments, std::uint32_t flavor = 1)
    {
        nfs_call call;
        // The header is filled in as if already decoded; neither its wire form nor the
        // credentials' pass through the parser here.
        call.header.xid = xid;
        call.header.program = program;
        call.header.version = version;
        call.header.procedure = procedure;
        call.header.flavor = flavor;
        call.header.sent.uid = 1000;
        call.header.sent.gid = 1000;
        call.arguments = arguments.data();
        call.argument_length = arguments.size();
        call.route.stream = false;
        call.route.socket = ends[0];
        call.route.peer_length = 0;      // the pair's other end
        dispatch_call(call);
        dispatch_submit();
        // Answers made on the loop go out with this flush; those of the pool wait until reply()
        // collects them.
        udp_flush_replies();
    }

    // The next reply, waiting up to `ms` for the pool's jobs to come back.
    std::optional<bytes> reply(int ms = 2000)
    {
        // Each round counts as 10 ms, the longest its poll sleeps. A round that poll ends early
        // counts in full, so the real wait may be shorter than `ms`.
        for (int waited = 0; waited <= ms; waited += 10) {
            unsigned char buffer[65536];
            // Reading comes before polling, so an answer already flushed by send_call is returned
            // without any wait.
            const ssize_t n = recv(ends[1], buffer, sizeof buffer, MSG_DONTWAIT);
            if (n >= 0)
                return bytes(buffer, buffer + n);
            pollfd p{dispatch_done_descriptor(), POLLIN, 0};
            if (poll(&p, 1, 10) == 1) {
                dispatch_take_done();
                udp_flush_replies();
            }
        }
        return std::nullopt;
    }

    // The accepted header's status, after checking xid and verifier.
    static std::uint32_t accepted(wire::reader &r, std::uint32_t xid)
    {
        EXPECT_EQ(r.word(), xid);
        EXPECT_EQ(r.word(), 1u);   // REPLY
        EXPECT_EQ(r.word(), 0u);   // MSG_ACCEPTED
        EXPECT_EQ(r.word(), 0u);   // AUTH_NONE verifier
        EXPECT_EQ(r.word(), 0u);
        // This is the sixth word, at byte 20; the reader is left at byte 24, where the procedure's
        // results begin.
        return r.word();
    }

    int ends[2] = {-1, -1};
    // Static because SetUpTestSuite, which runs without a test object, fills it in.
    static std::string export_dir;
};
std::string Dispatch::export_dir;

} // namespace

TEST_F(Dispatch, NullAndTheObsoleteProceduresAnswerNothing)
{
    const struct {
        std::uint32_t program, version, procedure;
    } calls[] = {{100003, 2, 0}, {100003, 2, 3}, {100003, 2, 7}, {100005, 1, 0}};
    std::uint32_t xid = 100;
    for (const auto &c : calls) {
        send_call(++xid, c.program, c.version, c.procedure, {});
        auto r = reply();
        ASSERT_TRUE(r) << "procedure " << c.procedure;
        wire::reader in{*r};
        EXPECT_EQ(accepted(in, xid), 0u);
        // Nothing follows the 24 bytes of the accepted header.
        EXPECT_EQ(in.at, r->size());
    }
}

TEST_F(Dispatch, ErrorsOfTheRpcLayer)
{
    // Statuses 1 to 4 are PROG_UNAVAIL, PROG_MISMATCH, PROC_UNAVAIL and GARBAGE_ARGS. Procedures
    // 18 and 6 are the first past the end of their programs, and the last two cases fail because
    // every call here is sent with empty arguments.
    const struct {
        const char *what;
        std::uint32_t program, version, procedure, flavor;
        std::uint32_t status;
        std::optional<std::uint32_t> version_range;
    } cases[] = {
        {"other program", 100099, 1, 0, 1, 1, std::nullopt},
        {"NFS version 3", 100003, 3, 0, 1, 2, 2u},
        {"MOUNT version 3", 100005, 3, 0, 1, 2, 1u},
        {"NFS procedure 18", 100003, 2, 18, 1, 3, std::nullopt},
        {"MOUNT procedure 6", 100005, 1, 6, 1, 3, std::nullopt},
        {"GETATTR without a handle", 100003, 2, 1, 1, 4, std::nullopt},
        {"MNT without a path", 100005, 1, 1, 1, 4, std::nullopt},
    };
    std::uint32_t xid = 200;
    for (const auto &c : cases) {
        send_call(++xid, c.program, c.version, c.procedure, {}, c.flavor);
        auto r = reply();
        ASSERT_TRUE(r) << c.what;
        wire::reader in{*r};
        EXPECT_EQ(accepted(in, xid), c.status) << c.what;
        if (c.version_range) {
            // A mismatch carries the lowest and then the highest version served; with one version
            // of each program they are equal.
            EXPECT_EQ(in.word(), *c.version_range) << c.what;
            EXPECT_EQ(in.word(), *c.version_range) << c.what;
        }
    }
}

TEST_F(Dispatch, OtherCredentialsAreTooWeak)
{
    send_call(300, 100003, 2, 0, {}, 3 /* AUTH_DES */);
    auto r = reply();
    ASSERT_TRUE(r);
    wire::reader in{*r};
    // The transaction id, REPLY, MSG_DENIED, AUTH_ERROR and AUTH_TOOWEAK. A denied reply has no
    // verifier, so accepted() can't read it.
    const std::uint32_t expected[] = {300, 1, 1, 1, 5};
    for (std::uint32_t w : expected)
        EXPECT_EQ(in.word(), w);
}

TEST_F(Dispatch, OversizedWriteIsGarbage)
{
    bytes args;
    wire::handle(args);
    wire::word(args, 0);
    wire::word(args, 0);
    wire::word(args, 0);
    // One byte more than the 8192 NFS version 2 allows. All the data is present, so the refusal
    // comes from the limit and not from a short record.
    wire::text(args, std::string(8193, 'w'));
    send_call(400, 100003, 2, 8, args);
    auto r = reply();
    ASSERT_TRUE(r);
    wire::reader in{*r};
    EXPECT_EQ(accepted(in, 400), 4u);
}

TEST_F(Dispatch, ExportListNamesEveryClientWord)
{
    send_call(500, 100005, 1, 5, {});
    auto r = reply();
    ASSERT_TRUE(r);
    wire::reader in{*r};
    ASSERT_EQ(accepted(in, 500), 0u);
    // XDR lists put a 1 before each element and a 0 after the last, so this says that a first
    // export follows.
    ASSERT_EQ(in.word(), 1u);
    EXPECT_EQ(in.text(), export_dir);
    std::vector<std::string> groups;
    // The loop's last word is the 0 that ends the groups; `in.ok` stops it on a reply cut short.
    while (in.ok && in.word() == 1)
        groups.push_back(in.text());
    EXPECT_EQ(groups, (std::vector<std::string>{"10.1.0.0/16", "192.168.1.7", "*"}));
    // The end of the list of exports: there was just the one.
    EXPECT_EQ(in.word(), 0u);
    EXPECT_TRUE(in.ok);
    EXPECT_EQ(in.at, r->size());
}

TEST_F(Dispatch, ForgedHandleIsStale)
{
    bytes args;
    wire::handle(args, 0x5a);
    send_call(600, 100003, 2, 1, args);
    auto r = reply();
    ASSERT_TRUE(r);
    wire::reader in{*r};
    ASSERT_EQ(accepted(in, 600), 0u);
    // The RPC layer accepts the call and NFS refuses it with NFSERR_STALE; an error has no
    // attributes after it.
    EXPECT_EQ(in.word(), 70u);
    EXPECT_EQ(in.at, r->size());
}

TEST_F(Dispatch, ChangingCallWithForgedHandleIsStale)
{
    // A WRITE of no data, and a REMOVE: both change, both are refused.
    bytes write;
    wire::handle(write, 0);
    // Three offset and count words, then a data length of 0: the record is well formed, so only
    // the handle can be at fault.
    for (int i = 0; i < 4; ++i)
        wire::word(write, 0);
    bytes remove;
    wire::handle(remove, 0x44);
    wire::text(remove, "x");
    const struct {
        std::uint32_t procedure;
        const bytes &args;
    } calls[] = {{8, write}, {10, remove}};
    std::uint32_t xid = 650;
    for (const auto &c : calls) {
        send_call(++xid, 100003, 2, c.procedure, c.args);
        auto r = reply();
        ASSERT_TRUE(r) << "procedure " << c.procedure;
        wire::reader in{*r};
        ASSERT_EQ(accepted(in, xid), 0u);
        EXPECT_EQ(in.word(), 70u) << "procedure " << c.procedure;
    }
}

TEST_F(Dispatch, ChangingCallSentAgainGetsTheFirstReplyAndRunsOnce)
{
    bytes args;
    wire::handle(args, 0x33);
    wire::text(args, "gone");
    // Sent twice at once: the second finds the first running and is dropped.
    send_call(700, 100003, 2, 10, args);
    // Only reply() calls dispatch_take_done, so no finished job is collected between these two
    // sends.
    send_call(700, 100003, 2, 10, args);
    auto first = reply();
    ASSERT_TRUE(first);
    EXPECT_FALSE(reply(200)) << "a retransmission while running is answered";
    // Sent again later: the same bytes, from the cache.
    send_call(700, 100003, 2, 10, args);
    auto again = reply(200);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *first);
    // The same transaction id with other arguments is a new call.
    bytes other = args;
    // The last byte of "gone" turns from e to d. Four letters need no padding, so the arguments
    // stay valid and name another file.
    other.back() ^= 1;
    send_call(700, 100003, 2, 10, other);
    EXPECT_TRUE(reply());
}
