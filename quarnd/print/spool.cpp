// Spool area and print submission.
//
// The spool root and the client directories under it are writable by every
// user, while the daemon runs as root.  Every operation on them therefore
// works relative to a directory descriptor and never follows a symbolic
// link: a client directory that is not a plain directory, and a print file
// that is not a regular file with a single link, are refused, so nothing
// that is planted there can make the daemon rename, remove or print a file
// elsewhere.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "command_chain.h"
#include "config.h"
#include "handlers.h"
#include "pending.h"
#include "print.h"
#include "quarnd_common.h"
#include "quarnd_settings.h"
#include "runner.h"
#include "spooler_output.h"

namespace {

constexpr size_t max_job_id = 255;

// An open descriptor, closed when it goes out of scope.
struct unique_fd {
    int fd = -1;
    unique_fd() = default;
    explicit unique_fd(int f) : fd(f) {}
    unique_fd(const unique_fd &) = delete;
    unique_fd &operator=(const unique_fd &) = delete;
    ~unique_fd()
    {
        if (fd >= 0)
            close(fd);
    }
    bool ok() const { return fd >= 0; }
};

void log_text(const std::string &message)
{
    log_error(message.c_str());
}

// Opens the spool root as given by the configuration.
int open_root()
{
    return open(spool_root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Opens the client directory below the root without following a link.  An
// empty client name stands for the root itself.
int open_client_dir(int root_fd, const char *client)
{
    if (client[0] == '\0')
        return fcntl(root_fd, F_DUPFD_CLOEXEC, 0);
    return openat(root_fd, client, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// True when the directory entry exists (whatever it is; links not followed).
bool entry_exists(int dir_fd, const std::string &name)
{
    struct stat st {};
    return fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// A print file that the daemon may hand on: a regular file with one link.
bool plain_file(const struct stat &st)
{
    return S_ISREG(st.st_mode) && st.st_nlink == 1;
}

bool is_dot_dot(const char *name)
{
    return std::strcmp(name, "..") == 0;
}

} // namespace

bool has_shell_metachar(const char *text)
{
    static const char refused[] = " \t;|&<>`'#!?*()[]^/${}\n\r\"\\:";
    for (const char *p = text; *p != '\0'; ++p)
        if (std::strchr(refused, *p) != nullptr)
            return true;
    return false;
}

int split_tokens(const std::string &text, std::string *tokens, int count)
{
    static const char delimiters[] = " \t\r\n:()";
    int found = 0;
    size_t pos = 0;
    while (found < count) {
        pos = text.find_first_not_of(delimiters, pos);
        if (pos == std::string::npos)
            break;
        size_t end = text.find_first_of(delimiters, pos);
        if (end == std::string::npos)
            end = text.size();
        tokens[found++] = text.substr(pos, end - pos);
        pos = end;
    }
    return found;
}

print_status spool_area(const char *client, const char *printer, std::string &path)
{
    path.clear();
    if (has_shell_metachar(client) || has_shell_metachar(printer) || is_dot_dot(client))
        return print_failed;

    std::string directory = std::string(spool_root) + "/" + client;

    mode_t old_mask = umask(0);
    mkdir(spool_root, 0777);
    unique_fd root(open_root());
    bool made = false;
    if (root.ok()) {
        if (client[0] == '\0')
            made = true;
        else
            made = mkdirat(root.fd, client, 0777) == 0 || errno == EEXIST;
    }
    umask(old_mask);

    bool usable = false;
    if (made) {
        struct stat st {};
        if (client[0] == '\0')
            usable = fstat(root.fd, &st) == 0 && S_ISDIR(st.st_mode);
        else
            usable = fstatat(root.fd, client, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (!usable) {
        log_text("rpc.quarnd: unable to set up spool directory " + directory + "\n");
        return print_failed;
    }
    path = directory;
    return print_ok;
}

void scan_submit_line(const std::string &line, std::string &job_id, bool &refused)
{
    static const char prefix[] = "request id is ";
    constexpr size_t prefix_len = sizeof prefix - 1;
    if (line.compare(0, prefix_len, prefix) == 0) {
        std::string token;
        if (split_tokens(line.substr(prefix_len), &token, 1) == 1)
            job_id = token.substr(0, max_job_id);
        return;
    }
    if (nocase_ends_with("disabled", line.c_str()))
        refused = true;
}

submit_status spool_submit_prepare(const char *client, const char *printer, const char *user,
                                   const char *file, const char *options, submit_run &run)
{
    if (has_shell_metachar(client) || has_shell_metachar(printer) || has_shell_metachar(user)
        || has_shell_metachar(file) || is_dot_dot(client) || is_dot_dot(file))
        return submit_failed;

    const std::string client_dir = std::string(spool_root) + "/" + client;
    const std::string print_path = client_dir + "/" + file;
    const std::string spl_name = std::string(file) + ".spl";

    unique_fd root(open_root());
    if (!root.ok())
        return errno == ENOENT ? submit_file_missing : submit_failed;
    unique_fd dir(open_client_dir(root.fd, client));
    if (!dir.ok()) {
        // A client directory that is not there holds no file; one that is a
        // link or no directory at all is refused.
        if (errno == ENOENT)
            return submit_file_missing;
        log_text("rpc.quarnd: refusing spool directory " + client_dir);
        return submit_failed;
    }

    // An empty file name names the client directory itself, which is no
    // print file.
    struct stat st {};
    if (file[0] == '\0') {
        log_text("rpc.quarnd: refusing spool file " + print_path);
        return submit_failed;
    }
    if (fstatat(dir.fd, file, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT)
            return submit_failed;
        return entry_exists(dir.fd, spl_name) ? submit_already_spooled : submit_file_missing;
    }
    if (!plain_file(st)) {
        log_text("rpc.quarnd: refusing spool file " + print_path);
        return submit_failed;
    }
    if (st.st_size == 0) {
        unlinkat(dir.fd, file, 0);
        return submit_empty_file;
    }

    std::string queued = spl_name;
    if (entry_exists(dir.fd, queued))
        queued = std::string(file) + std::to_string(std::rand()).substr(0, 3) + ".spl";
    const std::string queued_path = client_dir + "/" + queued;

    if (renameat(dir.fd, file, dir.fd, queued.c_str()) != 0) {
        log_text("rpc.quarnd: spool file rename (" + print_path + "->" + queued_path + ") failed.\n");
        return submit_failed;
    }
    // The name may have been swapped between the test and the rename: the
    // file that now carries the queued name must be the one tested.
    struct stat moved {};
    if (fstatat(dir.fd, queued.c_str(), &moved, AT_SYMLINK_NOFOLLOW) != 0 || !plain_file(moved)
        || moved.st_dev != st.st_dev || moved.st_ino != st.st_ino) {
        log_text("rpc.quarnd: refusing spool file " + queued_path);
        return submit_failed;
    }

    if (options[0] == 'd') {
        log_text("rpc.quarnd: ps630 filter disabled for " + print_path + "\n");
        return submit_failed;
    }

    // Without an alias the command is the spooler's, chosen once its kind
    // is known (spool_submit_command).
    alias_command(printer, queued_path.c_str(), user, client, run.command);
    run.printer = printer;
    run.client = client;
    run.file = file;
    run.dir_fd = dir.fd;
    dir.fd = -1;
    run.queued = queued;
    run.queued_path = queued_path;
    run.user = user;
    return submit_submitted;
}

submit_run::~submit_run()
{
    if (dir_fd >= 0)
        close(dir_fd);
}

void spool_submit_command(submit_run &run)
{
    run.kind = remembered_spooler();
    if (run.command.empty())
        run.command = reader_for(run.kind).print_command(run.printer.c_str(), run.client.c_str(),
                                                         run.user.c_str(), run.file.c_str(), run.queued_path);
}

submit_status spool_submit_finish(submit_run &run, const std::vector<std::string> &lines, int status,
                                  bool timed_out_run, bool start_failed, std::string &job_id)
{
    bool refused = false;
    for (const std::string &line : lines)
        scan_submit_line(line, job_id, refused);
    job_id = reader_for(run.kind).listed_job_id(job_id);
    if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 255)
        log_error("rpc.quarnd: su_pclose alert");
    // Nothing ran: the file has not been handed on, so it stays queued.
    if (start_failed)
        return submit_failed;
    // A spooler command that ended in failure (an unknown printer, a file it
    // cannot read) has not taken the job: the PC is told so and the file
    // stays queued rather than being thrown away.
    if (!timed_out_run && !refused && status != -1 && WIFEXITED(status) && WEXITSTATUS(status) != 0
        && WEXITSTATUS(status) != 255) {
        log_text("rpc.quarnd: print command for " + run.queued_path + " failed with exit status "
                 + std::to_string(WEXITSTATUS(status)));
        return submit_failed;
    }
    unlinkat(run.dir_fd, run.queued.c_str(), 0);

    if (timed_out_run || refused)
        return submit_failed;
    return submit_submitted;
}

// ---- Procedure handlers ----------------------------------------------------

namespace {

const char no_comment[] = "No comment";

// Texts that the replies point to; they live until the next call.
std::string v1_directory, v2_directory;

char *reply_text(const std::string &text)
{
    return const_cast<char *>(text.c_str());
}

} // namespace

namespace {

// The reply of a spool directory request, once the printer list is there.
void fill_spool_dir(int version, print_status status, const char *printer, const std::string &area,
                    std::string &directory, spool_dir_reply_v1 &v1, spool_dir_reply &v2)
{
    if (status == print_ok && !printer_listed(printer))
        status = print_invalid_printer;
    directory = status == print_ok ? area : std::string();
    if (version == 1) {
        v1.status = status;
        v1.directory = reply_text(directory);
        return;
    }
    v2.status = status;
    v2.directory = reply_text(directory);
    v2.comment = const_cast<char *>(no_comment);
}

// A spool directory request that waits for the printer list to be built.
struct spool_dir_request : command_chain {
    int version = 2;
    std::string printer, area, directory;
    spool_dir_reply_v1 reply_v1{};
    spool_dir_reply reply_v2{};
};

bool nothing_to_run(command_chain *)
{
    return false;
}

void *spool_dir_built(command_chain *chain)
{
    spool_dir_request &r = *static_cast<spool_dir_request *>(chain);
    fill_spool_dir(r.version, print_ok, r.printer.c_str(), r.area, r.directory, r.reply_v1, r.reply_v2);
    if (r.version == 1)
        return &r.reply_v1;
    return &r.reply_v2;
}

void free_spool_dir_request(command_chain *chain)
{
    delete static_cast<spool_dir_request *>(chain);
}

// Makes the directory; the printer is then checked in the cached list, or
// once the list has been built.  Null when the reply waits for the build.
bool spool_dir(int version, const char *client, const char *printer, std::string &directory,
               spool_dir_reply_v1 &v1, spool_dir_reply &v2, void *&deferred)
{
    std::string area;
    const print_status status = spool_area(client, printer, area);
    if (status == print_ok && printer_list_needed()) {
        spool_dir_request *r = new spool_dir_request;
        r->advance = nothing_to_run;
        r->answer = spool_dir_built;
        r->destroy = free_spool_dir_request;
        r->needs_list = true;
        r->version = version;
        r->printer = printer;
        r->area = area;
        deferred = chain_reply_after(r);
        return false;
    }
    fill_spool_dir(version, status, printer, area, directory, v1, v2);
    return true;
}

} // namespace

spool_dir_reply_v1 *V1_SPOOL_DIR(spool_dir_args_v1 *args, struct svc_req *)
{
    static spool_dir_reply_v1 reply;
    spool_dir_reply unused{};
    void *deferred = nullptr;
    if (!spool_dir(1, args->system, args->printer, v1_directory, reply, unused, deferred))
        return static_cast<spool_dir_reply_v1 *>(deferred);
    return &reply;
}

spool_dir_reply *V2_SPOOL_DIR(spool_dir_args *args, struct svc_req *)
{
    static spool_dir_reply reply;
    spool_dir_reply_v1 unused{};
    void *deferred = nullptr;
    if (!spool_dir(2, args->system, args->printer, v2_directory, unused, reply, deferred))
        return static_cast<spool_dir_reply *>(deferred);
    return &reply;
}

namespace {

// One print request whose command runs while other requests are served:
// its own copy of what its end needs and its reply records.  When the kind
// of spooler is not known yet, the printer list is built first: its status
// command tells the kind, and so which command prints.
struct print_request : command_chain {
    int version = 2;
    submit_run run;
    submit_status status = submit_failed;
    bool started = false;
    std::string job_id;
    print_reply_v1 reply_v1{};
    print_reply reply_v2{};
};

bool advance_print(command_chain *chain)
{
    print_request &r = *static_cast<print_request *>(chain);
    if (r.status != submit_submitted)
        return false;
    if (!r.started) {
        r.started = true;
        spool_submit_command(r.run);
        if (!chain_run(chain, su_start(r.run.user.c_str(), r.run.command.c_str(), submit_limit_seconds))) {
            log_error("rpc.quarnd: su_popen failed");
            r.status = submit_failed;
            return false;
        }
        return true;
    }
    r.status = spool_submit_finish(r.run, r.lines, r.outcome.status, r.outcome.timed_out,
                                   r.outcome.start_failed, r.job_id);
    return false;
}

void *print_reply_of(command_chain *chain)
{
    print_request &r = *static_cast<print_request *>(chain);
    if (r.version == 1) {
        r.reply_v1.status = r.status;
        return &r.reply_v1;
    }
    r.reply_v2.status = r.status;
    r.reply_v2.job_id = reply_text(r.job_id);
    r.reply_v2.comment = const_cast<char *>(no_comment);
    return &r.reply_v2;
}

void free_print_request(command_chain *chain)
{
    delete static_cast<print_request *>(chain);
}

void *submit(int version, const char *client, const char *printer, const char *user,
             const char *file, const char *options)
{
    print_request *r = new print_request;
    r->advance = advance_print;
    r->answer = print_reply_of;
    r->destroy = free_print_request;
    r->version = version;
    r->status = spool_submit_prepare(client, printer, user, file, options, r->run);
    r->needs_list = r->status == submit_submitted && remembered_spooler() == spooler_kind::unknown
                 && printer_list_needed();
    return chain_reply_after(r);
}

} // namespace

print_reply_v1 *V1_PRINT(print_args_v1 *args, struct svc_req *)
{
    return static_cast<print_reply_v1 *>(
        submit(1, args->system, args->printer, args->user, args->file, args->options));
}

print_reply *V2_PRINT(print_args *args, struct svc_req *)
{
    return static_cast<print_reply *>(
        submit(2, args->system, args->printer, args->user, args->file, args->options));
}
