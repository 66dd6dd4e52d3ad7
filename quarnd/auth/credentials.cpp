// Credential check: descrambling, account lookup with shadow aging, the
// shell and user-id rules, the crypt comparison and supplementary groups.
#include "auth.h"

#include <crypt.h>
#include <grp.h>
#include <pwd.h>
#include <shadow.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "dummy_setting.h"
#include "handlers.h"
#include "quarnd_settings.h"

// While count is zero, uid_permitted falls back to its built-in range.
uid_range_table uid_ranges = {};

const char *const msg_account_expired = "This account may no longer be used.";
const char *const msg_password_expired = "The password for this account has expired.";
const char *const msg_password_warning =
    "The password for this account will shortly expire. Please change it.";
const char *const msg_no_access = "No access via quarnd to this account.";

namespace {

constexpr unsigned char scramble_constant = QUARND_SCRAMBLE;
// Checked at compile time, since a larger value would be cut silently when stored in an unsigned
// char.
static_assert(QUARND_SCRAMBLE >= 0 && QUARND_SCRAMBLE <= 0xFF,
              "the scrambling constant is one byte");

constexpr char shadow_file[] = "/etc/shadow";

// The one record that find_account fills and returns a pointer to. The next lookup overwrites it,
// so a caller that keeps an account must copy it.
account_record account;

// crypt's working area, one per thread that checks passwords (the request
// loop's and the workers'), wiped after every comparison because it held
// the clear password.
thread_local crypt_data crypt_work;

// The dummy check's setting, chosen at start before any worker thread runs
// and only read afterwards; crypt does all of its work on it and gives a
// hash, which never equals the setting.
std::string dummy_setting;

}  // namespace

// XOR with the same constant undoes the scrambling. The result ends in NUL whenever clear_size is
// at least 1; null input gives an empty string, and text that is too long is cut.
void descramble_text(const char *scrambled, char *clear, std::size_t clear_size)
{
    if (clear_size == 0)
        return;
    std::size_t out = 0;
    if (scrambled != nullptr) {
        // The bound keeps one byte for the terminator: a buffer of 64 takes at most 63 characters.
        for (std::size_t i = 0; scrambled[i] != '\0' && out + 1 < clear_size; ++i) {
            const unsigned char c = static_cast<unsigned char>(scrambled[i]) ^ scramble_constant;
            // The top bit is dropped, so the clear text is 7-bit. A scrambled byte equal to the
            // constant becomes NUL and ends the text early for string functions.
            clear[out++] = static_cast<char>(c & 0x7F);
        }
    }
    clear[out] = '\0';
}

// Configured ranges replace the built-in one, which accepts 101 to 60002. Ids above the int32_t
// maximum arrive here as negative numbers and fail the built-in test.
bool uid_permitted(int32_t uid)
{
    if (uid_ranges.count == 0)
        return 100 < uid && uid <= 60002;
    // Both ends of a range are included, and the second bound keeps the loop inside the array
    // whatever count says.
    for (int i = 0; i < uid_ranges.count && i < max_uid_ranges; ++i) {
        if (uid_ranges.ranges[i].low <= uid && uid <= uid_ranges.ranges[i].high)
            return true;
    }
    return false;
}

// All values are in days. With last_change 19000, max_age 90 and warn_period 7, the limit is
// 19090: days 19084 to 19090 pass with a warning, and 19091 is refused.
bool check_account_aging(const account_aging &aging, long today, const char **message)
{
    *message = nullptr;
    // The expiry day itself still passes. Zero or a negative value, such as the -1 of an empty
    // shadow field, sets no expiry.
    if (aging.expire_date > 0 && today > aging.expire_date) {
        *message = msg_account_expired;
        return false;
    }
    if (aging.max_age > 0) {
        // Dates from the shadow file may be anything; an overflowing sum is
        // a limit beyond any date.
        long limit = 0;
        if (__builtin_add_overflow(aging.last_change, aging.max_age, &limit))
            return true;
        if (today > limit) {
            *message = msg_password_expired;
            return false;
        }
        long warn_from = 0;
        if (aging.warn_period >= 0 &&
            !__builtin_sub_overflow(limit, aging.warn_period, &warn_from) && today > warn_from)
            *message = msg_password_warning;
    }
    return true;
}

// Accepts a shell path ending in "sh", such as /bin/bash or /bin/csh, and an empty one;
// /sbin/nologin and /bin/false are refused.
bool shell_permitted(const char *shell)
{
    if (shell == nullptr || shell[0] == '\0')
        return true;
    const std::size_t len = std::strlen(shell);
    return len >= 2 && shell[len - 2] == 's' && shell[len - 1] == 'h';
}

const account_record *lookup_account(const char *name, const char **message)
{
    account_outcome outcome;
    return find_account(name, message, &outcome);
}

