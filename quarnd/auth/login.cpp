// The login procedures of both protocol versions, with the guard against
// password guessing and the log line of every failed login.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "auth.h"
#include "handlers.h"
#include "quarnd_common.h"
#include "runtime.h"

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

// The kinds of failed login, as the log names them.
constexpr const char *failed_unknown = "unknown account";
constexpr const char *failed_password = "wrong password";
constexpr const char *failed_rule = "refused by a rule";
constexpr const char *failed_throttled = "throttled";

// "rpc.quarnd: login from ADDRESS failed: KIND". Neither the name nor the
// password is logged: a name typed into the wrong field is a password.
void log_failed_login(in_addr_t from, const char *kind)
{
    char dotted[INET_ADDRSTRLEN] = "0.0.0.0";
    inet_ntop(AF_INET, &from, dotted, sizeof dotted);
    char text[128];
    std::snprintf(text, sizeof text, "rpc.quarnd: login from %s failed: %s", dotted, kind);
    log_error(text);
}

void log_backoff(in_addr_t from, int64_t milliseconds)
{
    char dotted[INET_ADDRSTRLEN] = "0.0.0.0";
    inet_ntop(AF_INET, &from, dotted, sizeof dotted);
    char text[128];
    std::snprintf(text, sizeof text, "rpc.quarnd: logins from %s held back for %lld s", dotted,
                  static_cast<long long>((milliseconds + 999) / 1000));
    log_error(text);
}

// Checks the credentials; returns the account on success. `*message` gets
// the text that lookup_account gave, if any, also when the client is held
// back, so that a held-back login is answered as any refused one. The clear
// password is wiped as soon as it has been compared.
const account_record *check_login(clear_credentials &cred, const char **message)
{
    const in_addr_t from = client_address();
    const uint32_t key = ntohl(from);
    guess_table &guard = login_guess_table();

    account_outcome outcome = account_outcome::unknown;
    const account_record *account = find_account(cred.name, message, &outcome);
    if (!guess_check_allowed(guard, key, guess_clock_now())) {
        wipe_secret(cred.password, sizeof cred.password);
        log_failed_login(from, failed_throttled);
        return nullptr;
    }

    // Every refusal costs the time of a check, so that the reply time does
    // not tell which accounts exist or can log in.
    bool ok = false;
    if (account != nullptr)
        ok = password_matches(cred.password, account->password.c_str());
    if (account == nullptr || !hash_checkable(account->password.c_str()))
        check_against_dummy(cred.password);
    wipe_secret(cred.password, sizeof cred.password);

    if (ok) {
        guess_record_success(guard, key);
        return account;
    }
    log_failed_login(from, outcome == account_outcome::found     ? failed_password
                           : outcome == account_outcome::unknown ? failed_unknown
                                                                 : failed_rule);
    const guess_failure failure = guess_record_failure(guard, key, guess_clock_now());
    if (failure.backoff_started)
        log_backoff(from, failure.backoff);
    return nullptr;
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
