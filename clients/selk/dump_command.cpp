// selk dump: the lock server's dump file, asked for with SIGUSR1 and shown
// as a table.
#include "dump_command.h"

#include "clients_settings.h"
#include "lock_dump.h"
#include "selk_proto.h"

#include <signal.h>
#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>

namespace selk {

namespace {

using client::exit_error;
using client::exit_no_answer;
using client::exit_ok;
using client::exit_usage;
using client::invocation;
using client::json;

const char *const program_name = "selk";

int usage_error(const invocation &inv, const std::string &message) {
    std::cerr << inv.program << ": " << message << "\n";
    return exit_usage;
}

// ---------------------------------------------------------------- dump

struct file_stamp {
    // A file that is not there keeps all the default values, so two stamps of a missing path are
    // equal, and the file's first appearance counts as a change.
    bool exists = false;
    ino_t ino = 0;
    timespec mtime{};
    off_t size = 0;
    // A dump rewritten with the same length still differs in its modification time, compared down
    // to the nanosecond, and one put in place by a rename differs in its inode number. All the
    // fields have to match for the file to count as unchanged.
    bool operator==(const file_stamp &o) const {
        return exists == o.exists && ino == o.ino && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec && size == o.size;
    }
};

// Any failure of stat gives the same stamp as a missing file; the real reason comes out later,
// when the file is opened for reading.
file_stamp stamp_of(const std::string &path) {
    file_stamp s;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        s.exists = true;
        s.ino = st.st_ino;
        s.mtime = st.st_mtim;
        s.size = st.st_size;
    }
    return s;
}

// Lock numbers are shown in their unsigned form: an offset printed in the dump as -2147483648
// appears here as 2147483648. Share modes get their name with the number behind it.
std::string entry_text(const selk::dump_entry &e) {
    std::ostringstream o;
    if (e.type == 'S') {
        o << "share  " << share_mode_name(e.mode) << " (" << e.mode << ")";
    } else {
        std::uint32_t off = selk::as_unsigned(e.offset), len = selk::as_unsigned(e.length);
        o << "lock   offset " << off << " length " << len;
    }
    return o.str();
}

json entry_json(const selk::dump_entry &e, const char *tag_name) {
    json j = json::object();
    j["type"] = e.type == 'S' ? "share" : "lock";
    j[tag_name] = e.tag;
    if (e.type == 'S') {
        j["mode"] = e.mode;
    } else {
        j["offset"] = static_cast<unsigned>(selk::as_unsigned(e.offset));
        j["length"] = static_cast<unsigned>(selk::as_unsigned(e.length));
    }
    return j;
}

// Gives seven characters for any value up to 255, which is the parser's limit: three for the
// number and four for the quoted character or blanks. For example 65 gives " 65 'A'", while 10
// gives " 10" and four blanks, so control characters never reach the terminal.
std::string holder_text(unsigned c) {
    std::ostringstream o;
    o << std::setw(3) << c;
    if (c >= 0x20 && c < 0x7F) o << " '" << static_cast<char>(c) << "'";
    else o << "    ";
    return o.str();
}

}  // namespace

