// Process start-up of quarnd: start mode, detaching, system log,
// transports and registration, idle alarm, configuration, service loop.
#pragma once

// Runs the daemon.  Returns only through exit: 0 for the parent of the
// detaching fork and for the idle exit, 1 for every failure.
[[noreturn]] void run_quarnd();
