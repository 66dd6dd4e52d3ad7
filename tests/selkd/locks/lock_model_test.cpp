// Randomised test of the share and lock manager against a small reference
// model written from the rules: long random sequences with few owners (some
// sharing a bucket), few handles (some sharing a bucket), small ranges,
// offsets near the 32-bit wrap and often repeated cookies; and piles of
// thousands of locks of many owners on one or two files, released in random
// order.  Every result and,
// at the end of each sequence and now and then on the way, the whole content
// of both tables are compared with the model.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "entry_pool.h"
#include "lock_tables.h"
#include "lock_index_check.h"
#include "lock_test_support.h"
#include "release_index.h"
#include "selkd_common.h"

namespace {

using Handle = std::array<unsigned char, file_handle_size>;

struct ModelEntry {
    std::string owner;
    Handle handle;
    char type;
    int mode, access;
    std::uint32_t offset, length;
    long serial;  // order of creation: higher is newer
};

struct ModelOwner {
    std::string name;
    std::int32_t last_cookie;
    int last_result;
    long serial;  // order of creation of the owner record
};

struct ModelFile {
    Handle handle;
    long serial;
};

class Model {
public:
    int request(int code, const std::string &owner, const Handle &h, int access, int mode,
                std::uint32_t offset, std::uint32_t length, std::int32_t cookie)
    {
        if (code == request_remove_owner) {
            auto o = find_owner(owner);
            if (o == owners.end())
                return 1;
            entries.erase(std::remove_if(entries.begin(), entries.end(),
                                         [&](const ModelEntry &e) { return e.owner == owner; }),
                          entries.end());
            owners.erase(o);
            drop_empty_files();
            return 1;
        }
        auto o = find_owner(owner);
        if (o == owners.end()) {
            owners.push_back({owner, static_cast<std::int32_t>(static_cast<std::uint32_t>(cookie) - 1u), 0,
                              serial++});
            o = owners.end() - 1;
        }
        if (o->last_cookie == cookie)
            return o->last_result;
        o->last_cookie = cookie;
        int result = 1;
        bool owner_gone = false;
        switch (code) {
        case request_share:
            if (mode < 0 || mode > 4 || access < 1 || access > 3) {
                result = 0;
                break;
            }
            for (const ModelEntry &e : entries)
                if (e.handle == h && e.type == 'S' && !compatible(mode, access, e.mode, e.access))
                    result = 0;
            if (result)
                add(owner, h, 'S', mode, access, 0, 0);
            break;
        case request_lock:
            for (const ModelEntry &e : entries)
                if (e.handle == h && e.type == 'L' && overlap(offset, length, e.offset, e.length))
                    result = 0;
            if (result)
                add(owner, h, 'L', 0, 0, offset, length);
            break;
        case request_unshare:
        case request_unlock: {
            char type = code == request_unshare ? 'S' : 'L';
            auto newest = entries.end();
            for (auto e = entries.begin(); e != entries.end(); ++e) {
                if (e->owner != owner || e->handle != h || e->type != type)
                    continue;
                bool same = type == 'S' ? (e->mode == mode && e->access == access)
                                        : (e->offset == offset && e->length == length);
                if (same && (newest == entries.end() || e->serial > newest->serial))
                    newest = e;
            }
            if (newest != entries.end()) {
                entries.erase(newest);
                drop_empty_files();
                if (std::none_of(entries.begin(), entries.end(),
                                 [&](const ModelEntry &e) { return e.owner == owner; })) {
                    owners.erase(find_owner(owner));
                    owner_gone = true;
                }
            }
            break;
        }
        }
        if (!owner_gone)
            find_owner(owner)->last_result = result;
        return result;
    }

    std::vector<ModelEntry> entries;
    std::vector<ModelOwner> owners;
    std::vector<ModelFile> files;

private:
    long serial = 0;

    std::vector<ModelOwner>::iterator find_owner(const std::string &name)
    {
        return std::find_if(owners.begin(), owners.end(), [&](const ModelOwner &o) { return o.name == name; });
    }

