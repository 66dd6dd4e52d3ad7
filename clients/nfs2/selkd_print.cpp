// nfs2 pc's print through selkd, as a PC of this family prints: it asks
// selkd for the spool area's handle, writes NAME.NNN there over NFS, asks
// selkd to print it, and selkd renames the file away when it hands it to
// the spooler (its print call has no answer of its own).
#include "selkd_print.h"

#include "selk_proto.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace nfs2c {

namespace {

using client::xdr_routine;

// Version 2's largest transfer.
const std::size_t piece = 8192;

// A reply that was answered is described by its NFS status, one that was not by the session's
// error text, so messages built from either read alike.
std::string said(const reply &r) { return r.answered ? nfs_status_name(r.status) : r.error; }

// selkd's authentication as a printer request: the printer must be one of
// selkd's, and the user's password good. Empty when it passed.
step_outcome authenticate(const selkd_print_request &q, client::connection &selkd) {
    // The outcome starts with ok false, so an early return or a failing branch needs to fill in
    // just the text of what failed and how to mend it.
    step_outcome out;
    selk::auth_args args;
    args.request_type = selk::printer_request;
    args.server_address = selkd.server_address;
    args.credentials = q.credentials;
    // The protocol carries the printer in a field of fixed width, so a name that cannot be padded
    // into it is refused here, before anything is sent.
    if (!selk::space_padded(q.printer, selk::device_field, args.device)) {
        out.found = "printer unknown: " + q.printer + " is longer than selkd's printer names (11 characters)";
        out.fix = "name a printer of selkd's printcap (selk check lists them)";
        return out;
    }
    selk::auth_reply reply;
    client::call_result r = client::call(selkd, selk::proc_auth, xdr_routine(selk::xdr_auth_args), &args,
                                         xdr_routine(selk::xdr_auth_reply), &reply, q.conn.timeout_seconds);
    // The copy of the credentials made for this call is wiped before the result is looked at, so
    // no branch below can leave it behind. The caller's request is const and keeps its own.
    client::wipe(args.credentials);
    // The call's own result comes first in the chain, since reply.status says something only when
    // a reply arrived.
    if (!r.ok()) {
        out.found = "selkd's authentication failed: " + r.error;
        out.fix = "restart selkd (systemctl restart selkd)";
    } else if (reply.status == selk::auth_no_printer) {
        out.found = "printer unknown: selkd has no printer " + q.printer;
        out.fix = "name a printer of selkd's printcap (selk check lists them)";
    } else if (reply.status == selk::auth_new_address) {
        out.found = "selkd sends PCs to server address " + client::dotted(reply.new_address);
        out.fix = "call selkd at that address (-H), or start selkd with -A";
    } else if (reply.status != selk::auth_ok) {
        out.found = "login refused: selkd answered " + std::string(selk::auth_status_name(reply.status));
        out.fix = "check the user's password and that selkd accepts this host's address";
    } else {
        out.ok = true;
    }
    return out;
}

}  // namespace

