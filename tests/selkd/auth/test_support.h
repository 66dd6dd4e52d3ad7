// Helpers of the selkd unit tests: standard output capture, the trace level,
// scratch directories.
#pragma once

#include <functional>
#include <string>

#include "selkd_common.h"

// Runs body with standard output going to a file and returns what it wrote.
std::string capture_stdout(const std::function<void()> &body);

// Runs body in a forked child with its standard output captured; returns the
// child's exit status (-1 for a signal), body returning counts as 0.
int run_in_child(const std::function<void()> &body, std::string *out);

// Sets trace_level for the life of the object.
struct TraceLevel {
    explicit TraceLevel(int level) : saved(trace_level) { trace_level = level; }
    ~TraceLevel() { trace_level = saved; }
    int saved;
};

// A fresh directory under /tmp, removed with its contents at the end.
struct TestDir {
    TestDir();
    ~TestDir();
    std::string path;
};

void write_text(const std::string &path, const std::string &text);
