#pragma once
// GDCM runs only in a forked child process. Debian's GDCM keeps its assertions, and some
// malformed files make it call abort() (pydicom's rtdose_1frame.dcm: an RT Dose with a Grid
// Frame Offset Vector but no Number of Frames); others make it allocate gigabytes. Whatever GDCM
// does to the child, the program survives and the read fails with a reason.
//
// The child streams its results through a pipe; the parent reads them as they come, so the
// child's decoding of the next file overlaps the parent's conversion of the last one.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>

namespace dicomchild {

// Silences GDCM's warnings and errors (it prints them on the standard streams).
void quietGdcm();

// Lets the calling process use at most `bytes` more address space than it has now (soft limit
// only, so a later call can raise it again). GDCM sizes its buffers by the lengths a file
// declares: a damaged 7 kB file can make it allocate and clear gigabytes before it fails.
void limitAddressSpace(int64_t bytes);
constexpr int64_t kHeadroom = int64_t(256) << 20;

bool writeAll(int fd, const void* data, size_t size);

// One child process running `work(out)`; `work` writes its results to `out` and returns true
// when it finished normally. The child leaves with _exit, running none of the parent's exit
// handlers. Not copyable; the destructor kills and reaps a child that is still running.
class Child {
public:
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    // False when no pipe or process could be made.
    bool start(const std::function<bool(int out)>& work);
    // Reads exactly `size` bytes. False at end of stream, on an error, or when nothing arrives
    // for a long time (a decoder that never finishes must not freeze the program).
    bool read(void* data, size_t size);
    // Kills the child when `kill` is set, then reaps it; true when it exited with status 0.
    bool finish(bool kill);

private:
    pid_t pid = -1;
    int fd = -1;
};

}  // namespace dicomchild
