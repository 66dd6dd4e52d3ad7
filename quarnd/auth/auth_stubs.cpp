// Stand-in handlers until the credential check and id mapping land: every
// login fails and every mapping is answered with an empty list.
#include "handlers.h"

namespace {
char empty[] = "";
char no_comment[] = "No comment";
}

login_reply_v1 *V1_LOGIN(login_args_v1 *, struct svc_req *)
{
    static login_reply_v1 reply;
    reply.status = login_failed;
    reply.uid = 0;
    reply.gid = 0;
    return &reply;
}

login_reply *V2_LOGIN(login_args *, struct svc_req *)
{
    static login_reply reply;
    reply.status = login_failed;
    reply.uid = 0;
    reply.gid = 0;
    reply.groups.groups_len = 0;
    reply.groups.groups_val = nullptr;
    reply.home = empty;
    reply.umask = 0;
    reply.comment = no_comment;
    return &reply;
}

map_ids_reply *V2_MAP_IDS(map_ids_args *, struct svc_req *)
{
    static map_ids_reply reply;
    reply.comment = no_comment;
    reply.results = nullptr;
    return &reply;
}
