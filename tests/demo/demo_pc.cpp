// demo-pc: the file side of the demo's PC. It mounts a directory from the
// host's NFS version 2 server with MOUNT version 1 and writes a file there
// as the PC's logged-in user, over libnfs (a client that no one here wrote),
// printing each call and its answer as the PC sees them.
//   demo-pc mount HOST DIR
//   demo-pc write HOST DIR NAME LOCAL-FILE --uid N --gid N [--machine NAME]
//   demo-pc read HOST DIR NAME --uid N --gid N [--machine NAME]
// Both ports come from the host's portmapper, as a PC that asks it finds
// them. The last line of "mount" and "write" reads "handle HEX" (the
// directory's, the file's). Exit status 0 when every step succeeded, 1 when
// the server refused one, 2 when it did not answer, 64 for a usage error.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "nfs2_client.h"

namespace {

constexpr int exit_refused = 1, exit_no_answer = 2, exit_usage = 64;
// Version 2's largest transfer.
constexpr std::size_t kPiece = 8192;

struct Arguments {
    std::string command, host, dir, name, local;
    std::optional<std::uint32_t> uid, gid;
    std::string machine = "pc";
};

int usage()
{
    std::fprintf(stderr, "usage: demo-pc mount HOST DIR\n"
                         "       demo-pc write HOST DIR NAME LOCAL-FILE --uid N --gid N [--machine NAME]\n"
                         "       demo-pc read HOST DIR NAME --uid N --gid N [--machine NAME]\n");
    return exit_usage;
}

std::optional<std::uint32_t> number(const std::string &text)
{
    char *end = nullptr;
    const unsigned long v = std::strtoul(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || v > 0xFFFFFFFFul)
        return std::nullopt;
    return static_cast<std::uint32_t>(v);
}

bool parse(int argc, char **argv, Arguments &a)
{
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if ((word == "--uid" || word == "--gid" || word == "--machine") && i + 1 < argc) {
            const std::string value = argv[++i];
            if (word == "--machine")
                a.machine = value;
            else if (auto n = number(value))
                (word == "--uid" ? a.uid : a.gid) = n;
            else
                return false;
        } else {
            positional.push_back(word);
        }
    }
    if (positional.empty())
        return false;
    a.command = positional[0];
    const std::size_t want = a.command == "mount" ? 3 : a.command == "write" ? 5 : a.command == "read" ? 4 : 0;
    if (want == 0 || positional.size() != want)
        return false;
    a.host = positional[1];
    a.dir = positional[2];
    if (want >= 4)
        a.name = positional[3];
    if (want == 5)
        a.local = positional[4];
    return a.command == "mount" || (a.uid && a.gid);
}

// "NFS_OK", or the refusal's name and number; "no answer: why" when none came.
std::string said(const nfs2::Result &r)
{
    return r.answered ? nfs2::status_name(r.status) : "no answer: " + r.error;
}

int failed(const nfs2::Result &r)
{
    return r.answered ? exit_refused : exit_no_answer;
}

std::string owner(const nfs2::Attributes &a)
{
    char text[96];
    std::snprintf(text, sizeof text, "mode %04o, owner %u, group %u, %u bytes", a.mode & 07777, a.uid, a.gid, a.size);
    return text;
}

// MNT of the directory: its handle, or nothing (the refusal shown).
std::optional<nfs2::Handle> mount_dir(const Arguments &a, int &status)
{
    nfs2::MountClient mount;
    if (!mount.connect(a.host)) {
        std::printf("MOUNT version 1 at %s: no answer: %s\n", a.host.c_str(), mount.error().c_str());
        status = exit_no_answer;
        return std::nullopt;
    }
    const nfs2::MntResult r = mount.mnt(a.dir);
    if (!r.answered) {
        std::printf("MNT %s: no answer: %s\n", a.dir.c_str(), r.error.c_str());
        status = exit_no_answer;
        return std::nullopt;
    }
    if (r.status != 0) {
        std::printf("MNT %s: refused, error %u\n", a.dir.c_str(), r.status);
        status = exit_refused;
        return std::nullopt;
    }
    std::printf("MNT %s: granted, handle %s\n", a.dir.c_str(), nfs2::hex(r.handle).c_str());
    return r.handle;
}

