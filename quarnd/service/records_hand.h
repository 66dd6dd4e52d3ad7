/*
 * Records of program 150001 that are declared and coded by hand: the
 * server-information records and the four chained lists.  Included by the
 * generated quarnd_records.h (after the enumerations); include that one.
 *
 * A list travels as a chain of optional-data items: a boolean "another
 * element follows", then the element, whose last field is the rest of the
 * list.  In memory a list is a pointer to the first element (null when
 * empty); each element points to the next.  The link coders
 * (xdr_printer_list, ...) allocate elements while decoding and free them
 * while freeing; the element coders (xdr_printer_entry, ...) code one
 * element and the rest of the chain after it.  Both walk the chain in a
 * loop, never by recursion.
 */
#ifndef QUARND_RECORDS_HAND_H
#define QUARND_RECORDS_HAND_H

#include <rpc/rpc.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Arguments of V2_SERVER_INFO. */
struct server_info_args {
    char *version;              /* string, at most 255 */
    char *comment;              /* string, at most 255 */
};
typedef struct server_info_args server_info_args;

/* Reply of V2_SERVER_INFO. */
struct server_info_reply {
    char *version;              /* string, at most 255 */
    char *comment;              /* string, at most 255 */
    struct {
        u_int capabilities_len; /* at most 32 */
        int  *capabilities_val;
    } capabilities;
};
typedef struct server_info_reply server_info_reply;

/* One printer of the printer list. */
typedef struct printer_entry *printer_list;
struct printer_entry {
    char *name;                 /* string, at most 64 */
    char *device;               /* string, at most 64 */
    char *extra;                /* string, at most 64 */
    char *comment;              /* string, at most 255 */
    printer_list next;
};
typedef struct printer_entry printer_entry;

/* One job of a queue listing. */
typedef struct queue_entry *queue_list;
struct queue_entry {
    int   position;
    char *job_id;               /* string, at most 255 */
    char *size;                 /* string, at most 255 */
    char *status;               /* string, at most 255 */
    char *system;               /* string, at most 64 */
    char *user;                 /* string, at most 64 */
    char *file;                 /* string, at most 64 */
    char *comment;              /* string, at most 255 */
    queue_list next;
};
typedef struct queue_entry queue_entry;

/* One id-mapping request.  kind holds a map_kind value or any other. */
typedef struct map_request *map_request_list;
struct map_request {
    int   kind;
    int   id;
    char *name;                 /* string, at most 64 */
    map_request_list next;
};
typedef struct map_request map_request;

/* One id-mapping result.  kind echoes the request's kind. */
typedef struct map_result *map_result_list;
struct map_result {
    int        kind;
    map_status status;
    int        id;
    char      *name;            /* string, at most 64 */
    map_result_list next;
};
typedef struct map_result map_result;

bool_t xdr_server_info_args(XDR *xdrs, server_info_args *objp);
bool_t xdr_server_info_reply(XDR *xdrs, server_info_reply *objp);
bool_t xdr_printer_entry(XDR *xdrs, printer_entry *objp);
bool_t xdr_printer_list(XDR *xdrs, printer_list *objp);
bool_t xdr_queue_entry(XDR *xdrs, queue_entry *objp);
bool_t xdr_queue_list(XDR *xdrs, queue_list *objp);
bool_t xdr_map_request(XDR *xdrs, map_request *objp);
bool_t xdr_map_request_list(XDR *xdrs, map_request_list *objp);
bool_t xdr_map_result(XDR *xdrs, map_result *objp);
bool_t xdr_map_result_list(XDR *xdrs, map_result_list *objp);

#ifdef __cplusplus
}
#endif

#endif
