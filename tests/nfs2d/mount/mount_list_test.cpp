// MOUNT's bookkeeping: the bounded list of mounts that DUMP shows, the
// client's address as text, and the export listing of EXPORT.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mount.h"

namespace {

// Compares the mount list, the address formatter and the export listing with exact expected
// values. The list tests mostly go through shown(), which flattens records to host:path strings in
// stored order, so they pin down order as well as content. The listing test parses exports text
// that names temporary directories and removes them at the end.
std::vector<std::string> shown(const mount_list &list)
{
    std::vector<std::string> out;
    for (const mount_record &r : list.records())
        out.push_back(r.host + ":" + r.path);
    return out;
}

} // namespace

TEST(MountList, AddsEachPairOnceAndRemovesByPairOrHost)
{
    mount_list list;
    list.add("10.0.0.1", "/export/a");
    list.add("10.0.0.1", "/export/a");
    list.add("10.0.0.1", "/export/b");
    list.add("10.0.0.2", "/export/a");
    EXPECT_EQ(shown(list), (std::vector<std::string>{"10.0.0.1:/export/a", "10.0.0.1:/export/b", "10.0.0.2:/export/a"}));
    list.remove("10.0.0.1", "/export/a");
    list.remove("10.0.0.9", "/export/b");
    EXPECT_EQ(shown(list), (std::vector<std::string>{"10.0.0.1:/export/b", "10.0.0.2:/export/a"}));
    list.remove_host("10.0.0.1");
    EXPECT_EQ(shown(list), (std::vector<std::string>{"10.0.0.2:/export/a"}));
}

TEST(MountList, NeverHoldsMoreThanItsBound)
{
    EXPECT_EQ(mount_list_bound, 1024u);
    mount_list list(3);
    for (int i = 0; i < 10; ++i)
        list.add("10.0.0." + std::to_string(i), "/export");
    // Past the bound the oldest entries give way: ten adds to a list of three leave hosts 7, 8 and
    // 9.
    EXPECT_EQ(shown(list), (std::vector<std::string>{"10.0.0.7:/export", "10.0.0.8:/export", "10.0.0.9:/export"}));

    mount_list full;
    for (std::size_t i = 0; i < 3 * mount_list_bound; ++i)
        full.add("10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250), "/export/p");
    EXPECT_EQ(full.records().size(), mount_list_bound);
}

TEST(MountList, PeersAsText)
{
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    inet_pton(AF_INET, "192.168.7.9", &v4.sin_addr);
    EXPECT_EQ(peer_text(reinterpret_cast<sockaddr *>(&v4), sizeof v4), "192.168.7.9");
    sockaddr_in6 mapped{};
    mapped.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "::ffff:10.2.3.4", &mapped.sin6_addr);
    // An IPv4-mapped IPv6 address is expected in plain IPv4 form.
    EXPECT_EQ(peer_text(reinterpret_cast<sockaddr *>(&mapped), sizeof mapped), "10.2.3.4");
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "fe80::1", &v6.sin6_addr);
    EXPECT_EQ(peer_text(reinterpret_cast<sockaddr *>(&v6), sizeof v6), "fe80::1");
    EXPECT_EQ(peer_text(nullptr, 0), "?");
}

TEST(MountList, ExportListingGivesEveryPathWithItsClientWords)
{
    // mkdtemp overwrites the X characters in place, so the arrays must be writable and the exports
    // text built afterwards.
    char a[] = "/tmp/nfs2d-mount-a-XXXXXX";
    char b[] = "/tmp/nfs2d-mount-b-XXXXXX";
    ASSERT_NE(mkdtemp(a), nullptr);
    ASSERT_NE(mkdtemp(b), nullptr);
    std::vector<std::string> messages;
    const std::string text = std::string(a) + " 10.0.0.0/8(rw) *(ro)\n" + b + " 192.168.1.5\n";
    auto table = parse_exports(text, "exports", messages);
    ASSERT_NE(table, nullptr);
    EXPECT_TRUE(messages.empty());
    const std::vector<export_listing> listing = list_exports(*table);
    ASSERT_EQ(listing.size(), 2u);
    EXPECT_EQ(listing[0].path, a);
    // The options in parentheses are not part of a group, and the client words keep their order.
    EXPECT_EQ(listing[0].groups, (std::vector<std::string>{"10.0.0.0/8", "*"}));
    EXPECT_EQ(listing[1].path, b);
    EXPECT_EQ(listing[1].groups, (std::vector<std::string>{"192.168.1.5"}));
    table.reset();
    rmdir(a);
    rmdir(b);
}
