# The Debian package build's host paths, in one place: configure the package
# build with "cmake -C packaging/debian.cmake -S . -B build-deb".  A Debian
# host keeps lpq (lpr or cups-bsd) in /usr/bin and its login records in
# /var/log/wtmp; the plain build keeps its own defaults for both.
set(QUARND_LPQ "/usr/bin/lpq" CACHE STRING "spooler queue command")
set(QUARND_WTMP_FILE "/var/log/wtmp" CACHE STRING "login accounting file")
set(PCS_DEBIAN_LAYOUT ON CACHE BOOL "build for Debian's layout; the Debian package needs it")
