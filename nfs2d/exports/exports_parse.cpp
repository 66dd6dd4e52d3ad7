// The exports file read into an export table: lines, paths, client words
// and their options, each fault reported with the file, line and word.
#include "exports.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "exports_internal.h"

export_table::~export_table()
{
    for (auto &e : entries)
        if (e.root_fd >= 0)
            ::close(e.root_fd);
}

namespace {

// What one line holds once split: the path and the client words.
struct line_words {
    std::string path;
    std::vector<std::string> clients;
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Splits a line into words.  A '#' that starts a word begins a comment; the
// path may be written in double quotes (a path holding blanks).  False with
// `fault` set on an unterminated quote.
bool split_line(const std::string &line, line_words &out, std::string &fault, std::string &fault_word)
{
    std::size_t i = 0, n = line.size();
    bool first = true;
    while (i < n) {
        while (i < n && is_space(line[i]))
            ++i;
        if (i >= n || line[i] == '#')
            break;
        std::string word;
        if (first && line[i] == '"') {
            std::size_t close = line.find('"', i + 1);
            if (close == std::string::npos) {
                fault = "unterminated quote";
                fault_word = line.substr(i);
                return false;
            }
            word = line.substr(i + 1, close - i - 1);
            i = close + 1;
            if (i < n && !is_space(line[i])) {
                fault = "text after the quoted path";
                fault_word = line.substr(0, std::min(n, i + 16));
                return false;
            }
        } else {
            std::size_t start = i;
            // A word ends at a blank, but not inside its parentheses.
            int depth = 0;
            while (i < n && (depth > 0 || !is_space(line[i]))) {
                if (line[i] == '(')
                    ++depth;
                else if (line[i] == ')' && depth > 0)
                    --depth;
                ++i;
            }
            word = line.substr(start, i - start);
        }
        if (first)
            out.path = word;
        else
            out.clients.push_back(word);
        first = false;
    }
    return true;
}

// The path in normal form: absolute, single slashes, no trailing slash, no
// "." or ".." component.  Empty when the path is not acceptable.
std::string normal_path(const std::string &path)
{
    if (path.empty() || path[0] != '/' || path.size() > 4095 || path.find('\0') != std::string::npos)
        return {};
    std::string out;
    std::size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && path[i] == '/')
            ++i;
        std::size_t start = i;
        while (i < path.size() && path[i] != '/')
            ++i;
        if (i == start)
            break;
        std::string part = path.substr(start, i - start);
        if (part == "." || part == "..")
            return {};
        out += '/';
        out += part;
    }
    return out.empty() ? std::string("/") : out;
}

// Opens an export's root directory, one component at a time
// and none of them followed when it is a symbolic link: an export path is
// taken as written, so a link planted in it cannot move the export
// elsewhere.  Returns the descriptor or -1 with `fault` set.
int open_root(const std::string &path, std::string &fault)
{
    int fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        fault = std::string("cannot open '/': ") + std::strerror(errno);
        return -1;
    }
    std::size_t i = 1;
    while (i < path.size()) {
        std::size_t end = path.find('/', i);
        if (end == std::string::npos)
            end = path.size();
        std::string part = path.substr(i, end - i);
        int next = ::openat(fd, part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        int failure = errno;
        ::close(fd);
        if (next < 0) {
            fault = failure == ENOENT ? "no such directory" : std::string("cannot open: ") + std::strerror(failure);
            return -1;
        }
        struct stat st {};
        if (::fstat(next, &st) != 0 || !S_ISDIR(st.st_mode)) {
            fault = S_ISLNK(st.st_mode) ? "symbolic link in the path" : "not a directory";
            ::close(next);
            return -1;
        }
        fd = next;
        i = end + 1;
    }
    // The root is kept open for reading, not as O_PATH: open_by_handle_at
    // takes no O_PATH descriptor as its mount descriptor.
    int root = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int failure = errno;
    ::close(fd);
    if (root < 0) {
        fault = std::string("cannot open: ") + std::strerror(failure);
        return -1;
    }
    // Handles are the kernel's: a file system that makes none (overlayfs
    // without its nfs_export option, for one) could be listed but never
    // mounted, so it is refused here, where the administrator reads why.
    union {
        file_handle handle;
        unsigned char room[sizeof(file_handle) + MAX_HANDLE_SZ];
    } probe {};
    probe.handle.handle_bytes = MAX_HANDLE_SZ;
    int mount_id = 0;
    if (::name_to_handle_at(root, "", &probe.handle, &mount_id, AT_EMPTY_PATH) != 0 &&
        (errno == EOPNOTSUPP || errno == ENOTSUP)) {
        fault = "the file system gives no file handles";
        ::close(root);
        return -1;
    }
    return root;
}

