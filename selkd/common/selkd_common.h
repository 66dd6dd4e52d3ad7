// What every part of selkd shares: the process settings made at start-up,
// the trace, the "Can't reply" message of a reply that could not be sent,
// the monotonic clock, and the wake-up of the service loop from a signal
// handler.
//
// Everything selkd writes goes to standard output: trace lines (only when
// trace_level is high enough) and operator messages (always).  Every line
// begins with "selkd:".  The RPC library's own diagnostics go to standard
// error.
#pragma once

#include <cstdint>
#include <cstdio>

// ---- Protocol numbers --------------------------------------------------

inline constexpr unsigned long selkd_program = 788585389;  // 0x2F00DBAD
inline constexpr unsigned long selkd_version = 1;
inline constexpr int selkd_handle_size = 32;     // NFS version 2 file handle

// ---- Process settings, set during start-up, read-only afterwards ---------

inline constexpr int own_host_name_size = 255;   // at most 254 characters
inline constexpr int spool_dir_size = 160;       // at most 159 characters

extern int trace_level;             // number of -d options
extern bool allow_any_address;      // -A
extern bool use_access_table;       // -s file
extern char own_host_name[own_host_name_size];
// First IPv4 address of own_host_name, first octet in the most significant
// byte (the order in which addresses travel as XDR ints).
extern std::uint32_t own_address;
extern char spool_dir[spool_dir_size];  // mount point without its trailing '/'
extern unsigned char spool_handle[selkd_handle_size];

// ---- Trace ---------------------------------------------------------------

// Writes a trace line when trace_level is at least `level` (1 or 2).  The
// arguments are not evaluated below that level, so tracing costs one
// comparison at level 0.  Use it as SELKD_TRACE(1, "selkd: [name] called\n").
#define SELKD_TRACE(level, ...)                                   \
    do {                                                          \
        if (trace_level >= (level)) selkd_print(__VA_ARGS__);     \
    } while (0)

// printf to standard output, with format checking.  Operator messages that
// are written whatever the trace level use it directly.
void selkd_print(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Writes "selkd: [create_spool] (<site>) Can't reply to RPC call\n", the
// operator message for a reply that could not be encoded or sent.  `site`
// is the reply site's number as text, e.g. "5.1".
void reply_failed(const char *site);

// Milliseconds on the monotonic clock: the time by which the refusal notes
// of the tables and of the pool count their minute.
long long selkd_monotonic_ms();

// Flushes standard output and ends the process with `status`: the end of
// every fatal start-up or serving failure.
[[noreturn]] void selkd_exit(int status);

// ---- Service loop wake-up ------------------------------------------------

// Async-signal-safe.  A signal handler that leaves work to the service loop
// (a lock dump, reaping children, termination) records it in its own flag of
// type volatile sig_atomic_t and then calls this, so that a loop waiting for
// the next request wakes at once and does the work between two requests.
void wake_service_loop();

// The descriptor the service loop watches for wake-ups (the read end of a
// non-blocking pipe, created on first use), and the drain of what is queued.
int wake_descriptor();
void drain_wake_descriptor();