// Runs the steps in the order they depend on each other and returns at the first failure with
// found and fix filled in. The ok flag is set on the last lines alone, after the file has gone
// from the spool area.
step_outcome print_through_selkd(const selkd_print_request &q, const std::string &content) {
    step_outcome out;
    char name[16];
    // The number is padded with zeros to three digits: base REPORT and extension 7 give
    // REPORT.007. Eight characters, the dot, three digits and the closing null take 13 of the 16
    // bytes, and snprintf cuts anything longer.
    std::snprintf(name, sizeof name, "%s.%03d", q.base.c_str(), q.extension);
    client::connection selkd = client::connect_service(q.conn, selk::program, selk::version);
    if (!selkd.handle) {
        out.found = "selkd does not answer at " + q.conn.host + ": " + selkd.error;
        out.fix = "start selkd (systemctl start selkd); selk check tells more";
        return out;
    }
    step_outcome auth = authenticate(q, selkd);
    if (!auth.ok) return auth;
    selk::handle_reply spool;
    client::call_result r = client::call(selkd, selk::proc_spool_handle, reinterpret_cast<xdrproc_t>(client::xdr_nothing),
                                         nullptr, xdr_routine(selk::xdr_handle_reply), &spool,
                                         q.conn.timeout_seconds);
    // The length test guards the memcpy below, which reads exactly sizeof(handle) bytes from what
    // selkd sent.
    if (!r.ok() || spool.status != 0 || spool.handle.size() != sizeof(handle)) {
        out.found = "selkd gave no spool area handle: " + (r.ok() ? "status " + std::to_string(spool.status) : r.error);
        out.fix = "restart selkd once its mount daemon answers (selk check --spool DIR tells more)";
        return out;
    }
    handle dir{};
    std::memcpy(dir.data(), spool.handle.data(), dir.size());

    session nfs(100003, 2, q.conn.timeout_seconds);
    // The file is created and written under the user's own ids, so a spool area this uid may not
    // write to shows up as a failure here, with the uid in the message.
    nfs.act_as(q.who);
    std::string error;
    if (!nfs.connect(q.address, 0, error)) {
        out.found = "no NFS version 2 server answers at " + q.conn.host + ": " + error;
        out.fix = "start nfs2d (systemctl start nfs2d); nfs2 check tells more";
        return out;
    }
    reply file = nfs.create(dir, name, 0644);
    // Content of 20000 bytes goes out as writes at offsets 0, 8192 and 16384, the last of 3616
    // bytes. A failed write replaces the create reply in file, which ends the loop and lets the
    // one check below report both kinds of failure. Empty content creates the file and writes
    // nothing.
    for (std::size_t at = 0; file.ok() && at < content.size(); at += piece) {
        reply w = nfs.write(file.fh, static_cast<std::uint32_t>(at), content.substr(at, piece));
        if (!w.ok()) file = w;
    }
    if (!file.ok()) {
        out.found = "selkd's spool area not writable: " + std::string(name) + " as uid " + std::to_string(q.who.uid) +
                    ": " + said(file);
        out.fix = "make selkd's spool area world-writable and sticky (chmod 1777) and export it rw";
        return out;
    }
    selk::print_args args;
    // The print call names the file by base and extension apart, not by the joined NAME.NNN used
    // over NFS, so both forms must come from the same two request fields.
    args.file = q.base;
    args.extension = q.extension;
    selk::space_padded(q.printer, selk::printer_field, args.printer);
    r = client::call(selkd, selk::proc_print, xdr_routine(selk::xdr_print_args), &args,
                     reinterpret_cast<xdrproc_t>(client::xdr_nothing), nullptr, q.conn.timeout_seconds);
    if (!r.ok()) {
        out.found = "selkd's print call failed: " + r.error;
        out.fix = "restart selkd (systemctl restart selkd)";
        return out;
    }
    // selkd answers before it looks for the file: the file leaving the
    // spool area is the sign that it took the job.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(q.conn.timeout_seconds);
    for (;;) {
        reply left = nfs.lookup(dir, name);
        // Status 2 is NFS's "no such file". A lookup without an answer proves nothing about the
        // file, so it is tried again until the deadline.
        if (left.answered && left.status == 2) break;
        // The deadline is tested after the lookup, so the file is looked for at least once however
        // short the timeout is. The steady clock keeps a change of the system time from stretching
        // or cutting the wait.
        if (std::chrono::steady_clock::now() > deadline) {
            out.found = "job not queued: selkd left " + std::string(name) + " in its spool area (printer " +
                        q.printer + ")";
            out.fix = "look at selkd's lp (selk check) and the system log";
            return out;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    out.ok = true;
    out.found = std::string(name) + ": " + std::to_string(content.size()) +
                " bytes over NFS version 2, printed through selkd on " + q.printer + " (selkd took the file)";
    return out;
}

}  // namespace nfs2c
