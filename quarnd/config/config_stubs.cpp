// Stand-in until the configuration reader lands: the settings keep their
// defaults.
#include "handlers.h"

void read_config()
{
}
