#pragma once
// OpenMP's idle worker threads spin for a while after every parallel region before they sleep.
// A benchmark of one kernel gains from that; an interactive program loses: during a stroke the
// spinning thread holds the second core while the UI thread and the X server draw the views,
// and one motion event took twice as long (p95 12.7 ms against 5.6 ms when the threads sleep at
// once). The runtime reads its wait policy from the environment when it is loaded, before any
// code of ours runs, so the only way to choose it from inside is to start again with it set.

// Unless OMP_WAIT_POLICY is already set, sets it to PASSIVE and replaces this process with a
// new run of the same executable and arguments (the same process id); returns only when it is
// set already or the new run could not be started, in which case the program goes on as it is.
void RestartWithPassiveThreadWaiting(char** argv);
