// The setting of a host's dummy password check: the method and cost that
// most of the account database's password hashes use, so that refusing a
// name without a usable hash costs what checking a wrong password costs.
#include "dummy_setting.h"

#include <crypt.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

namespace {

// The part of a hash that names its method and cost, without salt and
// checksum: "$6$", "$6$rounds=9000$", "$y$j9T$", "$2b$10$"; "" for DES.
std::string method_of(const std::string &hash)
{
    if (hash.rfind("$2", 0) == 0)
        return hash.substr(0, 7);
    if (hash.rfind("$7$", 0) == 0)
        return hash.substr(0, 14);
    if (hash[0] == '_')
        return hash.substr(0, 5);
    if (hash[0] != '$')
        return "";
    const auto last = hash.rfind('$');
    const auto salt = last == 0 ? std::string::npos : hash.rfind('$', last - 1);
    return salt == std::string::npos ? hash : hash.substr(0, salt + 1);
}

bool checkable(const std::string &hash)
{
    if (hash.empty())
        return false;
    const int verdict = crypt_checksalt(hash.c_str());
    return verdict == CRYPT_SALT_OK || verdict == CRYPT_SALT_METHOD_LEGACY || verdict == CRYPT_SALT_TOO_CHEAP;
}

// The setting of `hash` without its checksum: what two different passwords
// hashed with it have in common.  Never the hash itself, so that no user's
// hash is kept.
std::string setting_of(const std::string &hash)
{
    crypt_data one, two;
    std::memset(&one, 0, sizeof one);
    std::memset(&two, 0, sizeof two);
    const char *a = crypt_rn("dummy-one", hash.c_str(), &one, sizeof one);
    const char *b = crypt_rn("dummy-two", hash.c_str(), &two, sizeof two);
    std::string common;
    if (a != nullptr && b != nullptr && a[0] != '*' && b[0] != '*')
        for (std::size_t i = 0; a[i] != '\0' && a[i] == b[i]; ++i)
            common += a[i];
    return common;
}

}  // namespace

std::string hash_of_commonest_method(const std::vector<std::string> &hashes)
{
    std::map<std::string, std::size_t> count;
    std::string sample;
    std::size_t most = 0;
    for (const std::string &h : hashes) {
        if (!checkable(h))
            continue;
        const std::size_t n = ++count[method_of(h)];
        if (n > most) {
            most = n;
            sample = h;
        }
    }
    return sample;
}

std::string dummy_setting_from(const std::vector<std::string> &hashes)
{
    const std::string sample = hash_of_commonest_method(hashes);
    if (!sample.empty()) {
        const std::string setting = setting_of(sample);
        if (!setting.empty())
            return setting;
    }
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    if (crypt_gensalt_rn(nullptr, 0, nullptr, 0, setting, sizeof setting) == nullptr)
        return "$6$dummydummydummy";
    return setting;
}

std::vector<std::string> hashes_in(const char *path)
{
    std::vector<std::string> out;
    std::FILE *f = std::fopen(path, "re");
    if (f == nullptr)
        return out;
    char line[4096];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        // name:hash:...
        char *field = std::strchr(line, ':');
        if (field == nullptr)
            continue;
        ++field;
        field[std::strcspn(field, ":\n")] = '\0';
        out.emplace_back(field);
    }
    std::fclose(f);
    return out;
}
