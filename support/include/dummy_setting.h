// The setting that a daemon's dummy password check hashes with: of the
// method and cost that most of the host's password hashes use, so that a
// refusal without a usable hash costs what a wrong password costs there.
#pragma once

#include <string>
#include <vector>

// The password fields (the second field of each line) of a file in the
// layout of /etc/shadow or /etc/passwd; empty when it cannot be read.
std::vector<std::string> hashes_in(const char *path);

// One of the hashes whose method and cost (salt and checksum aside) the
// most hashes share; locked, empty and unknown ones do not count.  Empty
// when none is usable.
std::string hash_of_commonest_method(const std::vector<std::string> &hashes);

// A setting of that method and cost, without any hash's checksum; the
// system's default method when none of the hashes is usable.
std::string dummy_setting_from(const std::vector<std::string> &hashes);
