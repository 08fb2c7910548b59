// A preload library for bench/start_to_drawn.py: it times the milestones of a start by wrapping
// the toolkit's own entry points, so that the program is measured as it ships, with nothing of
// its own changed. Each milestone prints "START-TRACE <CLOCK_MONOTONIC seconds> <name>" on
// standard error, once.
//
//   main       __libc_start_main: every library is loaded, relocated and constructed
//   toolkit    gtk_init_check has returned: the display is open, GTK is set up
//   frame      the frame's title names the document ("Carvell - ..."): the main window is built
//   loop       gtk_main: the window is shown and placed, the event loop starts
//   drawn      the first gdk_window_end_draw_frame has returned: the window's pixels are drawn
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

void Mark(const char* what) {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    std::fprintf(stderr, "START-TRACE %.6f %s\n", double(t.tv_sec) + double(t.tv_nsec) * 1e-9, what);
}

template <typename F>
F Next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

bool frameSeen = false, drawnSeen = false;

}  // namespace

extern "C" {

using MainFunction = int (*)(int, char**, char**);
int __libc_start_main(MainFunction main, int argc, char** argv, void (*init)(), void (*fini)(), void (*rtldFini)(),
                      void* stackEnd) {
    Mark("main");
    using Start = int (*)(MainFunction, int, char**, void (*)(), void (*)(), void (*)(), void*);
    return Next<Start>("__libc_start_main")(main, argc, argv, init, fini, rtldFini, stackEnd);
}

int gtk_init_check(int* argc, char*** argv) {
    const int ok = Next<int (*)(int*, char***)>("gtk_init_check")(argc, argv);
    Mark("toolkit");
    return ok;
}

void gtk_window_set_title(void* window, const char* title) {
    Next<void (*)(void*, const char*)>("gtk_window_set_title")(window, title);
    if (!frameSeen && title && std::strncmp(title, "Carvell - ", 10) == 0) {
        frameSeen = true;
        Mark("frame");
    }
}

void gtk_main() {
    Mark("loop");
    Next<void (*)()>("gtk_main")();
}

void gdk_window_end_draw_frame(void* window, void* context) {
    Next<void (*)(void*, void*)>("gdk_window_end_draw_frame")(window, context);
    if (!drawnSeen) {
        drawnSeen = true;
        Mark("drawn");
    }
}

}  // extern "C"
