// libFuzzer target: decodes every argument record of program 150001 from
// arbitrary bytes and frees it.  The first byte picks the record.  A record
// that decodes must encode again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "quarnd_records.h"

namespace {

// A coder with its record type erased. The size is kept beside it so that the target can tell
// whether the record fits its fixed buffer before the coder writes there.
struct record_coder {
    xdrproc_t coder;
    size_t size;
};

template <typename Record>
record_coder entry(bool_t (*coder)(XDR *, Record *))
{
    return {reinterpret_cast<xdrproc_t>(coder), sizeof(Record)};
}

const std::vector<record_coder> &coders()
{
    static const std::vector<record_coder> all = {
        entry(xdr_login_args_v1),   entry(xdr_spool_dir_args_v1), entry(xdr_print_args_v1),
        entry(xdr_server_info_args), entry(xdr_spool_dir_args),   entry(xdr_print_args),
        entry(xdr_queue_list_args), entry(xdr_printer_status_args), entry(xdr_cancel_job_args),
        entry(xdr_reserved8_args),  entry(xdr_reserved9_args),    entry(xdr_map_ids_args),
        entry(xdr_login_args),      entry(xdr_reserved14_args),
    };
    return all;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    // The modulo folds the first byte onto the 14 entries: 16 picks index 2, the v1 print record.
    // Reordering the table changes which record a saved input exercises.
    const record_coder &rc = coders()[data[0] % coders().size()];
    std::vector<char> input(data + 1, data + size);
    alignas(std::max_align_t) char record[512];
    // Null pointers make the string coders allocate, and let the free below skip fields that a
    // failed decode never reached.
    std::memset(record, 0, sizeof record);
    if (rc.size > sizeof record)
        std::abort();

    XDR x;
    xdrmem_create(&x, input.data(), static_cast<u_int>(input.size()), XDR_DECODE);
    bool decoded = rc.coder(&x, record) != 0;
    xdr_destroy(&x);

    if (decoded) {
        std::vector<char> out(input.size() + 16);
        xdrmem_create(&x, out.data(), static_cast<u_int>(out.size()), XDR_ENCODE);
        bool encoded = rc.coder(&x, record) != 0;
        xdr_destroy(&x);
        if (!encoded)
            std::abort();
    }
    // Runs after a failed decode too, since strings read before the failure already own memory.
    xdr_free(rc.coder, record);
    return 0;
}
