// Access table: the -s file reader and the address conversion.
#include "access_table.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>

#include "selkd_common.h"

std::vector<access_entry> access_table;

namespace {

// A network number, first octet most significant, widened to the network
// it stands for.
void widen_network(std::uint32_t v, std::uint32_t *address, std::uint32_t *mask)
{
    std::uint32_t a;
    std::uint32_t m;
    if (v == 0) {
        a = 0;
        m = 0;
    } else if (v <= 0xFFu) {
        a = v << 24;
        m = 0xFF000000u;
    } else if (v <= 0xFFFFu) {
        a = v << 16;
        m = 0xFFFF0000u;
    } else if (v <= 0xFFFFFFu) {
        a = v << 8;
        m = 0xFFFFFF00u;
    } else {
        a = v;
        m = 0xFFFFFFFFu;
    }
    *address = a;
    if (mask != nullptr)
        *mask = m;
}

// The networks database may give a network left-justified, with its
// trailing zero octets written out (172.16 as 172.16.0.0): drop them, so that
// the widening sees the network number itself.
std::uint32_t network_number(std::uint32_t v)
{
    while (v != 0 && (v & 0xFFu) == 0)
        v >>= 8;
    return v;
}

void exact_address(std::uint32_t v, std::uint32_t *address, std::uint32_t *mask)
{
    *address = v;
    if (mask != nullptr)
        *mask = 0xFFFFFFFFu;
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Splits text into at most max_tokens tokens, writing terminators into it.
// Returns the number of tokens found, or max_tokens + 1 when more follow.
int split_tokens(char *text, char **tokens, int max_tokens)
{
    int count = 0;
    char *p = text;
    for (;;) {
        while (*p != '\0' && is_blank(*p))
            ++p;
        if (*p == '\0')
            return count;
        if (count == max_tokens)
            return count + 1;
        tokens[count++] = p;
        while (*p != '\0' && !is_blank(*p))
            ++p;
        if (*p == '\0')
            return count;
        *p++ = '\0';
    }
}

void syntax_error(const char *line)
{
    std::size_t n = std::strlen(line);
    // A piece of an over-long line, or a last line without newline, still
    // gets a finished message.
    selkd_print("selkd: [read_ips] syntax error, line ignored : %s%s", line,
                (n > 0 && line[n - 1] == '\n') ? "" : "\n");
}

} // namespace

int convert_ip(const char *text, std::uint32_t *address, std::uint32_t *mask)
{
    SELKD_TRACE(1, "selkd: [convert_ip] s = %s\n", text);

    // The mask is worked out even when the caller keeps none: the trace
    // shows it either way.
    std::uint32_t own_mask = 0;
    if (mask == nullptr)
        mask = &own_mask;
    bool found = false;
    in_addr_t net = inet_network(text);
    if (net != INADDR_NONE) {
        widen_network(net, address, mask);
        found = true;
    }
    if (!found) {
        in_addr_t a = inet_addr(text);
        if (a != INADDR_NONE) {
            exact_address(ntohl(a), address, mask);
            found = true;
        }
    }
    if (!found) {
        const netent *n = getnetbyname(text);
        if (n != nullptr && n->n_addrtype == AF_INET) {
            widen_network(network_number(static_cast<std::uint32_t>(n->n_net)), address, mask);
            found = true;
        }
    }
    if (!found) {
        const hostent *h = gethostbyname(text);
        if (h != nullptr && h->h_addrtype == AF_INET && h->h_length == 4 &&
            h->h_addr_list[0] != nullptr) {
            std::uint32_t a;
            std::memcpy(&a, h->h_addr_list[0], 4);
            exact_address(ntohl(a), address, mask);
            found = true;
        }
    }
    if (!found) {
        SELKD_TRACE(1, "selkd: [convert_ip] returns 0\n");
        return 0;
    }
    SELKD_TRACE(1, "selkd: [convert_ip] (1) ip = %ul, mask = %ul\n", *address, *mask);
    return 1;
}

void read_ips_stream(std::FILE *in)
{
    char line[255];
    while (std::fgets(line, sizeof line, in) != nullptr) {
        if (line[0] == '#')
            continue;

        // The rest of the line, from its second character on, split into
        // at most two tokens (a third is only counted).
        char rest[sizeof line];
        std::strcpy(rest, line[0] != '\0' ? line + 1 : line);
        SELKD_TRACE(1, "selkd: [read_ips] parsing <%s>\n", rest);
        char *tokens[2] = {nullptr, nullptr};
        int count = split_tokens(rest, tokens, 2);

        char type = line[0];
        bool ok = false;
        if (type == '+' || type == '-')
            ok = count == 1;
        else if (type == '=')
            ok = count >= 2;
        if (!ok) {
            syntax_error(line);
            continue;
        }

        access_entry entry{type, 0, 0, 0};
        if (convert_ip(tokens[0], &entry.address, &entry.mask) == 0) {
            selkd_print("selkd: [read_ips] \"%s\" invalid address.\n", tokens[0]);
            continue;
        }
        if (type == '=' && convert_ip(tokens[1], &entry.new_address, nullptr) == 0) {
            selkd_print("selkd: [read_ips] \"%s\" invalid address.\n", tokens[1]);
            continue;
        }
        access_table.push_back(entry);
    }
}

void read_ips(const char *path)
{
    SELKD_TRACE(1, "selkd: [read_ips] file = %s\n", path);
    std::FILE *in = std::fopen(path, "r");
    if (in == nullptr) {
        selkd_print("selkd: [read_ips] \"%s\" file not found.\n", path);
        selkd_exit(1);
    }
    read_ips_stream(in);
    std::fclose(in);
    SELKD_TRACE(1, "selkd: [read_ips] exiting with %u values\n",
               static_cast<unsigned>(access_table.size()));
}

const access_entry *find_access_entry(std::uint32_t server_address)
{
    for (const access_entry &e : access_table)
        if ((server_address & e.mask) == e.address)
            return &e;
    return nullptr;
}
