// The process-wide registry of the panel application's components, found by name.
//
// Components derive from nubra::MD and are registered by main right after construction; they live
// for the whole process and are never unregistered. The registry keeps the address only and never
// calls through it. Any thread may call any operation; one mutex serialises them and is never held
// while calling out.
#pragma once

#include <stdint.h>
#include <string>

namespace nubra {

class MD {
public:
    virtual ~MD() = default;

    // Registers component under name. A name already registered keeps its first component (the
    // call still succeeds). Running out of memory ends the process with status -1.
    static void reg(MD *component, const std::string &name);
    // The component registered under name, or null.
    static MD *get(const std::string &name);
    // get() every 10 ms until the name is registered; no time-out.
    static MD *wait_get(const std::string &name);

    // Status bits of an entry (0 at registration; 0 for an unknown name).
    static uint64_t status_get(const std::string &name);
    // OR / clear bits; 1 when the name (or, by pointer, the first entry in name order holding the
    // component) was found, 0 otherwise.
    static int status_set(const std::string &name, uint64_t bits);
    static int status_clear(const std::string &name, uint64_t bits);
    static int status_set_by_ptr(MD *component, uint64_t bits);
    static int status_clear_by_ptr(MD *component, uint64_t bits);
};

} // namespace nubra

// Runs command through the shell (the command runner) and puts its standard output, cut to the
// first 1024 bytes and to its first NUL, into out. Returns 0, or -1 when the command could not run
// (out then stays empty). The exit status is not looked at.
int nubra_popen_read(const char *command, std::string &out);
// Runs command as above and compares its output with expected: wholly when n < 0, else the first n
// characters. 0 equal, 1 different, -1 when the command could not run.
int nubra_popen_compare(const char *command, const char *expected, int n);