int cmd_dump(invocation &inv) {
    json result = json::object();
    result["command"] = "dump";
    std::string path = inv.args.positional.empty() ? CLIENT_SELK_LOCK_DUMP : inv.args.positional[0];
    result["file"] = path;
    if (inv.args.has("signal")) {
        long long pid = 0;
        if (!client::read_number(inv.args.get("signal"), 2, 4194304, pid))
            return usage_error(inv, "--signal needs the server's process id");
        file_stamp before = stamp_of(path);
        if (::kill(static_cast<pid_t>(pid), SIGUSR1) != 0)
            return client::finish(program_name, inv.json, result, exit_error,
                                  "cannot signal process " + std::to_string(pid) + ": " + std::strerror(errno));
        // The server writes the dump between two requests; wait for the file
        // to change.
        timespec start{}, now{};
        clock_gettime(CLOCK_MONOTONIC, &start);
        for (;;) {
            if (!(stamp_of(path) == before)) break;
            clock_gettime(CLOCK_MONOTONIC, &now);
            if (now.tv_sec - start.tv_sec >= inv.conn.timeout_seconds)
                return client::finish(program_name, inv.json, result, exit_no_answer,
                                      "no new dump in " + path + " within " +
                                          std::to_string(inv.conn.timeout_seconds) + " s");
            timespec pause{0, 20 * 1000 * 1000};
            nanosleep(&pause, nullptr);
        }
        // Let the writer finish the file it has just started: wait until it
        // has stopped changing.
        file_stamp last = stamp_of(path);
        for (int stable = 0; stable < 3;) {
            timespec pause{0, 30 * 1000 * 1000};
            nanosleep(&pause, nullptr);
            file_stamp now_stamp = stamp_of(path);
            stable = now_stamp == last ? stable + 1 : 0;
            last = now_stamp;
            clock_gettime(CLOCK_MONOTONIC, &now);
            if (now.tv_sec - start.tv_sec >= inv.conn.timeout_seconds + 1) break;
        }
    }
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return client::finish(program_name, inv.json, result, exit_error,
                              "cannot read " + path + ": " + std::strerror(errno));
    std::ostringstream text;
    text << in.rdbuf();
    selk::lock_dump dump;
    std::string error;
    if (!selk::parse_lock_dump(text.str(), dump, error))
        return client::finish(program_name, inv.json, result, exit_error, path + ": " + error);

    json owners = json::array();
    for (const auto &o : dump.owners) {
        json jo = json::object();
        jo["bucket"] = o.bucket;
        jo["owner"] = o.name;
        json entries = json::array();
        for (const auto &e : o.entries) entries.push_back(entry_json(e, "file_bucket"));
        jo["entries"] = entries;
        owners.push_back(jo);
    }
    json files = json::array();
    for (const auto &f : dump.files) {
        json jf = json::object();
        jf["bucket"] = f.bucket;
        jf["handle"] = f.handle_hex;
        json entries = json::array();
        for (const auto &e : f.entries) entries.push_back(entry_json(e, "holder_char"));
        jf["entries"] = entries;
        files.push_back(jf);
    }
    result["owners"] = owners;
    result["files"] = files;
    if (!inv.json) {
        std::cout << "OWNERS (" << dump.owners.size() << ")\n"
                  << std::left << std::setw(8) << "BUCKET" << std::setw(19) << "OWNER" << std::setw(7) << "FILE"
                  << "ENTRY\n";
        for (const auto &o : dump.owners) {
            std::cout << std::setw(8) << o.bucket << std::setw(19) << ("\"" + o.name + "\"");
            if (o.entries.empty()) std::cout << "(no entries)\n";
            for (size_t i = 0; i < o.entries.size(); ++i) {
                if (i > 0) std::cout << std::string(27, ' ');
                std::cout << std::setw(7) << o.entries[i].tag << entry_text(o.entries[i]) << "\n";
            }
        }
        std::cout << "\nFILES (" << dump.files.size() << ")\n"
                  << std::setw(8) << "BUCKET" << std::setw(66) << "HANDLE" << std::setw(10) << "HOLDER"
                  << "ENTRY\n";
        for (const auto &f : dump.files) {
            std::cout << std::setw(8) << f.bucket << std::setw(66) << f.handle_hex;
            if (f.entries.empty()) std::cout << "(no entries)\n";
            for (size_t i = 0; i < f.entries.size(); ++i) {
                if (i > 0) std::cout << std::string(74, ' ');
                std::cout << std::setw(10) << holder_text(f.entries[i].tag) << entry_text(f.entries[i]) << "\n";
            }
        }
        std::cout << std::right;
    }
    return client::finish(program_name, inv.json, result, exit_ok, "");
}


}  // namespace selk
