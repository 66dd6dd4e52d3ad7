// The login accounting record of quarnd, read back by the test's own
// decoding and by util-linux's utmpdump and last.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "quarnd_client.h"

using namespace quarnd_client;

namespace {

constexpr const char *kWtmp = "/usr/adm/wtmp";
// The size and the offsets decoded below are those of glibc's struct utmp on 64-bit x86 Linux,
// written out by hand so that the check does not depend on the utmp header.
constexpr size_t kRecordSize = 384;

// One decoded record. other_bytes_zero sums up the bytes outside the text fields and the seconds,
// so a stray value in padding shows up too.
struct Record {
    int16_t type;
    int32_t pid;
    std::string line, user, host;
    int32_t seconds, micros;
    bool other_bytes_zero;
};

// Cuts a fixed-width field at its first NUL. A value that fills the whole field has no NUL; find
// then gives npos and the full width is kept, which the 32-character user name below relies on.
std::string field(const std::string &raw, size_t offset, size_t size)
{
    const std::string f = raw.substr(offset, size);
    return f.substr(0, f.find('\0'));
}

// Decodes the whole file in the order written. A file that cannot be read counts as empty. A torn
// record at the end fails the size check, but the complete records before it are still returned.
std::vector<Record> records()
{
    const std::string raw = sandbox::read_file(kWtmp).value_or("");
    EXPECT_EQ(raw.size() % kRecordSize, 0u);
    std::vector<Record> out;
    for (size_t at = 0; at + kRecordSize <= raw.size(); at += kRecordSize) {
        const std::string r = raw.substr(at, kRecordSize);
        Record rec{};
        // Copied with memcpy because the bytes in a string need not be aligned for the integer
        // types. Values are read in host byte order, and bytes 2 and 3 are padding between type
        // and pid.
        std::memcpy(&rec.type, r.data(), 2);
        std::memcpy(&rec.pid, r.data() + 4, 4);
        rec.line = field(r, 8, 32);
        rec.user = field(r, 44, 32);
        rec.host = field(r, 76, 256);
        std::memcpy(&rec.seconds, r.data() + 340, 4);
        std::memcpy(&rec.micros, r.data() + 344, 4);
        // Bytes outside line, user, host and seconds.
        rec.other_bytes_zero = true;
        for (size_t i = 0; i < kRecordSize; ++i) {
            // User and host lie side by side: 44 + 32 = 76 and 76 + 256 = 332, hence the single
            // range 44 to 331. Type, pid, bytes 40 to 43 and micros fall outside the ranges and
            // must therefore be zero. Bytes after the NUL inside a text field are not checked.
            const bool in_text = (i >= 8 && i < 40) || (i >= 44 && i < 332) || (i >= 340 && i < 344);
            if (!in_text && r[i] != '\0')
                rec.other_bytes_zero = false;
        }
        out.push_back(rec);
    }
    return out;
}

// ASSERT macros need a function returning void, so a failed start is recorded with ADD_FAILURE and
// a default Daemon is returned. Its port is 0, and the test goes on until its first call fails.
Daemon started()
{
    const auto d = start_daemon();
    if (!d) {
        ADD_FAILURE() << "quarnd did not start";
        return {};
    }
    return *d;
}

// Formats in UTC to match the TZ=UTC given to utmpdump and last; local time would differ from
// their output on a machine in another zone.
std::string utc(time_t t, const char *format)
{
    char buf[64];
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::strftime(buf, sizeof buf, format, &tm);
    return buf;
}

TEST(QuarndLoginRecord, AppendedAfterEachSuccessAndReadableBySystemTools)
{
    sandbox::add_user({.name = "recuser", .uid = 2101, .gid = 2101, .password = "pw1"});
    sandbox::add_user({.name = "rec2", .uid = 2102, .gid = 2102, .password = "pw2"});
    // Exactly as long as the user field, so the name is stored without a closing NUL.
    const std::string long_name(32, 'L');
    sandbox::add_user({.name = long_name, .uid = 2103, .gid = 2103, .password = "pw3"});
    // The file has to exist beforehand, since the daemon does not create it (see
    // MissingFileIsNotCreated).
    sandbox::write_file(kWtmp, "", 0664);
    const Daemon d = started();
    wire::Udp udp("127.0.0.1", d.udp_port);

    // The two clock readings bracket all logins. They count whole seconds, so a login in the same
    // second as either one is valid and the comparisons below include equality.
    const time_t before = time(nullptr);
    ASSERT_EQ(login_v1(udp, "recuser", "pw1").value_or(LoginV1{}).status, 0);
    // The refusals stand between the successes, so a record written for one of them would raise
    // the count above three. A wrong password and an unknown user give the same status.
    ASSERT_EQ(login_v1(udp, "recuser", "bad").value_or(LoginV1{}).status, 2);
    ASSERT_EQ(login_v2(udp, "rec2", "bad").value_or(LoginV2{}).status, 2);
    ASSERT_EQ(login_v2(udp, "nosuch", "pw2").value_or(LoginV2{}).status, 2);
    ASSERT_EQ(login_v2(udp, "rec2", "pw2").value_or(LoginV2{}).status, 0);
    ASSERT_EQ(login_v2(udp, long_name, "pw3").value_or(LoginV2{}).status, 0);
    const time_t after = time(nullptr);

    const std::vector<Record> recs = records();
    // Has to be fatal: the loop indexes users, which has three entries, and recs[0] is read
    // further down.
    ASSERT_EQ(recs.size(), 3u) << "one record per successful login, none for refusals";
    // The null entry stands for long_name, which is built at run time.
    const char *users[] = {"recuser", "rec2", nullptr};
    for (size_t i = 0; i < recs.size(); ++i) {
        const Record &r = recs[i];
        EXPECT_EQ(r.type, 0);
        EXPECT_EQ(r.pid, 0);
        EXPECT_EQ(r.line, "QUARN");
        EXPECT_EQ(r.user, users[i] ? users[i] : long_name);
        EXPECT_EQ(r.host, "localhost");
        EXPECT_GE(r.seconds, before);
        EXPECT_LE(r.seconds, after);
        EXPECT_EQ(r.micros, 0);
        EXPECT_TRUE(r.other_bytes_zero) << i;
    }

    const auto dump = sandbox::shell(std::string("TZ=UTC utmpdump ") + kWtmp + " 2>/dev/null");
    ASSERT_EQ(dump.exit(), 0) << dump.err;
    const std::string when = utc(recs[0].seconds, "%Y-%m-%dT%H:%M:%S");
    for (const std::string &user : {std::string("recuser"), std::string("rec2"), long_name}) {
        // utmpdump puts each field in brackets, so the opening bracket ties the match to the start
        // of a field. The closing one is left out because short names are padded with blanks. Line
        // and host follow the user in the same row, so the text from the match to the newline
        // holds both.
        const size_t at = dump.out.find("[" + user);
        ASSERT_NE(at, std::string::npos) << dump.out;
        const std::string line = dump.out.substr(at, dump.out.find('\n', at) - at);
        EXPECT_NE(line.find("[QUARN"), std::string::npos) << line;
        EXPECT_NE(line.find("[localhost"), std::string::npos) << line;
    }
    EXPECT_NE(dump.out.find(when), std::string::npos) << dump.out;

    // Without -w, last shortens user names, and the long one would not be found.
    const auto last = sandbox::shell(std::string("TZ=UTC last -w -f ") + kWtmp);
    ASSERT_EQ(last.exit(), 0) << last.err;
    // Hours and minutes only, as last does not print seconds by default.
    const std::string clock = utc(recs[0].seconds, "%H:%M");
    for (const std::string &user : {std::string("recuser"), std::string("rec2"), long_name}) {
        // last shows at most 31 characters of a name.
        const size_t at = last.out.find(user.substr(0, 31));
        ASSERT_NE(at, std::string::npos) << last.out;
        const std::string line = last.out.substr(at, last.out.find('\n', at) - at);
        EXPECT_NE(line.find("QUARN"), std::string::npos) << line;
        EXPECT_NE(line.find("localhost"), std::string::npos) << line;
    }
    EXPECT_NE(last.out.find(clock), std::string::npos) << last.out;
}

// Both logins must still succeed: the absent accounting file costs the user nothing.
TEST(QuarndLoginRecord, MissingFileIsNotCreated)
{
    sandbox::add_user({.name = "nofile", .uid = 2201, .gid = 2201, .password = "pw"});
    // Removed before the daemon starts, so a file created at startup would be noticed as well as
    // one created by a login.
    sandbox::remove_all(kWtmp);
    const Daemon d = started();
    wire::Udp udp("127.0.0.1", d.udp_port);
    ASSERT_EQ(login_v1(udp, "nofile", "pw").value_or(LoginV1{}).status, 0);
    ASSERT_EQ(login_v2(udp, "nofile", "pw").value_or(LoginV2{}).status, 0);
    EXPECT_FALSE(sandbox::exists(kWtmp));
}

TEST(QuarndLoginRecord, SwitchedOffByTheConfiguration)
{
    sandbox::add_user({.name = "offuser", .uid = 2301, .gid = 2301, .password = "pw"});
    // The file is present and empty, so a missing file cannot be the reason that no record
    // appears.
    sandbox::write_file(kWtmp, "", 0664);
    sandbox::write_file("/etc/quarnd.conf", "wtmp disable\n");
    const Daemon d = started();
    wire::Udp udp("127.0.0.1", d.udp_port);
    ASSERT_EQ(login_v1(udp, "offuser", "pw").value_or(LoginV1{}).status, 0);
    ASSERT_EQ(login_v2(udp, "offuser", "pw").value_or(LoginV2{}).status, 0);
    // The fallback "x" makes a vanished file fail the comparison; an empty fallback would let it
    // pass.
    EXPECT_EQ(sandbox::read_file(kWtmp).value_or("x"), "");
}

// A UDP client that sends from a given local address.
std::optional<wire::Reply> call_from(const std::string &source, uint16_t port,
                                     const wire::Bytes &call)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::nullopt;
    sockaddr_in local{}, remote{};
    local.sin_family = remote.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &local.sin_addr);
    inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    remote.sin_port = htons(port);
    std::optional<wire::Reply> reply;
    // Binding first fixes the source address, with port 0 leaving the port to the kernel.
    // Connecting then limits recv to datagrams from the daemon's address and port.
    if (bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) == 0 &&
        connect(fd, reinterpret_cast<sockaddr *>(&remote), sizeof remote) == 0 &&
        send(fd, call.data(), call.size(), 0) == static_cast<ssize_t>(call.size())) {
        // The call is sent once and not repeated; after three seconds without an answer recv fails
        // and the result stays empty.
        timeval tv{3, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        // Larger than any UDP payload, so a reply is not cut short.
        wire::Bytes buf(65536);
        const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n > 0) {
            buf.resize(static_cast<size_t>(n));
            reply = wire::parse_reply(buf);
        }
    }
    close(fd);
    return reply;
}

