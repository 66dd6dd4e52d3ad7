// Every daemon, installed with "cmake --install", carries every protection the
// build asks for: hardening-check judges the programs, and where it cannot
// (it says "unknown", or the C library's start files keep the linker from
// marking the program) the test looks at the code itself.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "sandbox.h"

namespace {

// hardening-check's verdict lines, " Name: verdict", by name.
std::map<std::string, std::string> verdicts(const std::string &report) {
    std::map<std::string, std::string> v;
    std::istringstream in(report);
    std::string line;
    while (std::getline(in, line)) {
        auto colon = line.find(": ");
        if (line.empty() || line[0] != ' ' || colon == std::string::npos) continue;
        v[line.substr(1, colon - 1)] = line.substr(colon + 2);
    }
    return v;
}

bool starts_with(const std::string &text, const std::string &prefix) { return text.rfind(prefix, 0) == 0; }

// The daemon's own object files in the build tree (main and its libraries).
std::vector<std::string> objects_of(const std::string &daemon) {
    auto found = sandbox::shell("find '" + sandbox::binary_dir() + "/" + daemon + "' -name '*.o' | sort");
    std::vector<std::string> objects;
    std::istringstream in(found.out);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) objects.push_back(line);
    return objects;
}

// Frames larger than a page that are allocated in one step, without the
// page-by-page probes of stack-clash protection: "sub $N,%rsp" with N > 4096.
std::vector<std::string> unprobed_frames(const std::string &program) {
    auto dis = sandbox::shell("objdump -d --no-show-raw-insn '" + program + "'", std::chrono::seconds(120));
    std::vector<std::string> found;
    std::istringstream in(dis.out);
    std::string line;
    while (std::getline(in, line)) {
        auto at = line.find("sub    $0x");
        if (at == std::string::npos || line.find(",%rsp") == std::string::npos) continue;
        // The immediate is 64 bits: "sub $0xff...80" gives stack back.
        auto n = static_cast<long long>(std::strtoull(line.c_str() + at + 8, nullptr, 16));
        if (n > 4096) found.push_back(line);
    }
    return found;
}

TEST(Hardening, EveryInstalledDaemonCarriesEveryProtection) {
#if !PCS_HARDENING
    GTEST_SKIP() << "built with HARDENING=OFF";
#endif
    const std::string stage = "/tmp/stage";
    auto install = sandbox::run_command({"/usr/bin/env", "DESTDIR=" + stage, "/usr/bin/cmake", "--install",
                                         sandbox::binary_dir(), "--prefix", "/usr"},
                                        "", std::chrono::seconds(120));
    ASSERT_EQ(install.exit(), 0) << install.out << install.err;

    // The C library's start files are linked into every program: when they
    // lack the control-flow marking, no program on this system can have it.
#if defined(__x86_64__)
    bool crt_marked = true;
    for (const char *file : {"Scrt1.o", "crti.o", "crtn.o"}) {
        auto notes = sandbox::shell(std::string("readelf -n \"$(c++ -print-file-name=") + file + ")\"");
        ASSERT_EQ(notes.exit(), 0) << file << ": " << notes.err;
        crt_marked = crt_marked && notes.out.find("x86 feature: IBT, SHSTK") != std::string::npos;
    }
#endif

    for (const char *daemon : {"quarnd", "selkd", "nfs2d"}) {
        SCOPED_TRACE(daemon);
        const std::string program = stage + "/usr/sbin/" + daemon;
        auto check = sandbox::run_command({"/usr/bin/hardening-check", program}, "", std::chrono::seconds(120));
        auto v = verdicts(check.out);
        const struct {
            const char *name;
            bool wanted;
        } musts[] = {
            {"Position Independent Executable", true},
            {"Stack protected", true},
            {"Fortify Source functions", PCS_EXPECT_FORTIFY != 0},
            {"Read-only relocations", true},
            {"Immediate binding", true},
        };
        for (const auto &m : musts) {
            ASSERT_EQ(v.count(m.name), 1u) << m.name << "\n" << check.out << check.err;
            if (m.wanted) {
                EXPECT_TRUE(starts_with(v[m.name], "yes")) << m.name << ": " << v[m.name];
            }
        }

#if defined(__x86_64__)
        // Stack clash: hardening-check knows only one of the probe loops that
        // compilers emit and says "unknown" otherwise.
        ASSERT_EQ(v.count("Stack clash protection"), 1u) << check.out;
        if (!starts_with(v["Stack clash protection"], "yes")) {
            EXPECT_TRUE(starts_with(v["Stack clash protection"], "unknown")) << v["Stack clash protection"];
            auto frames = unprobed_frames(program);
            EXPECT_TRUE(frames.empty()) << frames.size() << " unprobed frames, first: " << frames.front();
        }

        // Control flow: the program is marked, or else every object of the
        // daemon's own code is, and only the C library's files are not.
        ASSERT_EQ(v.count("Control flow integrity"), 1u) << check.out;
        if (!starts_with(v["Control flow integrity"], "yes")) {
            EXPECT_FALSE(crt_marked) << "the start files are marked, the program is not";
            auto objects = objects_of(daemon);
            EXPECT_GT(objects.size(), 3u);
            for (const auto &object : objects) {
                auto notes = sandbox::run_command({"/usr/bin/readelf", "-n", object});
                EXPECT_NE(notes.out.find("x86 feature: IBT, SHSTK"), std::string::npos) << object;
            }
        }
#endif
    }
}

}  // namespace
