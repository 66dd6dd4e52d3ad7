// The coders of both programs: every argument record decodes whole, and
// answers false when cut short anywhere or longer than the protocol
// allows; results are laid out as RFC 1094 says; statuses come from errno.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>

#include "records.h"
#include "rpc_messages.h"
#include "wire_bytes.h"

namespace {

using wire::bytes;

// One argument record: `make` builds a complete, valid one and `decode` runs its decoder. The
// decoded values are dropped, as these cases ask only whether the bytes are taken or refused.
struct argument_case {
    const char *name;
    std::function<bytes()> make;
    std::function<bool(xdr_reader &)> decode;
};

// A handle and a name, the diropargs that the create, rename, link and symlink records are also
// built from.
bytes dirop(const std::string &name)
{
    bytes b;
    wire::handle(b);
    wire::text(b, name);
    return b;
}

// Each call gets a fresh reader, since decoding moves its position. Bytes left over after the
// record are not noticed here.
bool decodes(const argument_case &c, const bytes &b)
{
    xdr_reader in(b.data(), b.size());
    return c.decode(in);
}

const argument_case argument_cases[] = {
    {"handle", [] { bytes b; wire::handle(b); return b; },
     [](xdr_reader &in) { nfs_handle h; return decode_handle(in, h); }},
    {"diropargs", [] { return dirop("file.txt"); },
     [](xdr_reader &in) { diropargs a; return decode_diropargs(in, a); }},
    {"sattrargs", [] { bytes b; wire::handle(b); wire::sattr(b); return b; },
     [](xdr_reader &in) { sattrargs a; return decode_sattrargs(in, a); }},
    {"readargs", [] { bytes b; wire::handle(b); wire::word(b, 0); wire::word(b, 8192); wire::word(b, 0); return b; },
     [](xdr_reader &in) { readargs a; return decode_readargs(in, a); }},
    {"writeargs", [] {
         // The three words are beginoffset, offset and totalcount; the data follows with its own
         // length.
         bytes b; wire::handle(b); wire::word(b, 0); wire::word(b, 4096); wire::word(b, 0);
         wire::text(b, std::string(100, 'd')); return b; },
     [](xdr_reader &in) { writeargs a; return decode_writeargs(in, a); }},
    {"createargs", [] { bytes b = dirop("new"); wire::sattr(b); return b; },
     [](xdr_reader &in) { createargs a; return decode_createargs(in, a); }},
    {"renameargs", [] { bytes b = dirop("from"); bytes t = dirop("to"); b.insert(b.end(), t.begin(), t.end()); return b; },
     [](xdr_reader &in) { renameargs a; return decode_renameargs(in, a); }},
    {"linkargs", [] { bytes b; wire::handle(b); bytes t = dirop("to"); b.insert(b.end(), t.begin(), t.end()); return b; },
     [](xdr_reader &in) { linkargs a; return decode_linkargs(in, a); }},
    {"symlinkargs", [] { bytes b = dirop("link"); wire::text(b, "../target"); wire::sattr(b); return b; },
     [](xdr_reader &in) { symlinkargs a; return decode_symlinkargs(in, a); }},
    {"readdirargs", [] { bytes b; wire::handle(b); wire::word(b, 0); wire::word(b, 4096); return b; },
     [](xdr_reader &in) { readdirargs a; return decode_readdirargs(in, a); }},
    {"dirpath", [] { bytes b; wire::text(b, "/export/pcs"); return b; },
     [](xdr_reader &in) { nfs_path p; return decode_dirpath(in, p); }},
};

} // namespace

