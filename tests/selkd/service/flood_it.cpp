// A bounded flood of mutated datagrams at selkd (with the mount daemon
// stand-in of tests/selkd/support, since no real mount daemon can run
// here): a NULL call must be answered after every batch, and at the end the
// daemon still takes a share and gives it back, with no memory growth and no
// child process left.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "flood.h"
#include "lock_wire_requests.h"
#include "rpc.h"
#include "sandbox.h"
#include "selkd_support.h"

namespace {

using namespace std::chrono_literals;
using flood::Args;
using flood::at;
using flood::BaseCall;
using wire::Bytes;
using wire::Writer;

constexpr uint32_t kProg = 788585389;

// Layouts of the share and lock arguments: i = an int, o = the owner
// (string<17>), h = the file handle (opaque<32>), x = an ignored opaque<32>.
const char *layout(uint32_t proc)
{
    switch (proc) {
    case 20: case 21: return "iiohxii";
    case 22: return "iiiiohxiii";
    case 23: return "o";
    case 24: return "iiohxiii";
    default: return nullptr;
    }
}

// Shares and locks are kept until given back, as they should be: a flood of
// random owners and handles would fill the tables by design, not by a leak.
// So the owner's and the handle's bytes are put back to fixed ones (their
// lengths stay as mutated): at most 18 owners and 33 handles, whose locks the
// flood gives back now and then (procedure 23).
bool bounded_state(Bytes &b)
{
    if (b.size() < 24 || at(b, 12) != kProg)
        return true;
    const char *l = layout(at(b, 20));
    if (l == nullptr)
        return true;
    size_t pos = flood::kArgs;
    for (; *l; ++l) {
        if (*l == 'i') {
            pos += 4;
            continue;
        }
        uint32_t len = at(b, pos);
        uint32_t bound = *l == 'o' ? 17 : 32;
        if (len > bound || pos + 4 + len > b.size())
            break;
        for (uint32_t i = 0; i < len && *l != 'x'; ++i)
            b[pos + 4 + i] = *l == 'o' ? uint8_t("ownerownerownerow"[i]) : uint8_t(0xC0 + i);
        pos += 4 + ((len + 3) & ~3u);
    }
    return true;
}

BaseCall base(uint32_t proc, const Args &a)
{
    return {wire::build_call(1, kProg, 1, proc, a.w.bytes()), a.fields, 10};
}

Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }

std::vector<BaseCall> base_calls()
{
    Bytes handle(32);
    for (size_t i = 0; i < 32; ++i)
        handle[i] = uint8_t(0xC0 + i);
    const Bytes owner = text("owner");
    std::vector<BaseCall> b;
    b.push_back(base(0, Args{}));
    b.push_back(base(1, Args{}));
    b.push_back(base(2, Args{}.bounded(text("lp         "), 11).bounded(text("REPORT"), 8).i32(7)));
    b.push_back(base(4, Args{}.bounded(text("users"), 32)));
    b.push_back(base(5, Args{}.count(3, 16).i32(0).i32(100).i32(4242)));
    b.push_back(base(6, Args{}.i32(0x7f000001)));
    b.push_back(base(7, Args{}.count(2, 16).i32(0).i32(4242)));
    b.push_back(base(20, Args{}.i32(4).i32(11).bounded(owner, 17).bounded(handle, 32).bounded({1, 2}, 32).i32(2).i32(1)));
    b.push_back(base(21, Args{}.i32(4).i32(12).bounded(owner, 17).bounded(handle, 32).bounded({}, 32).i32(2).i32(1)));
    b.push_back(base(22, Args{}.i32(0).i32(13).i32(-1).i32(7).bounded(owner, 17).bounded(handle, 32).bounded({9}, 32)
                             .i32(3).i32(100).i32(50)));
    b.push_back(base(24, Args{}.i32(0).i32(14).bounded(owner, 17).bounded(handle, 32).bounded({}, 32).i32(5).i32(100)
                             .i32(50)));
    b.push_back(base(23, Args{}.bounded(owner, 17)));
    return b;
}

bool sanitized()
{
    const auto image = sandbox::read_file(selkd_test::selkd_path());
    return image && image->find("__asan_init") != std::string::npos;
}

