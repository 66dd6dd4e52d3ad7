// Sixteen PCs at once, each its own socket on its own address, on tmpfs,
// ext4 and xfs: each creates a file, writes 1 MiB into it in 8 KiB pieces
// over UDP with several calls outstanding, some datagrams sent twice and
// some replies lost (those calls are retransmitted, same xid), and every
// byte must arrive, read back through the file system and through NFS READ.
#include <gtest/gtest.h>

#include <cstdio>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "nfs2d_process.h"
#include "nfs_wire.h"
#include "pc_client.h"
#include "rpc.h"
#include "sandbox.h"
#include "sandbox_images.h"

namespace {

using wire::Bytes;

constexpr int kPcs = 16;
constexpr uint32_t kPiece = 8192;
constexpr uint32_t kFileSize = 1 << 20;
constexpr size_t kPieces = kFileSize / kPiece;
const std::string kExport = "/export/pcs";

std::string file_name(int pc)
{
    char name[16];
    std::snprintf(name, sizeof name, "pc-%02d", pc);
    return name;
}

// The byte at `offset` of PC `pc`'s file: a piece written at the wrong place
// or into the wrong file shows.
uint8_t pattern(int pc, uint32_t offset)
{
    const uint32_t piece = offset / kPiece;
    return uint8_t((offset * 131u) ^ (offset >> 8) ^ (piece * 71u) ^ (uint32_t(pc) * 29u));
}

Bytes piece_of(int pc, size_t index)
{
    Bytes b(kPiece);
    for (uint32_t i = 0; i < kPiece; ++i)
        b[i] = pattern(pc, uint32_t(index) * kPiece + i);
    return b;
}

std::string where_differs(const std::string &got, int pc)
{
    if (got.size() != kFileSize)
        return "size " + std::to_string(got.size()) + " instead of " + std::to_string(kFileSize);
    for (uint32_t i = 0; i < kFileSize; ++i)
        if (uint8_t(got[i]) != pattern(pc, i))
            return "first wrong byte at offset " + std::to_string(i) + " (piece " + std::to_string(i / kPiece) + ")";
    return {};
}

struct Outcome {
    std::string fault;
    Bytes created;      // the handle CREATE gave
    loadpc::Tally tally;
};

// What one PC does: CREATE (answered twice alike when sent again), LOOKUP
// (the same handle), the writes, GETATTR (the size) and the reads.
void one_pc(int pc, loadpc::Pc &client, const Bytes &root, std::latch &start, Outcome &out)
{
    const int slow = loadrun::sanitized() ? 4 : 1;
    auto fail = [&](const std::string &what) { out.fault = file_name(pc) + ": " + what; };
    start.arrive_and_wait();

    const Bytes create = nfswire::create_args(root, file_name(pc), nfswire::Sattr{.mode = 0644, .size = 0});
    auto created = client.call(nfswire::CREATE, create, 1000 * slow);
    auto first = created ? nfswire::parse_diropres(*created) : std::nullopt;
    if (!first || first->status != 0)
        return fail("CREATE not answered NFS_OK" + (created ? ": " + wire::hex(*created).substr(0, 80) : ""));
    out.created = first->fh;
    // The same datagram once more, as after a lost reply: the first reply
    // again, not a second execution.
    auto again = client.resend_last(3000 * slow);
    auto second = again ? nfswire::parse_diropres(*again) : std::nullopt;
    if (!second || second->status != 0 || second->fh != first->fh)
        return fail("CREATE sent again not answered as the first time: " +
                    (again ? wire::hex(*again).substr(0, 80) : std::string("no reply")));
    auto looked = client.call(nfswire::LOOKUP, nfswire::diropargs(root, file_name(pc)), 1000 * slow);
    auto lookup = looked ? nfswire::parse_diropres(*looked) : std::nullopt;
    if (!lookup || lookup->status != 0 || lookup->fh != first->fh)
        return fail("LOOKUP did not give CREATE's handle");
    const Bytes fh = first->fh;

    loadpc::Pc::Options options;
    options.window = 4;
    options.timeout_ms = 700 * slow;
    options.give_up_ms = 60000 * slow;
    // Every fifth piece, and a few more per PC, goes out twice at once.
    options.twice = [pc](size_t i) { return i % 5 == 0 || (i * 7 + size_t(pc)) % 13 == 0; };
    // A few replies are lost on the way: those writes are retransmitted,
    // after they were done, with the same xid.
    options.lose = [pc](size_t i) { return (i + size_t(pc)) % 41 == 3; };
    std::string fault = client.exchange(
        nfswire::WRITE, kPieces,
        [&](size_t i) { return nfswire::write_args(fh, uint32_t(i * kPiece), piece_of(pc, i)); },
        [](size_t, const Bytes &results) -> std::string {
            auto a = nfswire::parse_attrstat(results);
            if (!a)
                return "WRITE result undecodable";
            if (a->status != 0)
                return "WRITE answered status " + std::to_string(a->status);
            return {};
        },
        options);
    if (!fault.empty())
        return fail(fault);

    auto attrs = client.call(nfswire::GETATTR, nfswire::fh_only(fh), 1000 * slow);
    auto got = attrs ? nfswire::parse_attrstat(*attrs) : std::nullopt;
    if (!got || got->status != 0 || got->attrs.size != kFileSize)
        return fail("GETATTR after the writes: " + (got ? "size " + std::to_string(got->attrs.size) : "no answer"));

    options.twice = [](size_t i) { return i % 9 == 0; };
    options.lose = [pc](size_t i) { return (i + size_t(pc)) % 53 == 5; };
    fault = client.exchange(
        nfswire::READ, kPieces, [&](size_t i) { return nfswire::read_args(fh, uint32_t(i * kPiece), kPiece); },
        [&](size_t i, const Bytes &results) -> std::string {
            auto r = nfswire::parse_readres(results);
            if (!r)
                return "READ result undecodable";
            if (r->status != 0)
                return "READ answered status " + std::to_string(r->status);
            if (r->data != piece_of(pc, i))
                return "READ of piece " + std::to_string(i) + " gave other bytes (" +
                       std::to_string(r->data.size()) + " bytes)";
            return {};
        },
        options);
    if (!fault.empty())
        return fail(fault);
    out.tally = client.tally();
}

// The export is the sandbox's tmpfs, or an ext4 or xfs image mounted there:
// writes reach the disk's own file system code and its syncs.
class Nfs2dLoad : public testing::TestWithParam<const char *> {};

TEST_P(Nfs2dLoad, SixteenPcsWriteAMegabyteEachOverUdpAndEveryByteArrives)
{
    const std::string fstype = GetParam();
    sandbox::make_dirs(kExport, 0755);
    if (fstype != "tmpfs") {
        if (!sandbox::image_type_available(fstype))
            GTEST_SKIP() << "no mkfs for " << fstype;
        std::string error;
        ASSERT_TRUE(sandbox::mount_image(kExport, fstype, fstype == "xfs" ? 300 : 64, error)) << error;
        // mkfs leaves lost+found on ext4; the PCs' files are counted apart.
        sandbox::remove_all(kExport + "/lost+found");
    }
    auto daemon = loadrun::start_nfs2d(kExport + " *(rw,insecure,no_root_squash)\n");
    ASSERT_TRUE(daemon);
    std::string why;
    auto root = loadrun::mount_handle(kExport, &why);
    ASSERT_TRUE(root) << why;
    ASSERT_EQ(root->size(), 32u);

    // Every PC counts its transaction ids from the same start, as PCs of
    // one kind booted alike do: only the address and port tell their calls
    // apart in the retransmission cache.
    std::vector<std::unique_ptr<loadpc::Pc>> pcs;
    for (int pc = 0; pc < kPcs; ++pc) {
        pcs.push_back(std::make_unique<loadpc::Pc>("127.0.3." + std::to_string(pc + 1), "127.0.0.1",
                                                   daemon->nfs_port, 0x00010000u));
        ASSERT_TRUE(pcs.back()->ok()) << "no socket for " << file_name(pc);
    }
    std::vector<Outcome> outcomes(kPcs);
    {
        std::latch start(kPcs);
        std::vector<std::jthread> threads;
        for (int pc = 0; pc < kPcs; ++pc)
            threads.emplace_back([&, pc] { one_pc(pc, *pcs[size_t(pc)], *root, start, outcomes[size_t(pc)]); });
    }

    loadpc::Tally sum;
    for (int pc = 0; pc < kPcs; ++pc) {
        const Outcome &o = outcomes[size_t(pc)];
        EXPECT_EQ(o.fault, "");
        sum.calls += o.tally.calls;
        sum.doubled += o.tally.doubled;
        sum.retransmitted += o.tally.retransmitted;
        sum.dropped += o.tally.dropped;
        sum.replies += o.tally.replies;
        sum.late_replies += o.tally.late_replies;
        // Through the file system, beside the server.
        auto content = sandbox::read_file(kExport + "/" + file_name(pc));
        ASSERT_TRUE(content) << file_name(pc) << " missing in the export";
        EXPECT_EQ(where_differs(*content, pc), "") << file_name(pc) << " in the file system";
    }
    // Sixteen files and nothing else in the directory.
    auto listing = sandbox::shell("ls -A " + kExport + " | wc -l");
    EXPECT_EQ(listing.out, std::to_string(kPcs) + "\n");
    std::printf("%d PCs: %llu calls, %llu sent twice at once, %llu replies dropped as lost, %llu retransmitted "
                "after a timeout, %llu replies (%llu to calls already answered)\n",
                kPcs, (unsigned long long)sum.calls, (unsigned long long)sum.doubled,
                (unsigned long long)sum.dropped, (unsigned long long)sum.retransmitted, (unsigned long long)sum.replies,
                (unsigned long long)sum.late_replies);

    EXPECT_TRUE(sandbox::alive(daemon->pid));
    const std::string output = daemon->output();
    EXPECT_EQ(output.find("Sanitizer"), std::string::npos) << output.substr(0, 4000);
    EXPECT_EQ(output.find("runtime error"), std::string::npos) << output.substr(0, 4000);
    EXPECT_TRUE(loadrun::stop_nfs2d(*daemon)) << "nfs2d did not exit on SIGTERM";
}

INSTANTIATE_TEST_SUITE_P(FileSystems, Nfs2dLoad, testing::Values("tmpfs", "ext4", "xfs"),
                         [](const testing::TestParamInfo<const char *> &info) { return std::string(info.param); });

} // namespace