bool parse_number(const std::string &text, std::uint32_t &value)
{
    if (text.empty() || text.size() > 10)
        return false;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    // (uid_t)-1 means "no change" to the kernel: never a user to act as.
    if (v >= 0xFFFFFFFFu)
        return false;
    value = static_cast<std::uint32_t>(v);
    return true;
}

// Applies a comma-separated option list.  False with `bad` naming the
// first option that is not known or has a bad value.
bool parse_options(const std::string &list, export_options &options, std::string &bad)
{
    std::size_t i = 0;
    while (i <= list.size()) {
        std::size_t end = list.find(',', i);
        if (end == std::string::npos)
            end = list.size();
        std::string option = list.substr(i, end - i);
        i = end + 1;
        if (option.empty()) {
            if (end == list.size() && list.empty())
                break;
            bad = "(empty)";
            return false;
        }
        std::uint32_t number = 0;
        if (option == "ro")
            options.read_write = false;
        else if (option == "rw")
            options.read_write = true;
        else if (option == "root_squash")
            options.squash = squash_mode::root;
        else if (option == "no_root_squash")
            options.squash = squash_mode::none;
        else if (option == "all_squash")
            options.squash = squash_mode::all;
        else if (option == "secure")
            options.secure = true;
        else if (option == "insecure")
            options.secure = false;
        else if (option.rfind("anonuid=", 0) == 0 && parse_number(option.substr(8), number))
            options.anon_uid = number;
        else if (option.rfind("anongid=", 0) == 0 && parse_number(option.substr(8), number))
            options.anon_gid = number;
        else {
            bad = option;
            return false;
        }
        if (end == list.size())
            break;
    }
    return true;
}

// A host name as DNS writes one: letters, digits, '-' and '.', labels of
// at most 63 characters, not starting or ending with '-'.
bool is_host_name(const std::string &name)
{
    if (name.empty() || name.size() > 253)
        return false;
    std::size_t label = 0;
    char previous = '.';
    for (char c : name) {
        bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (c == '.') {
            if (label == 0 || previous == '-')
                return false;
            label = 0;
        } else if (alnum || c == '-') {
            if (c == '-' && label == 0)
                return false;
            if (++label > 63)
                return false;
        } else {
            return false;
        }
        previous = c;
    }
    return previous != '-' && previous != '.';
}

// Resolves a host name to at most max_host_addresses addresses.
bool resolve_host(const std::string &name, std::vector<client_address> &addresses)
{
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *list = nullptr;
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &list) != 0)
        return false;
    for (addrinfo *a = list; a && addresses.size() < max_host_addresses; a = a->ai_next) {
        client_address address {};
        if (exports_detail::address_of(a->ai_addr, a->ai_addrlen, address)) {
            bool known = false;
            for (auto &k : addresses)
                known = known || k == address;
            if (!known)
                addresses.push_back(address);
        }
    }
    ::freeaddrinfo(list);
    return !addresses.empty();
}

// Reads the client part of a word ("*", an address, address/prefix,
// address/netmask or a host name).  False with `fault` set.
bool parse_client(const std::string &text, export_client &client, std::string &fault)
{
    if (text == "*") {
        client.kind = client_kind::any;
        return true;
    }
    std::size_t slash = text.find('/');
    std::string host = text.substr(0, slash);
    client_address address {};
    bool v4 = false;
    if (exports_detail::parse_address(host, address, v4)) {
        client.kind = client_kind::network;
        client.network = address;
        client.prefix = 128;
        if (slash == std::string::npos)
            return true;
        std::string mask = text.substr(slash + 1);
        std::uint32_t bits = 0;
        client_address mask_address {};
        bool mask_v4 = false;
        if (parse_number(mask, bits) && bits <= (v4 ? 32u : 128u)) {
            client.prefix = v4 ? 96 + bits : bits;
        } else if (v4 && exports_detail::parse_address(mask, mask_address, mask_v4) && mask_v4 &&
                   exports_detail::mask_prefix(mask_address, client.prefix)) {
        } else {
            fault = "bad prefix or netmask";
            return false;
        }
        // Bits past the prefix are cleared, so that 10.1.2.3/16 means 10.1/16.
        exports_detail::clear_host_bits(client.network, client.prefix);
        return true;
    }
    if (slash != std::string::npos) {
        fault = "bad network address";
        return false;
    }
    if (!host.empty() && (host[0] == '@' || host.find_first_of("*?[") != std::string::npos)) {
        fault = "client form not supported";
        return false;
    }
    if (!is_host_name(host)) {
        fault = "bad client";
        return false;
    }
    if (!resolve_host(host, client.host_addresses)) {
        fault = "host name does not resolve";
        return false;
    }
    client.kind = client_kind::host;
    return true;
}

