// The "check" command of selk: what selkd needs of its host, looked at
// without changing anything (portmapper, /etc/rpc, registration, own host
// name, the mount daemon's MNT and EXPORT answers for the spool area, the
// spool directory, printcap, lp and the lock dump path).
#pragma once

#include "client_cli.h"

#include <rpc/rpc.h>

#include <istream>
#include <string>
#include <vector>

namespace selk {

int cmd_check(client::invocation &inv);

// The mount daemon's records that the check reads and sends: the MNT path,
// its reply (status, and the 32-byte handle when it is 0), and the EXPORT
// list (directories with the groups they are exported to; none means
// everyone), the same in MOUNT versions 1 and 3.
struct fhstatus {
    int status = 0;
    std::string handle;
};
struct export_entry {
    std::string directory;
    std::vector<std::string> groups;
};
bool_t xdr_dirpath(XDR *xdrs, std::string *path);
bool_t xdr_fhstatus(XDR *xdrs, fhstatus *r);
bool_t xdr_exports(XDR *xdrs, std::vector<export_entry> *list);

// True when `dir` is the exported directory or lies below it.
bool lies_under(const std::string &dir, const std::string &exported);

// The printer names selkd takes from a printcap: the name fields of lines
// that start an entry.
std::vector<std::string> printcap_names(std::istream &in);

}  // namespace selk
