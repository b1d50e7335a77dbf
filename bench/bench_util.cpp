/*
 * Counts the disk work of a benchmark and gives it a scratch folder, a exit status and a simulator
 * child to talk to. The sync wrappers raise a per-thread count, which io_now joins with the
 * thread's kernel counters and the block device's, so the difference of two samples taken on one
 * thread is the cost between them. The device is known only after scratch_dir has run; until then
 * its bytes read as 0. A failure noted by fail lasts for the whole process and decides the status
 * run_main returns.
 */
#include "bench_util.h"

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <ftw.h>
#include <poll.h>
#include <termios.h>
#include <linux/magic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

thread_local uint64_t t_syncs;
bool s_failed;
std::string s_dev_stat; // block device counters of the scratch folders' disk

// The counters file of the block device that holds path ("" when there is none).
std::string dev_stat_of(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return std::string();
    char p[96];
    // Device 8:1 gives /sys/dev/block/8:1/stat. A file system without a block device of its own
    // has no such entry, and the result is then empty.
    snprintf(p, sizeof p, "/sys/dev/block/%u:%u/stat", major(st.st_dev), minor(st.st_dev));
    return access(p, R_OK) == 0 ? p : std::string();
}

uint64_t dev_written(void)
{
    if (s_dev_stat.empty())
        return 0;
    FILE *f = fopen(s_dev_stat.c_str(), "r");
    if (!f)
        return 0;
    unsigned long long v[7] = {0};
    int n = fscanf(f, "%llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6]);
    fclose(f);
    return n == 7 ? v[6] * 512u : 0; // sectors written, in 512-byte units
}

template <class F> F real_fn(const char *name)
{
    // RTLD_NEXT skips this program's own definition; calling fsync by name inside the wrapper
    // would call the wrapper again.
    return (F)dlsym(RTLD_NEXT, name);
}

} // namespace

// Every sync of the program, of its static libraries and of the shared SQLite library, comes
// through here (the program's own definitions take precedence over the C library's).
extern "C" int fsync(int fd)
{
    static auto real = real_fn<int (*)(int)>("fsync");
    ++t_syncs;
    return real(fd);
}

extern "C" int fdatasync(int fd)
{
    static auto real = real_fn<int (*)(int)>("fdatasync");
    ++t_syncs;
    return real(fd);
}

namespace pbench {

void fail(benchmark::State &state, const char *why)
{
    s_failed = true;
    state.SkipWithError(why);
}

bool failed() { return s_failed; }

int run_main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    size_t n = benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (n == 0)
        fprintf(stderr, "bench: no benchmark matched\n");
    return n == 0 || s_failed ? 1 : 0;
}

std::string scratch_dir()
{
    const char *base = getenv("PANEL_BENCH_DIR");
    std::string b = base && *base ? base : ".";
    struct statfs fs;
    if (statfs(b.c_str(), &fs) == 0 && (fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC)) {
        fprintf(stderr, "bench: %s is on tmpfs; set PANEL_BENCH_DIR to a folder on a disk\n", b.c_str());
        exit(2);
    }
    // mkdtemp writes the chosen name over the six X's, so it needs this string's own buffer.
    std::string tmpl = b + "/panel-bench-XXXXXX";
    if (!mkdtemp(&tmpl[0])) {
        fprintf(stderr, "bench: cannot make a folder in %s: %s\n", b.c_str(), strerror(errno));
        exit(2);
    }
    char *abs = realpath(tmpl.c_str(), nullptr);
    std::string r = abs ? abs : tmpl;
    free(abs);
    // The first scratch folder whose device has counters fixes the device for the rest of the run.
    if (s_dev_stat.empty())
        s_dev_stat = dev_stat_of(r);
    return r;
}

