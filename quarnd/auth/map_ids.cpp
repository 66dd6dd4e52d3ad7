// Identity mapping: user and group ids to names and names to ids, one
// result per request in request order.
#include <grp.h>
#include <pwd.h>

#include <cstdlib>

#include "handlers.h"
#include "quarnd_common.h"

namespace {

char no_comment[] = "No comment";

// The result list of the last call; freed at the start of the next one.
map_result_list last_results = nullptr;

// Frees each node together with the name it owns; a null list is accepted, as on the very first
// call.
void free_map_results(map_result_list list)
{
    while (list != nullptr) {
        // Taken before the node is freed, because its link cannot be read afterwards.
        map_result_list next = list->next;
        std::free(list->name);
        std::free(list);
        list = next;
    }
}

// Counts on the caller's presets (status not_found, the id as sent, a null name) and overwrites
// only what the lookup yields, so a failed lookup or an unknown kind needs no handling here.
void map_one(const map_request &request, map_result &result)
{
    switch (request.kind) {
    case uid_to_name:
        if (const passwd *pw = getpwuid(static_cast<uid_t>(request.id))) {
            result.name = dup_string(pw->pw_name);
            result.status = found;
        }
        break;
    case gid_to_name:
        if (const group *gr = getgrgid(static_cast<gid_t>(request.id))) {
            result.name = dup_string(gr->gr_name);
            result.status = found;
        }
        break;
    case user_to_uid:
        if (request.name != nullptr) {
            // Copied before the lookup, so that a name that is not found still comes back in its
            // result.
            result.name = dup_string(request.name);
            if (const passwd *pw = getpwnam(request.name)) {
                result.id = static_cast<int>(pw->pw_uid);
                result.status = found;
            }
        }
        break;
    case group_to_gid:
        if (request.name != nullptr) {
            result.name = dup_string(request.name);
            if (const group *gr = getgrnam(request.name)) {
                result.id = static_cast<int>(gr->gr_gid);
                result.status = found;
            }
        }
        break;
    default:
        break;
    }
}

}  // namespace

map_ids_reply *V2_MAP_IDS(map_ids_args *args, struct svc_req *)
{
    // Static, as is the list it points to, because both must outlive the return; they hold until
    // the next call.
    static map_ids_reply reply;
    free_map_results(last_results);
    last_results = nullptr;

    // Points at the link to fill next: first last_results, then the next field of the newest node.
    // This keeps request order without walking the list.
    map_result_list *tail = &last_results;
    for (const map_request *request = args->requests; request != nullptr;
         request = request->next) {
        auto *result = static_cast<map_result *>(alloc_or_exit(sizeof(map_result)));
        result->kind = request->kind;
        result->status = not_found;
        result->id = request->id;
        result->name = nullptr;
        result->next = nullptr;
        map_one(*request, *result);
        if (result->name == nullptr)
            result->name = dup_string("");
        *tail = result;
        tail = &result->next;
    }

    reply.comment = no_comment;
    reply.results = last_results;
    return &reply;
}
