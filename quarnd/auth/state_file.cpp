// Saved tables: one root-only file of fixed-size records per table, written
// whole under a temporary name and renamed, read back with its owner, mode,
// size, boot and checksum checked.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include "auth.h"
#include "quarnd_common.h"

namespace {

constexpr std::size_t boot_id_size = 40;

// The file's first bytes.  The boot id makes times of the monotonic clock
// meaningful to the reader: a file of an earlier boot is not used.
struct state_header {
    char magic[8];
    char boot_id[boot_id_size];
    uint32_t record_size;
    uint32_t count;
    uint64_t checksum;   // FNV-1a over the header (this field zero) and the records
};
static_assert(sizeof(state_header) == 64);

const char *this_boot()
{
    static char id[boot_id_size] = {};
    static bool read = false;
    if (!read) {
        read = true;
        if (std::FILE *f = std::fopen("/proc/sys/kernel/random/boot_id", "re")) {
            if (std::fgets(id, sizeof id, f) == nullptr)
                id[0] = '\0';
            std::fclose(f);
            id[std::strcspn(id, "\n")] = '\0';
        }
    }
    return id;
}

uint64_t fnv1a(uint64_t hash, const void *data, std::size_t size)
{
    const unsigned char *p = static_cast<const unsigned char *>(data);
    for (std::size_t i = 0; i < size; ++i) {
        hash ^= p[i];
        hash *= 1099511628211ull;
    }
    return hash;
}

uint64_t checksum_of(state_header header, const void *records, std::size_t size)
{
    header.checksum = 0;
    return fnv1a(fnv1a(14695981039346656037ull, &header, sizeof header), records, size);
}

// Owned by the daemon's user and closed to everyone else.
bool root_only(const struct stat &st, mode_t closed_bits)
{
    return st.st_uid == geteuid() && (st.st_mode & closed_bits) == 0;
}

bool write_all(int fd, const void *data, std::size_t size)
{
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        const ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

std::string path_in(const char *dir, const state_file_kind &kind)
{
    return std::string(dir) + "/" + kind.name;
}

// The state directory: made when missing, used only while it is the
// daemon's own and nobody else may write into it.
bool state_dir_usable(const char *dir, bool create)
{
    if (create && mkdir(dir, 0700) != 0 && errno != EEXIST)
        return false;
    struct stat st;
    return lstat(dir, &st) == 0 && S_ISDIR(st.st_mode) && root_only(st, 022);
}

}  // namespace

bool state_file_save(const char *dir, const state_file_kind &kind, const void *records,
                     std::size_t count)
{
    if (count > kind.max_records || !state_dir_usable(dir, true))
        return false;
    state_header header{};
    std::memcpy(header.magic, kind.magic, sizeof header.magic);
    std::memcpy(header.boot_id, this_boot(), sizeof header.boot_id);
    header.record_size = static_cast<uint32_t>(kind.record_size);
    header.count = static_cast<uint32_t>(count);
    const std::size_t size = count * kind.record_size;
    header.checksum = checksum_of(header, records, size);

    const std::string path = path_in(dir, kind);
    const std::string temporary = path + ".new";
    unlink(temporary.c_str());
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const bool written = write_all(fd, &header, sizeof header) && write_all(fd, records, size);
    if (close(fd) != 0 || !written || rename(temporary.c_str(), path.c_str()) != 0) {
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

state_file_status state_file_load(const char *dir, const state_file_kind &kind,
                                  std::vector<unsigned char> &records)
{
    records.clear();
    struct stat st;
    if (lstat(dir, &st) != 0)
        return state_file_status::absent;
    if (!state_dir_usable(dir, false))
        return state_file_status::foreign;

    const std::string path = path_in(dir, kind);
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? state_file_status::absent : state_file_status::foreign;
    state_file_status outcome = state_file_status::damaged;
    state_header header{};
    const std::size_t largest = sizeof header + kind.max_records * kind.record_size;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !root_only(st, 077)) {
        outcome = state_file_status::foreign;
    } else if (static_cast<std::size_t>(st.st_size) >= sizeof header &&
               static_cast<std::size_t>(st.st_size) <= largest &&
               read(fd, &header, sizeof header) == static_cast<ssize_t>(sizeof header)) {
        const std::size_t size = static_cast<std::size_t>(st.st_size) - sizeof header;
        records.resize(size);
        if (std::memcmp(header.magic, kind.magic, sizeof header.magic) != 0)
            outcome = state_file_status::foreign;
        else if (header.record_size == kind.record_size && header.count <= kind.max_records &&
                 size == header.count * kind.record_size &&
                 read(fd, records.data(), size) == static_cast<ssize_t>(size) &&
                 checksum_of(header, records.data(), size) == header.checksum)
            outcome = strncmp(header.boot_id, this_boot(), sizeof header.boot_id) == 0
                          ? state_file_status::loaded
                          : state_file_status::earlier_boot;
    }
    close(fd);
    if (outcome != state_file_status::loaded)
        records.clear();
    return outcome;
}

namespace {

const char *problem_of(state_file_status status)
{
    switch (status) {
    case state_file_status::damaged:
        return "is damaged";
    case state_file_status::foreign:
        return "is not a root-only file of quarnd";
    case state_file_status::earlier_boot:
        return "was written before the last boot";
    default:
        return nullptr;
    }
}

}  // namespace

void state_file_keep(const char *dir, const state_file_kind &kind, const void *records,
                     std::size_t count)
{
    // Only the first failure of each table is logged, so that an
    // unwritable state directory does not fill the log.
    static std::set<const state_file_kind *> failed;
    if (state_file_save(dir, kind, records, count) || !failed.insert(&kind).second)
        return;
    const std::string text = std::string("rpc.quarnd: cannot save the ") + kind.what + " in " +
                             path_in(dir, kind);
    log_error(text.c_str());
}

void state_file_restore(const char *dir, const state_file_kind &kind,
                        std::vector<unsigned char> &records)
{
    if (const char *problem = problem_of(state_file_load(dir, kind, records))) {
        const std::string text = std::string("rpc.quarnd: ") + kind.what + " not restored: " +
                                 path_in(dir, kind) + " " + problem;
        log_error(text.c_str());
    }
}
