// nfs2d's 32-byte file handles (stub until the real ones land).
#include "handles.h"

#include <cerrno>

bool load_handle_key(const char *, std::string &error)
{
    error = "handles: not implemented";
    return false;
}

void set_handle_key(const unsigned char[16]) {}

bool tag_exports(export_table &, std::string &) { return true; }

int make_handle(int, const export_entry &, nfs_handle &) { return ENOSYS; }

int open_handle(const nfs_handle &, const export_table &, const export_entry *&entry, int &fd)
{
    entry = nullptr;
    fd = -1;
    return ESTALE;
}