    void add(const std::string &owner, const Handle &h, char type, int mode, int access,
             std::uint32_t offset, std::uint32_t length)
    {
        if (std::none_of(files.begin(), files.end(), [&](const ModelFile &f) { return f.handle == h; }))
            files.push_back({h, serial++});
        entries.push_back({owner, h, type, mode, access, offset, length, serial++});
    }

    void drop_empty_files()
    {
        files.erase(std::remove_if(files.begin(), files.end(),
                                   [&](const ModelFile &f) {
                                       return std::none_of(entries.begin(), entries.end(),
                                                           [&](const ModelEntry &e) { return e.handle == f.handle; });
                                   }),
                    files.end());
    }

    // Deny bits against access bits for modes 0..3; mode 4 only with itself.
    static bool compatible(int m, int a, int hm, int ha)
    {
        if (m == 4 || hm == 4)
            return m == 4 && hm == 4;
        return (a & hm) == 0 && (ha & m) == 0;
    }

    // Ranges compared with ends taken modulo 2^32, as the clients expect.
    static bool overlap(std::uint32_t off, std::uint32_t len, std::uint32_t held_off, std::uint32_t held_len)
    {
        std::uint64_t held_end = (std::uint64_t{held_off} + held_len) % (std::uint64_t{1} << 32);
        std::uint64_t end = (std::uint64_t{off} + len) % (std::uint64_t{1} << 32);
        if (held_off < off)
            return held_end > off;
        return end > held_off;
    }
};

std::string describe(const ModelEntry &e)
{
    return std::string(1, e.type) + " " + e.owner + " h" + std::to_string(e.handle[0]) + "/" +
           std::to_string(e.handle[17]) + " " + std::to_string(e.mode) + "/" + std::to_string(e.access) + " " +
           std::to_string(e.offset) + "+" + std::to_string(e.length);
}

std::string describe(const entry_record *e)
{
    const file_record *f = linked_file(e->file);
    return std::string(1, e->type) + " " + linked_owner(e->owner)->name + " h" + std::to_string(f->file_handle[0]) +
           "/" + std::to_string(f->file_handle[17]) + " " +
           std::to_string(e->type == 'S' ? e->mode : 0) + "/" + std::to_string(e->type == 'S' ? e->access : 0) +
           " " + std::to_string(e->type == 'L' ? e->offset : 0) + "+" +
           std::to_string(e->type == 'L' ? e->length : 0);
}

// The file's range index holds exactly its lock entries, in order, and its
// share counts are those of its share entries.  The release index names, for
// every entry's key, the first entry of the file's list with that key.
void check_file_indexes(std::uint32_t fid)
{
    const file_record *f = linked_file(fid);
    std::vector<const entry_record *> locks;
    std::uint32_t shares[share_mode_count][share_access_count] = {};
    std::map<std::tuple<std::uint32_t, char, std::uint32_t, std::uint32_t>, const entry_record *> first;
    for (const entry_record *e = linked_entry(f->entries); e; e = linked_entry(e->file_next)) {
        if (e->type == 'S')
            ++shares[e->mode][e->access - 1];
        else
            locks.push_back(e);
        std::uint32_t a = e->type == 'S' ? static_cast<std::uint32_t>(e->mode) : e->offset;
        std::uint32_t b = e->type == 'S' ? static_cast<std::uint32_t>(e->access) : e->length;
        first.emplace(std::make_tuple(e->owner, e->type, a, b), e);
    }
    // A lock covering its first byte is the only one at its offset and is
    // found through the range index; every other entry through the release
    // index.
    for (const auto &[key, e] : first) {
        const auto [owner, type, a, b] = key;
        if (type == 'L' && range_covers_start(a, b)) {
            ASSERT_EQ(release_index_find(owner, fid, type, a, b), nullptr) << "in the release index: " << describe(e);
            const std::uint32_t id = range_find_covering(f->lock_ranges, a, b);
            ASSERT_NE(id, range_none) << "range index: " << describe(e);
            ASSERT_EQ(entry_at(id), e) << "range index: " << describe(e);
        } else {
            ASSERT_EQ(release_index_find(owner, fid, type, a, b), e) << "release index: " << describe(e);
        }
    }
    std::vector<const entry_record *> in_tree;
    check_range_tree(f->lock_ranges, in_tree);
    ASSERT_FALSE(testing::Test::HasFailure());
    ASSERT_EQ(f->lock_count, locks.size());
    ASSERT_EQ(in_tree.size(), locks.size());
    std::sort(locks.begin(), locks.end());
    std::sort(in_tree.begin(), in_tree.end());
    ASSERT_EQ(in_tree, locks) << "range index and lock entries differ";
    for (int m = 0; m < share_mode_count; ++m)
        for (int a = 0; a < share_access_count; ++a)
            ASSERT_EQ(file_share_count(f, m, a + 1), shares[m][a]) << "share count " << m << "/" << a + 1;
}

// Compares both tables, chain order and list order included, with the model,
// and checks the links of every record.
void compare_tables(const Model &model)
{
    // Owners: each bucket holds its owners newest first.
    for (unsigned b = 0; b < lock_table_buckets; ++b) {
        std::vector<const ModelOwner *> expected;
        for (const ModelOwner &o : model.owners)
            if (owner_hash(o.name.c_str()) == b)
                expected.push_back(&o);
        std::sort(expected.begin(), expected.end(),
                  [](const ModelOwner *x, const ModelOwner *y) { return x->serial > y->serial; });
        std::uint32_t prev = record_none;
        std::size_t i = 0;
        for (std::uint32_t oid = owner_table[b]; oid != record_none; prev = oid, oid = linked_owner(oid)->next, ++i) {
            const owner_record *o = linked_owner(oid);
            ASSERT_LT(i, expected.size()) << "extra owner " << o->name << " in bucket " << b;
            ASSERT_EQ(o->prev, prev);
            ASSERT_EQ(std::string(o->name), expected[i]->name);
            ASSERT_EQ(o->name_key, owner_name_key(o->name));
            ASSERT_EQ(locate_by_owner(o->name), o) << "owner index lost " << o->name;
            ASSERT_EQ(o->last_cookie, expected[i]->last_cookie) << o->name;
            ASSERT_EQ(o->last_result, expected[i]->last_result) << o->name;
            std::vector<const ModelEntry *> mine;
            for (const ModelEntry &e : model.entries)
                if (e.owner == expected[i]->name)
                    mine.push_back(&e);
            std::sort(mine.begin(), mine.end(),
                      [](const ModelEntry *x, const ModelEntry *y) { return x->serial > y->serial; });
            std::size_t k = 0;
            std::uint32_t eprev = record_none;
            for (std::uint32_t eid = o->entries; eid != record_none; eprev = eid, eid = linked_entry(eid)->owner_next, ++k) {
                const entry_record *e = linked_entry(eid);
                ASSERT_LT(k, mine.size()) << "extra entry " << describe(e);
                ASSERT_EQ(e->owner_prev, eprev);
                ASSERT_EQ(e->owner, oid);
                ASSERT_EQ(describe(e), describe(*mine[k]));
            }
            ASSERT_EQ(k, mine.size()) << "owner " << o->name << " lacks entries";
        }
        ASSERT_EQ(i, expected.size()) << "bucket " << b << " lacks owners";
    }
    // Files: each bucket holds its files newest first; each file its entries
    // newest first.
    for (unsigned b = 0; b < lock_table_buckets; ++b) {
        std::vector<const ModelFile *> expected;
        for (const ModelFile &f : model.files)
            if (f.handle[17] == b)
                expected.push_back(&f);
        std::sort(expected.begin(), expected.end(),
                  [](const ModelFile *x, const ModelFile *y) { return x->serial > y->serial; });
        std::uint32_t prev = record_none;
        std::size_t i = 0;
        for (std::uint32_t fid = file_table[b]; fid != record_none; prev = fid, fid = linked_file(fid)->next, ++i) {
            const file_record *f = linked_file(fid);
            ASSERT_LT(i, expected.size()) << "extra file in bucket " << b;
            ASSERT_EQ(f->prev, prev);
            ASSERT_TRUE(std::equal(expected[i]->handle.begin(), expected[i]->handle.end(), f->file_handle));
            std::vector<const ModelEntry *> on_file;
            for (const ModelEntry &e : model.entries)
                if (e.handle == expected[i]->handle)
                    on_file.push_back(&e);
            std::sort(on_file.begin(), on_file.end(),
                      [](const ModelEntry *x, const ModelEntry *y) { return x->serial > y->serial; });
            std::size_t k = 0;
            std::uint32_t eprev = record_none;
            for (std::uint32_t eid = f->entries; eid != record_none; eprev = eid, eid = linked_entry(eid)->file_next, ++k) {
                const entry_record *e = linked_entry(eid);
                ASSERT_LT(k, on_file.size());
                ASSERT_EQ(e->file_prev, eprev);
                ASSERT_EQ(e->file, fid);
                ASSERT_EQ(describe(e), describe(*on_file[k]));
            }
            ASSERT_EQ(k, on_file.size());
            ASSERT_GT(k, 0u) << "empty file record kept";
            check_file_indexes(fid);
        }
        ASSERT_EQ(i, expected.size()) << "file bucket " << b << " lacks files";
    }
}

struct Generator {
    std::mt19937 rng;
    Generator(unsigned seed, int crowd) : rng(seed)
    {
        // A crowd of owners named as PCs often are: their last two digits
        // XOR into 16 of the 256 buckets, and the owner index grows and
        // shrinks under them.
        for (int i = 0; i < crowd; ++i) {
            char name[18];
            std::snprintf(name, sizeof name, "PC%04d", i);
            owner_names.emplace_back(name);
        }
    }

    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }

