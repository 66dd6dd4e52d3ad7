// selkd: the PC services daemon of program 788585389.
#include "service.h"

int main(int argc, char **argv)
{
    selkd_main(argc, argv);
}
