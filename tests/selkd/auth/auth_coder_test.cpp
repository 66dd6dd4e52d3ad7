// The authentication request decoder and the reply coders, on hand-built
// XDR bytes.
#include <gtest/gtest.h>
#include <rpc/rpc.h>

#include <cstring>
#include <string>
#include <vector>

#include "handlers.h"
#include "names.h"
#include "selkd_settings.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Feeds hand-built XDR bytes to the request decoder and compares the bytes the reply coders write
// with expected ones. put_u32() and put_opaque() lay out the items, request_bytes() joins them
// into a request with scrambled credentials, and decode() runs the decoder over it. encode() does
// the reverse for the replies. The last tests look up groups and users in the global group_table
// and uid_cache, which they fill and clear themselves.
void put_u32(Bytes &b, std::uint32_t v)
{
    b.push_back(static_cast<unsigned char>(v >> 24));
    b.push_back(static_cast<unsigned char>(v >> 16));
    b.push_back(static_cast<unsigned char>(v >> 8));
    b.push_back(static_cast<unsigned char>(v));
}

// Writes the length, the data and zero padding up to a multiple of four. The padding is measured
// on the whole buffer, which works because every item written before leaves it aligned: 5 bytes of
// data take 4 + 5 + 3 = 12.
void put_opaque(Bytes &b, const std::string &data)
{
    put_u32(b, static_cast<std::uint32_t>(data.size()));
    b.insert(b.end(), data.begin(), data.end());
    while (b.size() % 4 != 0)
        b.push_back(0);
}

std::string scramble(const std::string &clear)
{
    std::string out;
    unsigned char p = SELKD_CREDENTIAL_SEED;
    for (unsigned char c : clear) {
        unsigned char s = static_cast<unsigned char>(c ^ p);
        out.push_back(static_cast<char>(s));
        // Each byte is combined with the scrambled byte before it, not the clear one, so a decoder
        // can undo it from the received bytes alone: clear = s ^ previous s.
        p = s;
    }
    return out;
}

Bytes request_bytes(std::uint32_t server, std::int32_t type, const std::string &device,
                    const std::string &clear_credentials)
{
    Bytes b;
    put_u32(b, server);
    put_u32(b, static_cast<std::uint32_t>(type));
    put_opaque(b, device);
    put_opaque(b, scramble(clear_credentials));
    return b;
}

// Takes the bytes by value because xdrmem_create() wants a writable buffer; the copy lives until
// the stream is destroyed.
bool decode(Bytes bytes, auth_request *request)
{
    // Callers pass an uninitialized request, so without this, fields the decoder leaves alone
    // would hold random contents.
    std::memset(request, 0, sizeof *request);
    XDR xdrs;
    xdrmem_create(&xdrs, reinterpret_cast<char *>(bytes.data()),
                  static_cast<u_int>(bytes.size()), XDR_DECODE);
    bool ok = xdr_auth_request(&xdrs, request);
    xdr_destroy(&xdrs);
    return ok;
}

// Two leading bytes, then user and password, each ended by a NUL: 2 + 6 + 8 = 16. The length is
// explicit because the NULs would otherwise cut the string. The literal is split because the 'a'
// of alice would be read as another hex digit of \x02.
const std::string kCreds("\x01\x02" "alice\0s3cret!\0", 16);

TEST(XdrAuthRequest, DecodesAndDescrambles)
{
    auth_request r;
    // The device name is sent with six trailing blanks, which the decoder has to strip.
    ASSERT_TRUE(decode(request_bytes(0x7F000101u, 3, "laser      ", kCreds), &r));
    EXPECT_EQ(r.server_address, 0x7F000101u);
    EXPECT_EQ(r.request_type, 3);
    EXPECT_STREQ(r.device_name, "laser");
    EXPECT_STREQ(r.user_name, "alice");
    EXPECT_STREQ(r.password, "s3cret!");
}

TEST(XdrAuthRequest, ShortCredentialsMarkTheRequestRefused)
{
    // Decoding succeeds in all three cases; shortness shows only in the request type. Five bytes
    // turn the 1 that was sent into -1, six leave it alone.
    struct {
        std::string creds;
        std::int32_t type;
    } cases[] = {
        {std::string("\0\0ab\0", 5), -1},
        {std::string("\0\0ab\0c", 6), 1},
        {"", -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.creds.size());
        auth_request r;
        ASSERT_TRUE(decode(request_bytes(1, 1, "x", c.creds), &r));
        EXPECT_EQ(r.request_type, c.type);
    }
}

