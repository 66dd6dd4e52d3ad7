// The README's demo session (scripts/demo), run inside a sandbox as the
// demo itself does: it must complete and show each part of the session.
#include <gtest/gtest.h>

#include <string>

#include "sandbox.h"

TEST(Demo, WholeSessionRunsAndShowsEveryPart) {
    auto r = sandbox::run_command({"/usr/bin/env", "BUILD_DIR=" + sandbox::binary_dir(),
                                   sandbox::source_dir() + "/scripts/demo", "--inside"},
                                  "", std::chrono::seconds(200));
    ASSERT_EQ(r.exit(), 0) << r.out << r.err;
    for (const char *line : {"login ok: alice uid 2001 gid 2000", "submitted report.txt to lp",
                             "Quarterly report", "2 job(s) in the queue, 2 shown", "job 1 removed from lp",
                             "group  found      2000        pcusers", "authenticated: alice uid 2001 gid 2000",
                             "share (deny write, access read-write) for pc-alice: granted",
                             "lock 0+512 for pc-alice: granted", "lock   offset 0 length 512",
                             "unlock 0+512 for pc-alice: done", "\"owners\":[],\"files\":[]"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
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
    // Everything it started is stopped again.
    EXPECT_TRUE(sandbox::pids_of("quarnd").empty());
    EXPECT_TRUE(sandbox::pids_of("selkd").empty());
}