TEST(SelkdFlood, MutatedDatagramsLeaveItAliveAndCorrect)
{
    selkd_test::MountStandin mountd = selkd_test::start_mount_standin({});
    ASSERT_GT(mountd.pid, 0);
    selkd_test::Selkd d = selkd_test::start_selkd({selkd_test::kSpool});
    ASSERT_TRUE(d.registered);
    ASSERT_GT(d.daemon, 0);

    uint64_t total = sanitized() ? 125000 : 1000000;
    if (const char *s = std::getenv("FLOOD_DIVISOR"))
        total /= std::max(1ul, std::strtoul(s, nullptr, 10));
    const uint64_t warm = total / 20;
    flood::Generator gen(base_calls(), kProg, 5, bounded_state);
    std::printf("flood: %zu systematic mutations, then random ones; %llu datagrams%s\n", gen.systematic_count(),
                (unsigned long long)total, sanitized() ? " (sanitizer build: fewer)" : "");

    wire::Udp udp("127.0.0.1", d.port);
    wire::Udp cleaner("127.0.0.1", d.port);
    uint64_t batches = 0;
    // Gives back every lock of the owners the flood can make.
    auto give_back = [&] {
        if (++batches % 16)
            return;
        for (size_t n = 0; n <= 17; ++n)
            cleaner.call(kProg, 1, 23, Writer().string(std::string("ownerownerownerow").substr(0, n)).bytes(), 2000);
    };
    auto t0 = std::chrono::steady_clock::now();
    auto w = flood::udp_flood(udp, gen, warm, 64, kProg, 1, 2000, [&](const flood::Figures &) { give_back(); });
    ASSERT_TRUE(sandbox::alive(d.daemon));
    std::this_thread::sleep_for(500ms);
    long rss0 = sandbox::rss_kb(d.daemon);
    long peak = rss0;
    auto f = flood::udp_flood(udp, gen, total - warm, 64, kProg, 1, 2000, [&](const flood::Figures &) {
        give_back();
        if (batches % 64 == 0)
            peak = std::max(peak, sandbox::rss_kb(d.daemon));
    });
    ASSERT_TRUE(sandbox::alive(d.daemon)) << "selkd died during the flood\n" << d.output().substr(0, 2000);
    for (size_t n = 0; n <= 17; ++n)
        cleaner.call(kProg, 1, 23, Writer().string(std::string("ownerownerownerow").substr(0, n)).bytes(), 2000);
    long seconds = long(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0).count());
    EXPECT_TRUE(sandbox::wait_until([&] { return sandbox::children_of(d.daemon).empty(); }, 20s))
        << sandbox::children_of(d.daemon).size() << " child processes left";
    std::this_thread::sleep_for(500ms);
    long rss1 = sandbox::rss_kb(d.daemon);
    flood::print_figures("flood", f, w);
    std::printf("flood: %ld s; resident %ld kB after warm-up, %ld kB at the end (peak %ld kB), growth %ld kB\n", seconds,
                rss0, rss1, peak, rss1 - rss0);
    EXPECT_EQ(f.unanswered + w.unanswered, 0u);
    if (!sanitized()) {
        EXPECT_LT(rss1 - rss0, 1024) << "resident memory grew";
    }

    // Still correct: a share, a conflicting one refused, the unshare, and
    // then the other owner's share granted.
    lockwire::Handle h = lockwire::handle(0x42, 0x17);
    auto share = udp.call(kProg, 1, 20, lockwire::share_args(501, "alpha", lockwire::bytes(h), 2, 1));
    ASSERT_TRUE(share && share->success());
    ASSERT_EQ(share->results.size(), 16u) << wire::hex(share->results);
    EXPECT_EQ(at(share->results, 4), 501u);
    EXPECT_EQ(at(share->results, 8), 0u) << "share refused";
    auto denied = udp.call(kProg, 1, 20, lockwire::share_args(502, "beta", lockwire::bytes(h), 1, 3));
    ASSERT_TRUE(denied && denied->success());
    EXPECT_EQ(at(denied->results, 8), 1u) << "conflicting share granted";
    auto unshare = udp.call(kProg, 1, 21, lockwire::share_args(503, "alpha", lockwire::bytes(h), 2, 1));
    ASSERT_TRUE(unshare && unshare->success());
    EXPECT_EQ(at(unshare->results, 4), 503u);
    EXPECT_EQ(at(unshare->results, 8), 0u) << "unshare failed";
    auto granted = udp.call(kProg, 1, 20, lockwire::share_args(504, "beta", lockwire::bytes(h), 1, 3));
    ASSERT_TRUE(granted && granted->success());
    EXPECT_EQ(at(granted->results, 8), 0u) << "the share was not given back";

    std::string out = d.output();
    EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << out.substr(0, 4000);
    EXPECT_EQ(out.find("runtime error"), std::string::npos) << out.substr(0, 4000);
    EXPECT_TRUE(sandbox::alive(d.daemon));
    selkd_test::stop_selkd(d);
}

} // namespace