TEST(Records, EveryArgumentRecordDecodesWholeAndRefusesEveryTruncation)
{
    for (const argument_case &c : argument_cases) {
        const bytes whole = c.make();
        EXPECT_TRUE(decodes(c, whole)) << c.name;
        // Cuts inside the padding count as well: "/export/pcs" takes 4 + 11 bytes and one of
        // padding, so 15 of its 16 bytes must still be refused.
        for (std::size_t cut = 0; cut < whole.size(); ++cut) {
            bytes part(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
            EXPECT_FALSE(decodes(c, part)) << c.name << " cut to " << cut << " bytes";
        }
    }
}

TEST(Records, LimitsOfNamesPathsAndDataAreTakenAndOneMoreIsRefused)
{
    struct limit_case {
        const char *what;
        std::function<bytes(std::size_t)> make;
        std::function<bool(xdr_reader &)> decode;
        // The longest length that must be taken; `make` is called with it and with one more.
        std::size_t most;
    } cases[] = {
        {"name", [](std::size_t n) { return dirop(std::string(n, 'n')); },
         [](xdr_reader &in) { diropargs a; return decode_diropargs(in, a); }, nfs_max_name},
        {"symlink text", [](std::size_t n) { bytes b = dirop("l"); wire::text(b, std::string(n, 't')); wire::sattr(b); return b; },
         [](xdr_reader &in) { symlinkargs a; return decode_symlinkargs(in, a); }, nfs_max_path},
        {"dirpath", [](std::size_t n) { std::string p(n, 'p'); p[0] = '/'; bytes b; wire::text(b, p); return b; },
         [](xdr_reader &in) { nfs_path p; return decode_dirpath(in, p); }, nfs_max_path},
        {"write data", [](std::size_t n) {
             bytes b; wire::handle(b); wire::word(b, 0); wire::word(b, 0); wire::word(b, 0);
             wire::text(b, std::string(n, 'd')); return b; },
         [](xdr_reader &in) { writeargs a; return decode_writeargs(in, a); }, nfs_max_data},
    };
    for (const limit_case &c : cases) {
        const bytes at_limit = c.make(c.most);
        xdr_reader in(at_limit.data(), at_limit.size());
        EXPECT_TRUE(c.decode(in)) << c.what << " of " << c.most << " bytes";
        // The longer record is complete too, so only the limit can refuse it.
        const bytes over = c.make(c.most + 1);
        xdr_reader over_in(over.data(), over.size());
        EXPECT_FALSE(c.decode(over_in)) << c.what << " of " << c.most + 1 << " bytes";
    }
    // A length word far beyond the bytes that follow.
    bytes huge;
    wire::handle(huge);
    // No bytes follow this length, so it has to be checked against what is left. Adding it to the
    // 36 bytes already read would wrap to 20 in 32 bits and look harmless.
    wire::word(huge, 0xfffffff0u);
    xdr_reader in(huge.data(), huge.size());
    diropargs a;
    EXPECT_FALSE(decode_diropargs(in, a));
}

TEST(Records, NamesKeepTheirBytesAndLength)
{
    // The explicit 8 keeps the NUL and what follows it; without it the string would end after
    // "with".
    const std::string name("with\0nul", 8);
    const bytes b = dirop(name);
    xdr_reader in(b.data(), b.size());
    diropargs a;
    ASSERT_TRUE(decode_diropargs(in, a));
    // Compared by the decoded length, as reading up to the first NUL would give only four bytes.
    EXPECT_EQ(std::string(a.name.text, a.name.length), name);
}

TEST(Records, WrittenDataPointsIntoTheRequest)
{
    bytes b;
    wire::handle(b, 0x11);
    // beginoffset, offset and totalcount get different values, so taking the wrong word for the
    // offset would show.
    wire::word(b, 1);
    wire::word(b, 512);
    wire::word(b, 3);
    wire::text(b, "abcde");
    xdr_reader in(b.data(), b.size());
    writeargs a;
    ASSERT_TRUE(decode_writeargs(in, a));
    EXPECT_EQ(a.file.bytes[0], 0x11);
    EXPECT_EQ(a.offset, 512u);
    // The data's own length, neither the totalcount of 3 nor the 8 bytes it fills with padding.
    EXPECT_EQ(a.length, 5u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(a.data), a.length), "abcde");
    // `a.data` lies inside the request and is no copy, so the request's bytes must outlive the
    // decoded record.
    EXPECT_GE(a.data, b.data());
    EXPECT_LE(a.data + a.length, b.data() + b.size());
}

