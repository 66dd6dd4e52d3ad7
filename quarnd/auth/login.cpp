// The login procedures of both protocol versions.
#include <cstring>

#include "auth.h"
#include "handlers.h"

namespace {

constexpr uint32_t failed_id = 4294967294u;  // the unsigned form of -2

char no_comment[] = "No comment";
char empty_home[] = "";
char comment_buffer[256];
uint32_t group_ids[max_login_groups];

// The clear credentials of one request. Both are wiped before the handler
// returns, and so is the scrambled password in the decoded arguments.
struct clear_credentials {
    char name[clear_name_size];
    char password[clear_password_size];

    clear_credentials(const char *scrambled_name, char *scrambled_password)
    {
        descramble_text(scrambled_name, name, sizeof name);
        descramble_text(scrambled_password, password, sizeof password);
        if (scrambled_password != nullptr)
            wipe_secret(scrambled_password, std::strlen(scrambled_password));
    }
    ~clear_credentials()
    {
        wipe_secret(password, sizeof password);
        wipe_secret(name, sizeof name);
    }
    clear_credentials(const clear_credentials &) = delete;
    clear_credentials &operator=(const clear_credentials &) = delete;
};

// Checks the credentials; returns the account on success. `*message` gets
// the text that lookup_account gave, if any. The clear password is wiped as
// soon as it has been compared.
const account_record *check_login(clear_credentials &cred, const char **message)
{
    const account_record *account = lookup_account(cred.name, message);
    bool ok = false;
    if (account != nullptr)
        ok = password_matches(cred.password, account->password.c_str());
    wipe_secret(cred.password, sizeof cred.password);
    return ok ? account : nullptr;
}

}  // namespace

login_reply_v1 *V1_LOGIN(login_args_v1 *args, struct svc_req *)
{
    static login_reply_v1 reply;
    reply.status = login_failed;
    reply.uid = failed_id;
    reply.gid = failed_id;

    clear_credentials cred(args->name, args->password);
    const char *message = nullptr;
    const account_record *account = check_login(cred, &message);
    if (account == nullptr)
        return &reply;

    reply.status = login_ok;
    reply.uid = account->uid;
    reply.gid = account->gid;
    write_login_record(cred.name);
    return &reply;
}

login_reply *V2_LOGIN(login_args *args, struct svc_req *)
{
    static login_reply reply;
    reply.status = login_failed;
    reply.uid = failed_id;
    reply.gid = failed_id;
    reply.groups.groups_len = 0;
    reply.groups.groups_val = group_ids;
    reply.home = empty_home;
    reply.umask = current_umask();
    reply.comment = no_comment;

    clear_credentials cred(args->name, args->password);
    const char *message = nullptr;
    const account_record *account = check_login(cred, &message);
    if (message != nullptr) {
        std::strncpy(comment_buffer, message, sizeof comment_buffer - 1);
        comment_buffer[sizeof comment_buffer - 1] = '\0';
        reply.comment = comment_buffer;
    }
    if (account == nullptr)
        return &reply;

    reply.status = login_ok;
    reply.uid = account->uid;
    reply.gid = account->gid;
    write_login_record(cred.name);
    reply.groups.groups_len =
        static_cast<u_int>(collect_groups(cred.name, account->gid, group_ids));
    return &reply;
}
