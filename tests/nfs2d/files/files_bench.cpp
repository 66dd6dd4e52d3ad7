// Per-call cost of the lower layers, printed (not asserted): handle opening
// and the file operations as a caller, on tmpfs inside the sandbox.
// Run by hand: build/tests/nfs2d_files_bench [iterations] [part of a call's name]
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "exports.h"
#include "files.h"
#include "handles.h"
#include "sandbox.h"

namespace {

// Times single calls of the handle and file layers in a loop and prints nanoseconds and calls per
// second, first on one thread and then on eight. body builds a small tree and one export, then a
// table of named closures that share its descriptors, and both passes walk that table. Rows that
// act as a caller take on the identity inside the timed call, so its cost is part of the figure.
// The caller here is user 1000, to whom body gives the data file before timing starts.
caller_identity caller()
{
    caller_identity c;
    c.uid = 1000;
    c.gid = 1000;
    c.group_count = 2;
    c.groups[0] = 1000;
    c.groups[1] = 20;
    return c;
}

// All bits set is how an NFS version 2 request says "leave this attribute alone"; the setattr row
// then fills in only the two times.
nfs2_set_attributes no_change()
{
    nfs2_set_attributes s;
    s.mode = s.uid = s.gid = s.size = 0xFFFFFFFFu;
    s.atime = {0xFFFFFFFFu, 0xFFFFFFFFu};
    s.mtime = {0xFFFFFFFFu, 0xFFFFFFFFu};
    return s;
}

double per_call_ns(int iterations, const std::function<void()> &call)
{
    // Untimed warm-up of a tenth of the calls, plus one so that it runs even for small counts:
    // 100000 gives 10001, 5 gives 1. First-call costs such as filling caches stay out of the mean.
    for (int i = 0; i < iterations / 10 + 1; ++i) call();
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < iterations; ++i) call();
    auto spent = std::chrono::steady_clock::now() - start;
    return std::chrono::duration<double, std::nano>(spent).count() / iterations;
}

