// Print jobs of selkd: a PC writes name.NNN into the spool area and asks for
// it to be printed; the file is moved to name.NNNqueued and handed to the
// host's System V lp in a child process that runs as the file's owner.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t print_printer_max = 11;  // opaque<11>
inline constexpr std::size_t print_file_max = 8;      // opaque<8>
inline constexpr std::size_t spool_path_max = 255;
inline constexpr std::size_t job_name_max = 255;

// One print request, as decoded and prepared for its job.
struct print_request {
    char printer[print_printer_max + 1];
    char file[print_file_max + 1];          // lower-cased
    std::int32_t extension;
    char spool_path[spool_path_max + 1];    // dir/file.NNN
    char queued_path[spool_path_max + 1];   // dir/file.NNNqueued
    bool has_job_name;
    char job_name[job_name_max + 1];        // login name of the file's owner
    bool queued;                            // moved to queued_path
    uid_t owner_uid;                        // of the file that was inspected
    gid_t owner_gid;
};

// The printer name from the received field: bytes up to the first space or
// NUL.  out has room for print_printer_max + 1 bytes.
void printer_name_from(const unsigned char *field, std::size_t n, char *out);
// The file name from the received field: bytes up to the first NUL, ASCII
// capitals turned into small letters.  out has room for print_file_max + 1.
void file_name_from(const unsigned char *field, std::size_t n, char *out);

// Builds spool_path and queued_path under spool_dir.  Returns false when they
// would not fit (nothing is truncated).
bool build_spool_paths(print_request *request, const char *spool_dir);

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
// removing the file.
void default_print(const char *file, const char *printer, const char *job_name);

// Runs in the print child: takes the identity of the inspected owner (the
// supplementary groups set to the owner's group alone, then the group, then
// the user, each checked) and calls the print routine.  Returns 0 when the
// routine returned, non-zero when the identity could not be taken (nothing
// is printed then).
int print_it(const char *file, const char *printer, const char *job_name, uid_t owner_uid,
             gid_t owner_gid);

// Starts the job of a prepared request in a child process.  Returns the
// child's pid, or -1 when nothing was started.
pid_t start_print_job(const print_request *request);
