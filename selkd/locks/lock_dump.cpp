// Lock dump file and its format.
#include "lock_dump.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>

#include "handlers.h"
#include "lock_tables.h"
#include "selkd_common.h"
#include "selkd_settings.h"

namespace {

volatile std::sig_atomic_t dump_wanted = 0;

// Column count at which a line of entries is broken.
constexpr int dump_line_limit = 70;

void write_entry_text(std::FILE *out, const entry_record *e, int *count)
{
    if (e->type == 'S') {
        std::fprintf(out, "%1d -> ", e->mode);
        *count += 11;
    } else {
        // Printed as signed 32-bit numbers.
        std::fprintf(out, "%3ld+%3ld -> ", static_cast<long>(static_cast<std::int32_t>(e->offset)),
                     static_cast<long>(static_cast<std::int32_t>(e->length)));
        *count += 17;
    }
    if (*count > dump_line_limit) {
        std::fputs("\n                ", out);
        *count = 0;
    }
}

// SIGUSR1: only asks for a dump, which the service loop writes once no
// request is being served.  The handler installs itself again first.
extern "C" void on_dump_signal(int)
{
    int saved_errno = errno;
    struct sigaction sa {};
    sa.sa_handler = on_dump_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &sa, nullptr);
    dump_wanted = 1;
    wake_service_loop();
    errno = saved_errno;
}

bool fit_for_dump(const struct stat &st)
{
    return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == geteuid();
}

} // namespace

void write_lock_dump(std::FILE *out)
{
    for (int i = 0; i < lock_table_buckets; ++i) {
        for (const owner_record *o = linked_owner(owner_table[i]); o; o = linked_owner(o->next)) {
            std::fprintf(out, "%3d %s -> ", i, o->name);
            int count = 0;
            for (const entry_record *e = linked_entry(o->entries); e; e = linked_entry(e->owner_next)) {
                std::fprintf(out, "%c/%3u/", e->type, handle_hash(linked_file(e->file)->file_handle));
                write_entry_text(out, e, &count);
            }
            std::fputs("NULL\n", out);
        }
    }
    std::fputs("File Handles\n", out);
    for (int i = 0; i < lock_table_buckets; ++i) {
        for (const file_record *f = linked_file(file_table[i]); f; f = linked_file(f->next)) {
            std::fprintf(out, "%3d ", i);
            for (unsigned char byte : f->file_handle)
                std::fprintf(out, "%02X", byte);
            std::fputs(" -> ", out);
            int count = 0;
            for (const entry_record *e = linked_entry(f->entries); e; e = linked_entry(e->file_next)) {
                std::fprintf(out, "%c/%3u/", e->type, static_cast<unsigned char>(linked_owner(e->owner)->name[0]));
                write_entry_text(out, e, &count);
            }
            std::fputs("NULL\n", out);
        }
    }
}

int open_dump_file(const char *path)
{
    // File handles are capabilities: the dump must be root's alone.  Whatever
    // stands at the path and is not our own plain file goes away first.
    struct stat st;
    if (lstat(path, &st) == 0 && !fit_for_dump(st)) {
        if (unlink(path) != 0)
            return -1;
    }
    // Without O_TRUNC: nothing is cut short before the checks below pass.
    // O_NONBLOCK keeps a FIFO planted in the meantime from blocking the open.
    int fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    if (fstat(fd, &st) != 0 || !fit_for_dump(st) || fchmod(fd, 0600) != 0 || ftruncate(fd, 0) != 0) {
        close(fd);
        return -1;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

void dump_locks()
{
    int fd = open_dump_file(SELKD_LOCK_DUMP);
    if (fd < 0)
        return;
    std::FILE *out = fdopen(fd, "w");
    if (!out) {
        close(fd);
        return;
    }
    write_lock_dump(out);
    std::fclose(out);  // write errors are of no consequence to the service
}

void init_locks()
{
    SELKD_TRACE(1, "selkd: [init_locks] called\n");
    clear_lock_tables();
    dump_wanted = 0;
    struct sigaction sa {};
    sa.sa_handler = on_dump_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &sa, nullptr);
}

void lock_dump_if_requested()
{
    if (!dump_wanted)
        return;
    dump_wanted = 0;
    dump_locks();
}