// Must run inside the sandbox, since it creates files and changes ownership under /srv. Rows whose
// name does not contain `only` are skipped in both passes.
int body(int iterations, const std::string &only)
{
    sandbox::make_dirs("/srv/bench/dir");
    // Twenty files plus "." and ".." make the 22 entries named in the readdir row.
    for (int i = 0; i < 20; ++i) sandbox::write_file("/srv/bench/dir/f" + std::to_string(i), "");
    // 65536 bytes hold both the read at 0 and the write at 8192, so the write row overwrites
    // existing data and never grows the file.
    sandbox::write_file("/srv/bench/data", std::string(65536, 'd'), 0666);
    std::vector<std::string> messages;
    auto table = parse_exports("/srv/bench *(rw)", "bench", messages);
    std::string clash;
    tag_exports(*table, clash);
    unsigned char key[16] = {1, 2, 3, 4};
    set_handle_key(key);
    // A reference into the table, to which every file_ref below also points; `table` has to live
    // until the last row has run.
    const export_entry &entry = table->entries[0];
    int data_fd = open("/srv/bench/data", O_PATH | O_CLOEXEC);
    int dir_fd = open("/srv/bench/dir", O_PATH | O_CLOEXEC);
    nfs_handle data_handle {};
    make_handle(data_fd, entry, data_handle);
    file_ref data{data_fd, &entry}, root{entry.root_fd, &entry}, dir{dir_fd, &entry};
    unsigned char buffer[8192] = {};
    // One row declares a local caller_identity called `root`, which hides the file_ref; this
    // closure still reaches it.
    auto root_ref = [&] { return root; };
    struct stat st {};
    caller_identity who = caller();

    struct row {
        const char *name;
        std::function<void()> call;
    };
    std::vector<row> rows = {
        {"make_handle", [&] { nfs_handle h; make_handle(data_fd, entry, h); }},
        {"open_handle + close", [&] {
             const export_entry *e = nullptr;
             int fd = -1;
             // open_handle hands over a descriptor on success; without the close, the loop would
             // soon run out of them.
             if (open_handle(data_handle, *table, e, fd) == 0) close(fd);
         }},
        {"files_getattr", [&] { files_getattr(data, st); }},
        {"acting_as + files_lookup", [&] {
             acting_as as(who);
             // Closed at the end of each call, so the figure includes the close as well as the
             // lookup.
             unique_fd found;
             files_lookup(root, "data", found, st);
         }},
        {"acting_as root + files_lookup (no change)", [&] {
             // The thread is already 0:0, so this row shows what acting_as costs when there is no
             // identity to change.
             caller_identity root;
             root.uid = 0;
             root.gid = 0;
             acting_as as(root);
             unique_fd found;
             files_lookup(root_ref(), "data", found, st);
         }},
        {"setfsuid 1000 and back to 0 (raw)", [&] {
             // The two bare system calls of a switch and its return, as a floor to compare the
             // acting_as rows with. Ending on 0 leaves the thread as root for the next row.
             syscall(SYS_setfsuid, 1000);
             syscall(SYS_setfsuid, 0);
         }},
        {"acting_as + files_read 8 KiB", [&] {
             acting_as as(who);
             std::size_t got = 0;
             files_read(data, 0, 8192, buffer, got, st);
         }},
        {"acting_as + files_write 8 KiB", [&] {
             acting_as as(who);
             files_write(data, true, 8192, buffer, 8192, st);
         }},
        {"acting_as + files_readdir (22 entries)", [&] {
             acting_as as(who);
             // A new vector for each call, so its allocations count in the figure.
             std::vector<dir_entry> entries;
             bool end = false;
             files_readdir(dir, 0, 4096, entries, end);
         }},
        {"acting_as + files_setattr (times)", [&] {
             acting_as as(who);
             nfs2_set_attributes set = no_change();
             set.mtime = {1000, 0};
             set.atime = {1000, 0};
             files_setattr(data, true, set, st);
         }},
        // A LOOKUP's work on a worker: by an opened descriptor, by the
        // kernel handle without opening, and that with the identity kept
        // from one call of the same caller to the next (last: the keeper
        // stays on the thread).
        {"LOOKUP: files_lookup + make_handle", [&] {
             nfs_handle h;
             {
                 acting_as as(who);
                 unique_fd found;
                 if (files_lookup(root, "data", found, st) == 0) make_handle(found.fd, entry, h);
             }
         }},
        {"LOOKUP: files_lookup_handle + handle", [&] {
             nfs_handle h;
             acting_as as(who);
             kernel_object_handle k;
             if (files_lookup_handle(root, "data", k, st) == 0)
                 make_handle_from_kernel(k.type, k.bytes, k.length, entry, h);
         }},
        {"LOOKUP: the same, identity kept", [&] {
             // Built the first time a thread runs this row and destroyed when that thread ends. In
             // the second pass each of the eight new threads therefore has its own.
             thread_local identity_kept keep;
             nfs_handle h;
             acting_as as(who);
             kernel_object_handle k;
             if (files_lookup_handle(root, "data", k, st) == 0)
                 make_handle_from_kernel(k.type, k.bytes, k.length, entry, h);
         }},
    };
    // The data file belongs to the caller so that SETATTR of times may pass.
    if (chown("/srv/bench/data", 1000, 1000) != 0) std::perror("chown");
    std::printf("%-44s %10s %12s\n", "call (one thread)", "ns/call", "calls/s");
    for (const auto &r : rows) {
        if (std::string(r.name).find(only) == std::string::npos) continue;
        double ns = per_call_ns(iterations, r.call);
        // The rate follows from the mean: 500 ns a call prints as 2000000 calls/s.
        std::printf("%-44s %10.0f %12.0f\n", r.name, ns, 1e9 / ns);
    }
    // Eight threads at once, each as its own caller: the layer's locks and
    // the kernel's credentials under contention.
    for (const auto &r : rows) {
        if (std::string(r.name).find("setattr") != std::string::npos) continue;
        if (std::string(r.name).find(only) == std::string::npos) continue;
        std::vector<std::thread> threads;
        // Taken before the threads start, so creating and joining them is part of the time; a
        // large iteration count makes that share small.
        auto start = std::chrono::steady_clock::now();
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < iterations; ++i) r.call();
            });
        for (auto &t : threads) t.join();
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // The rate is for all threads together: 8 times 100000 calls in 0.4 s print as 2000000.
        // The ns column stays blank.
        std::printf("%-44s %10s %12.0f  (8 threads)\n", r.name, "", 8.0 * iterations / seconds);
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    int iterations = argc > 1 ? std::atoi(argv[1]) : 100000;
    std::string only = argc > 2 ? argv[2] : "";
    // Already inside, body runs directly; otherwise sandbox::run is handed the same work, and its
    // result becomes the exit status.
    if (sandbox::inside()) return body(iterations, only);
    return sandbox::run([&] { return body(iterations, only); });
}
