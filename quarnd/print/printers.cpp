// Printer aliases and the printer list.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include <vector>

#include "alias_table.h"
#include "command_chain.h"
#include "handlers.h"
#include "print.h"
#include "quarnd_common.h"
#include "quarnd_settings.h"
#include "spooler_output.h"
#include "runtime.h"

namespace {

// Longest name and device that a printer entry can carry on the wire.
constexpr size_t max_printer_text = 64;

// The cached list and the printcap modification time of the last refresh.
struct printer_list_cache {
    printer_list head = nullptr;
    printer_list tail = nullptr;
    bool time_recorded = false;
    struct timespec modified {};
    // The arrival group of the request that last read the file's status
    // (0: none).  Requests that arrived together were all sent before the
    // first of them was read, so the status read for the first holds for
    // the others: a change made before any of them was sent is seen by all.
    unsigned long checked_group = 0;
};
printer_list_cache printer_cache;

// The reply of V2_PRINTER_LIST as it goes on the wire, encoded once for the
// cached list and dropped with it: a list served many times a second is
// not encoded again for every request.
struct encoded_reply {
    bool valid = false;
    std::vector<char> bytes;
};
encoded_reply encoded_list;

printer_list_reply list_reply;
char no_comment[] = "No comment";

char empty_text[] = "";
char status_comment[] = "-";
char alias_comment[] = "(alias)";

void append_printer(const std::string &name, const std::string &device, char *comment)
{
    // An entry that the reply could not carry is left out.
    if (name.size() > max_printer_text || device.size() > max_printer_text)
        return;
    auto *entry = static_cast<printer_entry *>(alloc_or_exit(sizeof(printer_entry)));
    entry->name = dup_string(name.c_str());
    entry->device = device.empty() ? empty_text : dup_string(device.c_str());
    entry->extra = empty_text;
    entry->comment = comment;
    entry->next = nullptr;
    encoded_list.valid = false;
    if (printer_cache.tail != nullptr)
        printer_cache.tail->next = entry;
    else
        printer_cache.head = entry;
    printer_cache.tail = entry;
}

void free_printer_list()
{
    printer_list entry = printer_cache.head;
    while (entry != nullptr) {
        printer_list next = entry->next;
        std::free(entry->name);
        if (entry->device != empty_text)
            std::free(entry->device);
        std::free(entry);
        entry = next;
    }
    printer_cache.head = printer_cache.tail = nullptr;
    encoded_list.valid = false;
}

// Encodes the reply into encoded_list; false when it cannot be encoded.
bool encode_list_reply(printer_list_reply *reply)
{
    unsigned long size = xdr_sizeof(reinterpret_cast<xdrproc_t>(xdr_printer_list_reply), reply);
    if (size == 0)
        return false;
    encoded_list.bytes.assign(size, 0);
    XDR xdrs;
    xdrmem_create(&xdrs, encoded_list.bytes.data(), static_cast<u_int>(size), XDR_ENCODE);
    bool ok = xdr_printer_list_reply(&xdrs, reply) && xdr_getpos(&xdrs) == size;
    xdr_destroy(&xdrs);
    encoded_list.valid = ok;
    return ok;
}

const alias_entry *find_alias(const char *name)
{
    for (int i = 0; i < alias_table.count; ++i)
        if (alias_table.entries[i].name == name)
            return &alias_table.entries[i];
    return nullptr;
}

} // namespace

const char *alias_lookup(const char *printer)
{
    const alias_entry *alias = find_alias(printer);
    if (alias == nullptr)
        return printer;
    return alias->printer ? alias->printer->c_str() : nullptr;
}

void replace_all(std::string &text, const std::string &placeholder, const std::string &value)
{
    if (placeholder.empty())
        return;
    size_t pos = 0;
    while ((pos = text.find(placeholder, pos)) != std::string::npos) {
        text.replace(pos, placeholder.size(), value);
        pos += value.size();
    }
}