TEST(Records, StatusesComeFromErrnoValues)
{
    // The protocol's numbers are not always the system's: ENOTEMPTY is 39 on Linux but 66 in NFS.
    // The last row holds errors that version 2 has no status for; they become 5, NFSERR_IO.
    const struct {
        int error;
        std::uint32_t status;
    } cases[] = {
        {0, 0}, {EPERM, 1}, {ENOENT, 2}, {EIO, 5}, {ENXIO, 6}, {EACCES, 13}, {EEXIST, 17},
        {ENODEV, 19}, {ENOTDIR, 20}, {EISDIR, 21}, {EFBIG, 27}, {ENOSPC, 28}, {EROFS, 30},
        {ENAMETOOLONG, 63}, {ENOTEMPTY, 66}, {EDQUOT, 69}, {ESTALE, 70},
        {EXDEV, 5}, {EINVAL, 5}, {ELOOP, 5}, {ENOSYS, 5}, {EBUSY, 5},
    };
    for (const auto &c : cases)
        EXPECT_EQ(nfs_status_of(c.error), c.status) << "errno " << c.error;
}

TEST(Records, ResultsAreLaidOutAsTheProtocolSays)
{
    unsigned char buffer[256];
    nfs_handle h;
    // Each byte holds its own index, so a handle written at the wrong place is seen below.
    for (std::size_t i = 0; i < nfs_handle_size; ++i)
        h.bytes[i] = static_cast<unsigned char>(i);
    // Lengths are in bytes. A refusal is the status word alone, even when a handle is passed, and
    // the encoders must cope with null results then. statfsres is a status and five words, fattr
    // 17 words.
    struct {
        const char *what;
        std::function<void(xdr_writer &)> encode;
        std::size_t length;
    } cases[] = {
        {"fhstatus granted", [&](xdr_writer &o) { encode_fhstatus(o, 0, &h); }, 4 + 32},
        {"fhstatus refused", [&](xdr_writer &o) { encode_fhstatus(o, 13, &h); }, 4},
        {"attrstat refused", [&](xdr_writer &o) { encode_attrstat(o, NFSERR_STALE, nullptr); }, 4},
        {"diropres refused", [&](xdr_writer &o) { encode_diropres(o, NFSERR_NOENT, nullptr, nullptr); }, 4},
        {"statfsres", [&](xdr_writer &o) { nfs2_statfs fs{8192, 4096, 10, 5, 4}; encode_statfsres(o, NFS_OK, &fs); }, 24},
        {"fattr", [&](xdr_writer &o) { encode_fattr(o, nfs2_attributes{}); }, 68},
    };
    for (auto &c : cases) {
        xdr_writer out(buffer, sizeof buffer);
        c.encode(out);
        EXPECT_TRUE(out.ok) << c.what;
        EXPECT_EQ(out.length(), c.length) << c.what;
    }
    xdr_writer out(buffer, sizeof buffer);
    encode_fhstatus(out, 0, &h);
    bytes b(buffer, buffer + out.length());
    wire::reader r{b};
    EXPECT_EQ(r.word(), 0u);
    EXPECT_EQ(b[4], 0);
    // The handle fills bytes 4 to 35, after the status word, so its last byte, 31, is at 35.
    EXPECT_EQ(b[35], 31);

    // A writer never passes its end.
    unsigned char small[10];
    // Ten bytes have room for the status but not for the 32 of the handle, so the writer must fail
    // partway and keep its length within the buffer.
    xdr_writer tight(small, sizeof small);
    encode_fhstatus(tight, 0, &h);
    EXPECT_FALSE(tight.ok);
    EXPECT_LE(tight.length(), sizeof small);
}

TEST(Records, ReaddirEntrySizesCountPaddedNames)
{
    // An entry has four fixed words, which are the mark that it follows, the file id, the name's
    // length and the cookie, plus the name rounded up to a multiple of 4: 5 letters give 16 + 8 =
    // 24.
    EXPECT_EQ(readdir_entry_size(1), 20u);
    EXPECT_EQ(readdir_entry_size(4), 20u);
    EXPECT_EQ(readdir_entry_size(5), 24u);
    EXPECT_EQ(readdir_entry_size(0), 16u);
}
