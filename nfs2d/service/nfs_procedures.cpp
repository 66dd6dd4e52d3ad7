// The NFS version 2 procedures that touch the file system, as they run on a
// worker: open the handle (as root), check the export's line for the
// client and its port, act as the caller, ask the file layer, and encode
// the whole reply.
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "jobs.h"

namespace {

// An object reached through a handle, with the options of its export for
// this client.
struct object {
    // Stays empty when the descriptor was lent by the job; otherwise it closes the opened one when
    // the object goes out of scope.
    unique_fd owned;
    int fd = -1;
    const export_entry *entry = nullptr;
    // Null until admit finds the client's options, so writable() and identity() may be used only
    // after admit returned NFS_OK.
    const export_options *options = nullptr;

    file_ref ref() const { return file_ref{fd, entry}; }
    bool writable() const { return options->read_write; }
};

// Fills `o` from a handle and decides whether this client may use it. The procedures call it
// before acting_as, since the identity to take on depends on the options found here.
nfs_status admit(const service_job &job, const nfs_handle &handle, object &o)
{
    // Compares addresses, not contents: the arguments are a union, so a handle that comes first in
    // them lies where args.handle does. The second directory of a RENAME lies elsewhere and is
    // opened here even if its bytes are the same.
    if (job.given_fd >= 0 && &handle == &job.args.handle) {
        o.fd = job.given_fd;
        o.entry = job.given_entry;
    } else {
        int fd = -1;
        const int error = open_handle(handle, *job.exports, o.entry, fd);
        if (error != 0)
            return nfs_status_of(error);
        o.owned = unique_fd(fd);
        o.fd = fd;
    }
    // Checked for lent descriptors as well: a handle kept open for one client says nothing about
    // what another may do. Null options mean the export has no entry that fits this address.
    o.options = options_for(*o.entry, job.route.peer_address(), job.route.peer_length);
    if (o.options == nullptr || !port_allowed(*o.options, job.route.peer_address()))
        return NFSERR_ACCES;
    return NFS_OK;
}

caller_identity identity(const service_job &job, const object &o)
{
    return squash_caller(*o.options, job.sent, job.anonymous);
}

std::string name_of(const nfs_name &name)
{
    return std::string(name.text, name.length);
}

// The writer of the reply after its RPC header.
xdr_writer begin_reply(service_job &job)
{
    // The RPC header says success even when the procedure failed; the NFS error travels in the
    // status word that follows it.
    xdr_writer out(job.reply, sizeof job.reply);
    put_accepted(out, job.xid, ACCEPT_SUCCESS);
    return out;
}

// If the encoding overflowed, the RPC header is written again over the partial reply as a system
// error, so the job still has a whole reply to send.
void end_reply(service_job &job, const xdr_writer &out)
{
    if (out.ok) {
        job.reply_length = out.length();
        return;
    }
    xdr_writer failed(job.reply, sizeof job.reply);
    put_accepted(failed, job.xid, ACCEPT_SYSTEM_ERR);
    job.reply_length = failed.length();
}

void answer_status(service_job &job, nfs_status status)
{
    xdr_writer out = begin_reply(job);
    out.u32(status);
    end_reply(job, out);
}

void answer_attributes(service_job &job, nfs_status status, const struct stat &st)
{
    xdr_writer out = begin_reply(job);
    encode_attrstat(out, status, &st);
    end_reply(job, out);
}

// Needs `made` and `dir` still alive, as the new handle is built from the open descriptor and the
// directory's export entry. If that fails, its error becomes the status of the reply.
void answer_new_object(service_job &job, nfs_status status, const object &dir, const unique_fd &made,
                       const struct stat &st)
{
    nfs_handle handle{};
    if (status == NFS_OK)
        status = nfs_status_of(make_handle(made.fd, *dir.entry, handle));
    xdr_writer out = begin_reply(job);
    encode_diropres(out, status, &handle, &st);
    end_reply(job, out);
}

// ---- the procedures ------------------------------------------------------------

void getattr(service_job &job)
{
    // Takes on no caller identity, unlike the other procedures here, so a GETATTR on a lent
    // descriptor stays as cheap as the file layer's own call.
    object o;
    struct stat st {};
    nfs_status status = admit(job, job.args.handle, o);
    if (status == NFS_OK)
        status = nfs_status_of(files_getattr(o.ref(), st));
    // A file removed while its descriptor was kept open is gone all the same.
    if (status == NFS_OK && st.st_nlink == 0)
        status = NFSERR_STALE;
    answer_attributes(job, status, st);
}

void setattr(service_job &job)
{
    object o;
    struct stat st {};
    nfs_status status = admit(job, job.args.sattr.file, o);
    if (status == NFS_OK) {
        // The identity lasts until the end of this block. If it cannot be taken on, the file layer
        // is not called at all and the client gets NFSERR_ACCES; the procedures below follow the
        // same pattern. Whether the export is writable is passed down, not tested here.
        acting_as as(identity(job, o));
        status = as.ok() ? nfs_status_of(files_setattr(o.ref(), o.writable(), job.args.sattr.attributes, st))
                         : NFSERR_ACCES;
    }
    answer_attributes(job, status, st);
}

// The object is found without opening it: its kernel handle and
// attributes come from the lookup as the caller.
void lookup(service_job &job)
{
    object dir;
    kernel_object_handle found;
    nfs_handle handle{};
    struct stat st {};
    nfs_status status = admit(job, job.args.dirop.dir, dir);
    if (status == NFS_OK) {
        acting_as as(identity(job, dir));
        status = as.ok() ? nfs_status_of(files_lookup_handle(dir.ref(), name_of(job.args.dirop.name), found, st))
                         : NFSERR_ACCES;
    }
    // A kept descriptor may outlive its directory's removal: no name is
    // then found in it, and its handle is stale.
    struct stat dir_st {};
    if (status == NFSERR_NOENT && dir.fd >= 0 && fstat(dir.fd, &dir_st) == 0 && dir_st.st_nlink == 0)
        status = NFSERR_STALE;
    // The new handle carries the directory's export entry, so what is found is served under the
    // same export. This runs after the caller's identity has ended.
    if (status == NFS_OK)
        status = nfs_status_of(make_handle_from_kernel(found.type, found.bytes, found.length, *dir.entry, handle));
    xdr_writer out = begin_reply(job);
    encode_diropres(out, status, &handle, &st);
    end_reply(job, out);
}

void readlink(service_job &job)
{
    object o;
    char text[nfs_max_path];
    std::size_t length = 0;
    nfs_status status = admit(job, job.args.handle, o);
    if (status == NFS_OK) {
        acting_as as(identity(job, o));
        status = as.ok() ? nfs_status_of(files_readlink(o.ref(), text, sizeof text, length)) : NFSERR_ACCES;
    }
    xdr_writer out = begin_reply(job);
    // The text follows only a good status; an error reply ends after this word. The length is cut
    // to the buffer, so no bytes beyond `text` can be sent.
    out.u32(status);
    if (status == NFS_OK)
        out.variable(text, length > sizeof text ? sizeof text : length);
    end_reply(job, out);
}

void read(service_job &job)
{
    const readargs &a = job.args.read;
    // A larger count is cut down, not refused; the client sees a shorter read and can ask for the
    // rest.
    const std::uint32_t count = a.count > nfs_max_data ? nfs_max_data : a.count;
    object o;
    struct stat st {};
    std::size_t got = 0;
    // The data goes straight to its place in the reply: header, status,
    // attributes, length.
    constexpr std::size_t data_at = rpc_reply_header_size + 4 + 68 + 4;
    // The data starts 76 bytes after the RPC header: 4 for the status, 68 for the attributes (17
    // words) and 4 for the length. files_read writes straight into the reply, so this keeps a
    // change of either constant from letting it run past the end.
    static_assert(data_at + nfs_max_data <= job_reply_room);
    nfs_status status = admit(job, a.file, o);
    if (status == NFS_OK) {
        acting_as as(identity(job, o));
        status = as.ok() ? nfs_status_of(files_read(o.ref(), a.offset, count, job.reply + data_at, got, st))
                         : NFSERR_ACCES;
    }
    // More bytes than asked for cannot be a valid result and is answered as an I/O error. Whatever
    // was read stays behind in the buffer, but the reply's length ends at the status word.
    if (status != NFS_OK || got > count) {
        answer_status(job, status == NFS_OK ? NFSERR_IO : status);
        return;
    }
    // Written after the data, yet it does not touch it: header, status, attributes and length end
    // exactly at data_at. A change to what encode_attrstat writes has to be matched there.
    xdr_writer out = begin_reply(job);
    encode_attrstat(out, NFS_OK, &st);
    out.u32(static_cast<std::uint32_t>(got));
    // The data is already in place; only its padding is written.
    const std::size_t padded = (got + 3) & ~std::size_t{3};
    // With 5 bytes read, bytes 5 to 7 are zeroed. Jobs are reused, so without this the padding
    // would send what an earlier reply left there.
    for (std::size_t i = got; i < padded; ++i)
        job.reply[data_at + i] = 0;
    // The writer stopped at the length word and knows nothing of the data, so the length is worked
    // out by hand. If the writer failed, end_reply replaces the whole reply by a system error.
    job.reply_length = out.ok ? data_at + padded : 0;
    if (!out.ok)
        end_reply(job, out);
}

void write(service_job &job)
{
    const writeargs &a = job.args.write;
    object o;
    struct stat st {};
    nfs_status status = admit(job, a.file, o);
    if (status == NFS_OK) {
        acting_as as(identity(job, o));
        status = as.ok() ? nfs_status_of(files_write(o.ref(), o.writable(), a.offset, a.data, a.length, st))
                         : NFSERR_ACCES;
    }
    // `st` was filled by the write itself, so the reply carries attributes without a second call.
    answer_attributes(job, status, st);
}

// CREATE and MKDIR: an object made in a directory, with the attributes
// asked for, and its handle.
void make_entry(service_job &job, int (*make)(file_ref, bool, const std::string &, const nfs2_set_attributes &,
                                              unique_fd &, struct stat &))
{
    const createargs &a = job.args.create;
    object dir;
    // Declared outside the block so that the descriptor outlives the caller's identity:
    // answer_new_object still needs it to make the handle.
    unique_fd made;
    struct stat st {};
    nfs_status status = admit(job, a.where.dir, dir);
    if (status == NFS_OK) {
        acting_as as(identity(job, dir));
        status = as.ok() ? nfs_status_of(make(dir.ref(), dir.writable(), name_of(a.where.name), a.attributes, made, st))
                         : NFSERR_ACCES;
    }
    answer_new_object(job, status, dir, made, st);
}

void create(service_job &job)
{
    make_entry(job, files_create);
}

void mkdir(service_job &job)
{
    make_entry(job, files_mkdir);
}

// Shared by REMOVE and RMDIR, which differ only in the file-layer function; both answer with a
// bare status.
void remove_entry(service_job &job, int (*remove)(file_ref, bool, const std::string &))
{
    object dir;
    nfs_status status = admit(job, job.args.dirop.dir, dir);
    if (status == NFS_OK) {
        acting_as as(identity(job, dir));
        status = as.ok() ? nfs_status_of(remove(dir.ref(), dir.writable(), name_of(job.args.dirop.name)))
                         : NFSERR_ACCES;
    }
    answer_status(job, status);
}

void remove(service_job &job)
{
    remove_entry(job, files_remove);
}

void rmdir(service_job &job)
{
    remove_entry(job, files_rmdir);
}

void rename(service_job &job)
{
    const renameargs &a = job.args.rename;
    // Each directory is admitted on its own, as they may belong to different exports. If the
    // second is refused, the first one's descriptor is closed on return.
    object from, to;
    nfs_status status = admit(job, a.from.dir, from);
    if (status == NFS_OK)
        status = admit(job, a.to.dir, to);
    if (status == NFS_OK) {
        // One identity serves both directories, squashed by the options of the export renamed
        // from. Both exports must be writable for the rename to be passed down as allowed.
        acting_as as(identity(job, from));
        status = as.ok() ? nfs_status_of(files_rename(from.ref(), name_of(a.from.name), to.ref(),
                                                      name_of(a.to.name), from.writable() && to.writable()))
                         : NFSERR_ACCES;
    }
    answer_status(job, status);
}

void link(service_job &job)
{
    const linkargs &a = job.args.link;
    object file, dir;
    nfs_status status = admit(job, a.from, file);
    if (status == NFS_OK)
        status = admit(job, a.to.dir, dir);
    if (status == NFS_OK) {
        // The caller is squashed by the options of the directory that gets the new name, not by
        // those of the file linked to; writing must be allowed on both.
        acting_as as(identity(job, dir));
        status = as.ok() ? nfs_status_of(files_link(file.ref(), dir.ref(), name_of(a.to.name),
                                                    file.writable() && dir.writable()))
                         : NFSERR_ACCES;
    }
    answer_status(job, status);
}

void symlink(service_job &job)
{
    const symlinkargs &a = job.args.symlink;
    object dir;
    nfs_status status = admit(job, a.from.dir, dir);
    if (status == NFS_OK) {
        acting_as as(identity(job, dir));
        status = as.ok() ? nfs_status_of(files_symlink(dir.ref(), dir.writable(), name_of(a.from.name),
                                                       std::string(a.to.text, a.to.length), a.attributes))
                         : NFSERR_ACCES;
    }
    // The protocol's SYMLINK result is a bare status, so no handle is made for the new link,
    // unlike in make_entry.
    answer_status(job, status);
}

void readdir(service_job &job)
{
    const readdirargs &a = job.args.readdir;
    // What a listing may take of the reply: the asked count, at most the
    // protocol's transfer size.
    const std::uint32_t count = a.count > nfs_max_data ? nfs_max_data : a.count;
    object dir;
    std::vector<dir_entry> entries;
    bool end = false;
    nfs_status status = admit(job, a.dir, dir);
    if (status == NFS_OK) {
        acting_as as(identity(job, dir));
        // The count goes to the file layer, which chooses the entries; the loop below does not
        // measure them again. Should they not fit the reply, end_reply answers a system error.
        status = as.ok() ? nfs_status_of(files_readdir(dir.ref(), a.cookie, count, entries, end)) : NFSERR_ACCES;
    }
    xdr_writer out = begin_reply(job);
    out.u32(status);
    if (status == NFS_OK) {
        for (const dir_entry &e : entries) {
            // Each entry is preceded by a 1. A name of 2 bytes takes 4 + 4 + (4 + 4) + 4 = 20
            // bytes in all. The entry's cookie is what the client sends back as a.cookie to go on
            // from there.
            out.u32(1);
            out.u32(e.fileid);
            out.variable(e.name.data(), e.name.size());
            out.u32(e.cookie);
        }
        // The 0 closes the list, and the next word tells whether the directory ended. An empty
        // list with 0 there does not mean the end.
        out.u32(0);
        out.u32(end ? 1 : 0);
    }
    end_reply(job, out);
}

void statfs(service_job &job)
{
    object o;
    nfs2_statfs fs{};
    nfs_status status = admit(job, job.args.handle, o);
    if (status == NFS_OK) {
        acting_as as(identity(job, o));
        status = as.ok() ? nfs_status_of(files_statfs(o.ref(), fs)) : NFSERR_ACCES;
    }
    xdr_writer out = begin_reply(job);
    encode_statfsres(out, status, &fs);
    end_reply(job, out);
}

using procedure_body = void (*)(service_job &);
// Indexed by procedure number, so the order is the protocol's and must not change. The empty
// places are 0 (NULL), 3 (ROOT) and 7 (WRITECACHE), which have no body here.
constexpr procedure_body bodies[nfs_procedure_count] = {
    nullptr, getattr, setattr, nullptr, lookup, readlink, read, nullptr, write,
    create, remove, rename, link, symlink, mkdir, rmdir, readdir, statfs,
};

} // namespace

// The number is checked against the table's size before it is used as an index. A number without a
// body still gets a reply, NFSERR_IO, so the job does not end with nothing to send.
void run_nfs_procedure(service_job &job)
{
    if (job.procedure < nfs_procedure_count && bodies[job.procedure] != nullptr)
        bodies[job.procedure](job);
    else
        answer_status(job, NFSERR_IO);
}

void run_mount_mnt(service_job &job)
{
    const nfs_path &path = job.args.dirpath;
    // Kept in the job and not only encoded, because mount_mnt_done reads the status and reason
    // later on the loop. Status 0 means granted; otherwise it is an errno, sent to the client as
    // it is.
    job.grant = mount_directory(*job.exports, path.text, path.length, job.route.peer_address(),
                                job.route.peer_length);
    xdr_writer out = begin_reply(job);
    encode_fhstatus(out, static_cast<std::uint32_t>(job.grant.status), &job.grant.handle);
    end_reply(job, out);
}
