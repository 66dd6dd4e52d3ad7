// nfs2d's export table: the exports file read into records, which client
// addresses a line names, and as whom a caller acts on an export.  It
// answers "may this address do this on this export, and as whom".
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

enum class squash_mode { root, none, all };   // root_squash, no_root_squash, all_squash

struct export_options {
    bool read_write = false;                    // ro (default) / rw
    squash_mode squash = squash_mode::root;
    uid_t anon_uid = 65534;
    gid_t anon_gid = 65534;
    bool secure = true;                         // requests from ports >= 1024 refused
};

enum class client_kind { any, network, host };

// One CLIENT(OPTIONS) word of a line.  Addresses are kept in IPv6 form,
// IPv4 ones mapped (::ffff:a.b.c.d), so that one comparison serves both.
using client_address = std::array<unsigned char, 16>;
struct export_client {
    client_kind kind = client_kind::any;
    std::string word;                           // as written: "*", "10.1.0.0/16", "pc1"
    client_address network{};                   // kind network: address, with
    unsigned prefix = 128;                      //   prefix in IPv6 bits (v4 /24 -> 120)
    std::vector<client_address> host_addresses; // kind host: resolved when the file was read
    export_options options;
};

// One exported directory.  The root descriptor (O_RDONLY | O_DIRECTORY:
// open_by_handle_at refuses an O_PATH one) is opened when the file is read and stays open as long as the table; it is
// the mount descriptor for the kernel's handles and the bound of `..`.
struct export_entry {
    std::string path;                           // absolute, normalised, no trailing '/'
    int root_fd = -1;
    dev_t device = 0;                           // of the root: lookups never leave it
    ino_t inode = 0;
    std::uint16_t tag = 0;                      // stable id of the path, set by the handles layer
    std::vector<export_client> clients;         // in the order written; the first match wins
    unsigned line = 0;                          // line of the exports file
};

// Bounds of a table: exports, client words on one line, and addresses kept
// for one host name.  Lines past them are reported and skipped.
inline constexpr unsigned max_exports = 256;
inline constexpr unsigned max_clients_per_export = 64;
inline constexpr unsigned max_host_addresses = 16;

// A whole table, shared read-only by the requests that use it; a reload
// makes a new one and the old one lives until its last request ends.
struct export_table {
    std::vector<export_entry> entries;
    ~export_table();                            // closes the root descriptors
};
using export_snapshot = std::shared_ptr<const export_table>;

// Reads FILE.  Returns null, with `error` set to one clear line, when the
// file cannot be read.  A line with a fault (unknown option, bad client
// form, path that is not an absolute existing directory) is reported in
// `messages` as "FILE:LINE: what: 'WORD'" and skipped; the others are kept.
std::shared_ptr<export_table> read_exports(const char *file, std::vector<std::string> &messages,
                                           std::string &error);
// The same from text, for tests and for read_exports.
std::shared_ptr<export_table> parse_exports(const std::string &text, const char *file_name,
                                            std::vector<std::string> &messages);

// The export whose path is exactly `path` (normalised), or null.
const export_entry *find_export(const export_table &table, const std::string &path);

// The options of the first client word of `entry` that names the peer's
// address, or null when none does.
const export_options *options_for(const export_entry &entry, const sockaddr *peer, socklen_t length);

// Whether the peer's port is allowed by the options (secure: below 1024).
bool port_allowed(const export_options &options, const sockaddr *peer);

// Who a request acts as.  At most 16 supplementary groups (AUTH_UNIX).
inline constexpr unsigned max_caller_groups = 16;
struct caller_identity {
    uid_t uid = 65534;
    gid_t gid = 65534;
    unsigned group_count = 0;
    gid_t groups[max_caller_groups] = {};
};

// The identity a request acts as on an export: `sent` as the credentials
// gave it, `anonymous` for AUTH_NONE (always the anonymous user), squashed
// as the options say (root_squash maps uid 0 and gid 0, also among the
// groups, to anonuid/anongid; all_squash maps everyone).
caller_identity squash_caller(const export_options &options, const caller_identity &sent, bool anonymous);
