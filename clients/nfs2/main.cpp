// nfs2: checks the PCs' file server nfs2d (NFS version 2, MOUNT version 1)
// on its host, and plays one PC against a host step by step.
#include "client_cli.h"
#include "clients_settings.h"
#include "nfs2_check.h"
#include "nfs2d_settings.h"
#include "pc_session.h"

#include <vector>

// Describes the commands check and pc as a table and hands it to run_cli, which reads the command
// line, prints help and usage errors, and runs the function of the command named. The work itself
// is done by nfs2c::cmd_check and nfs2c::cmd_pc, and the status that run_cli returns becomes the
// exit status of the program.
int main(int argc, char **argv) {
    using client::command;
    // Each entry fills client::command by position, so its values must keep the order of the
    // members. The last two numbers bound the positional arguments: check takes none, pc exactly
    // two, USER and PRINTER. A 0 as second value of an option means it has a long name only. Paths
    // from the settings headers are joined into the help by the compiler, so those macros must be
    // string literals.
    std::vector<command> commands = {
        {"check", "", "look at what nfs2d needs of this host, changing nothing",
         "Checks rpcbind, the exports file (read as nfs2d reads it: each fault as\n"
         "FILE:LINE: what: 'WORD'), that each exported path is a directory that\n"
         "gives file handles, that the handle key in " NFS2D_STATE_DIR " is root's alone,\n"
         "the registrations of NFS version 2 (100003) and MOUNT version 1 (100005)\n"
         "and their answer to the null procedure, and what holds port 2049; with -H\n"
         "another host, only what can be asked over the network. Exit status 0 when\n"
         "every check passed, 1 when any failed.\n",
         {{"exports", 0, "FILE", "the exports file (default " NFS2D_EXPORTS_FILE ")"}}, nfs2c::cmd_check, 0, 0},
        {"pc", "USER PRINTER", "play one PC against the host, step by step, and say where it fails",
         "Logs USER in with quarnd (version 2; the password is read from\n"
         "--password-file FILE, \"-\" for standard input, else from the terminal or\n"
         "standard input), mounts the spool area with MOUNT version 1, asks quarnd\n"
         "for the spool directory of PRINTER, writes a print file there over NFS\n"
         "version 2 as the logged-in user (AUTH_UNIX), prints it with quarnd and\n"
         "finds the job in the queue; with --selk PRINTER it prints the file\n"
         "through selkd as well (its spool area's handle, NAME.NNN, print). It\n"
         "stops at the first step that fails and says why. Exit status 0 when\n"
         "every step passed, 1 when one failed.\n",
         {{"spool", 0, "DIR", "the spool area to mount (default " CLIENT_QUARND_SPOOL ")"},
          {"system", 0, "NAME", "the PC's system name (default: this host's name)"},
          {"name", 0, "NAME", "the print file's name in the spool directory"},
          {"file", 0, "FILE", "a local file to print (default: a one-line test page)"},
          {"password-file", 0, "FILE", "where to read the password"},
          {"selk", 0, "PRINTER", "print the file through selkd as well, on its printer PRINTER"}},
         nfs2c::cmd_pc, 2, 2},
    };
    // Also filled by position: the true says that the program offers TCP, and the empty list that
    // it adds no global options of its own.
    client::program_info info{"nfs2",
                              PCS_VERSION,
                              "Checks the PCs' NFS version 2 file server and plays a PC against a host.",
                              "host to ask (default localhost)",
                              true,
                              {}};
    return client::run_cli(info, commands, argc, argv);
}
