// Trace output of the print subsystem.
#pragma once
#include <cstdio>
extern int trace_level;
template <typename... A> inline void print_trace(int level, const char *fmt, A... a)
{
    if (trace_level >= level) std::printf(fmt, a...);
}
