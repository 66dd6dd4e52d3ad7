// Procedure 3: the authentication request, its decision and its replies,
// with the guard against password guessing and the line written for every
// failed authentication.
#include <arpa/inet.h>
#include <crypt.h>
#include <pwd.h>
#include <shadow.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <unordered_map>

#include "access_table.h"
#include "credentials.h"
#include "dummy_setting.h"
#include "guess_guard.h"
#include "names.h"
#include "printer_table.h"
#include "selkd_common.h"
#include "selkd_settings.h"

static_assert(auth_credentials_max == credentials_max);
static_assert(auth_device_max == device_field_max);

bool_t xdr_auth_request(XDR *xdrs, auth_request *request)
{
    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    if (xdrs->x_op != XDR_DECODE)
        return FALSE;  // a request is only ever received

    unsigned char device[device_field_max];
    unsigned char scrambled[credentials_max];
    unsigned char clear[credentials_max];
    char *d = reinterpret_cast<char *>(device);
    char *c = reinterpret_cast<char *>(scrambled);
    u_int device_length = 0;
    u_int length = 0;
    if (!xdr_u_int(xdrs, &request->server_address) || !xdr_int(xdrs, &request->request_type) ||
        !xdr_bytes(xdrs, &d, &device_length, device_field_max) ||
        !device_name_from(device, device_length, request->device_name) ||
        !xdr_bytes(xdrs, &c, &length, credentials_max)) {
        wipe_memory(scrambled, sizeof scrambled);
        return FALSE;
    }
    if (length <= credentials_short)
        request->request_type = -1;

    descramble(scrambled, length, SELKD_CREDENTIAL_SEED, clear);
    split_credentials(clear, length, request->user_name, request->password);
    wipe_memory(scrambled, sizeof scrambled);
    wipe_memory(clear, sizeof clear);

    const std::uint32_t a = request->server_address;
    SELKD_TRACE(1, "selkd: [xdr_auth_request] called\n");
    SELKD_TRACE(1, "selkd: Link to %d:%d:%d:%d\n", static_cast<int>(a >> 24),
                static_cast<int>((a >> 16) & 0xFFu), static_cast<int>((a >> 8) & 0xFFu),
                static_cast<int>(a & 0xFFu));
    SELKD_TRACE(1, "selkd: Request type : %u\n", static_cast<unsigned>(request->request_type));
    SELKD_TRACE(1, "selkd: Device name  : %s\n", request->device_name);
    SELKD_TRACE(1, "selkd: Username     : %s\n", request->user_name);
    SELKD_TRACE(1, "selkd: [xdr_auth_request] returns (1)\n");
    return TRUE;
}

namespace {

// True when the clear password hashes to the stored one.  An empty stored
// password never matches: an account without a password is not let in.
bool password_matches(const char *password, const std::string &stored)
{
    if (stored.empty())
        return false;
    crypt_data data;
    std::memset(&data, 0, sizeof data);
    const char *hash = crypt_rn(password, stored.c_str(), &data, sizeof data);
    bool ok = hash != nullptr && stored == hash;
    wipe_memory(&data, sizeof data);
    return ok;
}

// True when crypt does the full work of a check on `stored`: a hash of a
// method that crypt knows.  Locked, empty and malformed fields fail at once.
bool hash_checkable(const std::string &stored)
{
    if (stored.empty()) return false;
    int verdict = crypt_checksalt(stored.c_str());
    return verdict == CRYPT_SALT_OK || verdict == CRYPT_SALT_METHOD_LEGACY ||
           verdict == CRYPT_SALT_TOO_CHEAP;
}

// The dummy check's setting: of the method and cost that most of the host's
// hashes use, chosen at start before any worker thread runs and only read
// afterwards.
std::string dummy_setting;

// Hashes the password with that setting, so that a refusal without a usable
// hash costs what the check of a wrong password costs.  The hash never
// equals the setting.
void check_against_dummy(const char *password)
{
    // Made at the first check when the start-up step did not run (tests).
    static const std::string fallback = dummy_setting_from({});
    (void)password_matches(password, dummy_setting.empty() ? fallback : dummy_setting);
}

}  // namespace