    // Owner names: "ab", "xab" and "ba" share a bucket; "" is bucket 0, "A"
    // and "a" differ only in case.
    std::vector<std::string> owner_names{"", "A", "a", "ab", "xab", "ba", "PC-17-characters!"};
    std::vector<Handle> handles = make_handles();

    static std::vector<Handle> make_handles()
    {
        std::vector<Handle> hs;
        for (unsigned char i = 0; i < 4; ++i) {
            Handle h{};
            h.fill(static_cast<unsigned char>(0x40 + i));
            h[17] = i < 3 ? 0x11 : 0xEE;  // three handles in one bucket
            hs.push_back(h);
        }
        return hs;
    }

    std::uint32_t offset()
    {
        if (pick(4) == 0)
            return 0xFFFFFFF0u + static_cast<std::uint32_t>(pick(16));
        return static_cast<std::uint32_t>(pick(24));
    }
    std::uint32_t length()
    {
        switch (pick(8)) {
        case 0: return 0;
        case 1: return 0xFFFFFFFFu;
        case 2: return 0x20;
        default: return static_cast<std::uint32_t>(1 + pick(6));
        }
    }
};

void run_sequence(unsigned seed, int steps, int crowd = 0)
{
    clear_lock_tables();
    Model model;
    Generator gen(seed, crowd);
    // Recent requests, so that retransmissions come up often.
    struct Sent {
        int code;
        std::string owner;
        Handle h;
        int access, mode;
        std::uint32_t offset, length;
        std::int32_t cookie;
    };
    std::vector<Sent> recent;
    for (int step = 0; step < steps; ++step) {
        Sent r;
        if (!recent.empty() && gen.pick(6) == 0) {
            r = recent[static_cast<std::size_t>(gen.pick(static_cast<int>(recent.size())))];
            if (gen.pick(2))
                r.code = request_share + gen.pick(5);  // a stale cookie on another procedure
        } else {
            const int codes[] = {request_share, request_share, request_unshare, request_lock, request_lock,
                                 request_lock, request_unlock, request_unlock, request_remove_owner};
            r.code = codes[gen.pick(9)];
            r.owner = gen.owner_names[static_cast<std::size_t>(gen.pick(static_cast<int>(gen.owner_names.size())))];
            r.h = gen.handles[static_cast<std::size_t>(gen.pick(static_cast<int>(gen.handles.size())))];
            r.mode = gen.pick(12) == 0 ? gen.pick(9) - 2 : gen.pick(5);
            r.access = gen.pick(12) == 0 ? gen.pick(7) - 2 : 1 + gen.pick(3);
            r.offset = gen.offset();
            r.length = gen.length();
            r.cookie = gen.pick(3) == 0 ? INT32_MIN + gen.pick(4) : gen.pick(8);
            recent.push_back(r);
            if (recent.size() > 8)
                recent.erase(recent.begin());
        }
        int expected = model.request(r.code, r.owner, r.h, r.access, r.mode, r.offset, r.length, r.cookie);
        int got = process_lock_request(r.code, r.owner.c_str(), r.h.data(), r.access, r.mode, r.offset,
                                       r.length, r.cookie);
        ASSERT_EQ(got, expected) << "seed " << seed << " step " << step << " request " << r.code << " owner '"
                                 << r.owner << "' cookie " << r.cookie;
        if (step % 997 == 0) {
            compare_tables(model);
            if (testing::Test::HasFatalFailure()) {
                ADD_FAILURE() << "seed " << seed << " step " << step;
                return;
            }
        }
    }
    compare_tables(model);
    if (testing::Test::HasFatalFailure())
        ADD_FAILURE() << "seed " << seed << " at the end";
}

