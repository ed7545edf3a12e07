/*
 * Forks and execs a program with its standard streams on /dev/null, waits for that one child and
 * turns its exit status and resource usage into seconds. The wall-only and shell forms are thin
 * layers over that function, so they fail in the same way. The load average and the thread clock
 * are separate readers, and nothing is kept between calls.
 */
#include "bench_process.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>

double bench_timed_run(const char *program, const std::vector<std::string> &args) {
    return bench_timed_run_times(program, args).wall;
}

BenchRunTimes bench_timed_run_times(const char *program, const std::vector<std::string> &args) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<char *> argv = {const_cast<char *>(program)};
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(program, argv.data());
        // Reached only when execv fails. _exit skips the atexit handlers and stdio buffers
        // inherited from the parent, and the non-zero code makes the parent report a failed run.
        _exit(127);
    }
    if (pid < 0) return {};
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) return {};
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
    auto to_seconds = [](const timeval &t) { return double(t.tv_sec) + double(t.tv_usec) * 1e-6; };
    return {seconds, to_seconds(usage.ru_utime) + to_seconds(usage.ru_stime)};
}

BenchRunTimes bench_shell_run_times(const std::string &command) {
    return bench_timed_run_times("/bin/sh", {"-c", command});
}

double bench_load_average() {
    FILE *f = std::fopen("/proc/loadavg", "r");
    if (!f) return -1;
    double load = -1;
    if (std::fscanf(f, "%lf", &load) != 1) load = -1;
    std::fclose(f);
    return load;
}

double bench_thread_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}
