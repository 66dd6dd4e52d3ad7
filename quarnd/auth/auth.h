// quarnd authentication and identity: credential descrambling, account
// lookup with shadow aging, the shell and user-id rules, the password check,
// supplementary groups, the login accounting record and the settings that the
// configuration file may change (user-id ranges, login records), the guard
// against password guessing (which client addresses may try now), the login
// bindings (which address may print and cancel as which user), and the
// saved files that keep these two tables across restarts.
//
// The login and identity-mapping procedure handlers themselves are declared
// with the rest of the procedure table in the service folder's handlers.h.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <unordered_map>
#include <vector>

#include "guess_table.h"

// ---- Settings -------------------------------------------------------------

// One permitted user-id range, both ends included.
struct uid_range {
    int32_t low;
    int32_t high;
};

constexpr int max_uid_ranges = 64;

// The user-id ranges that may use the service. A count of 0 means that none
// is configured and the built-in rule (101 to 60002) applies.
struct uid_range_table {
    int count;
    uid_range ranges[max_uid_ranges];
};
extern uid_range_table uid_ranges;

// Whether a successful login appends a login accounting record. On by
// default; the configuration file can only switch it off.
extern bool wtmp_enabled;

// ---- Credential check -----------------------------------------------------

// Bounds of the clear texts: the scrambled name is at most 32 bytes on the
// wire and the password at most 64, so the clear buffers hold one more.
constexpr std::size_t clear_name_size = 33;
constexpr std::size_t clear_password_size = 65;

// Writes the clear text of a scrambled credential into `clear` (of
// `clear_size` bytes, always zero-terminated). Each scrambled byte is XORed
// with the scrambling constant and kept to 7 bits; a byte that comes out as
// zero ends the text there.
void descramble_text(const char *scrambled, char *clear, std::size_t clear_size);

// True when the user id may use the service (signed 32-bit comparisons).
bool uid_permitted(int32_t uid);

// The account found by lookup_account, valid until the next lookup.
struct account_record {
    std::string name;
    std::string password;  // the shadow entry's hash when the shadow database is used
    uint32_t uid;
    uint32_t gid;
    std::string gecos;
    std::string home;
    std::string shell;
};

// Texts that lookup_account may hand back beside its result.
extern const char *const msg_account_expired;   // "This account may no longer be used."
extern const char *const msg_password_expired;  // "The password for this account has expired."
extern const char *const msg_password_warning;  // "... will shortly expire. Please change it."
extern const char *const msg_no_access;         // "No access via quarnd to this account."

// Shadow aging fields, in days since 1 January 1970; negative for "not set".
struct account_aging {
    long last_change;
    long max_age;
    long warn_period;
    long expire_date;
};

// Applies the aging rules for `today` (whole days since the epoch). Returns
// false when the account is refused; `*message` is set to the refusal or
// warning text, or to nullptr when there is nothing to say.
bool check_account_aging(const account_aging &aging, long today, const char **message);

// True when a non-empty shell passes the shell rule (at least two characters,
// ending in "sh"); an absent or empty shell is not put to the rule.
bool shell_permitted(const char *shell);

// Finds the account of `name` in the password (and, when /etc/shadow exists,
// shadow) database and applies the aging, shell and user-id rules. Returns
// the account, or nullptr when refused or not found. `*message` is set to one
// of the four texts above, or nullptr.
const account_record *lookup_account(const char *name, const char **message);

// Why find_account gave no account.
enum class account_outcome { found, unknown, refused_by_rule };

// lookup_account that also says why it refused: an unknown name (no password
// entry, or no shadow entry while the shadow database is used) or a rule
// (aging, shell, user id).
const account_record *find_account(const char *name, const char **message,
                                   account_outcome *outcome);

// Compares a typed clear password with an encrypted one through crypt. The
// check fails when exactly one of them is empty or crypt gives no result.
// This, hash_checkable and check_against_dummy use no shared state: a login's
// check may run away from the request loop.
bool password_matches(const char *typed, const char *encrypted);

// True when crypt does the full work of a check on `encrypted`: a hash of a
// method that crypt knows. Locked, empty and malformed fields fail at once.
bool hash_checkable(const char *encrypted);

// Compares the typed password with a setting of the method and cost that
// most of the host's password hashes use (chosen at start by the start-up
// step choose_dummy_setting, handlers.h), so that refusing a login without
// a usable hash costs what checking a wrong password costs. It never
// matches.
void check_against_dummy(const char *typed);

// Overwrites a buffer that held a clear credential so that the compiler
// cannot drop the stores.
void wipe_secret(void *buffer, std::size_t size);

constexpr int max_login_groups = 16;

// Fills `groups` with the ids of the groups that list `name` as a member, in
// group database order, skipping entries with the primary gid, at most 16.
// Returns the count.
int collect_groups(const char *name, uint32_t primary_gid, uint32_t groups[max_login_groups]);

// The daemon's current file-creation mask (set to 0 and at once put back).
int current_umask();

