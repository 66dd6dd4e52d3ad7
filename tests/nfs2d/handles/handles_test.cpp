// The handles' digest against its published vectors, export tags, and
// handles that fail their check before any file system is asked.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "handles.h"
#include "handles_internal.h"
#include "siphash.h"

namespace {

// Vectors of the SipHash paper: key 00..0f, message 00..(n-1).
TEST(HandlesDigest, SipHash24MatchesThePublishedVectors) {
    unsigned char key[16], message[64];
    for (int i = 0; i < 16; ++i) key[i] = static_cast<unsigned char>(i);
    for (int i = 0; i < 64; ++i) message[i] = static_cast<unsigned char>(i);
    EXPECT_EQ(siphash24(key, message, 0), 0x726fdb47dd0e0e31ULL);
    EXPECT_EQ(siphash24(key, message, 1), 0x74f839c593dc67fdULL);
    EXPECT_EQ(siphash24(key, message, 7), 0xab0200f58b01d137ULL);
    EXPECT_EQ(siphash24(key, message, 8), 0x93f5f5799a932462ULL);
    EXPECT_EQ(siphash24(key, message, 15), 0xa129ca6149be45e5ULL);
    EXPECT_EQ(siphash24(key, message, 63), 0x958a324ceb064572ULL);
}

export_table table_of(const std::vector<std::string> &paths)
{
    export_table t;
    for (const auto &p : paths) {
        export_entry e;
        e.path = p;
        t.entries.push_back(e);
    }
    return t;
}

TEST(HandlesTags, StableForAKeyAndDifferentUnderAnother) {
    unsigned char key[16] = {1, 2, 3};
    set_handle_key(key);
    export_table a = table_of({"/srv/pub", "/export/home"});
    std::string clash;
    ASSERT_TRUE(tag_exports(a, clash));
    export_table b = table_of({"/export/home", "/srv/pub"});
    ASSERT_TRUE(tag_exports(b, clash));
    EXPECT_EQ(a.entries[0].tag, b.entries[1].tag);
    EXPECT_EQ(a.entries[1].tag, b.entries[0].tag);
    key[0] = 9;
    set_handle_key(key);
    export_table c = table_of({"/srv/pub"});
    ASSERT_TRUE(tag_exports(c, clash));
    // 16 bits: another key gives another tag but for one chance in 65536.
    EXPECT_NE(a.entries[0].tag, c.entries[0].tag);
}

TEST(HandlesTags, ClashIsFoundAndNamesTheLaterPath) {
    unsigned char key[16] = {7};
    set_handle_key(key);
    // Among a few thousand paths two share a 16-bit tag (birthday bound).
    std::vector<std::string> paths;
    std::map<std::uint16_t, std::string> seen;
    std::string first, second;
    for (int i = 0; i < 100000 && second.empty(); ++i) {
        std::string p = "/srv/share" + std::to_string(i);
        std::uint16_t tag = static_cast<std::uint16_t>(handles_detail::path_digest(p) >> 48);
        auto it = seen.find(tag);
        if (it != seen.end()) {
            first = it->second;
            second = p;
        }
        seen.emplace(tag, p);
    }
    ASSERT_FALSE(second.empty());
    export_table t = table_of({"/srv/other", first, second});
    std::string clash;
    EXPECT_FALSE(tag_exports(t, clash));
    EXPECT_EQ(clash, second);
}

TEST(HandlesCheck, RandomAndAlteredBytesAreStaleWithoutOpeningAnything) {
    unsigned char key[16] = {5, 5};
    set_handle_key(key);
    export_table t = table_of({"/srv/pub"});
    std::string clash;
    ASSERT_TRUE(tag_exports(t, clash));
    std::mt19937 random(42);
    for (int round = 0; round < 2000; ++round) {
        nfs_handle h {};
        for (auto &b : h.bytes) b = static_cast<unsigned char>(random());
        // Half of them carry the export's real tag, so only the check refuses them.
        if (round % 2) {
            h.bytes[0] = static_cast<unsigned char>(t.entries[0].tag >> 8);
            h.bytes[1] = static_cast<unsigned char>(t.entries[0].tag);
        }
        const export_entry *entry = &t.entries[0];
        int fd = 7;
        EXPECT_EQ(open_handle(h, t, entry, fd), ESTALE);
        EXPECT_EQ(entry, nullptr);
        EXPECT_EQ(fd, -1);
    }
    nfs_handle zero {};
    const export_entry *entry = nullptr;
    int fd = -1;
    EXPECT_EQ(open_handle(zero, t, entry, fd), ESTALE);
    export_table empty;
    EXPECT_EQ(open_handle(zero, empty, entry, fd), ESTALE);
}

} // namespace
