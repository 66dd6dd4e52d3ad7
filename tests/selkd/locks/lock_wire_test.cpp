// Procedures 20 to 24 and the lock dump through the wire: the real selkd in
// the sandbox (with the mount daemon stand-in of tests/selkd/support, since
// no real mount daemon can run here), called with hand-built datagrams.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "lock_test_support.h"
#include "lock_wire_requests.h"
#include "rpc.h"
#include "sandbox.h"
#include "selkd_support.h"

namespace {

using namespace std::chrono_literals;
using lockwire::bytes;
using lockwire::Handle;

constexpr const char *kDump = "/tmp/selklocks.dmp";

class LocksWire : public ::testing::Test {
protected:
    void start(const std::vector<std::string> &options = {})
    {
        mountd = selkd_test::start_mount_standin({});
        ASSERT_GT(mountd.pid, 0);
        std::vector<std::string> args = options;
        args.push_back(selkd_test::kSpool);
        daemon = selkd_test::start_selkd(args);
        ASSERT_EQ(daemon.status, 0) << daemon.out << daemon.err;
        ASSERT_TRUE(daemon.registered);
        ASSERT_GT(daemon.daemon, 0);
        udp = std::make_unique<wire::Udp>("127.0.0.1", daemon.port);
        ASSERT_TRUE(udp->ok());
    }
    void TearDown() override
    {
        if (daemon.daemon > 0) {
            EXPECT_TRUE(sandbox::alive(daemon.daemon)) << "selkd died\n" << daemon.output();
            selkd_test::stop_selkd(daemon);
        }
    }

    // One call; fails the test when no reply comes.
    wire::Reply call(std::uint32_t proc, const wire::Bytes &args)
    {
        auto reply = udp->call(lockwire::program, lockwire::version, proc, args, 3000);
        EXPECT_TRUE(reply) << "no reply to procedure " << proc;
        return reply.value_or(wire::Reply{});
    }
    wire::Bytes results(std::uint32_t proc, const wire::Bytes &args)
    {
        wire::Reply r = call(proc, args);
        EXPECT_TRUE(r.success()) << "procedure " << proc << " accept_stat " << r.accept_stat;
        return r.results;
    }

    // Removes the dump, sends SIGUSR1 and waits until the dump equals
    // `expected` (it is written between requests, a moment later).
    std::string signal_and_read_dump(const std::string &expected)
    {
        sandbox::remove_all(kDump);
        EXPECT_EQ(kill(daemon.daemon, SIGUSR1), 0);
        std::string got;
        sandbox::wait_until(
            [&] {
                got = sandbox::read_file(kDump).value_or("");
                return got == expected;
            },
            5s);
        return got;
    }

    std::string expected_fixture_dump()
    {
        auto text = sandbox::read_file(dump_fixture_expected_path());
        EXPECT_TRUE(text);
        return text.value_or("");
    }

    bool send_fixture()
    {
        return load_dump_fixture([this](int request, const char *owner, const unsigned char *h, int access, int mode,
                                        std::uint32_t offset, std::uint32_t length, std::int32_t cookie) {
            wire::Bytes handle(h, h + 32);
            wire::Bytes args;
            switch (request) {
            case 20:
            case 21: args = lockwire::share_args(cookie, owner, handle, mode, access); break;
            case 22: args = lockwire::lock_args(cookie, owner, handle, offset, length); break;
            case 24: args = lockwire::unlock_args(cookie, owner, handle, offset, length); break;
            default: args = lockwire::remove_args(owner); break;
            }
            wire::Bytes r = results(static_cast<std::uint32_t>(request), args);
            if (r.size() < 12)
                return 0;
            return r[11] == 0 ? 1 : 0;  // stat 0: granted or done
        });
    }

