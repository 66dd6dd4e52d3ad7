// The bounded list of mounts, the export listing and the peer's text.
#include "mount.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

// Keeps mounts in order of arrival, and turns socket addresses and the export table into text. A
// (host, path) pair is held at most once, and removal compares strings exactly, so a host must be
// spelled as it was when added.
void mount_list::add(const std::string &host, const std::string &path)
{
    // A pair already listed keeps its place, so mounting again does not save it from being dropped
    // as the oldest.
    for (const mount_record &r : records_)
        if (r.host == host && r.path == path)
            return;
    // With a bound of 0 the erase below would run on an empty vector, which is undefined.
    if (bound_ == 0)
        return;
    if (records_.size() >= bound_)
        records_.erase(records_.begin());
    records_.push_back(mount_record{host, path});
}

void mount_list::remove(const std::string &host, const std::string &path)
{
    std::erase_if(records_, [&](const mount_record &r) { return r.host == host && r.path == path; });
}

void mount_list::remove_host(const std::string &host)
{
    std::erase_if(records_, [&](const mount_record &r) { return r.host == host; });
}

std::string peer_text(const sockaddr *peer, socklen_t length)
{
    // Stays "?" for a null peer, another family or a length too short for its family.
    char text[INET6_ADDRSTRLEN] = "?";
    if (peer != nullptr && peer->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(peer)->sin_addr, text, sizeof text);
    } else if (peer != nullptr && peer->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
        const in6_addr &a = reinterpret_cast<const sockaddr_in6 *>(peer)->sin6_addr;
        // An IPv4 client reaching an IPv6 socket gets the same text as on an IPv4 one.
        if (IN6_IS_ADDR_V4MAPPED(&a))
            inet_ntop(AF_INET, a.s6_addr + 12, text, sizeof text);
        else
            inet_ntop(AF_INET6, &a, text, sizeof text);
    }
    return text;
}

std::vector<export_listing> list_exports(const export_table &table)
{
    std::vector<export_listing> listing;
    listing.reserve(table.entries.size());
    for (const export_entry &e : table.entries) {
        export_listing l;
        l.path = e.path;
        for (const export_client &c : e.clients)
            l.groups.push_back(c.word);
        listing.push_back(std::move(l));
    }
    return listing;
}
