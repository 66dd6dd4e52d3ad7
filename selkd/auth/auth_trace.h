// Trace output of the authentication subsystem.
#pragma once
#include <cstdio>
extern int trace_level;
template <typename... A> inline void auth_trace(int level, const char *fmt, A... a)
{
    if (trace_level >= level) std::printf(fmt, a...);
}