    selkd_test::MountStandin mountd;
    selkd_test::Selkd daemon;
    std::unique_ptr<wire::Udp> udp;
};

TEST_F(LocksWire, ReplyBytesOfEachProcedure)
{
    start();
    const wire::Bytes h = bytes(lockwire::handle(0x10, 0x20));
    struct Step {
        std::uint32_t proc;
        wire::Bytes args, results;
    } steps[] = {
        {20, lockwire::share_args(11, "alpha", h, 2, 1), lockwire::share_result(11, 0, 1)},
        {20, lockwire::share_args(12, "beta", h, 1, 3), lockwire::share_result(12, 1, 2)},   // denies alpha's read
        {22, lockwire::lock_args(13, "alpha", h, 100, 10), lockwire::lock_result(13, 0)},
        {22, lockwire::lock_args(14, "beta", h, 105, 10), lockwire::lock_result(14, 1)},
        {24, lockwire::unlock_args(15, "alpha", h, 100, 5), lockwire::lock_result(15, 0)},     // not the range: held still
        {22, lockwire::lock_args(16, "beta", h, 109, 1), lockwire::lock_result(16, 1)},
        {24, lockwire::unlock_args(17, "alpha", h, 100, 10), lockwire::lock_result(17, 0)},
        {22, lockwire::lock_args(18, "beta", h, 109, 1), lockwire::lock_result(18, 0)},
        {21, lockwire::share_args(19, "alpha", h, 2, 1), lockwire::share_result(19, 0, 3)},
        {21, lockwire::share_args(20, "alpha", h, 2, 1), lockwire::share_result(20, 0, 4)},  // nothing held: done
        {20, lockwire::share_args(21, "beta", h, 1, 3), lockwire::share_result(21, 0, 5)},
        {20, lockwire::share_args(22, "gamma", h, 9, 1), lockwire::share_result(22, 1, 6)},  // mode outside the table
        {23, lockwire::remove_args("beta"), {}},
        {23, lockwire::remove_args("nobody"), {}},
        {22, lockwire::lock_args(23, "gamma", h, 109, 1), lockwire::lock_result(23, 0)},     // beta's lock went
    };
    for (const Step &s : steps) {
        std::uint32_t xid = udp->next_xid();
        ASSERT_TRUE(udp->send(wire::build_call(xid, lockwire::program, lockwire::version, s.proc, s.args)));
        auto raw = udp->receive(3000);
        ASSERT_TRUE(raw) << "no reply to procedure " << s.proc;
        EXPECT_EQ(wire::hex(*raw), wire::hex(lockwire::accepted_reply(xid, s.results))) << "procedure " << s.proc;
    }
}

TEST_F(LocksWire, SequenceCountsShareRepliesAndRetransmissionsAreReplays)
{
    start();
    const wire::Bytes h = bytes(lockwire::handle(0x30, 0x31));
    // Deny read with read access conflicts with itself: carried out a second
    // time it would be refused.  The same datagram again, xid and all, is
    // answered from the stored result with the next sequence number.
    std::uint32_t xid = udp->next_xid();
    wire::Bytes call_bytes = wire::build_call(xid, lockwire::program, lockwire::version, 20,
                                              lockwire::share_args(5, "pc", h, 1, 1));
    for (std::uint32_t seq : {1u, 2u, 3u}) {
        ASSERT_TRUE(udp->send(call_bytes));
        auto raw = udp->receive(3000);
        ASSERT_TRUE(raw);
        EXPECT_EQ(wire::hex(*raw), wire::hex(lockwire::accepted_reply(xid, lockwire::share_result(5, 0, seq))));
    }
    // Only one share was taken: one unshare frees the file for a mode 3 share.
    EXPECT_EQ(results(21, lockwire::share_args(7, "pc", h, 1, 1)), lockwire::share_result(7, 0, 4));
    EXPECT_EQ(results(20, lockwire::share_args(8, "other", h, 3, 3)), lockwire::share_result(8, 0, 5));
    // Locks, removals and unlocks leave the counter alone.  An unlock with
    // the lock's cookie is a replay of the lock: the lock stays.
    EXPECT_EQ(results(22, lockwire::lock_args(9, "pc", h, 0, 10)), lockwire::lock_result(9, 0));
    EXPECT_EQ(results(24, lockwire::unlock_args(9, "pc", h, 0, 10)), lockwire::lock_result(9, 0));
    EXPECT_EQ(results(22, lockwire::lock_args(10, "third", h, 5, 1)), lockwire::lock_result(10, 1));
    EXPECT_EQ(results(23, lockwire::remove_args("third")), wire::Bytes{});
    // A share with the lock's cookie replays the lock's result too.
    EXPECT_EQ(results(20, lockwire::share_args(9, "pc", h, 0, 1)), lockwire::share_result(9, 0, 6));
    EXPECT_EQ(results(20, lockwire::share_args(11, "pc", h, 0, 1)), lockwire::share_result(11, 1, 7));
    // A first request with cookie 0 or the most negative value is acted on.
    EXPECT_EQ(results(22, lockwire::lock_args(0, "zero", h, 20, 1)), lockwire::lock_result(0, 0));
    EXPECT_EQ(results(22, lockwire::lock_args(INT32_MIN, "min", h, 21, 1)), lockwire::lock_result(INT32_MIN, 0));
}

TEST_F(LocksWire, UndecodableRequestsChangeNothing)
{
    start({"-d"});
    const wire::Bytes h32 = bytes(lockwire::handle(0x40, 0x41)), h33(33, 0x40);
    auto cut = [](wire::Bytes b) {  // the last word missing
        b.resize(b.size() - 4);
        return b;
    };
    struct Case {
        const char *what;
        std::uint32_t proc;
        wire::Bytes args;
    } cases[] = {
        {"share, first word 5", 20, lockwire::share_args(1, "pc", h32, 0, 1, 5)},
        {"unshare, first word 5", 21, lockwire::share_args(1, "pc", h32, 0, 1, 5)},
        {"share, owner of 18", 20, lockwire::share_args(1, std::string(18, 'q'), h32, 0, 1)},
        {"share, handle of 33", 20, lockwire::share_args(1, "pc", h33, 0, 1)},
        {"lock, owner of 18", 22, lockwire::lock_args(1, std::string(18, 'q'), h32, 0, 1)},
        {"lock, handle of 33", 22, lockwire::lock_args(1, "pc", h33, 0, 1)},
        {"unlock, owner of 18", 24, lockwire::unlock_args(1, std::string(18, 'q'), h32, 0, 1)},
        {"unlock, handle of 33", 24, lockwire::unlock_args(1, "pc", h33, 0, 1)},
        {"remove, owner of 18", 23, lockwire::remove_args(std::string(18, 'q'))},
        {"share cut short", 20, cut(lockwire::share_args(1, "pc", h32, 0, 1))},
        {"lock cut short", 22, cut(lockwire::lock_args(1, "pc", h32, 0, 1))},
        {"unlock cut short", 24, cut(lockwire::unlock_args(1, "pc", h32, 0, 1))},
        {"remove cut short", 23, cut(lockwire::remove_args("pc"))},
    };
    for (const Case &c : cases) {
        wire::Reply r = call(c.proc, c.args);
        EXPECT_EQ(r.reply_stat, 0u) << c.what;
        EXPECT_EQ(r.accept_stat, wire::GARBAGE_ARGS) << c.what;
    }
    EXPECT_EQ(signal_and_read_dump("File Handles\n"), "File Handles\n");
    EXPECT_TRUE(daemon.wait_output("selkd: [create_spool] svc_getargs failed\n"));
    // 17 and 32 are accepted; the first share reply carries sequence 1 (the
    // failures above encoded no reply).
    EXPECT_EQ(results(20, lockwire::share_args(2, std::string(17, 'q'), h32, 0, 1)),
              lockwire::share_result(2, 0, 1));
}

TEST_F(LocksWire, UnlockSecondAttemptReadsOn)
{
    start();
    const wire::Bytes h = bytes(lockwire::handle(0x50, 0x51));
    ASSERT_EQ(results(22, lockwire::lock_args(1, "pc", h, 0, 10)), lockwire::lock_result(1, 0));
    // An unlock whose owner length word is too long, followed by the layout
    // of a lock request: the second decode reads on from behind that word and
    // finds the lock layout, so the unlock releases 0+10.
    wire::Writer w;
    w.i32(0).i32(99).u32(18).raw(lockwire::lock_args(2, "pc", h, 0, 10));
    EXPECT_EQ(results(24, w.bytes()), lockwire::lock_result(2, 0));
    EXPECT_EQ(results(22, lockwire::lock_args(3, "other", h, 0, 10)), lockwire::lock_result(3, 0));
}

TEST_F(LocksWire, DumpAfterSigusr1)
{
    start();
    // Empty tables.
    EXPECT_EQ(signal_and_read_dump("File Handles\n"), "File Handles\n");
    struct stat st;
    ASSERT_EQ(lstat(kDump, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // The fixture, byte for byte.
    ASSERT_TRUE(send_fixture());
    std::string expected = expected_fixture_dump();
    EXPECT_EQ(signal_and_read_dump(expected), expected);
    // A symbolic link planted at the dump's path is not followed.
    sandbox::write_file("/etc/precious", "keep me\n", 0644);
    sandbox::remove_all(kDump);
    ASSERT_EQ(symlink("/etc/precious", kDump), 0);
    ASSERT_EQ(kill(daemon.daemon, SIGUSR1), 0);
    ASSERT_TRUE(sandbox::wait_until([&] { return sandbox::read_file(kDump).value_or("") == expected; }, 5s));
    ASSERT_EQ(lstat(kDump, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(sandbox::read_file("/etc/precious").value_or(""), "keep me\n");
    // A second hard link to another file is not written through either.
    sandbox::write_file("/tmp/precious", "keep me too\n", 0644);
    sandbox::remove_all(kDump);
    ASSERT_EQ(link("/tmp/precious", kDump), 0);
    ASSERT_EQ(kill(daemon.daemon, SIGUSR1), 0);
    ASSERT_TRUE(sandbox::wait_until([&] { return sandbox::read_file(kDump).value_or("") == expected; }, 5s));
    EXPECT_EQ(sandbox::read_file("/tmp/precious").value_or(""), "keep me too\n");
}

TEST_F(LocksWire, SignalStormWhileHammered)
{
    start();
    ASSERT_TRUE(send_fixture());
    const std::string base = expected_fixture_dump();
    // The hammering client takes and releases one lock on a file of its own,
    // so any dump shows the fixture with or without that lock.
    const wire::Bytes h = bytes(lockwire::handle(0x00, 0x00));
    std::string locked = base;
    locked.insert(locked.find('\n') + 1, "  1 \x01 -> L/  0/2147483647+  2 -> NULL\n");
    locked.insert(locked.find("File Handles\n") + 13, "  0 " + std::string(64, '0') + " -> L/  1/2147483647+  2 -> NULL\n");
    ASSERT_EQ(results(22, lockwire::lock_args(1, "\x01", h, 0x7FFFFFFF, 2)), lockwire::lock_result(1, 0));
    ASSERT_EQ(signal_and_read_dump(locked), locked);
    ASSERT_EQ(results(24, lockwire::unlock_args(2, "\x01", h, 0x7FFFFFFF, 2)), lockwire::lock_result(2, 0));

    std::atomic<bool> done{false};
    std::atomic<int> signals{0};
    pid_t pid = daemon.daemon;
    std::thread storm([&] {
        while (!done.load()) {
            if (kill(pid, SIGUSR1) != 0)
                break;
            ++signals;
            std::this_thread::sleep_for(100us);
        }
    });
    std::vector<std::string> seen;
    int unanswered = 0, wrong = 0;
    // At least 3000 pairs, and on until thousands of signals have been sent.
    const auto give_up = std::chrono::steady_clock::now() + 120s;
    for (int i = 0; i < 3000 || (signals.load() < 5000 && std::chrono::steady_clock::now() < give_up); ++i) {
        std::int32_t cookie = 10 + 2 * i;
        auto a = udp->call(lockwire::program, lockwire::version, 22,
                           lockwire::lock_args(cookie, "\x01", h, 0x7FFFFFFF, 2), 3000);
        auto b = udp->call(lockwire::program, lockwire::version, 24,
                           lockwire::unlock_args(cookie + 1, "\x01", h, 0x7FFFFFFF, 2), 3000);
        unanswered += !a + !b;
        if (a && a->results != lockwire::lock_result(cookie, 0))
            ++wrong;
        if (b && b->results != lockwire::lock_result(cookie + 1, 0))
            ++wrong;
        if (i % 50 == 0)
            seen.push_back(sandbox::read_file(kDump).value_or(""));
    }
    done = true;
    storm.join();
    EXPECT_EQ(unanswered, 0);
    EXPECT_EQ(wrong, 0);
    EXPECT_GE(signals.load(), 5000);
    ASSERT_TRUE(sandbox::alive(pid));
    // Every dump read on the way is (a prefix of) the fixture's dump, with or
    // without the hammered lock.
    auto prefix_of = [](const std::string &text, const std::string &whole) {
        return text.size() <= whole.size() && whole.compare(0, text.size(), text) == 0;
    };
    for (const std::string &text : seen)
        EXPECT_TRUE(prefix_of(text, base) || prefix_of(text, locked)) << text;
    // After the storm one more dump shows the tables as they stand.
    EXPECT_EQ(signal_and_read_dump(base), base);
}

TEST_F(LocksWire, TraceOfAShareAndALockAtLevelTwo)
{
    start({"-d", "-d"});
    wire::Bytes h(32, 0);
    h[0] = 0xAB;
    EXPECT_EQ(results(20, lockwire::share_args(-3, "pc", h, 2, 1)), lockwire::share_result(-3, 0, 1));
    EXPECT_EQ(results(22, lockwire::lock_args(4, "pc", h, 0x80000000u, 16)), lockwire::lock_result(4, 0));
    ASSERT_TRUE(daemon.wait_output("selkd: [xdr_res] returns (1)\n"));
    const std::string handle_hex = "AB" + std::string(62, '0');
    const std::vector<std::string> blocks = {
        "selkd: [xdr_share] called for , ofs = 0, len = 0\n"
        "selkd:             mode = 0, access = 0, stat = 0, sequence = 0\n"
        "selkd: [xdr_share] returns (1)\n",
        "selkd: [process_lock_request] called with\n"
        "selkd: request     = 20\n"
        "selkd: owner       = pc\n"
        "selkd: file_handle = " + handle_hex + "\n"
        "selkd: access      = 1\n"
        "selkd: mode        = 2\n"
        "selkd: offset      = 0\n"
        "selkd: length      = 0\n"
        "selkd: cookie      = -3\n"
        "selkd: [locate_by_owner] called for pc\n"
        "selkd: [locate_by_handle] called\n",
        "selkd: [create_spool] lock status = true\n",
        "selkd: [xdr_shareres] called by pc\n"
        "selkd: [xdr_shareres] returns (1)\n",
        "selkd: [xdr_lock] called by pc\n"
        "selkd:            ofs = 0l, len = 0l\n"
        "selkd: [xdr_lock] returns (1)\n",
        "selkd: offset      = -2147483648\n"
        "selkd: length      = 16\n"
        "selkd: cookie      = 4\n"
        "selkd: [locate_by_owner] called for pc\n"
        "selkd: [locate_by_owner] owner is pc\n"
        "selkd: [locate_by_handle] called\n",
        "selkd: [create_spool/check_lock] lock status = true\n",
        "selkd: [xdr_res] called\n"
        "selkd: [xdr_res] returns (1)\n",
    };
    std::string out = daemon.output();
    std::size_t at = 0;
    for (const std::string &block : blocks) {
        std::size_t found = out.find(block, at);
        ASSERT_NE(found, std::string::npos) << "missing, in order:\n" << block << "\nin:\n" << out;
        at = found + block.size();
    }
}

} // namespace

namespace {

// Signals that come while a dump is being written give one more dump after
// it, whole, and never a second writer at once; the service loop answers
// meanwhile.  The table is large enough (100,000 locks, each of its own
// owner and file) for the dump to take a while.
TEST_F(LocksWire, SignalsDuringADumpGiveOneMoreWholeDumpAndNeverTwoWriters)
{
    start();
    constexpr int locks = 100000;
    int answered = 0;
    for (int i = 0; i < locks; i += 64) {
        for (int k = i; k < i + 64 && k < locks; ++k) {
            Handle h{};
            for (int b = 0; b < 4; ++b)
                h[static_cast<std::size_t>(b)] = static_cast<unsigned char>(k >> (8 * b));
            h[17] = static_cast<unsigned char>(k);
            const std::string owner = "W" + std::to_string(k);
            ASSERT_TRUE(udp->send(wire::build_call(static_cast<std::uint32_t>(k + 1), lockwire::program,
                                                   lockwire::version, 22,
                                                   lockwire::lock_args(k + 1, owner, bytes(h), 0, 1))));
        }
        for (int k = i; k < i + 64 && k < locks; ++k)
            answered += udp->receive(3000).has_value();
    }
    ASSERT_EQ(answered, locks);

    sandbox::remove_all(kDump);
    ASSERT_EQ(kill(daemon.daemon, SIGUSR1), 0);
    ASSERT_TRUE(sandbox::wait_until([&] { return !sandbox::children_of(daemon.daemon).empty(); }, 5s))
        << "no writer started";
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(kill(daemon.daemon, SIGUSR1), 0);

    // Watched until no writer has been seen for a second.
    std::vector<ino_t> dumps;
    std::size_t most_writers = 0;
    int nulls = 0;
    auto quiet_since = std::chrono::steady_clock::now();
    const auto give_up = quiet_since + 60s;
    while (std::chrono::steady_clock::now() - quiet_since < 1s && std::chrono::steady_clock::now() < give_up) {
        const std::size_t writers = sandbox::children_of(daemon.daemon).size();
        most_writers = std::max(most_writers, writers);
        if (writers > 0)
            quiet_since = std::chrono::steady_clock::now();
        struct stat st {};
        if (lstat(kDump, &st) == 0 && (dumps.empty() || dumps.back() != st.st_ino))
            dumps.push_back(st.st_ino);
        if (writers > 0 && nulls < 20)
            nulls += udp->call(lockwire::program, lockwire::version, 0, {}, 1000).has_value();
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(most_writers, 1u) << "two dumps were written at once";
    EXPECT_EQ(dumps.size(), 2u) << "the signals during the first dump gave not exactly one more";
    EXPECT_GT(nulls, 0) << "nothing answered while the dump was written";

    // The last dump is whole: every lock, in the owner section and the file
    // section, and root's alone.
    const std::string text = sandbox::read_file(kDump).value_or("");
    const std::size_t files_at = text.find("File Handles\n");
    ASSERT_NE(files_at, std::string::npos);
    int in_owners = 0, in_files = 0;
    for (std::size_t at = text.find("L/"); at != std::string::npos; at = text.find("L/", at + 2))
        ++(at < files_at ? in_owners : in_files);
    EXPECT_EQ(in_owners, locks);
    EXPECT_EQ(in_files, locks);
    struct stat st {};
    ASSERT_EQ(lstat(kDump, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);
}

} // namespace
