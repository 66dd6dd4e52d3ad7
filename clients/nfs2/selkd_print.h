// nfs2 pc's print through selkd: the user authenticated for the printer,
// the spool area's handle from selkd, the print file NAME.NNN written there over NFS version 2 as the PC's user,
// selkd's print call, and the file leaving the spool area as selkd takes it.
#pragma once

#include "client_common.h"
#include "nfs_session.h"

#include <string>

namespace nfs2c {

struct selkd_print_request {
    client::connection_options conn;   // selkd's host, UDP
    std::string address;               // the host's IPv4 address, for libnfs
    std::string printer;               // selkd's printer name
    std::string base;                  // NAME, at most 8 characters
    int extension = 0;                 // NNN
    caller who;
    std::string credentials;           // the user's, scrambled for selkd's authentication
};

struct step_outcome {
    bool ok = false;
    std::string found, fix;
};

step_outcome print_through_selkd(const selkd_print_request &request, const std::string &content);

}  // namespace nfs2c
