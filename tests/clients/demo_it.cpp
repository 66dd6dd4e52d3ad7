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
    // Everything it started is stopped again.
    EXPECT_TRUE(sandbox::pids_of("quarnd").empty());
    EXPECT_TRUE(sandbox::pids_of("selkd").empty());
}
