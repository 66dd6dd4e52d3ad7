#include <cstdio>
int main() {
    std::fputs("Usage: selkd [-A] [-d] [-s file] spool_area_mount_point\n", stdout);
    return 1;
}
