// The process registry: the programs of the panel that the master starts and supervises, found
// by the base name of their path ("/customer/bin/omvex" and "omvex" name the same program).
//
// Programs are started without a shell through the command runner; their paths are logical. Kills
// alternate SIGKILL and SIGTERM process-wide, starting with SIGKILL. On the stored signal (SIGINT
// in this program) a thread of its own runs shutdown() of the component registered as "process":
// it kills every registered program, signals the whole process group and exits.
//
// Every operation holds one process-wide recursive lock for its whole duration.
#pragma once

#include "nubra_md.h"

#include <stdexcept>
#include <string>
#include <sys/types.h>
#include <vector>

namespace nubra {

struct process_item {
    std::string exePath;
    std::string args;
    bool background;
    std::string redirect;
    int pid;
    bool running;
};

class Process_utils : public MD {
public:
    // signo -1 installs nothing; otherwise that signal makes "process" shut down.
    explicit Process_utils(int signo);
    ~Process_utils() override;

    // Registers a program: false when it is not executable or an old instance of it will not die.
    bool reg(const std::string &exePath, const std::string &args, bool background,
             const std::string &redirect);
    // Kills any old instance, then starts the first program of that base name; 1 when its pid was
    // found right after the start.
    int run(const std::string &name);
    // Kills the program; 1 when it is gone and the item was marked stopped.
    int kill(const std::string &name);
    // Restarts every program marked running whose pid can no longer be found.
    void run_die();
    // Kills every registered program and marks it stopped; the program records stay.
    void kill_all();
    // Kills every registered program, runs the store-sync hook and the shutdown hook, signals the
    // whole process group (the master included: it may end by that signal), exits 0. Does not return.
    [[noreturn]] void shutdown();
    // A function shutdown() runs after the kills of the programs and before the signal to the
    // group (null: none). Set once at start-up.
    static void set_shutdown_hook(void (*hook)(void));
    // A function shutdown() runs after the kills of the programs and before the shutdown hook and
    // the signal to the group, to sync and close the stores (null: none). Set once at start-up.
    static void set_store_sync_hook(void (*hook)(void));

    // Fatal exit of the panel application: prints "exit code ", the status and the message to
    // standard error, then exit(status).
    [[noreturn]] static void exit(const char *message, int status);
    [[noreturn]] static void exit_code(int status);

    // First pid that "pidof <base name>" lists, or -1.
    int pidof_1st(const std::string &path);
    // Sends the next signal of the SIGKILL/SIGTERM toggle to pid (0: the whole process group).
    bool kill_9(int pid);
    // Signals every instance of the program until none is left, waiting 1 s + pause_ms between
    // tries; false after more than `tries` tries.
    bool kill_9(const std::string &name, int pause_ms, int tries);

    // The command text of an item: path, " " args, " >" redirect, " &".
    static std::string command_of(const process_item &item);
    // Base name as basename(3) gives it.
    static std::string _getFileName(const std::string &path);

    // A copy of the registered items (tests, diagnostics).
    std::vector<process_item> items() const;

private:
    std::vector<process_item> items_;
    int signo_ = -1;
};

} // namespace nubra

// Forwarders to the component registered as "process" (it must be registered). A null text
// argument throws std::logic_error.
bool mu_process_reg(const char *exePath, const char *args, bool background, const char *redirect);
int mu_process_run(const char *name);
int mu_process_kill(const char *name);
[[noreturn]] void mu_process_shutdown();