// Returns the login status, or -1 when no valid reply came; parse_login_v2 has by then already
// failed the test.
int login_from(const std::string &source, uint16_t port, uint32_t xid)
{
    const auto reply = call_from(
        source, port, wire::build_call(xid, kProg, kV2, kV2Login, login_v2_args("hostuser", "pw")));
    const auto parsed = parse_login_v2(reply);
    return parsed ? parsed->status : -1;
}

// The client's host name is looked up once per client address: a changed
// hosts file shows only once a request from another address came between.
TEST(QuarndLoginRecord, HostNameLookedUpOncePerClient)
{
    sandbox::add_user({.name = "hostuser", .uid = 2401, .gid = 2401, .password = "pw"});
    sandbox::add_address("127.0.2.5/8");
    sandbox::write_file(kWtmp, "", 0664);
    const Daemon d = started();

    ASSERT_EQ(login_from("127.0.0.1", d.udp_port, 1), 0);
    const std::string hosts = sandbox::read_file("/etc/hosts").value_or("");
    // The new line goes in front because the first matching entry in the hosts file gives the
    // name; after the existing entry it would have no effect.
    sandbox::write_file("/etc/hosts", "127.0.0.1\tpc-renamed\n" + hosts);
    // Login 2 still shows localhost although the file has changed. Login 3 comes from another
    // address, so login 4 is looked up afresh and shows pc-renamed.
    ASSERT_EQ(login_from("127.0.0.1", d.udp_port, 2), 0);
    ASSERT_EQ(login_from("127.0.2.5", d.udp_port, 3), 0);  // no name: dotted quad
    ASSERT_EQ(login_from("127.0.0.1", d.udp_port, 4), 0);

    const std::vector<Record> recs = records();
    ASSERT_EQ(recs.size(), 4u);
    EXPECT_EQ(recs[0].host, "localhost");
    EXPECT_EQ(recs[1].host, "localhost") << "the second login of a client is not looked up again";
    EXPECT_EQ(recs[2].host, "127.0.2.5");
    EXPECT_EQ(recs[3].host, "pc-renamed");
    for (const Record &r : recs)
        EXPECT_EQ(r.user, "hostuser");
}

}  // namespace
