// nfs2d: the PCs' file server of NFS version 2 and MOUNT version 1.
#include <cstdio>
#include <string>

#include "startup.h"

int main(int argc, char **argv)
{
    daemon_options options;
    std::string error;
    if (!parse_command_line(argc, argv, options, error)) {
        std::fprintf(stderr, "nfs2d: %s\nusage: nfs2d [-F] [-e FILE] [-p PORT] [-m PORT]\n", error.c_str());
        return 1;
    }
    run_daemon(options);
}
