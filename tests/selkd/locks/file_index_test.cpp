// Unit tests of the file index on its own, and of the lock manager finding
// files through it when every handle falls into one bucket.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "file_index.h"
#include "lock_tables.h"
#include "record_pools.h"

namespace {

// Handles of one file system: every byte but 4..7 the same, so byte 17
// (the bucket) is the same for all.
std::array<unsigned char, 32> same_bucket_handle(std::uint32_t n)
{
    std::array<unsigned char, 32> h{};
    for (int k = 0; k < 32; ++k)
        h[static_cast<std::size_t>(k)] = static_cast<unsigned char>(0x40 + k);
    std::memcpy(h.data() + 4, &n, sizeof n);
    return h;
}

class FileIndex : public ::testing::Test {
protected:
    void SetUp() override
    {
        clear_lock_tables();
        file_index_clear();
    }
    void TearDown() override
    {
        file_index_clear();
        clear_lock_tables();
    }
};

TEST_F(FileIndex, FindsEveryRecordAndForgetsRemovedOnesInAnyOrder)
{
    constexpr std::uint32_t count = 5000;
    std::vector<std::uint32_t> records;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t id = file_alloc();
        auto h = same_bucket_handle(i);
        std::memcpy(file_at(id)->file_handle, h.data(), h.size());
        ASSERT_TRUE(file_index_reserve());
        file_index_add(id);
        records.push_back(id);
    }
    EXPECT_EQ(file_index_count(), count);
    std::vector<std::uint32_t> order(count);
    for (std::uint32_t i = 0; i < count; ++i)
        order[i] = i;
    std::mt19937 rng(14);
    std::shuffle(order.begin(), order.end(), rng);
    std::vector<bool> present(count, true);
    for (std::uint32_t step = 0; step < count; ++step) {
        const std::uint32_t gone = order[step];
        file_index_remove(records[gone]);
        present[gone] = false;
        // Every so often, every handle: the removed ones are not found and
        // no probe run was broken for the others.
        if (step % 500 == 0 || step + 1 == count) {
            for (std::uint32_t i = 0; i < count; ++i) {
                auto h = same_bucket_handle(i);
                EXPECT_EQ(file_index_find(h.data()), present[i] ? file_at(records[i]) : nullptr) << i;
            }
        }
    }
    EXPECT_EQ(file_index_count(), 0u);
}

TEST_F(FileIndex, HandlesDifferingInOneByteAnywhereHaveTheirOwnRecords)
{
    std::array<unsigned char, 32> base{};
    std::vector<std::array<unsigned char, 32>> handles{base};
    for (std::size_t at = 0; at < 32; ++at) {
        auto h = base;
        h[at] = 1;
        handles.push_back(h);
    }
    std::vector<std::uint32_t> records;
    for (const auto &h : handles) {
        const std::uint32_t id = file_alloc();
        std::memcpy(file_at(id)->file_handle, h.data(), h.size());
        ASSERT_TRUE(file_index_reserve());
        file_index_add(id);
        records.push_back(id);
    }
    for (std::size_t i = 0; i < handles.size(); ++i)
        EXPECT_EQ(file_index_find(handles[i].data()), file_at(records[i])) << i;
    auto other = base;
    other[31] = 2;
    EXPECT_EQ(file_index_find(other.data()), nullptr);
}

// Through the manager: files of one bucket are found by their whole
// handle, and a file whose last entry goes is no longer found.
TEST_F(FileIndex, ManagerFindsFilesOfOneBucket)
{
    constexpr std::uint32_t files = 600;
    std::int32_t cookie = 1;
    for (std::uint32_t i = 0; i < files; ++i) {
        auto h = same_bucket_handle(i);
        ASSERT_EQ(process_lock_request(request_lock, "PC1", h.data(), 0, 0, i, 1, cookie++), 1);
    }
    int chained = 0;
    for (const file_record *f = linked_file(file_table[same_bucket_handle(0)[17]]); f; f = linked_file(f->next))
        ++chained;
    EXPECT_EQ(chained, static_cast<int>(files));
    for (std::uint32_t i = 0; i < files; i += 2) {
        auto h = same_bucket_handle(i);
        ASSERT_EQ(process_lock_request(request_unlock, "PC1", h.data(), 0, 0, i, 1, cookie++), 1);
    }
    for (std::uint32_t i = 0; i < files; ++i) {
        auto h = same_bucket_handle(i);
        file_record *f = locate_by_handle(h.data());
        if (i % 2 == 0) {
            EXPECT_EQ(f, nullptr) << i;
        } else {
            ASSERT_NE(f, nullptr) << i;
            EXPECT_EQ(std::memcmp(f->file_handle, h.data(), 32), 0);
        }
    }
    EXPECT_EQ(file_index_count(), files / 2);
    clear_lock_tables();
    EXPECT_EQ(file_index_count(), 0u);
}

} // namespace