// Returns the shared record, or null with the reason in outcome. The message is separate: it can
// be set on success too, as the warning of a password about to expire, and stays null for an
// unknown name.
const account_record *find_account(const char *name, const char **message,
                                   account_outcome *outcome)
{
    *message = nullptr;
    *outcome = account_outcome::unknown;
    struct stat st;
    // The presence of the shadow file decides for the whole lookup where the hash and the aging
    // come from.
    const bool use_shadow = stat(shadow_file, &st) == 0;

    setpwent();
    if (use_shadow)
        setspent();

    const passwd *pw = getpwnam(name);
    if (pw == nullptr) {
        endpwent();
        if (use_shadow)
            endspent();
        return nullptr;
    }

    const char *encrypted = pw->pw_passwd != nullptr ? pw->pw_passwd : "";
    std::string shadow_password;
    if (use_shadow) {
        const spwd *sp = getspnam(name);
        // An account without a shadow entry counts as unknown, just like a name missing from
        // passwd.
        if (sp == nullptr) {
            endpwent();
            endspent();
            return nullptr;
        }
        const account_aging aging = {sp->sp_lstchg, sp->sp_max, sp->sp_warn, sp->sp_expire};
        const long today = static_cast<long>(time(nullptr) / 86400);
        if (!check_account_aging(aging, today, message)) {
            endpwent();
            endspent();
            *outcome = account_outcome::refused_by_rule;
            return nullptr;
        }
        // Copied before endspent, because sp points into storage owned by the library.
        shadow_password = sp->sp_pwdp != nullptr ? sp->sp_pwdp : "";
        endspent();
    }

    // The fields are copied while pw is still valid, so endpwent must come after the last of them.
    account.name = pw->pw_name != nullptr ? pw->pw_name : "";
    account.password = use_shadow ? shadow_password : encrypted;
    account.uid = pw->pw_uid;
    account.gid = pw->pw_gid;
    account.gecos = pw->pw_gecos != nullptr ? pw->pw_gecos : "";
    account.home = pw->pw_dir != nullptr ? pw->pw_dir : "";
    account.shell = pw->pw_shell != nullptr ? pw->pw_shell : "";
    endpwent();

    *outcome = account_outcome::refused_by_rule;
    if (!shell_permitted(account.shell.c_str()))
        return nullptr;
    // This refusal replaces a warning left by the aging check.
    if (!uid_permitted(static_cast<int32_t>(account.uid))) {
        *message = msg_no_access;
        return nullptr;
    }
    *outcome = account_outcome::found;
    return &account;
}

void wipe_secret(void *buffer, std::size_t size)
{
    // Unlike a plain memset, explicit_bzero is not optimised away when the buffer is never read
    // again.
    explicit_bzero(buffer, size);
}

// Hashes the typed password with the stored hash as the setting and compares the result with that
// hash. A null pointer counts as empty.
bool password_matches(const char *typed, const char *encrypted)
{
    const bool typed_empty = typed == nullptr || typed[0] == '\0';
    const bool encrypted_empty = encrypted == nullptr || encrypted[0] == '\0';
    // If just one side is empty, there is no match and crypt is not run.
    if (typed_empty != encrypted_empty)
        return false;

    const char *result = crypt_rn(typed != nullptr ? typed : "",
                                  encrypted != nullptr ? encrypted : "", &crypt_work,
                                  sizeof crypt_work);
    // Stays false when crypt_rn fails and returns null.
    bool match = false;
    if (result != nullptr) {
        // Compare the whole length without stopping at the first difference.
        const std::size_t a = std::strlen(result);
        const std::size_t b = std::strlen(encrypted != nullptr ? encrypted : "");
        unsigned char diff = a == b ? 0 : 1;
        for (std::size_t i = 0; i < a && i < b; ++i)
            diff |= static_cast<unsigned char>(result[i] ^ encrypted[i]);
        match = diff == 0;
    }
    // The wipe must follow the comparison, because result points into crypt_work.
    wipe_secret(&crypt_work, sizeof crypt_work);
    return match;
}

// Tells whether crypt can work with this hash. Legacy and cheap methods count, since they still
// compute; for others, such as a locked account's "*", check_password runs the dummy check so that
// time is spent anyway.
bool hash_checkable(const char *encrypted)
{
    if (encrypted == nullptr || encrypted[0] == '\0')
        return false;
    const int verdict = crypt_checksalt(encrypted);
    return verdict == CRYPT_SALT_OK || verdict == CRYPT_SALT_METHOD_LEGACY ||
           verdict == CRYPT_SALT_TOO_CHEAP;
}

void choose_dummy_setting()
{
    struct stat st;
    // Takes the hashes from the same file find_account would use, so the dummy setting is derived
    // from the ones real checks run on.
    dummy_setting = dummy_setting_from(hashes_in(stat(shadow_file, &st) == 0 ? shadow_file : "/etc/passwd"));
}

void check_against_dummy(const char *typed)
{
    // Made at the first check when the start-up step did not run (tests).
    static const std::string fallback = dummy_setting_from({});
    (void)password_matches(typed, dummy_setting.empty() ? fallback.c_str() : dummy_setting.c_str());
}

// Fills groups with the supplementary groups that list name as a member and returns how many, at
// most max_login_groups; further groups are left out.
int collect_groups(const char *name, uint32_t primary_gid, uint32_t groups[max_login_groups])
{
    int count = 0;
    setgrent();
    while (count < max_login_groups) {
        const group *gr = getgrent();
        if (gr == nullptr)
            break;
        // The primary group is skipped because the reply carries it separately as gid.
        if (gr->gr_gid == primary_gid || gr->gr_mem == nullptr)
            continue;
        for (char **member = gr->gr_mem; *member != nullptr; ++member) {
            if (std::strcmp(*member, name) == 0) {
                groups[count++] = gr->gr_gid;
                // One match is enough: a group that lists the name twice is still added once.
                break;
            }
        }
    }
    endgrent();
    return count;
}

int current_umask()
{
    // The mask can only be read by setting a new one, so the old value is put back at once.
    const mode_t mask = umask(0);
    umask(mask);
    return static_cast<int>(mask);
}
