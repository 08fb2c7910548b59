#include "ThreadWaiting.h"

#include <cstdlib>
#include <unistd.h>

void RestartWithPassiveThreadWaiting(char** argv) {
    if (std::getenv("OMP_WAIT_POLICY")) return;
    // Set whether or not the restart works, so that a failed exec is never retried in a loop.
    if (::setenv("OMP_WAIT_POLICY", "PASSIVE", 1) != 0) return;
    ::execv("/proc/self/exe", argv);
}