TEST(XdrAuthRequest, MalformedRequestsDoNotDecode)
{
    struct {
        const char *name;
        Bytes bytes;
    } cases[] = {
        {"device padded with NUL", request_bytes(1, 3, std::string("lp\0\0", 4), kCreds)},
        {"device field of 13 bytes", request_bytes(1, 3, "abcdefghijklm", kCreds)},
        {"credentials of 65 bytes", request_bytes(1, 1, "x", std::string(65, 'a'))},
        {"cut short", [] {
             Bytes b = request_bytes(1, 1, "x", kCreds);
             // The credentials are 16 bytes and need no padding, so this removes real data while
             // their length field still says 16.
             b.resize(b.size() - 4);
             return b;
         }()},
        {"no credentials field", [] {
             Bytes b;
             put_u32(b, 1);
             put_u32(b, 1);
             put_opaque(b, "x");
             return b;
         }()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auth_request r;
        EXPECT_FALSE(decode(c.bytes, &r));
    }
}

TEST(XdrAuthRequest, TraceShowsTheUserAndNeverThePassword)
{
    // Level 2 must print exactly what level 1 does, so a higher level reveals nothing more about
    // the credentials.
    for (int level : {1, 2}) {
        TraceLevel t(level);
        auth_request r;
        std::string out = capture_stdout(
            [&] { decode(request_bytes(0x7F000101u, 1, "lpt1", kCreds), &r); });
        EXPECT_EQ(out, "selkd: [xdr_auth_request] called\n"
                       "selkd: Link to 127:0:1:1\n"
                       "selkd: Request type : 1\n"
                       "selkd: Device name  : lpt1\n"
                       "selkd: Username     : alice\n"
                       "selkd: [xdr_auth_request] returns (1)\n");
        EXPECT_EQ(out.find("s3cret"), std::string::npos);
    }
}

TEST(XdrAuthRequest, ShortRequestTypeIsTracedUnsigned)
{
    TraceLevel t(1);
    auth_request r;
    std::string out =
        capture_stdout([&] { decode(request_bytes(1, 3, "x", std::string("\0\0a", 3)), &r); });
    // Three bytes of credentials set the type to -1, which prints unsigned as 2^32 - 1.
    EXPECT_NE(out.find("selkd: Request type : 4294967295\n"), std::string::npos);
}

TEST(ProcAuth, ClearPasswordIsWipedWhateverTheOutcome)
{
    auth_request r;
    ASSERT_TRUE(decode(request_bytes(1, 1, "x", std::string("\0\0ab\0", 5)), &r));
    // Five bytes of credentials already mark the request refused. A password is planted so that
    // the loop below can tell wiping from a field that was empty anyway; it checks the whole
    // array, not just the first byte.
    std::strcpy(r.password, "left-over");
    auth_reply reply{};
    EXPECT_STREQ(proc_auth(&r, &reply), "4");
    EXPECT_EQ(reply.status, auth_refused);
    for (char c : r.password)
        EXPECT_EQ(c, '\0');
}

// Encodes with a coder into a buffer; returns the bytes or nothing.
template <typename T>
bool encode(bool_t (*coder)(XDR *, T *), T *value, Bytes *out)
{
    out->assign(512, 0);
    XDR xdrs;
    xdrmem_create(&xdrs, reinterpret_cast<char *>(out->data()), 512, XDR_ENCODE);
    bool ok = coder(&xdrs, value);
    // The position must be read before the stream is destroyed. It trims the buffer to what was
    // written, also when the coder failed.
    out->resize(xdr_getpos(&xdrs));
    xdr_destroy(&xdrs);
    return ok;
}

TEST(XdrNewIp, StatusThreeAndTheAddress)
{
    // The status stays zero here, so the 3 in the output comes from the coder itself.
    auth_reply reply{};
    reply.new_address = 0x0A010203u;
    Bytes out;
    ASSERT_TRUE(encode(xdr_new_ip, &reply, &out));
    EXPECT_EQ(out, (Bytes{0, 0, 0, 3, 10, 1, 2, 3}));
}

TEST(XdrSendNames, NamesNumbersAndTheLengthLimit)
{
    // Id 10 appears twice and the first name must win. Id 4242 has no entry and goes out as
    // decimal text, while the name of 33 characters makes the coder fail.
    group_table = {{10, "wheel"}, {20, "staff"}, {10, "second-wheel"},
                   {30, std::string(33, 'g')}};
    id_list list{};
    list.count = 3;
    list.ids[0] = 20;
    list.ids[1] = 10;
    list.ids[2] = 4242;
    Bytes out;
    ASSERT_TRUE(encode(xdr_send_names, &list, &out));
    Bytes want;
    put_opaque(want, "staff");
    put_opaque(want, "wheel");
    put_opaque(want, "4242");
    EXPECT_EQ(out, want);

    list.count = 1;
    list.ids[0] = 30;
    EXPECT_FALSE(encode(xdr_send_names, &list, &out));

    list.count = 17;   // never decoded so, but held to the bound
    // A count of 17 is no failure: the coder reports success and writes no bytes.
    ASSERT_TRUE(encode(xdr_send_names, &list, &out));
    EXPECT_TRUE(out.empty());
    group_table.clear();
}

TEST(GetGrGid, ExactNameFirstMatch)
{
    group_table = {{10, "wheel"}, {11, "wheel"}, {12, "Staff"}};
    std::int32_t gid = -1;
    // With two groups of the same name the first id is stored. Case must agree, and a prefix such
    // as "whee" does not match.
    EXPECT_EQ(get_gr_gid("wheel", &gid), 1);
    EXPECT_EQ(gid, 10);
    EXPECT_EQ(get_gr_gid("staff", &gid), 0);
    EXPECT_EQ(get_gr_gid("whee", &gid), 0);
    group_table.clear();
}

TEST(UidCache, FirstEntryWinsAndCachedNamesAreNotRefreshed)
{
    // Entries of other tests must go first, since an existing one for this id would win over both
    // added here.
    uid_cache.clear();
    add_uid(4711, "old");
    add_uid(4711, "new");
    EXPECT_STREQ(get_ui_name(4711), "old");
    uid_cache.clear();
}

} // namespace
