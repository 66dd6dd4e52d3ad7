// Printer aliases and the printer list.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "alias_table.h"
#include "handlers.h"
#include "print.h"
#include "quarnd_common.h"
#include "quarnd_settings.h"
#include "runner.h"
#include "spooler_output.h"

namespace {

// Longest name and device that a printer entry can carry on the wire.
constexpr size_t max_printer_text = 64;

// The cached list and the printcap modification time of the last refresh.
struct printer_list_cache {
    printer_list head = nullptr;
    printer_list tail = nullptr;
    bool time_recorded = false;
    struct timespec modified {};
};
printer_list_cache printer_cache;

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

void printer_list_build()
{
    command_stream *out = root_popen(QUARND_LPC " status");
    if (out != nullptr) {
        std::string line, name;
        spooler_probe probe;
        while (read_line(out, line)) {
            probe.feed(line);
            if (status_line_printer(line, name))
                append_printer(name, name, status_comment);
        }
        root_pclose(out);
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

bool printer_valid(const char *printer)
{
    printer_list_refresh();
    if (printer_cache.head == nullptr)
        printer_list_build();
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

printer_list_reply *V2_PRINTER_LIST(void *, struct svc_req *)
{
    static printer_list_reply reply;
    static char no_comment[] = "No comment";
    printer_list_refresh();
    if (printer_cache.head == nullptr)
        printer_list_build();
    reply.comment = no_comment;
    reply.printers = printer_cache.head;
    return &reply;
}
