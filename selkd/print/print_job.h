// Print jobs of selkd: a PC writes name.NNN into the spool area and asks for
// it to be printed; the file is moved to name.NNNqueued and handed to the
// host's System V lp in a child process that runs as the file's owner.
//
// The request record (print_request), xdr_print and start_print_job are
// declared in handlers.h; these are the steps behind them.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "handlers.h"

// The printer name from the received field: bytes up to the first space or
// NUL.  out has room for print_printer_max + 1 bytes.
void printer_name_from(const unsigned char *field, std::size_t n, char *out);
// The file name from the received field: bytes up to the first NUL, ASCII
// capitals turned into small letters.  out has room for print_file_max + 1.
void file_name_from(const unsigned char *field, std::size_t n, char *out);

// Builds spool_path and queued_path under dir.  Returns false when they would
// not fit (nothing is truncated; both paths are then empty).
bool build_spool_paths(print_request *request, const char *dir);

// Moves a regular file at spool_path to queued_path and records its owner
// (and the owner's login name as job name).  Links, FIFOs, devices,
// directories and names with a '/' are handled as a missing file.
void prepare_print(print_request *request);

// Printer-specific print routines; a printer not in the table uses
// default_print.
using print_routine = void (*)(const char *file, const char *printer, const char *job_name);
struct print_routine_entry {
    const char *printer;
    print_routine routine;
};
extern const print_routine_entry print_routines[];
extern const std::size_t print_routine_count;

// Runs lp on the file; returns only when lp could not be started, after
// removing the file.  job_name may be null (no title).
void default_print(const char *file, const char *printer, const char *job_name);

// Runs in the print child: takes the identity of the inspected owner (the
// supplementary groups set to the owner's group alone, then the group, then
// the user, each checked) and calls the print routine.  Returns 0 when the
// routine returned, non-zero when the identity could not be taken (nothing
// is printed then).
int print_it(const char *file, const char *printer, const char *job_name, uid_t owner_uid,
             gid_t owner_gid);