// Reads one CLIENT(OPTIONS) word.  False with `fault` and `word` set.
bool parse_client_word(const std::string &text, export_client &client, std::string &fault, std::string &word)
{
    word = text;
    client.word = text;
    std::size_t open = text.find('(');
    std::string who = text.substr(0, open);
    if (open == 0) {
        fault = "options without a client (write *(...) for every client)";
        return false;
    }
    if (open != std::string::npos) {
        if (text.back() != ')' || text.find('(', open + 1) != std::string::npos ||
            text.find(')') != text.size() - 1) {
            fault = "bad option list";
            return false;
        }
        std::string bad;
        if (!parse_options(text.substr(open + 1, text.size() - open - 2), client.options, bad)) {
            fault = "unknown option";
            word = bad;
            return false;
        }
    } else if (text.find(')') != std::string::npos) {
        fault = "bad option list";
        return false;
    }
    client.word = who;
    if (!parse_client(who, client, fault)) {
        word = who;
        return false;
    }
    return true;
}

} // namespace

std::shared_ptr<export_table> parse_exports(const std::string &text, const char *file_name,
                                            std::vector<std::string> &messages)
{
    auto table = std::make_shared<export_table>();
    const std::string file = file_name ? file_name : "exports";
    auto report = [&](unsigned line, const std::string &what, const std::string &word) {
        messages.push_back(file + ":" + std::to_string(line) + ": " + what + ": '" + word + "'");
    };

    std::size_t pos = 0;
    unsigned number = 0;
    while (pos < text.size()) {
        // One logical line; a backslash at the end of a line continues it.
        std::string line;
        unsigned first_line = number + 1;
        for (;;) {
            std::size_t end = text.find('\n', pos);
            std::string piece = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
            pos = end == std::string::npos ? text.size() : end + 1;
            ++number;
            if (!piece.empty() && piece.back() == '\\' && pos < text.size()) {
                piece.pop_back();
                line += piece;
                line += ' ';
                continue;
            }
            line += piece;
            break;
        }
        if (line.size() > max_exports_line) {
            report(first_line, "line too long", line.substr(0, 32) + "...");
            continue;
        }
        line_words words;
        std::string fault, word;
        if (!split_line(line, words, fault, word)) {
            report(first_line, fault, word);
            continue;
        }
        if (words.path.empty())
            continue;
        std::string path = normal_path(words.path);
        if (path.empty()) {
            report(first_line, "path not absolute or not in normal form", words.path);
            continue;
        }
        if (words.clients.empty()) {
            report(first_line, "no client named", words.path);
            continue;
        }
        if (words.clients.size() > max_clients_per_export) {
            report(first_line, "too many clients", words.clients[max_clients_per_export]);
            continue;
        }
        export_entry entry;
        entry.path = path;
        entry.line = first_line;
        bool good = true;
        for (const auto &w : words.clients) {
            export_client client;
            if (!parse_client_word(w, client, fault, word)) {
                report(first_line, fault, word);
                good = false;
                break;
            }
            entry.clients.push_back(std::move(client));
        }
        if (!good)
            continue;
        if (find_export(*table, path)) {
            report(first_line, "exported twice", path);
            continue;
        }
        if (table->entries.size() >= max_exports) {
            report(first_line, "too many exports", path);
            continue;
        }
        entry.root_fd = open_root(path, fault);
        if (entry.root_fd < 0) {
            report(first_line, fault, path);
            continue;
        }
        struct stat st {};
        ::fstat(entry.root_fd, &st);
        entry.device = st.st_dev;
        entry.inode = st.st_ino;
        table->entries.push_back(std::move(entry));
    }
    return table;
}

std::shared_ptr<export_table> read_exports(const char *file, std::vector<std::string> &messages, std::string &error)
{
    int fd = ::open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = std::string("cannot read the exports file ") + file + ": " + std::strerror(errno);
        return nullptr;
    }
    std::string text;
    char buffer[8192];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            error = std::string("cannot read the exports file ") + file + ": " + std::strerror(errno);
            ::close(fd);
            return nullptr;
        }
        if (got == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(got));
        if (text.size() > max_exports_file) {
            error = std::string("the exports file ") + file + " is larger than " +
                    std::to_string(max_exports_file) + " bytes";
            ::close(fd);
            return nullptr;
        }
    }
    ::close(fd);
    return parse_exports(text, file, messages);
}

const export_entry *find_export(const export_table &table, const std::string &path)
{
    for (const auto &e : table.entries)
        if (e.path == path)
            return &e;
    return nullptr;
}
