// A bounded flood of mutated calls at nfs2d, over UDP and over TCP: every
// procedure of NFS version 2 and of MOUNT version 1, built on real handles
// from a MNT and LOOKUPs so that mutations reach the file layer.  A NULL
// call must be answered after every batch (on a new connection, if the
// daemon closed one); at the end the daemon still answers NULL and a real
// GETATTR, its handles are the same, and its resident memory has not grown
// beyond a bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

#include <unistd.h>

#include "flood.h"
#include "nfs2d_process.h"
#include "nfs_wire.h"
#include "rpc.h"
#include "sandbox.h"
#include "tcp_flood.h"

namespace {

using namespace std::chrono_literals;
using flood::Args;
using flood::BaseCall;
using wire::Bytes;
namespace nw = nfswire;

const std::string kExport = "/export/flood";

// AUTH_UNIX credentials of root with one group: the flood reaches the file
// system as root (the export does not squash), and the credential's own
// lengths and group count are mutated too.
const wire::AuthUnix kRoot{.stamp = 7, .machine = "pc", .uid = 0, .gid = 0, .gids = {0}};
// Offsets of the credential's length fields in a call that carries kRoot:
// body length (bound 400), machine name length (255), group count (16).
const std::vector<flood::Field> kCredFields = {{28, 400}, {36, 255}, {52, 16}};

// A base call with the arguments `a`; the offsets that Args recorded (as if
// the header had AUTH_NONE) are moved behind the credentials.
BaseCall base(uint32_t program, uint32_t version, uint32_t proc, const Args &a, unsigned weight = 10,
              bool as_root = true)
{
    Bytes call = wire::build_call(1, program, version, proc, a.w.bytes(),
                                  as_root ? std::optional<wire::AuthUnix>(kRoot) : std::nullopt);
    const size_t shift = call.size() - a.w.size() - flood::kArgs;
    std::vector<flood::Field> fields = as_root ? kCredFields : std::vector<flood::Field>{};
    for (flood::Field f : a.fields)
        fields.push_back({f.offset + shift, f.bound});
    return {call, fields, weight};
}

Args fh(Args a, const Bytes &handle)
{
    a.w.fixed(handle);
    return a;
}

Args sattr(Args a, uint32_t mode)
{
    a.i32(int32_t(mode)).i32(-1).i32(-1).i32(-1).i32(-1).i32(-1).i32(-1).i32(-1);
    return a;
}

struct Handles {
    Bytes root, file, dir, link;
};

std::vector<BaseCall> nfs_calls(const Handles &h)
{
    constexpr uint32_t P = nw::kNfsProgram;
    const Bytes small(512, 0x5a), full(nw::kMaxData, 0xa5);
    std::vector<BaseCall> b;
    b.push_back(base(P, 2, nw::NULLPROC, Args{}, 3));
    b.push_back(base(P, 2, nw::GETATTR, fh(Args{}, h.file)));
    b.push_back(base(P, 2, nw::GETATTR, fh(Args{}, h.root), 3, false));
    b.push_back(base(P, 2, nw::SETATTR, sattr(fh(Args{}, h.file), 0644)));
    b.push_back(base(P, 2, nw::ROOT, Args{}, 3));
    b.push_back(base(P, 2, nw::LOOKUP, fh(Args{}, h.root).string("f", nw::kNameMax)));
    b.push_back(base(P, 2, nw::LOOKUP, fh(Args{}, h.dir).string("..", nw::kNameMax), 5));
    b.push_back(base(P, 2, nw::READLINK, fh(Args{}, h.link)));
    b.push_back(base(P, 2, nw::READ, fh(Args{}, h.file).i32(0).count(nw::kMaxData, nw::kMaxData).i32(0)));
    b.push_back(base(P, 2, nw::WRITECACHE, Args{}, 3));
    b.push_back(base(P, 2, nw::WRITE, fh(Args{}, h.file).i32(0).i32(4096).i32(0).bounded(small, nw::kMaxData)));
    b.push_back(base(P, 2, nw::WRITE, fh(Args{}, h.file).i32(0).i32(0).i32(0).bounded(full, nw::kMaxData), 2));
    b.push_back(base(P, 2, nw::CREATE, sattr(fh(Args{}, h.dir).string("c", nw::kNameMax), 0644)));
    b.push_back(base(P, 2, nw::REMOVE, fh(Args{}, h.dir).string("c", nw::kNameMax)));
    b.push_back(base(P, 2, nw::RENAME,
                     fh(fh(Args{}, h.dir).string("c", nw::kNameMax), h.dir).string("c2", nw::kNameMax)));
    b.push_back(base(P, 2, nw::LINK, fh(fh(Args{}, h.file), h.dir).string("hard", nw::kNameMax)));
    b.push_back(base(P, 2, nw::SYMLINK,
                     sattr(fh(Args{}, h.dir).string("s", nw::kNameMax).string("../f", nw::kPathMax), 0777)));
    b.push_back(base(P, 2, nw::MKDIR, sattr(fh(Args{}, h.dir).string("m", nw::kNameMax), 0755)));
    b.push_back(base(P, 2, nw::RMDIR, fh(Args{}, h.dir).string("m", nw::kNameMax)));
    b.push_back(base(P, 2, nw::READDIR, fh(Args{}, h.dir).i32(0).count(4096, nw::kMaxData)));
    b.push_back(base(P, 2, nw::READDIR, fh(Args{}, h.root).i32(0).count(512, nw::kMaxData), 5, false));
    b.push_back(base(P, 2, nw::STATFS, fh(Args{}, h.root)));
    return b;
}

std::vector<BaseCall> mount_calls()
{
    constexpr uint32_t P = nw::kMountProgram;
    std::vector<BaseCall> b;
    b.push_back(base(P, 1, nw::MNT_NULL, Args{}, 3));
    b.push_back(base(P, 1, nw::MNT, Args{}.string(kExport, nw::kPathMax)));
    b.push_back(base(P, 1, nw::MNT, Args{}.string(kExport + "/d", nw::kPathMax), 5, false));
    b.push_back(base(P, 1, nw::DUMP, Args{}));
    b.push_back(base(P, 1, nw::UMNT, Args{}.string(kExport, nw::kPathMax)));
    b.push_back(base(P, 1, nw::UMNTALL, Args{}, 5));
    b.push_back(base(P, 1, nw::EXPORT, Args{}));
    return b;
}

uint64_t scaled(uint64_t full)
{
    if (const char *s = std::getenv("FLOOD_DIVISOR"))
        full /= std::max(1ul, std::strtoul(s, nullptr, 10));
    return loadrun::sanitized() ? full / 8 : full;
}

std::optional<Bytes> lookup(wire::Udp &udp, const Bytes &dir, const std::string &name)
{
    auto r = udp.call(nw::kNfsProgram, 2, nw::LOOKUP, nw::diropargs(dir, name), 5000, nw::root_cred());
    auto d = r && r->success() ? nw::parse_diropres(r->results) : std::nullopt;
    if (!d || d->status != 0)
        return std::nullopt;
    return d->fh;
}

struct Soak {
    flood::Figures warm, main;
    long rss_warm = 0, rss_mid = 0, rss_end = 0, peak = 0;
};

// Floods one program's port: a warm-up twentieth, a pause, then the rest
// while the daemon's resident memory is sampled, once of them at half way.
// A leak grows in both halves; memory that is touched once (a worker's
// first request, which a loaded machine may put off) grows in the first.
Soak soak(pid_t daemon, uint16_t port, uint32_t program, uint32_t version, std::vector<BaseCall> bases,
          uint64_t total, uint32_t seed)
{
    flood::Generator gen(std::move(bases), program, seed);
    std::printf("flood of program %u: %zu systematic mutations, then random ones; %llu datagrams%s\n", program,
                gen.systematic_count(), (unsigned long long)total,
                loadrun::sanitized() ? " (sanitizer build: fewer)" : "");
    const int timeout = loadrun::sanitized() ? 10000 : 3000;
    wire::Udp udp("127.0.0.1", port);
    Soak s;
    s.warm = flood::udp_flood(udp, gen, total / 20, 64, program, version, timeout, [](const flood::Figures &) {});
    std::this_thread::sleep_for(500ms);
    s.rss_warm = s.peak = sandbox::rss_kb(daemon);
    uint64_t batches = 0;
    s.main = flood::udp_flood(udp, gen, total - total / 20, 64, program, version, timeout,
                              [&](const flood::Figures &f) {
                                  if (s.rss_mid == 0 && f.sent >= (total - total / 20) / 2)
                                      s.rss_mid = sandbox::rss_kb(daemon);
                                  if (++batches % 64 == 0)
                                      s.peak = std::max(s.peak, sandbox::rss_kb(daemon));
                              });
    std::this_thread::sleep_for(500ms);
    s.rss_end = sandbox::rss_kb(daemon);
    return s;
}

// The tree, the daemon and the handles every flood starts from.
struct Target {
    std::optional<loadrun::Nfs2d> daemon;
    Handles h;
    std::string fault;
};

Target start_target()
{
    Target t;
    sandbox::make_dirs(kExport + "/d", 0755);
    sandbox::write_file(kExport + "/f", std::string(20000, 'f'));
    if (::symlink("f", (kExport + "/l").c_str()) != 0)
        t.fault = "no symbolic link";
    t.daemon = loadrun::start_nfs2d(kExport + " *(rw,insecure,no_root_squash)\n");
    if (!t.daemon) {
        t.fault = "nfs2d did not start";
        return t;
    }
    auto root = loadrun::mount_handle(kExport, &t.fault);
    if (!root)
        return t;
    wire::Udp udp("127.0.0.1", t.daemon->nfs_port);
    t.h = {*root, lookup(udp, *root, "f").value_or(Bytes()), lookup(udp, *root, "d").value_or(Bytes()),
           lookup(udp, *root, "l").value_or(Bytes())};
    if (t.h.file.size() != 32 || t.h.dir.size() != 32 || t.h.link.size() != 32)
        t.fault = "no LOOKUP of f, d or l";
    return t;
}

// After a flood: NULL of both programs, the same handles, a real GETATTR,
// no report of a sanitizer, and a clean exit on SIGTERM.
void still_correct(Target &t)
{
    std::string why;
    wire::Udp udp("127.0.0.1", t.daemon->nfs_port);
    wire::Udp mount("127.0.0.1", t.daemon->mount_port);
    EXPECT_TRUE(mount.call(nw::kMountProgram, 1, 0, {}, 5000)) << "MOUNT NULL unanswered";
    EXPECT_TRUE(udp.call(nw::kNfsProgram, 2, 0, {}, 5000)) << "NFS NULL unanswered";
    auto again = loadrun::mount_handle(kExport, &why);
    ASSERT_TRUE(again) << why;
    EXPECT_EQ(*again, t.h.root) << "MNT gives another handle after the flood";
    EXPECT_EQ(lookup(udp, t.h.root, "f").value_or(Bytes()), t.h.file) << "LOOKUP of f gives another handle";
    auto attrs = udp.call(nw::kNfsProgram, 2, nw::GETATTR, nw::fh_only(t.h.file), 5000, nw::root_cred());
    ASSERT_TRUE(attrs && attrs->success()) << "GETATTR unanswered";
    auto a = nw::parse_attrstat(attrs->results);
    ASSERT_TRUE(a) << wire::hex(attrs->results);
    EXPECT_EQ(a->status, 0u);
    EXPECT_EQ(a->attrs.type, 1u) << "f is no longer a regular file";

    const std::string output = t.daemon->output();
    EXPECT_EQ(output.find("Sanitizer"), std::string::npos) << output.substr(0, 4000);
    EXPECT_EQ(output.find("runtime error"), std::string::npos) << output.substr(0, 4000);
    EXPECT_TRUE(loadrun::stop_nfs2d(*t.daemon)) << "nfs2d did not exit on SIGTERM";
}

// Every base call, unmutated, is a call the daemon takes (accepted,
// SUCCESS), so that the mutations start from valid ones; the statuses of
// NFS's results are printed.
void bases_are_valid(uint16_t port, const std::vector<BaseCall> &bases, const char *label)
{
    wire::Udp udp("127.0.0.1", port);
    std::string statuses;
    uint32_t xid = 0x55000000;
    for (const BaseCall &b : bases) {
        Bytes call = b.call;
        flood::put32(call, 0, ++xid);
        udp.send(call);
        auto reply = udp.reply_to(xid, 5000);
        ASSERT_TRUE(reply) << label << ": no reply to " << wire::hex(call).substr(0, 120);
        EXPECT_TRUE(reply->success()) << label << ": refused: " << wire::hex(call).substr(0, 120);
        auto status = nw::status_of(reply->results);
        statuses += " " + std::to_string(flood::at(call, 20)) + ":" + (status ? std::to_string(*status) : "-");
    }
    std::printf("%s base calls, procedure:status of the result's first word:%s\n", label, statuses.c_str());
}

TEST(Nfs2dFlood, MutatedDatagramsOfBothProgramsLeaveItAliveCorrectAndFlat)
{
    Target t = start_target();
    ASSERT_EQ(t.fault, "");
    bases_are_valid(t.daemon->nfs_port, nfs_calls(t.h), "NFS");
    bases_are_valid(t.daemon->mount_port, mount_calls(), "MOUNT");
    const pid_t pid = t.daemon->pid;
    auto t0 = std::chrono::steady_clock::now();
    Soak nfs = soak(pid, t.daemon->nfs_port, nw::kNfsProgram, 2, nfs_calls(t.h), scaled(1000000), 11);
    ASSERT_TRUE(sandbox::alive(pid)) << "nfs2d died in the NFS flood\n" << t.daemon->output().substr(0, 4000);
    Soak mnt = soak(pid, t.daemon->mount_port, nw::kMountProgram, 1, mount_calls(), scaled(200000), 12);
    ASSERT_TRUE(sandbox::alive(pid)) << "nfs2d died in the MOUNT flood\n" << t.daemon->output().substr(0, 4000);
    const long seconds =
        long(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0).count());

