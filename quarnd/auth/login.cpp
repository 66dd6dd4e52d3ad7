// The login procedures of both protocol versions, with the guard against
// password guessing and the log line of every failed login.
//
// A login is handled in three steps: on the request loop the credentials
// are descrambled, the account is looked up and the guard is asked; the
// password check runs as the request's slow step; back on the loop the
// outcome is counted and logged, the login record written and the reply
// filled.  Each login keeps its own copy of everything it needs.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "auth.h"
#include "handlers.h"
#include "pending.h"
#include "quarnd_common.h"
#include "runtime.h"

namespace {

constexpr uint32_t failed_id = 4294967294u;  // the unsigned form of -2

char no_comment[] = "No comment";
char empty_home[] = "";

// The kinds of failed login, as the log names them.
constexpr const char *failed_unknown = "unknown account";
constexpr const char *failed_password = "wrong password";
constexpr const char *failed_rule = "refused by a rule";
constexpr const char *failed_throttled = "throttled";

// Checks under way per client address (host order).  The guard counts a
// failure only once its check is done, so an address may not have more
// checks under way than it may fail: a burst of guesses sent at once meets
// the same limit as guesses sent one after another.
std::unordered_map<uint32_t, int> checks_under_way;

// One login request: its clear credentials (wiped when the login ends, the
// password as soon as it has been checked), what the loop found, what the
// check found, and its own reply records.
struct login_request {
    slow_step step;
    int version;
    char name[clear_name_size];
    char password[clear_password_size];
    in_addr_t from;
    uint32_t key;
    bool counted;                     // in checks_under_way
    bool throttled;
    account_outcome outcome;
    bool found;
    account_record account;           // a copy: the next lookup overwrites
    const char *message;
    bool ok;
    login_reply_v1 reply_v1;
    login_reply reply_v2;
    char comment[256];
    uint32_t groups[max_login_groups];
};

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

// The slow step.  Every refusal costs the time of a check, so that the
// reply time does not tell which accounts exist or can log in.
void check_password(slow_step *step)
{
    login_request &r = *reinterpret_cast<login_request *>(step);
    r.ok = false;
    if (r.found)
        r.ok = password_matches(r.password, r.account.password.c_str());
    if (!r.found || !hash_checkable(r.account.password.c_str()))
        check_against_dummy(r.password);
    wipe_secret(r.password, sizeof r.password);
}

// Counts and logs the outcome of the check; true when the login succeeded.
bool settle(login_request &r)
{
    if (r.throttled)
        return false;
    guess_table &guard = login_guess_table();
    if (r.ok) {
        const bool known = guess_table_holds(guard, r.key);
        guess_record_success(guard, r.key);
        if (known)
            save_guess_table();
        note_login_binding(r.from, r.name);
        return true;
    }
    log_failed_login(r.from, r.outcome == account_outcome::found     ? failed_password
                             : r.outcome == account_outcome::unknown ? failed_unknown
                                                                     : failed_rule);
    const guess_failure failure = guess_record_failure(guard, r.key, guess_clock_now());
    save_guess_table();
    if (failure.backoff_started)
        log_backoff(r.from, failure.backoff);
    return false;
}

void *complete_v1(slow_step *step)
{
    login_request &r = *reinterpret_cast<login_request *>(step);
    login_reply_v1 &reply = r.reply_v1;
    reply.status = login_failed;
    reply.uid = failed_id;
    reply.gid = failed_id;
    if (!settle(r))
        return &reply;

    reply.status = login_ok;
    reply.uid = r.account.uid;
    reply.gid = r.account.gid;
    write_login_record(r.name);
    return &reply;
}

void *complete_v2(slow_step *step)
{
    login_request &r = *reinterpret_cast<login_request *>(step);
    login_reply &reply = r.reply_v2;
    reply.status = login_failed;
    reply.uid = failed_id;
    reply.gid = failed_id;
    reply.groups.groups_len = 0;
    reply.groups.groups_val = r.groups;
    reply.home = empty_home;
    reply.umask = current_umask();
    reply.comment = no_comment;
    if (r.message != nullptr) {
        std::strncpy(r.comment, r.message, sizeof r.comment - 1);
        r.comment[sizeof r.comment - 1] = '\0';
        reply.comment = r.comment;
    }
    if (!settle(r))
        return &reply;

    reply.status = login_ok;
    reply.uid = r.account.uid;
    reply.gid = r.account.gid;
    write_login_record(r.name);
    reply.groups.groups_len = static_cast<u_int>(collect_groups(r.name, r.account.gid, r.groups));
    return &reply;
}

void release_login(slow_step *step)
{
    login_request *r = reinterpret_cast<login_request *>(step);
    if (r->counted) {
        auto at = checks_under_way.find(r->key);
        if (at != checks_under_way.end() && --at->second <= 0)
            checks_under_way.erase(at);
    }
    wipe_secret(r->password, sizeof r->password);
    wipe_secret(r->name, sizeof r->name);
    wipe_secret(r->account.password.data(), r->account.password.size());
    delete r;
}

// The loop's part before the check: descrambling (the scrambled password
// in the decoded arguments is wiped), the account lookup and the guard.
void *start_login(int version, const char *scrambled_name, char *scrambled_password)
{
    login_request *r = new login_request{};
    r->step = {check_password, version == 1 ? complete_v1 : complete_v2, release_login};
    r->version = version;
    descramble_text(scrambled_name, r->name, sizeof r->name);
    descramble_text(scrambled_password, r->password, sizeof r->password);
    if (scrambled_password != nullptr)
        wipe_secret(scrambled_password, std::strlen(scrambled_password));
    r->from = client_address();
    r->key = ntohl(r->from);

    // The text that lookup_account gives goes into the reply, also when
    // the client is held back, so that a held-back login is answered as any
    // refused one.
    const account_record *account = find_account(r->name, &r->message, &r->outcome);
    if (account != nullptr) {
        r->found = true;
        r->account = *account;
    }
    guess_table &guard = login_guess_table();
    const auto under_way = checks_under_way.find(r->key);
    const bool crowded =
        under_way != checks_under_way.end() && under_way->second >= guard.limits.failures;
    if (crowded || !guess_check_allowed(guard, r->key, guess_clock_now())) {
        wipe_secret(r->password, sizeof r->password);
        log_failed_login(r->from, failed_throttled);
        r->throttled = true;
        r->step.check = nullptr;
    } else {
        ++checks_under_way[r->key];
        r->counted = true;
    }
    return reply_when_done(&r->step);
}

}  // namespace

login_reply_v1 *V1_LOGIN(login_args_v1 *args, struct svc_req *)
{
    return static_cast<login_reply_v1 *>(start_login(1, args->name, args->password));
}

login_reply *V2_LOGIN(login_args *args, struct svc_req *)
{
    return static_cast<login_reply *>(start_login(2, args->name, args->password));
}
