// The README's demo session (scripts/demo), run inside a sandbox as the
// demo itself does: it must complete and show each step of the PC's day,
// with nfs2d as the only file and mount server.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "sandbox.h"

namespace {

// The text after `mark` up to the end of its line ("" when absent).
std::string rest_of_line(const std::string &text, const std::string &mark, std::size_t from = 0)
{
    const auto at = text.find(mark, from);
    if (at == std::string::npos)
        return "";
    const auto start = at + mark.size();
    return text.substr(start, text.find('\n', start) - start);
}

std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

TEST(Demo, WholeSessionRunsAndShowsEveryPart)
{
    auto r = sandbox::run_command({"/usr/bin/env", "BUILD_DIR=" + sandbox::binary_dir(),
                                   sandbox::source_dir() + "/scripts/demo", "--inside"},
                                  "", std::chrono::seconds(200));
    ASSERT_EQ(r.exit(), 0) << r.out << r.err;
    for (const char *line : {// nfs2d serves both spool areas; rpcbind shows it beside quarnd and selkd.
                             "100003    2   udp   2049  nfs", "100005    1   udp", "/srv/quarn 127.0.0.0/8",
                             // The PC logs in and writes its print file as the user the login gave.
                             "login ok: alice uid 2001 gid 2000", "spool directory: /srv/quarn/pc-alice",
                             "MNT /srv/quarn/pc-alice: granted, handle ", "as uid 2001, gid 2000 (AUTH_UNIX",
                             "CREATE report.txt: NFS_OK (0), mode 0644, owner 2001, group 2000",
                             "WRITE report.txt at 0, 24 bytes: NFS_OK (0)",
                             "-rw-r--r-- 1 alice pcusers 24 ", "submitted report.txt to lp", "Quarterly report",
                             "2 job(s) in the queue, 2 shown", "job 1 removed from lp",
                             "group  found      2000        pcusers", "authenticated: alice uid 2001 gid 2000",
                             // Through selkd: the memo written over NFS, locked and printed.
                             "CREATE memo.001: NFS_OK (0), mode 0644, owner 2001, group 2000",
                             "127.0.0.1:/srv/quarn/pc-alice\n127.0.0.1:/srv/selk\n",
                             "share (deny write, access read-write) for pc-alice: granted",
                             "share (deny none, access write) for pc-bob: refused",
                             "lock 0+512 for pc-alice: granted", "lock 256+16 for pc-bob: refused",
                             "lock   offset 0 length 512", "unlock 0+512 for pc-alice: done",
                             "\"owners\":[],\"files\":[]", "print request for memo.001 on lp sent",
                             "Memo for the printer"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;

    // selkd's spool handle is the one the PC gets when it mounts the area,
    // and the shares and locks are kept on the handle of the PC's file.
    const std::string spool = lower(rest_of_line(r.out, "spool area handle: "));
    EXPECT_EQ(spool.size(), 64u) << r.out;
    EXPECT_EQ(rest_of_line(r.out, "MNT /srv/selk: granted, handle "), spool) << r.out;
    const std::string memo = rest_of_line(r.out, "handle ", r.out.find("CREATE memo.001"));
    EXPECT_EQ(memo.size(), 64u) << r.out;
    EXPECT_NE(memo, spool);
    EXPECT_NE(lower(r.out).find(memo + "  112 'p'   lock   offset 0 length 512"), std::string::npos) << r.out;

    // It ends with the check's report, for each daemon's host: nothing wrong.
    auto check = r.out.rfind("==> check the host");
    ASSERT_NE(check, std::string::npos) << r.out;
    std::string report = r.out.substr(check);
    auto quarn_report = report.find("$ quarn check\n"), selk_report = report.find("$ selk check --spool /srv/selk\n");
    ASSERT_NE(quarn_report, std::string::npos) << report;
    ASSERT_NE(selk_report, std::string::npos) << report;
    EXPECT_NE(report.find("ok    wtmp: /usr/adm/wtmp is there", quarn_report), std::string::npos) << report;
    EXPECT_NE(report.find("ok    mount daemon: handle returned for /srv/selk", selk_report), std::string::npos)
        << report;
    EXPECT_EQ(report.find("FAIL"), std::string::npos) << report;
    EXPECT_EQ(report.find("(exit status"), std::string::npos) << report;
    EXPECT_EQ(report.find("==>", report.find("==> stop everything") + 3), std::string::npos)
        << "nothing after the check but the stop: " << report;
    // Everything it started is stopped again, and nfs2d took its
    // registrations with it.
    for (const char *daemon : {"quarnd", "selkd", "nfs2d", "cupsd"})
        EXPECT_TRUE(sandbox::pids_of(daemon).empty()) << daemon;
    auto rpcinfo = sandbox::run_command({"/usr/sbin/rpcinfo", "-p"});
    EXPECT_EQ(rpcinfo.out.find("100003"), std::string::npos) << rpcinfo.out;
    EXPECT_EQ(rpcinfo.out.find("100005"), std::string::npos) << rpcinfo.out;
}

} // namespace