bool alias_command(const char *printer, const char *file, const char *user, const char *host,
                   std::string &command)
{
    const alias_entry *alias = find_alias(printer);
    if (alias == nullptr)
        return false;
    command = alias->command;
    replace_all(command, "$FILE", file);
    replace_all(command, "$USER", user);
    replace_all(command, "$HOST", host);
    return true;
}

void printer_list_refresh()
{
    const unsigned long group = arrival_group();
    if (group != 0 && group == printer_cache.checked_group)
        return;
    printer_cache.checked_group = group;
    struct stat st {};
    if (stat(QUARND_PRINTCAP, &st) != 0)
        return;
    if (printer_cache.time_recorded && printer_cache.head != nullptr
        && (st.st_mtim.tv_sec != printer_cache.modified.tv_sec
            || st.st_mtim.tv_nsec != printer_cache.modified.tv_nsec))
        free_printer_list();
    printer_cache.modified = st.st_mtim;
    printer_cache.time_recorded = true;
}

bool status_line_printer(const std::string &line, std::string &name)
{
    if (line.empty() || std::isspace(static_cast<unsigned char>(line[0])))
        return false;
    return split_tokens(line, &name, 1) == 1;
}

void printer_list_fill(const std::vector<std::string> *status_lines)
{
    free_printer_list();
    if (status_lines != nullptr) {
        std::string name;
        spooler_probe probe;
        for (const std::string &line : *status_lines) {
            probe.feed(line);
            if (status_line_printer(line, name))
                append_printer(name, name, status_comment);
        }
        remember_spooler(probe.kind());
    }
    for (int i = 0; i < alias_table.count; ++i) {
        const alias_entry &alias = alias_table.entries[i];
        append_printer(alias.name, alias.printer ? *alias.printer : std::string(), alias_comment);
    }
}

printer_list printer_list_head()
{
    return printer_cache.head;
}

bool printer_list_needed()
{
    printer_list_refresh();
    return printer_cache.head == nullptr;
}

bool printer_listed(const char *printer)
{
    if (printer_cache.head == nullptr)
        return false;
    const char *name = alias_lookup(printer);
    if (name == nullptr)
        return true;
    for (printer_list entry = printer_cache.head; entry != nullptr; entry = entry->next)
        if (std::strcmp(entry->name, name) == 0)
            return true;
    return false;
}

namespace {

// The handler's reply, holding the cached list.  One record serves every
// request: it is sent as soon as it is filled in, on the loop.
printer_list_reply *list_reply_record()
{
    if (list_reply.printers != printer_cache.head)
        encoded_list.valid = false;
    list_reply.comment = no_comment;
    list_reply.printers = printer_cache.head;
    return &list_reply;
}

// A listing that waits for the list to be built.
struct list_request : command_chain {
};

bool nothing_to_run(command_chain *)
{
    return false;
}

void *list_built(command_chain *)
{
    return list_reply_record();
}

void free_list_request(command_chain *chain)
{
    delete static_cast<list_request *>(chain);
}

} // namespace

printer_list_reply *V2_PRINTER_LIST(void *, struct svc_req *)
{
    if (!printer_list_needed())
        return list_reply_record();
    list_request *request = new list_request;
    request->advance = nothing_to_run;
    request->answer = list_built;
    request->destroy = free_list_request;
    request->needs_list = true;
    return static_cast<printer_list_reply *>(chain_reply_after(request));
}

bool_t xdr_printer_list_reply_cached(XDR *xdrs, printer_list_reply *reply)
{
    // Only the handler's own reply, holding the cached list, has a cached
    // encoding; anything else is coded field by field.
    if (xdrs->x_op != XDR_ENCODE || reply != &list_reply || list_reply.comment != no_comment
        || list_reply.printers != printer_cache.head)
        return xdr_printer_list_reply(xdrs, reply);
    if (!encoded_list.valid && !encode_list_reply(reply))
        return xdr_printer_list_reply(xdrs, reply);
    return XDR_PUTBYTES(xdrs, encoded_list.bytes.data(), static_cast<u_int>(encoded_list.bytes.size()));
}
