// Spool file names, the rename to ...queued and the print child.
#include "print_job.h"

#include <grp.h>
#include <signal.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "command_locale.h"
#include "selkd_common.h"
#include "selkd_settings.h"

const print_routine_entry print_routines[] = {
    {"lp", default_print},
};
const std::size_t print_routine_count = sizeof print_routines / sizeof print_routines[0];

void printer_name_from(const unsigned char *field, std::size_t n, char *out)
{
    if (n > print_printer_max)
        n = print_printer_max;
    std::size_t length = 0;
    while (length < n && field[length] != ' ' && field[length] != '\0')
        ++length;
    std::memcpy(out, field, length);
    out[length] = '\0';
}

void file_name_from(const unsigned char *field, std::size_t n, char *out)
{
    if (n > print_file_max)
        n = print_file_max;
    std::size_t length = 0;
    while (length < n && field[length] != '\0') {
        unsigned char c = field[length];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<unsigned char>(c - 'A' + 'a');
        out[length++] = static_cast<char>(c);
    }
    out[length] = '\0';
}

bool build_spool_paths(print_request *request, const char *dir)
{
    int a = std::snprintf(request->spool_path, sizeof request->spool_path, "%s/%s.%03d",
                          dir, request->file, request->extension);
    int b = std::snprintf(request->queued_path, sizeof request->queued_path,
                          "%s/%s.%03dqueued", dir, request->file, request->extension);
    if (a < 0 || b < 0 || static_cast<std::size_t>(b) >= sizeof request->queued_path) {
        request->spool_path[0] = '\0';
        request->queued_path[0] = '\0';
        return false;
    }
    return true;
}

void prepare_print(print_request *request)
{
    request->has_job_name = false;
    request->job_name.clear();
    request->queued = false;
    request->owner_uid = 0;
    request->owner_gid = 0;
    if (request->spool_path[0] == '\0' || std::strchr(request->file, '/') != nullptr)
        return;

    // The spool area is writable by everyone: look at the name itself, never
    // through a link, and queue only a plain file.
    struct stat before {};
    if (lstat(request->spool_path, &before) != 0 || !S_ISREG(before.st_mode))
        return;
    // A failed rename leaves the file under its name and starts no job; the
    // owner is still looked up and traced.
    if (rename(request->spool_path, request->queued_path) == 0) {
        // What now stands under the queued name must be the file inspected.
        struct stat after {};
        if (lstat(request->queued_path, &after) != 0 || !S_ISREG(after.st_mode) ||
            after.st_dev != before.st_dev || after.st_ino != before.st_ino)
            return;
        request->queued = true;
    }

    request->owner_uid = before.st_uid;
    request->owner_gid = before.st_gid;
    if (const passwd *pw = getpwuid(before.st_uid)) {
        request->job_name = pw->pw_name;
        request->has_job_name = true;
        SELKD_TRACE(1, "selkd: [xdr_print] jobname = %s\n", request->job_name.c_str());
    }
}

namespace {

// Entries of the environment that lp gets; more are dropped.
constexpr std::size_t lp_environment_max = 1024;

// Fills envp with the daemon's environment less the variables that choose
// a language (LANG, LANGUAGE, LC_*), then LC_ALL=C.UTF-8: what lp writes
// into the trace is untranslated, as in the C locale, on every host, and
// the bytes of its arguments pass unchanged.  Allocates nothing: it runs in
// the print child.
void c_locale_environment(const char *envp[lp_environment_max + 2])
{
    std::size_t n = 0;
    for (char **entry = environ; entry != nullptr && *entry != nullptr && n < lp_environment_max;
         ++entry) {
        if (!chooses_language(*entry))
            envp[n++] = *entry;
    }
    envp[n++] = command_locale_entry;
    envp[n] = nullptr;
}

} // namespace

void default_print(const char *file, const char *printer, const char *job_name)
{
    SELKD_TRACE(1, "selkd: [default_print] called\n");
    const char *argv[9];
    int n = 0;
    argv[n++] = "lp";
    argv[n++] = "-d";
    argv[n++] = printer;
    argv[n++] = "-c";
    argv[n++] = "-s";
    if (job_name != nullptr) {
        argv[n++] = "-T";
        argv[n++] = job_name;
    }
    argv[n++] = file;
    argv[n] = nullptr;
    SELKD_TRACE(1, "selkd: [default_print] execv %s, %s\n", SELKD_LP, "lp");
    const char *envp[lp_environment_max + 2];
    c_locale_environment(envp);
    std::fflush(stdout);
    execve(SELKD_LP, const_cast<char *const *>(argv), const_cast<char *const *>(envp));
    SELKD_TRACE(1, "selkd: [default_print] print failed, unlinking print-file\n");
    SELKD_TRACE(1, "selkd: [default_print] unlinking %s\n", file);
    unlink(file);
}

int print_it(const char *file, const char *printer, const char *job_name, uid_t owner_uid,
             gid_t owner_gid)
{
    SELKD_TRACE(1, "selkd: [print_it] called\n");
    SELKD_TRACE(1, "selkd: Filename = %s\nselkd: Jobname = %s\nselkd: Printer = %s\n", file,
                job_name != nullptr ? job_name : "", printer);

    // Give up root completely before anything runs on behalf of the file.
    gid_t groups[1] = {owner_gid};
    if (setgroups(1, groups) != 0 || setgid(owner_gid) != 0 || setuid(owner_uid) != 0)
        return 1;
    if (getuid() != owner_uid || geteuid() != owner_uid || getgid() != owner_gid ||
        getegid() != owner_gid)
        return 1;
    if (owner_uid != 0 && setuid(0) == 0)
        return 1;

    for (std::size_t i = 0; i < print_routine_count; ++i) {
        if (std::strcmp(printer, print_routines[i].printer) == 0) {
            SELKD_TRACE(1, "selkd: [print_it] using %s\n", printer);
            print_routines[i].routine(file, printer, job_name);
            return 0;
        }
    }
    SELKD_TRACE(1, "selkd: [print_it] using default_print\n");
    default_print(file, printer, job_name);
    return 0;
}

namespace {

// The child starts with the daemon's signal mask and dispositions; lp gets
// the defaults.
void reset_signals()
{
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig)
        signal(sig, SIG_DFL);
}

} // namespace

pid_t start_print_job(const print_request *request)
{
    if (!request->queued)
        return 0;
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid != 0)
        return pid > 0 ? pid : 0;  // the daemon; on -1 the file stays queued, unprinted
    reset_signals();
    // lp runs as the file's owner, who may trace it: it must not inherit the
    // daemon's RPC socket or its wake-up pipe, only standard input and output.
    close_range(3, ~0U, 0);
    int status = print_it(request->queued_path, request->printer,
                          request->has_job_name ? request->job_name.c_str() : nullptr,
                          request->owner_uid, request->owner_gid);
    std::fflush(stdout);
    _exit(status);
}
