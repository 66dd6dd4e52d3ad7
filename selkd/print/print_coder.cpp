// The procedure 2 argument coder: decodes the request and prepares the job.
#include "print_job.h"
#include "selkd_common.h"

// Decodes printer, file and extension in wire order, then renames the spool file, all before the
// dispatcher replies. The print child starts after that reply, and only if prepare_print set
// queued. TRUE means the request decoded, not that a file was found.
bool_t xdr_print(XDR *xdrs, print_request *request)
{
    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    if (xdrs->x_op != XDR_DECODE)
        return FALSE;  // a request is only ever received
    SELKD_TRACE(1, "selkd: [xdr_print] called\n");

    unsigned char printer_field[print_printer_max];
    unsigned char file_field[print_file_max];
    // Non-null pointers make xdr_bytes fill these local arrays instead of allocating.
    char *p = reinterpret_cast<char *>(printer_field);
    char *f = reinterpret_cast<char *>(file_field);
    u_int printer_length = 0;
    u_int file_length = 0;
    // Both names start empty so the failure trace can print them however early decoding stops.
    request->printer[0] = '\0';
    request->file[0] = '\0';
    bool ok = xdr_bytes(xdrs, &p, &printer_length, print_printer_max);
    if (ok)
        printer_name_from(printer_field, printer_length, request->printer);
    ok = ok && xdr_bytes(xdrs, &f, &file_length, print_file_max);
    if (ok)
        file_name_from(file_field, file_length, request->file);
    bool have_extension = ok && xdr_int(xdrs, &request->extension);
    if (!have_extension) {
        // The extension is the last field: it was not decoded.
        SELKD_TRACE(2, "selkd: [xdr_print] printer = %s, file = %s, ext = %s\n",
                    request->printer, request->file, "(none)");
        return FALSE;
    }

    // When the paths do not fit, both are left empty and prepare_print returns with queued false.
    // File AB with extension 7 gives ab.007 and ab.007queued.
    build_spool_paths(request, spool_dir);
    SELKD_TRACE(2, "selkd: [xdr_print] f = %s, f1 = %s\n", request->spool_path,
                request->queued_path);
    prepare_print(request);
    SELKD_TRACE(1, "selkd: [xdr_print] returns (1)\n");
    return TRUE;
}
