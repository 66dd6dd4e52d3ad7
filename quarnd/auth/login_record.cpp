// The login accounting record appended after every successful login, in the
// host's 384-byte record layout (numbers in host byte order).
#include "auth.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "quarnd_settings.h"
#include "runtime.h"

bool wtmp_enabled = true;

namespace {

// Field offsets and sizes of the record.
constexpr std::size_t line_offset = 8;
constexpr std::size_t line_size = 32;
constexpr std::size_t user_offset = 44;
constexpr std::size_t user_size = 32;
constexpr std::size_t host_offset = 76;
constexpr std::size_t host_size = 256;
constexpr std::size_t time_offset = 340;

constexpr char login_line[] = "QUARN";
static_assert(sizeof login_line <= line_size);

// Copies at most `size` bytes of a text into a zero-filled field; a text of
// exactly `size` bytes fills it with no terminating zero.
void put_text(unsigned char *field, std::size_t size, const char *text)
{
    if (text == nullptr)
        return;
    const std::size_t len = strnlen(text, size);
    std::memcpy(field, text, len);
}

}  // namespace

void fill_login_record(unsigned char record[login_record_size], const char *name,
                       const char *host, int32_t when)
{
    std::memset(record, 0, login_record_size);
    put_text(record + line_offset, line_size, login_line);
    put_text(record + user_offset, user_size, name);
    std::memcpy(record + time_offset, &when, sizeof when);
    put_text(record + host_offset, host_size, host);
}

void append_login_record(const char *path, const unsigned char record[login_record_size])
{
    const int fd = open(path, O_WRONLY | O_APPEND | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return;
    // One write call, so that records from concurrent writers never mix;
    // a short or failed write is not reported.
    const ssize_t written = write(fd, record, login_record_size);
    (void)written;
    close(fd);
}

void write_login_record(const char *name)
{
    if (!wtmp_enabled)
        return;
    unsigned char record[login_record_size];
    fill_login_record(record, name, client_host_name(), static_cast<int32_t>(time(nullptr)));
    append_login_record(QUARND_WTMP_FILE, record);
}