// A shared database file: thousands of record locks of many owners piled
// onto one or two files, then released in random order, with new locks
// tried among them as the pile thins out.  Ranges are small and mostly
// apart, so that most locks are granted; some wrap past 2^32, some have
// length 0, some repeat a held range.  Every result is checked, and the
// tables now and then.
struct Pile {
    int owners, files, locks;
};

void PrintTo(const Pile &p, std::ostream *os)
{
    *os << p.locks << " locks of " << p.owners << " owners on " << p.files << " file(s)";
}

void run_pile(unsigned seed, const Pile &p)
{
    clear_lock_tables();
    Model model;
    std::mt19937 rng(seed);
    auto pick = [&](std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng); };
    std::vector<std::string> names;
    for (int i = 0; i < p.owners; ++i) {
        char name[18];
        std::snprintf(name, sizeof name, "DB%03d", i);
        names.emplace_back(name);
    }
    std::vector<Handle> handles;
    for (int i = 0; i < p.files; ++i) {
        Handle h{};
        h.fill(static_cast<unsigned char>(0x70 + i));
        handles.push_back(h);
    }
    std::vector<std::int32_t> cookies(static_cast<std::size_t>(p.owners), 0);
    const std::uint32_t space = static_cast<std::uint32_t>(p.locks) * 12;
    long step = 0;
    auto send = [&](int code, std::size_t owner, const Handle &h, int access, int mode, std::uint32_t offset,
                    std::uint32_t length) {
        // Now and then the owner's previous cookie again: a replay.
        std::int32_t cookie = pick(25) == 0 ? cookies[owner] : ++cookies[owner];
        const std::string &name = names[owner];
        int expected = model.request(code, name, h, access, mode, offset, length, cookie);
        int got = process_lock_request(code, name.c_str(), h.data(), access, mode, offset, length, cookie);
        EXPECT_EQ(got, expected) << "seed " << seed << " step " << step << " request " << code << " owner " << name
                                 << " " << offset << "+" << length;
        if (++step % 1499 == 0)
            compare_tables(model);
        return got == expected && !testing::Test::HasFatalFailure();
    };
    auto new_lock = [&]() {
        std::uint32_t offset = pick(space), length = 1 + pick(8);
        switch (pick(20)) {
        case 0: offset = 0xFFFFFF00u + pick(256), length = pick(0x200); break;  // often past 2^32
        case 1: length = 0; break;
        case 2: length = 0xFFFFFFFFu - pick(4); break;
        default: break;
        }
        if (pick(12) == 0 && !model.entries.empty()) {  // a held range again
            const ModelEntry &e = model.entries[pick(static_cast<std::uint32_t>(model.entries.size()))];
            if (e.type == 'L')
                offset = e.offset, length = e.length;
        }
        return send(request_lock, pick(static_cast<std::uint32_t>(p.owners)),
                    handles[pick(static_cast<std::uint32_t>(p.files))], 0, 0, offset, length);
    };
    // The pile: locks, and a share now and then (mode 0 agrees with itself).
    auto held_locks = [&] {
        return std::count_if(model.entries.begin(), model.entries.end(), [](const ModelEntry &e) { return e.type == 'L'; });
    };
    while (held_locks() < p.locks) {
        bool ok = pick(8) == 0 ? send(request_share, pick(static_cast<std::uint32_t>(p.owners)),
                                      handles[pick(static_cast<std::uint32_t>(p.files))],
                                      1 + static_cast<int>(pick(2)), 0, 0, 0)
                               : new_lock();
        if (!ok)
            return;
    }
    compare_tables(model);
    // Release in random order, each entry by exactly what it holds.
    std::vector<ModelEntry> pile = model.entries;
    std::shuffle(pile.begin(), pile.end(), rng);
    int released = 0;
    for (const ModelEntry &e : pile) {
        std::size_t owner = static_cast<std::size_t>(std::stoi(e.owner.substr(2)));
        bool ok = e.type == 'S' ? send(request_unshare, owner, e.handle, e.access, e.mode, 0, 0)
                                : send(request_unlock, owner, e.handle, 0, 0, e.offset, e.length);
        // The first releases are each checked at once, before a freed
        // record can be used again.
        if (ok && ++released <= 20) {
            compare_tables(model);
            ok = !testing::Test::HasFatalFailure();
        }
        switch (pick(16)) {
        case 0: case 1: ok = ok && new_lock(); break;
        case 2:  // a range that is not held exactly
            ok = ok && send(request_unlock, owner, e.handle, 0, 0, e.offset, e.length + 1);
            break;
        case 3:
            if (pick(40) == 0) {
                Handle none{};
                ok = ok && send(request_remove_owner, pick(static_cast<std::uint32_t>(p.owners)), none, 0, 0, 0, 0);
            }
            break;
        default: break;
        }
        if (!ok)
            return;
    }
    compare_tables(model);
    if (testing::Test::HasFatalFailure())
        ADD_FAILURE() << "seed " << seed << " at the end";
}

