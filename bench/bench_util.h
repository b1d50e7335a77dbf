// Support of the benchmark programs: a scratch folder on a real disk, the calling thread's disk
// counters, and a count of the syncs it asks for.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <sys/types.h>
#include <vector>

namespace benchmark {
class State;
}

namespace pbench {

// Marks the benchmark failed (the program then ends with status 1) and stops it.
void fail(benchmark::State &state, const char *why);
// Whether a benchmark of the run failed (its scratch folder then stays for the logs it names).
bool failed();
// Runs the benchmarks chosen by the command line; 1 when none ran or one failed.
int run_main(int argc, char **argv);

// A new empty folder for one program's files, on the disk of PANEL_BENCH_DIR (default: the
// working folder). A folder on tmpfs is refused (exit 2): syncs there cost nothing.
std::string scratch_dir();
// Removes the folder and everything in it.
void remove_tree(const std::string &path);

// The calling thread's I/O counters (/proc/thread-self/io) and its count of fsync/fdatasync calls.
// Background threads of a store (delayed flushes, backup copies) are not counted.
// Besides, the bytes the disk that holds the scratch folders has written, from its block device's
// counters: those include the file system's own journal, and whatever other programs write at
// the time.
struct io_sample {
    uint64_t write_bytes; // page-cache bytes dirtied: whole folios, which can be 16 KiB and more
    uint64_t wchar;       // bytes handed to write calls
    uint64_t syncs;       // fsync + fdatasync calls
    uint64_t dev_bytes;   // bytes written by the device (0 when its counters cannot be read)
};
io_sample io_now();
// True when the device's counters are read (the scratch folder lies on a block device).
bool dev_counted();

// Sums of the counters over the timed operations of a benchmark.
struct io_totals {
    uint64_t write_bytes = 0, wchar = 0, syncs = 0, dev_bytes = 0;
    void add(const io_sample &a, const io_sample &b)
    {
        write_bytes += b.write_bytes - a.write_bytes;
        wchar += b.wchar - a.wchar;
        syncs += b.syncs - a.syncs;
        dev_bytes += b.dev_bytes - a.dev_bytes;
    }
};

// Monotonic time in seconds.
double now_s();

// A pty end made raw (no echo, no line editing), and a write of every byte to a non-blocking or
// full line (waits for room instead of dropping).
void make_raw(int fd);
void write_all(int fd, const uint8_t *p, size_t n);

// A simulator of tools/ (a python3 program) as a child: it names its pty on its first line
// ("PTY <path>"), then takes one command a line on standard input and answers each with one line.
struct SimChild {
    pid_t pid = -1;
    std::string pty;
    // Runs python with the script and its arguments; false when it named no pty within 10 s.
    bool start(const char *python, const std::string &script, const std::vector<std::string> &args);
    // The next line of its output, or "" after timeout_ms.
    std::string line(int timeout_ms);
    // The command's answer line ("" when none came within 5 s); command: whether it was "ok".
    std::string ask(const std::string &c);
    bool command(const std::string &c) { return ask(c) == "ok"; }
    // "quit", then SIGKILL when it has not ended within 2 s.
    void stop();

private:
    int in_ = -1, out_ = -1;
    std::string buf_;
};

} // namespace pbench