// ---- Login record ---------------------------------------------------------

constexpr std::size_t login_record_size = 384;

// Builds one login accounting record: line "QUARN", the user name (at most
// 32 bytes), the host name (at most 256 bytes) and the time; all else zero.
void fill_login_record(unsigned char record[login_record_size], const char *name,
                       const char *host, int32_t when);

// Appends one record to `path` when the file exists; never creates it.
void append_login_record(const char *path, const unsigned char record[login_record_size]);

// After a successful login: when wtmp_enabled, appends a record for `name`
// from the current request's client to the login accounting file.
void write_login_record(const char *name);

// ---- Saved tables -----------------------------------------------------------

// What the daemon keeps across its idle exits and restarts: one file per
// table in a state directory, of fixed-size records written whole, read
// and written by root only.  The file carries the boot it was written in,
// so that times of the monotonic clock in its records stay meaningful.
struct state_file_kind {
    const char *name;         // file name in the state directory
    const char *what;         // the table, as the log names it
    char magic[8];            // the file's kind and record layout
    std::size_t record_size;
    std::size_t max_records;
};

enum class state_file_status { loaded, absent, damaged, foreign, earlier_boot };

// Writes the records under a temporary name and renames it over the file;
// makes the directory (mode 0700) when missing.  False when the directory
// is not the daemon's own or the file cannot be written.
bool state_file_save(const char *dir, const state_file_kind &kind, const void *records,
                     std::size_t count);

// Reads the records back.  Anything but `loaded` leaves `records` empty:
// a missing file is `absent`; a file (or directory) that someone else owns
// or may open, a link or another kind of file is `foreign`; a wrong size or
// checksum is `damaged`; a file of another boot is `earlier_boot`.
state_file_status state_file_load(const char *dir, const state_file_kind &kind,
                                  std::vector<unsigned char> &records);

// The daemon's use of the two above: a failed save is logged (the first
// time for each table), an unusable file is logged and ignored.
void state_file_keep(const char *dir, const state_file_kind &kind, const void *records,
                     std::size_t count);
void state_file_restore(const char *dir, const state_file_kind &kind,
                        std::vector<unsigned char> &records);

// ---- Password guessing guard ---------------------------------------------

// The table and its policy come from the support library (guess_table.h);
// quarnd keeps its limits, its table and its log texts.  A failed login
// counts, and a held address has its logins refused without a check.

// The daemon's limits: build settings, which the configuration file may
// change before the first request.
extern guess_limits guess_settings;

// Addresses the daemon's table holds at most (a build setting).
extern const std::size_t guess_table_capacity;

// The daemon's own table, made from guess_settings at the first use.
guess_table &login_guess_table();

// The saved file of the daemon's table; a save follows every change that a
// login makes; the restore, restore_guess_table, is a step of start-up
// (handlers.h).
extern const state_file_kind guess_table_file;
void save_guess_table();

// ---- Login bindings ---------------------------------------------------------

// Hours for which a successful login from an address lets that address
// print and cancel as that user (printlogin); 0: off, and any address may
// act for any user, as without the setting.
extern int printlogin_hours;
constexpr int max_printlogin_hours = 720;

// Bindings the daemon keeps at most (a build setting); the oldest go first.
extern const std::size_t login_binding_capacity;

// One binding, also the record of its saved file.
struct login_binding {
    uint32_t address;             // IPv4, first octet most significant
    char name[clear_name_size + 3];
    int64_t stamp;                // seconds of the monotonic clock
};

// At most `capacity` bindings, oldest first.
struct binding_table {
    std::size_t capacity;
    std::vector<login_binding> entries;
};

// Records a login of `name` from `address` at `now`, replacing an earlier
// one of the same pair; drops the oldest when over capacity.
void binding_note(binding_table &table, uint32_t address, const char *name, int64_t now);

// True when `name` logged in from `address` less than `window` seconds
// before `now`.
bool binding_holds(const binding_table &table, uint32_t address, const char *name, int64_t now,
                   int64_t window);

// Drops the bindings that are out of the window (or stamped after `now`).
void binding_expire(binding_table &table, int64_t now, int64_t window);

// Fills the table from saved records, dropping malformed and expired ones.
void binding_restore(binding_table &table, const std::vector<unsigned char> &records, int64_t now,
                     int64_t window);

// Seconds of the monotonic clock, the time bindings are stamped with.
int64_t binding_clock_now();

// The saved file of the daemon's bindings.
extern const state_file_kind login_bindings_file;

// After a successful login from `from` (network byte order): when
// printlogin is on, binds the address to the user and saves the table.
void note_login_binding(in_addr_t from, const char *name);

// "May this address act for this user": true when printlogin is off or
// the user logged in from `from` within the hours.  A refusal is logged
// with the action ("print", "cancel"), the user and the address.
bool may_act_for(in_addr_t from, const char *user, const char *action);

// The saved bindings are restored by restore_login_bindings, a step of
// start-up (handlers.h).
