// The locale of spooler commands: see command_locale.h.
#include "command_locale.h"

#include <cstring>

const char command_locale_entry[] = "LC_ALL=C.UTF-8";

bool chooses_language(const char *entry)
{
    return std::strncmp(entry, "LC_", 3) == 0 || std::strncmp(entry, "LANG=", 5) == 0
        || std::strncmp(entry, "LANGUAGE=", 9) == 0;
}
