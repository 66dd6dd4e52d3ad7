// Decoding of the share, lock and unlock arguments in one piece, straight
// from the bytes of a memory stream.
#pragma once

#include <rpc/rpc.h>

#include "handlers.h"

// The three argument layouts of procedures 20/21, 22 and 24.
enum class lock_arguments_layout { share, lock, unlock };

// When `xdrs` is a memory stream that decodes and holds the whole argument
// record of `layout`, valid (fixed word, bounds), decodes it into `r` at
// once and returns true: the record and the stream then stand exactly as
// after the field-by-field decoder's success.  Otherwise returns false with
// the stream at the position it had and `r` unchanged, so that the
// field-by-field decoder runs as if nothing had been tried (and fails or
// stops where it always does).
bool decode_whole_lock_arguments(XDR *xdrs, lock_request_record *r, lock_arguments_layout layout);