// One test per pile, so that each stays short under the sanitizers.
class LocksModelPiles : public ::testing::TestWithParam<Pile> {};

TEST_P(LocksModelPiles, ReleasedInRandomOrderAgreeWithTheModel)
{
    trace_level = 0;
    const Pile &p = GetParam();
    run_pile(static_cast<unsigned>(100 + p.owners + p.files * 7 + p.locks), p);
    clear_lock_tables();
}

INSTANTIATE_TEST_SUITE_P(OneOrTwoFiles, LocksModelPiles,
                         ::testing::Values(Pile{150, 1, 4000}, Pile{150, 2, 4000}, Pile{400, 1, 3000},
                                           Pile{60, 2, 6000}),
                         [](const ::testing::TestParamInfo<Pile> &info) {
                             return std::to_string(info.param.owners) + "owners_" +
                                    std::to_string(info.param.files) + "files_" + std::to_string(info.param.locks) +
                                    "locks";
                         });

TEST(LocksModel, RandomSequencesAgreeWithTheModel)
{
    trace_level = 0;
    for (unsigned seed = 1; seed <= 40; ++seed) {
        run_sequence(seed, 5000);
        if (HasFailure())
            break;
    }
    clear_lock_tables();
}

TEST(LocksModel, ACrowdOfOwnersAgreesWithTheModel)
{
    trace_level = 0;
    for (unsigned seed = 1; seed <= 4; ++seed) {
        run_sequence(seed, 40000, 400);
        if (HasFailure())
            break;
    }
    clear_lock_tables();
}

} // namespace
