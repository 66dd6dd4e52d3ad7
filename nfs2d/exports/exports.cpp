// nfs2d's export table (stub until the parser lands).
#include "exports.h"

#include <unistd.h>

export_table::~export_table()
{
    for (auto &e : entries)
        if (e.root_fd >= 0)
            ::close(e.root_fd);
}

std::shared_ptr<export_table> read_exports(const char *, std::vector<std::string> &, std::string &error)
{
    error = "exports: not implemented";
    return nullptr;
}

std::shared_ptr<export_table> parse_exports(const std::string &, const char *, std::vector<std::string> &)
{
    return std::make_shared<export_table>();
}

const export_entry *find_export(const export_table &, const std::string &) { return nullptr; }

const export_options *options_for(const export_entry &, const sockaddr *, socklen_t) { return nullptr; }

bool port_allowed(const export_options &, const sockaddr *) { return false; }

caller_identity squash_caller(const export_options &options, const caller_identity &, bool)
{
    caller_identity who;
    who.uid = options.anon_uid;
    who.gid = options.anon_gid;
    return who;
}
