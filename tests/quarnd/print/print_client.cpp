/*
 * Drives a running quarnd the way a PC would and gives its replies as plain structs. Either
 * start() or attach() has to succeed first, because they learn the UDP port that every call is
 * sent to. Each procedure method writes its arguments in wire order, sends them through call() and
 * reads the result fields back in the order the daemon sends them. An empty optional means that
 * there was no successful reply or that its results did not have the expected shape; a refusal by
 * the daemon is a normal value with its status filled in. The helpers at the end prepare spool
 * files and look into the daemon's log.
 */
#include "print_client.h"

#include <unistd.h>

#include <chrono>

#include "sandbox.h"

namespace printclient {

using wire::Reader;
using wire::Writer;

// Success needs both a registered port and exactly one quarnd process. The result of the second
// wait is ignored because the processes are listed again afterwards: with none or several left,
// pid_ becomes -1 and the start counts as failed.
bool Daemon::start(const std::vector<std::string> &env)
{
    sandbox::SpawnOptions options;
    options.env = env;
    sandbox::spawn({sandbox::daemon_path("quarnd")}, options);
    if (!attach())
        return false;
    // The parent of the detaching fork may not have ended yet.
    sandbox::wait_until([] { return sandbox::pids_of("quarnd").size() == 1; }, std::chrono::seconds(5));
    auto pids = sandbox::pids_of("quarnd");
    pid_ = pids.size() == 1 ? pids.front() : -1;
    return pid_ > 0;
}

// Asks the port mapper again and again for up to ten seconds until quarnd has registered. It
// leaves pid_ alone, so only start() provides a process id.
bool Daemon::attach()
{
    return sandbox::wait_until(
        [this] {
            auto dump = wire::pmap_dump();
            if (!dump)
                return false;
            // Only the mapping of version 2 over UDP is looked for. Its port also serves the
            // version 1 calls below.
            for (const auto &m : wire::mappings_of(*dump, kProg))
                if (m.vers == 2 && m.prot == wire::IPPROTO_UDP_) {
                    port_ = static_cast<uint16_t>(m.port);
                    return true;
                }
            return false;
        },
        std::chrono::seconds(10));
}

// Each call has a socket of its own, so a late reply to an earlier call that timed out cannot be
// waiting in it.
std::optional<wire::Reply> Daemon::call(uint32_t vers, uint32_t proc, const wire::Bytes &args,
                                        int timeout_ms)
{
    wire::Udp udp("127.0.0.1", port_);
    if (!udp.ok())
        return std::nullopt;
    return udp.call(kProg, vers, proc, args, timeout_ms);
}

namespace {

// The reply passed in is usually a temporary that is gone once the caller's statement ends. Its
// result bytes are therefore copied into the caller's keep, which has to live as long as the
// Reader is used; the callers declare it first for that reason.
std::optional<Reader> results(const std::optional<wire::Reply> &reply, wire::Bytes &keep)
{
    if (!reply || !reply->success())
        return std::nullopt;
    keep = reply->results;
    return Reader(keep);
}

} // namespace

// The fields are read without a check after each one; failed() is asked once at the end. The test
// for at_end() also refuses a reply with bytes left over, so a field too many is noticed as well
// as one too few.
std::optional<SpoolDir> Daemon::spool_dir_v2(const std::string &system, const std::string &printer)
{
    Writer w;
    w.string(system).string(printer).string("pc comment");
    wire::Bytes keep;
    auto r = results(call(2, 2, w.bytes()), keep);
    if (!r)
        return std::nullopt;
    SpoolDir out;
    out.status = r->i32();
    out.directory = r->string(64);
    out.comment = r->string(255);
    if (r->failed() || !r->at_end())
        return std::nullopt;
    return out;
}

// Version 1 has no comment in either the call or the reply, so out.comment keeps its initial
// value, and a reply in the form of version 2 is refused for its extra bytes.
std::optional<SpoolDir> Daemon::spool_dir_v1(const std::string &system, const std::string &printer)
{
    Writer w;
    w.string(system).string(printer);
    wire::Bytes keep;
    auto r = results(call(1, 2, w.bytes()), keep);
    if (!r)
        return std::nullopt;
    SpoolDir out;
    out.status = r->i32();
    out.directory = r->string(64);
    if (r->failed() || !r->at_end())
        return std::nullopt;
    return out;
}

// The number and the comment after the options belong to version 2 only; print_v1 ends its
// arguments with the options. The caller can set the timeout here.
std::optional<Print> Daemon::print_v2(const std::string &system, const std::string &printer,
                                      const std::string &user, const std::string &file,
                                      const std::string &options, int timeout_ms)
{
    Writer w;
    w.string(system).string(printer).string(user).string(file).string(options).i32(7).string("c");
    wire::Bytes keep;
    auto r = results(call(2, 3, w.bytes(), timeout_ms), keep);
    if (!r)
        return std::nullopt;
    Print out;
    out.status = r->i32();
    out.job_id = r->string(255);
    out.comment = r->string(255);
    if (r->failed() || !r->at_end())
        return std::nullopt;
    return out;
}

std::optional<int32_t> Daemon::print_v1(const std::string &system, const std::string &printer,
                                        const std::string &user, const std::string &file,
                                        const std::string &options)
{
    Writer w;
    w.string(system).string(printer).string(user).string(file).string(options);
    wire::Bytes keep;
    auto r = results(call(1, 3, w.bytes()), keep);
    if (!r)
        return std::nullopt;
    int32_t status = r->i32();
    if (r->failed() || !r->at_end())
        return std::nullopt;
    return status;
}

// The reply has no status. Its list has a true before each entry and a false after the last, so
// two printers arrive as true, entry, true, entry, false, and an empty list is a single false.
std::optional<PrinterList> Daemon::printer_list()
{
    wire::Bytes keep;
    auto r = results(call(2, 4, {}), keep);
    if (!r)
        return std::nullopt;
    PrinterList out;
    out.comment = r->string(255);
    while (r->boolean()) {
        PrinterEntry e;
        e.name = r->string(64);
        e.device = r->string(64);
        e.extra = r->string(64);
        e.comment = r->string(255);
        out.printers.push_back(e);
        // Checked within the loop so that a reply that breaks off ends it at once; the entry just
        // stored is thrown away with the rest of the list.
        if (r->failed())
            return std::nullopt;
    }
    if (r->failed() || !r->at_end())
        return std::nullopt;
    return out;
}

// The fixed fields come first, then the jobs in the same true/false form as the printer list.
// queue_length and shown are passed on as the daemon sent them and are not compared with the
// number of jobs read, which is left to the tests.
std::optional<QueueList> Daemon::queue_list(const std::string &printer, const std::string &user,
                                            bool mine_only)
{
    Writer w;
    w.string(printer).string("pc1").string(user).boolean(mine_only).string("c");
    wire::Bytes keep;
    auto r = results(call(2, 5, w.bytes()), keep);
    if (!r)
        return std::nullopt;
    QueueList out;
    out.status = r->i32();
    out.comment = r->string(255);
    out.mine_only = r->boolean();
    out.queue_length = r->i32();
    out.shown = r->i32();
    while (r->boolean()) {
        QueueEntry e;
        e.position = r->i32();
        e.job_id = r->string(255);
        e.size = r->string(255);
        e.status = r->string(255);
        e.system = r->string(64);
        e.user = r->string(64);
        e.file = r->string(64);
        e.comment = r->string(255);
        out.jobs.push_back(e);
        if (r->failed())
            return std::nullopt;
    }
    if (r->failed() || !r->at_end())
        return std::nullopt;
    return out;
}

std::optional<PrinterStatus> Daemon::printer_status(const std::string &printer)
{
    Writer w;
    w.string(printer).string("c");
    wire::Bytes keep;
    auto r = results(call(2, 6, w.bytes()), keep);
    if (!r)
        return std::nullopt;
    // The order of these reads matters: numbers and booleans both take four bytes in XDR, so two
    // of them read in the wrong order could swap their values without the end check noticing.
    PrinterStatus out;
    out.status = r->i32();
    out.queuing = r->boolean();
    out.printing = r->boolean();
    out.queue_length = r->i32();
    out.attention = r->boolean();
    out.text = r->string(255);
    out.comment = r->string(255);
    if (r->failed() || !r->at_end())
        return std::nullopt;
    return out;
}

std::optional<Cancel> Daemon::cancel(const std::string &printer, const std::string &user,
                                     const std::string &job_id)
{
    Writer w;
    w.string(printer).string("pc1").string(user).string(job_id).string("c");
    wire::Bytes keep;
    auto r = results(call(2, 7, w.bytes()), keep);
    if (!r)
        return std::nullopt;
    Cancel out;
    out.status = r->i32();
    out.comment = r->string(255);
    if (r->failed() || !r->at_end())
        return std::nullopt;
    return out;
}

// Success also requires empty results, since a null procedure returns nothing.
bool Daemon::null_v2()
{
    auto reply = call(2, 0, {}, 3000);
    return reply && reply->success() && reply->results.empty();
}

// Giving the file to another user normally needs root. A failed chown is only printed, and the
// file then keeps the owner it was written with.
void put_spool_file(const std::string &path, const std::string &content, uid_t uid, gid_t gid)
{
    sandbox::write_file(path, content, 0644);
    if (chown(path.c_str(), uid, gid) != 0)
        perror("chown");
}

std::vector<std::string> quarnd_log()
{
    std::vector<std::string> out;
    for (const auto &r : sandbox::syslog_records("quarnd"))
        out.push_back(r.text);
    return out;
}

// Compares whole record texts and looks just once, so a line that may still be on its way needs
// wait_log() instead.
bool log_has(const std::string &text)
{
    for (const auto &t : quarnd_log())
        if (t == text)
            return true;
    return false;
}

bool wait_log(const std::string &text, int seconds)
{
    return sandbox::wait_for_log_text("quarnd", text, std::chrono::seconds(seconds));
}

} // namespace printclient
