// Lock dump file and its format.
#include "lock_dump.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <string>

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

bool replace_dump_file(const char *path, void (*write)(std::FILE *out, void *context), void *context)
{
    // The dump is written to a new file of its own beside the path, made
    // with O_EXCL (no link at its name is followed, mode 0600: file handles
    // are capabilities, the dump is root's alone), and then renamed over
    // whatever stands at the path, which is never opened: a reader of the
    // path sees the old dump or the whole new one.
    std::string temporary = std::string(path) + ".XXXXXX";
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    std::FILE *out = fstat(fd, &st) == 0 && fit_for_dump(st) && fchmod(fd, 0600) == 0 ? fdopen(fd, "w") : nullptr;
    if (!out) {
        close(fd);
        unlink(temporary.c_str());
        return false;
    }
    write(out, context);
    const bool written = std::ferror(out) == 0;
    if (std::fclose(out) != 0 || !written || rename(temporary.c_str(), path) != 0) {
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

namespace {

void write_tables(std::FILE *out, void *)
{
    write_lock_dump(out);
}

// The process that writes the dump in progress, 0 while none does.
pid_t dump_writer = 0;

} // namespace

bool dump_locks()
{
    return replace_dump_file(SELKD_LOCK_DUMP, write_tables, nullptr);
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
    // A request that comes while a dump is written gives one more after it.
    if (!dump_wanted || dump_writer != 0)
        return;
    dump_wanted = 0;
    // A child writes the tables as they are now, from its copy-on-write
    // image of the process, while the service loop goes on; the loop waits
    // only for the fork.
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0)
        _exit(dump_locks() ? 0 : 1);
    if (child > 0) {
        dump_writer = child;
        return;
    }
    // Without a child the dump is still written, between two requests.
    dump_locks();
}

void lock_dump_writer_ended(pid_t child)
{
    if (child == dump_writer && child != 0)
        dump_writer = 0;
}