void choose_dummy_setting()
{
    struct stat st;
    const bool shadow = stat("/etc/shadow", &st) == 0;
    dummy_setting = dummy_setting_from(hashes_in(shadow ? "/etc/shadow" : "/etc/passwd"));
}

namespace {

// The kinds of failed authentication, as the operator lines name them.
constexpr const char *failed_unknown = "unknown account";
constexpr const char *failed_password = "wrong password";
constexpr const char *failed_rule = "refused by a rule";
constexpr const char *failed_throttled = "throttled";

std::string dotted(std::uint32_t address)
{
    in_addr a{};
    a.s_addr = htonl(address);
    char text[INET_ADDRSTRLEN] = "0.0.0.0";
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

// Written whatever the trace level.  Neither the name nor the password is
// written: a name typed into the wrong field is a password.
void report_failure(const auth_request *request, const char *kind)
{
    selkd_print("selkd: [proc_auth] authentication from %s failed: %s\n",
                dotted(request->client_address).c_str(), kind);
}

// A failed password check: written, and counted against the address.
void count_failure(const auth_request *request, const char *kind)
{
    report_failure(request, kind);
    guess_failure f =
        guess_record_failure(auth_guess_table(), request->client_address, guess_clock_now());
    if (f.backoff_started)
        selkd_print("selkd: [proc_auth] authentications from %s held back for %lld s\n",
                    dotted(request->client_address).c_str(),
                    static_cast<long long>((f.backoff + 999) / 1000));
}

// Checks under way per client address.  The guard counts a failure only
// once its check is done, so an address may not have more checks under way
// than it may fail: a burst of guesses sent at once meets the same limit as
// guesses sent one after another.
std::unordered_map<std::uint32_t, int> checks_under_way;

void check_done(auth_check *check)
{
    if (!check->counted) return;
    check->counted = false;
    auto at = checks_under_way.find(check->client_address);
    if (at != checks_under_way.end() && --at->second <= 0) checks_under_way.erase(at);
}

} // namespace

const char *auth_prepare(const auth_request *request, auth_reply *reply, auth_check *check)
{
    reply->status = auth_refused;
    *check = auth_check{};
    check->client_address = request->client_address;
    if (request->request_type == -1)
        return "4";

    if (!allow_any_address) {
        if (use_access_table) {
            const access_entry *e = find_access_entry(request->server_address);
            if (e == nullptr) {
                report_failure(request, failed_rule);
                return "5.2";
            }
            if (e->type == '-') {
                report_failure(request, failed_rule);
                return "5.1";
            }
            if (e->type == '=') {
                reply->status = auth_new_address;
                reply->new_address = e->new_address;
                return "4.1";
            }
        } else if (request->server_address != own_address) {
            report_failure(request, failed_rule);
            return "5";
        }
    }

    // A held-back address is refused as a wrong password is, without a check.
    guess_table &guard = auth_guess_table();
    const auto under_way = checks_under_way.find(request->client_address);
    const bool crowded =
        under_way != checks_under_way.end() && under_way->second >= guard.limits.failures;
    if (crowded || !guess_check_allowed(guard, request->client_address, guess_clock_now())) {
        report_failure(request, failed_throttled);
        return "6";
    }

    std::memcpy(check->password, request->password, sizeof check->password);
    check->password[sizeof check->password - 1] = '\0';
    const passwd *pw = getpwnam(request->user_name);
    if (pw != nullptr) {
        check->found = true;
        check->uid = static_cast<std::int32_t>(pw->pw_uid);
        check->gid = static_cast<std::int32_t>(pw->pw_gid);
        check->name = pw->pw_name;
        check->stored = pw->pw_passwd != nullptr ? pw->pw_passwd : "";
        if (const spwd *sp = getspnam(request->user_name))
            check->stored = sp->sp_pwdp != nullptr ? sp->sp_pwdp : "";
    }
    ++checks_under_way[request->client_address];
    check->counted = true;
    return nullptr;
}

void auth_run_check(auth_check *check)
{
    if (!check->found) {
        // Costs the time of a check, so that the reply time does not tell
        // which accounts exist.
        check_against_dummy(check->password);
    } else {
        check->ok = password_matches(check->password, check->stored);
        if (!hash_checkable(check->stored)) check_against_dummy(check->password);
    }
    wipe_memory(check->password, sizeof check->password);
    wipe_memory(check->stored.data(), check->stored.size());
}

const char *auth_finish(const auth_request *request, auth_check *check, auth_reply *reply)
{
    check_done(check);
    wipe_memory(check->password, sizeof check->password);
    reply->status = auth_refused;
    if (!check->found) {
        SELKD_TRACE(1, "selkd: [create_spool] getpwnam failed\n");
        count_failure(request, failed_unknown);
        return "5.3";
    }
    if (!check->ok) {
        SELKD_TRACE(1, "selkd: [create_spool] crypt request failed\n");
        count_failure(request, failed_password);
        return "6";
    }
    guess_record_success(auth_guess_table(), request->client_address);

    if (request->request_type == 3 && !printer_known(request->device_name)) {
        SELKD_TRACE(1, "selkd: [create_spool] Printer %s not found\n", request->device_name);
        reply->status = auth_no_printer;
        return "7";
    }

    reply->status = auth_ok;
    reply->uid = check->uid;
    reply->gid = check->gid;
    reply->user_name = check->name;
    return "8";
}

void auth_abandon(auth_check *check)
{
    check_done(check);
    wipe_memory(check->password, sizeof check->password);
    wipe_memory(check->stored.data(), check->stored.size());
}

const char *proc_auth(auth_request *request, auth_reply *reply)
{
    auth_check check;
    const char *site = auth_prepare(request, reply, &check);
    if (site == nullptr) {
        auth_run_check(&check);
        site = auth_finish(request, &check, reply);
    }
    // The clear password is of no further use.
    wipe_memory(request->password, sizeof request->password);
    return site;
}

bool_t xdr_pw(XDR *xdrs, auth_reply *reply)
{
    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    if (xdrs->x_op != XDR_ENCODE)
        return FALSE;  // a reply is only ever sent
    SELKD_TRACE(1, "selkd: [xdr_pw] called\n");
    const gid_list *list = mm_gidss(reply->uid, reply->gid, reply->user_name.c_str());
    SELKD_TRACE(2, "selkd: uid = %u, gid = %u, gids = %u\n", static_cast<unsigned>(list->uid),
                static_cast<unsigned>(list->gid), static_cast<unsigned>(list->count));
    std::int32_t status = auth_ok;
    std::int32_t count = list->count;
    if (!xdr_int(xdrs, &status) || !xdr_int(xdrs, &reply->uid) || !xdr_int(xdrs, &reply->gid) ||
        !xdr_int(xdrs, &count))
        return FALSE;
    for (std::int32_t i = 0; i < count; ++i) {
        std::int32_t g = list->gids[i];
        if (!xdr_int(xdrs, &g))
            return FALSE;
    }
    SELKD_TRACE(2, "selkd: [xdr_pw] returns (1)\n");
    return TRUE;
}

bool_t xdr_new_ip(XDR *xdrs, auth_reply *reply)
{
    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    SELKD_TRACE(1, "selkd: [xdr_new_ip] called\n");
    std::int32_t status = auth_new_address;
    if (!xdr_int(xdrs, &status) || !xdr_u_int(xdrs, &reply->new_address))
        return FALSE;
    SELKD_TRACE(1, "selkd: [xdr_new_ip] returns (1)\n");
    return TRUE;
}
