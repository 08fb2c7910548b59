#include "DicomChild.h"

#include <gdcmTrace.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
#include <sanitizer/common_interface_defs.h>
#endif

namespace dicomchild {

void quietGdcm() {
    gdcm::Trace::SetDebug(false);
    gdcm::Trace::SetWarning(false);
    gdcm::Trace::SetError(false);
}

void limitAddressSpace(int64_t bytes) {
    long pages = 0;
    if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
        std::fclose(statm);
    }
    if (pages <= 0) return;
    rlimit limit{};
    if (::getrlimit(RLIMIT_AS, &limit) != 0) return;
    const rlim_t wanted = rlim_t(pages) * rlim_t(::sysconf(_SC_PAGESIZE)) + rlim_t(bytes);
    if (limit.rlim_max != RLIM_INFINITY && wanted > limit.rlim_max) return;
    limit.rlim_cur = wanted;
    ::setrlimit(RLIMIT_AS, &limit);
}

bool writeAll(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= size_t(n);
    }
    return true;
}

namespace {
// Longest wait for the next bytes from the child: one large compressed file must fit in it.
constexpr int kSilenceLimitMs = 300 * 1000;
}  // namespace

Child::~Child() {
    if (pid > 0 || fd >= 0) finish(true);
}

bool Child::start(const std::function<bool(int out)>& work) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    // A larger pipe lets the child run a slice ahead of the parent.
    ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return false;
    }
    if (child == 0) {
        ::close(fds[0]);
        // A decoder that aborts or faults should end the child plainly: the parent's own handlers
        // for these signals (a crash reporter, a fuzzer recording a "crash") must not act for it.
        for (int s : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) std::signal(s, SIG_DFL);
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
        // A sanitizer's report in the child is a fault in the decoder the child exists to contain:
        // the fuzzer's death callback would record it as a crash of the reader.
        __sanitizer_set_death_callback(nullptr);
#endif
        // A parent that stops reading (a cancelled load) ends the child at its next write.
        std::signal(SIGPIPE, SIG_DFL);
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) {
            // GDCM and its codecs print to the standard streams; the abort message would too.
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
        }
        quietGdcm();
        bool done = false;
        try {
            done = work(fds[1]);
        } catch (...) {
            // GDCM throws on some files and on memory refused by the address-space limit.
        }
        ::_exit(done ? 0 : 1);
    }
    ::close(fds[1]);
    pid = child;
    fd = fds[0];
    return true;
}

bool Child::read(void* data, size_t size) {
    if (fd < 0) return false;
    char* p = static_cast<char*>(data);
    while (size > 0) {
        pollfd wait{fd, POLLIN, 0};
        const int ready = ::poll(&wait, 1, kSilenceLimitMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        const ssize_t n = ::read(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= size_t(n);
    }
    return true;
}

bool Child::finish(bool kill) {
    if (fd >= 0) ::close(fd);
    fd = -1;
    if (pid <= 0) return false;
    if (kill) ::kill(pid, SIGKILL);
    int status = 0;
    pid_t waited;
    do waited = ::waitpid(pid, &status, 0);
    while (waited < 0 && errno == EINTR);
    pid = -1;
    // When the status cannot be collected (a parent that reaps children itself) the caller's
    // own checks of what arrived stand alone.
    if (waited < 0) return !kill;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace dicomchild
