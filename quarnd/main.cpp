// quarnd: takes no arguments and ignores any that it is given.
#include "startup.h"

int main()
{
    run_quarnd();
}
