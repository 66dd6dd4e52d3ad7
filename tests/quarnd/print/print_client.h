// A PC client of the print procedures, built on the tests' own RPC client:
// argument records are written and replies read field by field here.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "rpc.h"

namespace printclient {

constexpr uint32_t kProg = 150001;

struct SpoolDir {
    int32_t status = -1;
    std::string directory, comment;
};
struct Print {
    int32_t status = -1;
    std::string job_id, comment;
};
struct PrinterEntry {
    std::string name, device, extra, comment;
};
struct PrinterList {
    std::string comment;
    std::vector<PrinterEntry> printers;
};
struct QueueEntry {
    int32_t position = 0;
    std::string job_id, size, status, system, user, file, comment;
};
struct QueueList {
    int32_t status = -1;
    std::string comment;
    bool mine_only = false;
    int32_t queue_length = -1, shown = -1;
    std::vector<QueueEntry> jobs;
};
struct PrinterStatus {
    int32_t status = -1;
    bool queuing = false, printing = false;
    int32_t queue_length = -1;
    bool attention = false;
    std::string text, comment;
};
struct Cancel {
    int32_t status = -1;
    std::string comment;
};

// One daemon started by hand inside the sandbox, reached over UDP.
class Daemon {
public:
    // Starts build/bin/quarnd (it detaches) and waits for its registration;
    // env: further "NAME=value" entries of its environment.
    bool start(const std::vector<std::string> &env = {});
    // Waits for a registration of version 2 over UDP (made by whoever).
    bool attach();
    pid_t pid() const { return pid_; }
    uint16_t port() const { return port_; }

    // Raw call; nullopt when no reply came.  timeout in ms.
    std::optional<wire::Reply> call(uint32_t vers, uint32_t proc, const wire::Bytes &args,
                                    int timeout_ms = 20000);

    std::optional<SpoolDir> spool_dir_v2(const std::string &system, const std::string &printer);
    std::optional<SpoolDir> spool_dir_v1(const std::string &system, const std::string &printer);
    std::optional<Print> print_v2(const std::string &system, const std::string &printer,
                                  const std::string &user, const std::string &file,
                                  const std::string &options = "", int timeout_ms = 20000);
    std::optional<int32_t> print_v1(const std::string &system, const std::string &printer,
                                    const std::string &user, const std::string &file,
                                    const std::string &options = "");
    std::optional<PrinterList> printer_list();
    std::optional<QueueList> queue_list(const std::string &printer, const std::string &user,
                                        bool mine_only);
    std::optional<PrinterStatus> printer_status(const std::string &printer);
    std::optional<Cancel> cancel(const std::string &printer, const std::string &user,
                                 const std::string &job_id);
    bool null_v2();

private:
    pid_t pid_ = -1;
    uint16_t port_ = 0;
};

// Writes a file into a client spool directory as it arrives over NFS:
// owned by the user, world-readable.
void put_spool_file(const std::string &path, const std::string &content, uid_t uid, gid_t gid);

// Text of every quarnd message in the system log so far.
std::vector<std::string> quarnd_log();
bool log_has(const std::string &text);
// Waits up to a few seconds for a quarnd message with that exact text.
bool wait_log(const std::string &text, int seconds = 5);

} // namespace printclient