void remove_tree(const std::string &path)
{
    // FTW_DEPTH visits a folder after its contents, since remove needs it empty. FTW_PHYS removes
    // a symbolic link itself instead of following it out of the tree. The first remove that fails
    // ends the walk.
    nftw(
        path.c_str(), [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

bool dev_counted() { return !s_dev_stat.empty(); }

io_sample io_now()
{
    io_sample s = {0, 0, t_syncs, dev_written()};
    FILE *f = fopen("/proc/thread-self/io", "r");
    if (!f)
        return s;
    char line[128];
    while (fgets(line, sizeof line, f)) {
        unsigned long long v = 0;
        // The pattern must match from the start of the line, so cancelled_write_bytes is not taken
        // for write_bytes.
        if (sscanf(line, "write_bytes: %llu", &v) == 1)
            s.write_bytes = v;
        else if (sscanf(line, "wchar: %llu", &v) == 1)
            s.wchar = v;
    }
    fclose(f);
    return s;
}

double now_s()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

void make_raw(int fd)
{
    struct termios t;
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
}

void write_all(int fd, const uint8_t *p, size_t n)
{
    while (n) {
        ssize_t w = write(fd, p, n);
        if (w > 0) {
            p += w;
            n -= (size_t)w;
        } else {
            struct pollfd q = {fd, POLLOUT, 0};
            poll(&q, 1, 10);
        }
    }
}

bool SimChild::start(const char *python, const std::string &script, const std::vector<std::string> &args)
{
    int to[2], from[2];
    if (pipe2(to, O_CLOEXEC) || pipe2(from, O_CLOEXEC))
        return false;
    // Built before fork, so the child has nothing to allocate; the pointers borrow from script and
    // args.
    std::vector<char *> argv = {(char *)python, (char *)script.c_str()};
    for (const std::string &a : args)
        argv.push_back((char *)a.c_str());
    argv.push_back(nullptr);
    pid = fork();
    if (pid == 0) {
        // The copies made by dup2 lose close-on-exec, so the script keeps just these pipe ends.
        // _exit leaves the parent's exit handlers and buffered output alone.
        dup2(to[0], 0);
        dup2(from[1], 1);
        execv(python, argv.data());
        _exit(127);
    }
    // With the parent's copy of the write end closed, a child that ends gives end of file in
    // line() at once.
    close(to[0]);
    close(from[1]);
    in_ = to[1];
    out_ = from[0];
    std::string first = line(10000);
    // "PTY /dev/pts/7" gives "/dev/pts/7". On a mismatch pid stays set, so stop() can still end
    // the child.
    if (first.rfind("PTY ", 0) != 0)
        return false;
    pty = first.substr(4);
    return true;
}

std::string SimChild::line(int timeout_ms)
{
    for (;;) {
        size_t nl = buf_.find('\n');
        // Bytes after the newline stay in buf_ for the next call.
        if (nl != std::string::npos) {
            std::string l = buf_.substr(0, nl);
            buf_.erase(0, nl + 1);
            return l;
        }
        struct pollfd p = {out_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0)
            return "";
        char b[256];
        ssize_t n = read(out_, b, sizeof b);
        if (n <= 0)
            return "";
        buf_.append(b, (size_t)n);
    }
}

std::string SimChild::ask(const std::string &c)
{
    std::string l = c + "\n";
    if (write(in_, l.data(), l.size()) != (ssize_t)l.size())
        return "";
    return line(5000);
}

void SimChild::stop()
{
    if (pid <= 0)
        return;
    if (write(in_, "quit\n", 5) < 0) {
    }
    close(in_);
    int st = 0;
    // 200 waits of 10 ms make the 2 s. Once the child is reaped, the waitpid below returns -1, not
    // 0, and no signal is sent.
    for (int i = 0; i < 200 && waitpid(pid, &st, WNOHANG) == 0; i++)
        usleep(10000);
    if (waitpid(pid, &st, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
    }
    close(out_);
    in_ = out_ = -1;
    pid = -1;
}

} // namespace pbench