// The server's NFS version 2, from the portmapper, as the user.
bool connect_nfs(const Arguments &a, nfs2::NfsClient &nfs, int &status)
{
    if (nfs.connect(a.host))
        return true;
    std::printf("NFS version 2 at %s: no answer: %s\n", a.host.c_str(), nfs.error().c_str());
    status = exit_no_answer;
    return false;
}

int write_file(const Arguments &a, const nfs2::Handle &dir)
{
    std::ifstream in(a.local, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "demo-pc: cannot read %s\n", a.local.c_str());
        return exit_usage;
    }
    const nfs2::Bytes content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    nfs2::NfsClient nfs(nfs2::Credentials{*a.uid, *a.gid, {*a.gid}, a.machine, false});
    int status = 0;
    if (!connect_nfs(a, nfs, status))
        return status;
    std::printf("as uid %u, gid %u (AUTH_UNIX, machine %s):\n", *a.uid, *a.gid, a.machine.c_str());
    nfs2::DirOpResult file = nfs.lookup(dir, a.name);
    if (file.answered && file.status == nfs2::NFSERR_NOENT) {
        std::printf("LOOKUP %s: %s\n", a.name.c_str(), said(file).c_str());
        nfs2::SetAttributes mode;
        mode.mode = 0644;
        file = nfs.create(dir, a.name, mode);
        std::printf("CREATE %s: %s", a.name.c_str(), said(file).c_str());
    } else {
        std::printf("LOOKUP %s: %s", a.name.c_str(), said(file).c_str());
    }
    if (!file.ok()) {
        std::printf("\n");
        return failed(file);
    }
    std::printf(", %s\n", owner(file.attributes).c_str());
    for (std::size_t at = 0; at < content.size(); at += kPiece) {
        const std::size_t n = std::min(kPiece, content.size() - at);
        const nfs2::AttrResult w =
            nfs.write(file.handle, static_cast<std::uint32_t>(at), nfs2::Bytes(content.begin() + at, content.begin() + at + n));
        std::printf("WRITE %s at %zu, %zu bytes: %s\n", a.name.c_str(), at, n, said(w).c_str());
        if (!w.ok())
            return failed(w);
    }
    const nfs2::AttrResult attr = nfs.getattr(file.handle);
    std::printf("GETATTR %s: %s", a.name.c_str(), said(attr).c_str());
    if (!attr.ok()) {
        std::printf("\n");
        return failed(attr);
    }
    std::printf(", %s\n", owner(attr.attributes).c_str());
    std::printf("handle %s\n", nfs2::hex(file.handle).c_str());
    return 0;
}

int read_file(const Arguments &a, const nfs2::Handle &dir)
{
    nfs2::NfsClient nfs(nfs2::Credentials{*a.uid, *a.gid, {*a.gid}, a.machine, false});
    int status = 0;
    if (!connect_nfs(a, nfs, status))
        return status;
    std::printf("as uid %u, gid %u (AUTH_UNIX, machine %s):\n", *a.uid, *a.gid, a.machine.c_str());
    const nfs2::DirOpResult file = nfs.lookup(dir, a.name);
    std::printf("LOOKUP %s: %s\n", a.name.c_str(), said(file).c_str());
    if (!file.ok())
        return failed(file);
    std::string text;
    for (std::uint32_t at = 0;;) {
        const nfs2::ReadResult r = nfs.read(file.handle, at, kPiece);
        if (!r.ok()) {
            std::printf("READ %s at %u: %s\n", a.name.c_str(), at, said(r).c_str());
            return failed(r);
        }
        text.append(r.data.begin(), r.data.end());
        at += static_cast<std::uint32_t>(r.data.size());
        if (r.data.size() < kPiece || at >= r.attributes.size)
            break;
    }
    std::printf("READ %s: %zu bytes:\n%s", a.name.c_str(), text.size(), text.c_str());
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    Arguments a;
    if (!parse(argc, argv, a))
        return usage();
    int status = 0;
    const std::optional<nfs2::Handle> dir = mount_dir(a, status);
    if (!dir)
        return status;
    if (a.command == "mount") {
        std::printf("handle %s\n", nfs2::hex(*dir).c_str());
        return 0;
    }
    return a.command == "write" ? write_file(a, *dir) : read_file(a, *dir);
}