    for (const auto &[label, s] : {std::pair{"NFS flood", &nfs}, std::pair{"MOUNT flood", &mnt}}) {
        flood::print_figures(label, s->main, s->warm);
        std::printf("%s: resident %ld kB after warm-up, %ld kB half way, %ld kB at the end (peak %ld kB), "
                    "growth %ld kB, in the second half %ld kB\n",
                    label, s->rss_warm, s->rss_mid, s->rss_end, s->peak, s->rss_end - s->rss_warm,
                    s->rss_end - s->rss_mid);
        EXPECT_EQ(s->main.unanswered + s->warm.unanswered, 0u) << label << ": NULL calls unanswered";
        if (!loadrun::sanitized()) {
            EXPECT_GT(s->rss_mid, 0) << label << ": no sample half way";
            EXPECT_LT(s->rss_end - s->rss_mid, 2048) << label << ": resident memory grew";
        }
    }
    std::printf("floods: %ld s\n", seconds);
    still_correct(t);
}

TEST(Nfs2dFlood, MutatedRecordsOverTcpLeaveItAliveCorrectAndFlat)
{
    Target t = start_target();
    ASSERT_EQ(t.fault, "");
    const pid_t pid = t.daemon->pid;
    const int timeout = loadrun::sanitized() ? 15000 : 5000;
    std::mt19937 rng(21);
    struct Run {
        const char *label;
        uint16_t port;
        uint32_t program, version;
        std::vector<BaseCall> bases;
        uint64_t count;
    } runs[] = {
        {"NFS over TCP", t.daemon->nfs_port, nw::kNfsProgram, 2, nfs_calls(t.h), scaled(200000)},
        {"MOUNT over TCP", t.daemon->mount_port, nw::kMountProgram, 1, mount_calls(), scaled(40000)},
    };
    for (Run &r : runs) {
        // The daemon's bounded tables fill more slowly here than over UDP:
        // the first half of the flood is the warm-up.
        flood::Generator gen(r.bases, r.program, 31);
        auto warm = loadflood::tcp_flood(r.port, gen, r.count / 2, r.program, r.version, timeout, rng);
        std::this_thread::sleep_for(500ms);
        const long rss0 = sandbox::rss_kb(pid);
        auto f = loadflood::tcp_flood(r.port, gen, r.count - r.count / 2, r.program, r.version, timeout, rng);
        ASSERT_TRUE(sandbox::alive(pid)) << "nfs2d died in the flood " << r.label << "\n"
                                         << t.daemon->output().substr(0, 4000);
        std::this_thread::sleep_for(500ms);
        const long rss1 = sandbox::rss_kb(pid);
        flood::print_figures(r.label, f.calls, warm.calls);
        std::printf("%s: %llu connections closed by the daemon; resident %ld kB after warm-up, %ld kB at the end, "
                    "growth %ld kB\n",
                    r.label, (unsigned long long)(f.closed + warm.closed), rss0, rss1, rss1 - rss0);
        EXPECT_EQ(f.calls.unanswered + warm.calls.unanswered, 0u) << r.label << ": NULL calls unanswered";
        if (!loadrun::sanitized()) {
            EXPECT_LT(rss1 - rss0, 2048) << r.label << ": resident memory grew";
        }
    }
    still_correct(t);
}

} // namespace
