// quarn printers, queue, status and cancel: the version 2 printer procedures.
#include "queue_commands.h"

#include "command_support.h"
#include "quarn_proto.h"

#include <iomanip>
#include <iostream>

namespace quarn {

using client::call;
using client::call_result;
using client::connection;
using client::exit_ok;
using client::exit_refused;
using client::exit_usage;
using client::invocation;
using client::json;
using client::xdr_routine;

// ---------------------------------------------------------------- printers

int cmd_printers(invocation &inv) {
    json result = base_result(inv, "printers");
    connection conn;
    int status;
    if (!open(inv, conn, result, status)) return status;
    printer_list_reply reply;
    call_result r = call(conn, v2_printer_list, reinterpret_cast<xdrproc_t>(client::xdr_nothing),
                         nullptr, xdr_routine(xdr_printer_list_reply), &reply,
                         inv.conn.timeout_seconds);
    if (!r.ok()) return fail_call(inv, result, r);
    json list = json::array();
    for (const auto &p : reply.printers)
        list.push_back({{"name", p.name}, {"device", p.device}, {"extra", p.extra}, {"comment", p.comment}});
    result["comment"] = reply.comment;
    result["printers"] = list;
    if (!inv.json) {
        std::cout << std::left << std::setw(20) << "PRINTER" << std::setw(20) << "DEVICE" << "COMMENT\n";
        for (const auto &p : reply.printers)
            std::cout << std::setw(20) << p.name << std::setw(20) << p.device << p.comment << "\n";
        std::cout << std::right << reply.printers.size() << " printer(s)\n";
    }
    return client::finish(program_name, inv.json, result, exit_ok, "");
}

// ---------------------------------------------------------------- queue

int cmd_queue(invocation &inv) {
    json result = base_result(inv, "queue");
    queue_list_args args{inv.args.positional[0], system_name(inv), inv.args.get("user", ""),
                                inv.args.has("mine"), inv.args.get("comment", "")};
    result["printer"] = args.printer;
    if (!within(inv, "the printer name", args.printer, bound_short) ||
        !within(inv, "the user name", args.user, bound_short))
        return exit_usage;
    if (!inv.args.has("user")) {
        std::cerr << inv.program << ": queue needs --user (the spooler's queue is read as that user)\n";
        return exit_usage;
    }
    connection conn;
    int status;
    if (!open(inv, conn, result, status)) return status;
    queue_list_reply reply;
    call_result r = call(conn, v2_queue_list, xdr_routine(xdr_queue_list_args), &args,
                         xdr_routine(xdr_queue_list_reply), &reply, inv.conn.timeout_seconds);
    if (!r.ok()) return fail_call(inv, result, r);
    result["status"] = print_status_name(reply.status);
    result["comment"] = reply.comment;
    result["mine_only"] = reply.mine_only;
    result["queue_length"] = reply.queue_length;
    result["shown"] = reply.shown;
    json jobs = json::array();
    for (const auto &j : reply.jobs)
        jobs.push_back({{"position", j.position}, {"job_id", j.job_id}, {"size", j.size}, {"status", j.status},
                        {"system", j.system}, {"user", j.user}, {"file", j.file}, {"comment", j.comment}});
    result["jobs"] = jobs;
    if (!inv.json) {
        if (reply.status != print_ok) {
            std::cout << "refused (" << print_status_name(reply.status) << ")\n";
        } else {
            std::cout << std::left << std::setw(5) << "POS" << std::setw(8) << "RANK" << std::setw(10)
                      << "JOB" << std::setw(12) << "OWNER" << std::setw(28) << "FILE" << "SIZE\n";
            for (const auto &j : reply.jobs)
                std::cout << std::setw(5) << j.position << std::setw(8) << j.status << std::setw(10)
                          << j.job_id << std::setw(12) << j.user << std::setw(28) << j.file << j.size
                          << "\n";
            std::cout << std::right << reply.queue_length << " job(s) in the queue, " << reply.shown
                      << " shown\n";
        }
    }
    return client::finish(program_name, inv.json, result,
                          reply.status == print_ok ? exit_ok : exit_refused, "");
}

// ---------------------------------------------------------------- status

int cmd_status(invocation &inv) {
    json result = base_result(inv, "status");
    printer_status_args args{inv.args.positional[0], inv.args.get("comment", "")};
    result["printer"] = args.printer;
    if (!within(inv, "the printer name", args.printer, bound_short)) return exit_usage;
    connection conn;
    int status;
    if (!open(inv, conn, result, status)) return status;
    printer_status_reply reply;
    call_result r = call(conn, v2_printer_status, xdr_routine(xdr_printer_status_args), &args,
                         xdr_routine(xdr_printer_status_reply), &reply, inv.conn.timeout_seconds);
    if (!r.ok()) return fail_call(inv, result, r);
    result["status"] = print_status_name(reply.status);
    result["queuing_enabled"] = reply.queuing_enabled;
    result["printing_enabled"] = reply.printing_enabled;
    result["queue_length"] = reply.queue_length;
    result["needs_attention"] = reply.needs_attention;
    result["status_text"] = reply.status_text;
    result["comment"] = reply.comment;
    if (!inv.json) {
        if (reply.status != print_ok) {
            std::cout << "refused (" << print_status_name(reply.status) << ")\n";
        } else {
            std::cout << "printer:   " << args.printer << "\n"
                      << "queuing:   " << (reply.queuing_enabled ? "enabled" : "disabled") << "\n"
                      << "printing:  " << (reply.printing_enabled ? "enabled" : "disabled") << "\n"
                      << "jobs:      " << reply.queue_length << "\n"
                      << "attention: " << (reply.needs_attention ? "needed" : "no") << "\n";
            if (!reply.status_text.empty()) std::cout << "status:    " << reply.status_text << "\n";
        }
    }
    return client::finish(program_name, inv.json, result,
                          reply.status == print_ok ? exit_ok : exit_refused, "");
}

// ---------------------------------------------------------------- cancel

int cmd_cancel(invocation &inv) {
    json result = base_result(inv, "cancel");
    cancel_job_args args{inv.args.positional[0], system_name(inv), inv.args.get("user"),
                                inv.args.positional[1], inv.args.get("comment", "")};
    result["printer"] = args.printer;
    result["job_id"] = args.job_id;
    result["user"] = args.user;
    if (!inv.args.has("user")) {
        std::cerr << inv.program << ": cancel needs --user\n";
        return exit_usage;
    }
    if (!within(inv, "the printer name", args.printer, bound_short) ||
        !within(inv, "the user name", args.user, bound_short) ||
        !within(inv, "the job id", args.job_id, bound_long))
        return exit_usage;
    connection conn;
    int status;
    if (!open(inv, conn, result, status)) return status;
    cancel_job_reply reply;
    call_result r = call(conn, v2_cancel_job, xdr_routine(xdr_cancel_job_args), &args,
                         xdr_routine(xdr_cancel_job_reply), &reply, inv.conn.timeout_seconds);
    if (!r.ok()) return fail_call(inv, result, r);
    result["status"] = cancel_status_name(reply.status);
    result["comment"] = reply.comment;
    if (!inv.json) {
        if (reply.status == cancel_removed)
            std::cout << "job " << args.job_id << " removed from " << args.printer << "\n";
        else
            std::cout << "job " << args.job_id << " not removed (" << cancel_status_name(reply.status)
                      << ")\n";
    }
    return client::finish(program_name, inv.json, result,
                          reply.status == cancel_removed ? exit_ok : exit_refused, "");
}

}  // namespace quarn
