// The spool-area mount client: one MNT call (MOUNT version 1, UDP) to the
// host's own mount daemon at start, for the spool area's NFS file handle.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "selkd_common.h"
#include "service.h"

bool_t xdr_text(XDR *xdrs, mount_argument *argument)
{
    if (xdrs->x_op == XDR_FREE) return TRUE;
    SELKD_TRACE(1, "selkd: [xdr_text] mount request for %s\n", argument->path);
    char *bytes = const_cast<char *>(argument->path);
    if (!xdr_bytes(xdrs, &bytes, &argument->length, mount_path_max)) return FALSE;
    SELKD_TRACE(2, "selkd: [xdr_text] returns (1)\n");
    return TRUE;
}

bool_t xdr_fhstatus(XDR *xdrs, mount_result *result)
{
    if (xdrs->x_op == XDR_FREE) return TRUE;
    SELKD_TRACE(1, "selkd: [xdr_fhstatus] called\n");
    if (!xdr_int(xdrs, &result->status)) return FALSE;
    if (result->status == 0 &&
        !xdr_opaque(xdrs, reinterpret_cast<char *>(result->handle), selkd_handle_size))
        return FALSE;
    SELKD_TRACE(2, "selkd: [xdr_fhstatus] returns (1)\n");
    return TRUE;
}

namespace {

// True when the socket is already bound to a reserved port (the RPC library
// may have done so while creating the client).
bool on_reserved_port(int fd)
{
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length) != 0) return false;
    unsigned port = ntohs(local.sin_port);
    return local.sin_family == AF_INET && port > 0 && port < IPPORT_RESERVED;
}

} // namespace

std::int32_t get_mount(unsigned char *handle, const char *directory)
{
    SELKD_TRACE(1, "selkd: [get_mount] called\n");
    // The handle buffer is still empty here, so it shows as an empty text.
    SELKD_TRACE(2, "selkd: [get_mount] dir = %s, directory = %s\n", "", directory);

    mount_argument argument{directory, static_cast<u_int>(std::strlen(directory))};
    mount_result result{};

    hostent *host = gethostbyname(own_host_name);
    if (!host || host->h_addrtype != AF_INET || !host->h_addr_list[0]) {
        selkd_print("selkd: [get_mount] \"%s\" is not in the /etc/hosts file.\n", own_host_name);
        selkd_print("selkd:             please entered it and re-run.\n");
        selkd_exit(255);
    }

    // Port 0: the RPC library asks the portmapper for the mount daemon's port.
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = 0;
    std::memcpy(&server.sin_addr, host->h_addr_list[0], sizeof server.sin_addr);

    int sock = RPC_ANYSOCK;
    timeval retry{3, 0};
    CLIENT *client = clntudp_create(&server, mount_program, mount_version, retry, &sock);
    if (!client) {
        SELKD_TRACE(1, "selkd: [get_mount] clntupd_create failed\n");
        std::fflush(stdout);
        clnt_pcreateerror("clntudp_create");
        selkd_exit(255);
    }

    int fd = -1;
    if (!clnt_control(client, CLGET_FD, reinterpret_cast<char *>(&fd))) fd = sock;
    if (!on_reserved_port(fd) && bindresvport(fd, nullptr) != 0)
        SELKD_TRACE(1, "selkd: [get_mount] cannot allocate reserved port ... not critical.\n");

    // Without AUTH_UNIX credentials the call goes out with the library's
    // default (none), which a mount daemon may refuse with its own status.
    if (AUTH *credentials = authunix_create_default()) {
        if (client->cl_auth) auth_destroy(client->cl_auth);
        client->cl_auth = credentials;
    }

    timeval total{20, 0};
    clnt_stat status = clnt_call(client, mount_proc_mnt, reinterpret_cast<xdrproc_t>(xdr_text),
                                 reinterpret_cast<char *>(&argument),
                                 reinterpret_cast<xdrproc_t>(xdr_fhstatus),
                                 reinterpret_cast<char *>(&result), total);
    if (status != RPC_SUCCESS) {
        SELKD_TRACE(1, "selkd: [get_mount] clnt_stat failed\n");
        std::fflush(stdout);
        clnt_perror(client, "rpc");
        selkd_exit(255);
    }

    if (client->cl_auth) auth_destroy(client->cl_auth);
    clnt_destroy(client);

    if (result.status == 0) std::memcpy(handle, result.handle, selkd_handle_size);
    SELKD_TRACE(1, "selkd: [get_mount] returns mount status %u\n",
                static_cast<unsigned>(result.status));
    return result.status;
}
