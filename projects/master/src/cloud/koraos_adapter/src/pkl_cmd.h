// The one runner of every command the product runs through the shell or fork/exec.
//
// Commands take logical paths. On the board they run as given. On a PC build, absolute product paths
// in the command (/customer, /appconfigs, /tmp, /sys, /dev/input, ...) are put under the root folder,
// and commands that would change the machine (reboot, the boot-loader environment tool, DHCP and NTP
// clients, network configuration, kills of other programs, ...) never run: the runner appends the
// command as one line to the record file /pc/commands.log under the root and answers as the board
// would (status 0, no output). A recorded reboot, halt or power-off then ends the process through the
// end hook (default: flush the standard streams and _exit(0)).
#pragma once

#include <stdio.h>
#include <sys/types.h>
#include <string>

// Like system(3): the wait status of "/bin/sh -c cmd", or -1 when the shell could not run.
int pkl_system(const char *cmd);

// Like popen(3)/pclose(3). A recorded command yields a stream with no data.
FILE *pkl_popen(const char *cmd, const char *mode);
int pkl_pclose(FILE *fp);

// Starts "/bin/sh -c cmd" in a process group of its own with its standard output on a pipe whose
// read end goes to *read_fd. Returns the shell's pid (also its group id), 0 for a recorded command
// (then *read_fd is at end of file at once), or -1 when it could not start.
pid_t pkl_popen_group(const char *cmd, int *read_fd);

// Waits for a child started by this runner: its wait status, or -1.
int pkl_wait_pid(pid_t pid);

// Runs argv (argv[0] looked up on PATH, or a logical path) without a shell and waits for it.
// Returns the wait status, or -1 when it could not start.
int pkl_run_argv(const char *const argv[]);

// Starts argv without a shell and without waiting; returns the child's pid, 0 for a recorded
// command, or -1 when it could not start.
pid_t pkl_spawn_argv(const char *const argv[]);

// The command text as it would really run (product paths rooted). Exposed for tests.
std::string pkl_cmd_rewrite(const char *cmd);

// True when the command would be recorded instead of run on a PC build.
bool pkl_cmd_is_recorded(const char *cmd);

// True when pid is a child, grandchild, ... of this process (walks the parents in /proc).
bool pkl_is_own_descendant(pid_t pid);

// Logical path of the record file.
#define PKL_CMD_RECORD_FILE "/pc/commands.log"

// What a recorded reboot does instead of rebooting; null restores the default.
void pkl_cmd_set_end_hook(void (*hook)(const char *cmd));
