// Shell commands with a bounded wait, detached threads, a byte-order helper for hexadecimal texts,
// and thin public wrappers for the subsystems that must not include the gateway's modules. These
// print their diagnostics on standard output.
//
// Every command text runs through the product's command runner. A caller that puts a value it has
// received or stored into a command quotes it as one argument (kora_cmd_quote) or does the work
// with file-system calls instead.
#pragma once

#include "dev_cntl.h"

#include <pthread.h>
#include <stdint.h>
#include <string>

#define KORA_CMD_WAIT_MS 5000
#define KORA_CMD_EXEC_MAX 127      // longest command text of kora_cmd_exec
#define KORA_CMD_ERR_TIMEOUT (-4)  // the command was still running after the wait and was ended

// Runs the command with its output on a pipe and reads at most size - 1 bytes of it (a final
// newline removed) within 5 s. 0 when the command ended within the wait; KORA_CMD_ERR_TIMEOUT when
// it did not (its process group is ended); -1 when it could not be started.
int kora_cmd_popen_with_timeout(const char *cmd, char *out, uint32_t size);
// The same, with every argument required (-1 otherwise).
int kora_cmd_popen_result(const char *cmd, char *out, uint32_t size);
// Runs the command and waits for it; -1 when it could not be started or closed, else 0.
int kora_cmd_popen_no_output(const char *cmd);
// Formats the command (at most 127 characters; a longer one is refused with -1, never run cut),
// runs it and gives its exit status, or -1 when the shell could not run or a signal ended it.
int kora_cmd_exec(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// The text as one single-quoted shell word.
std::string kora_cmd_quote(const char *text);

int kora_thread_create_detached(pthread_t *thread, void *(*entry)(void *), void *arg);
// SCHED_RR at the priority when it lies in 1..99, else 99.
int kora_thread_create_with_priority(pthread_t *thread, void *(*entry)(void *), int priority);
int kora_thread_cancel(pthread_t thread);
// The priority kora_thread_create_with_priority uses.
int kora_thread_priority_of(int priority);

// Reverses the order of the two-character groups of the text in place; its length.
int kora_str_reverse_byte_pairs(char *text);

void kora_iot_set_gw_ext_stat(uint8_t stat);
DP_CNTL_S *kora_iot_ext_get_dp_cntl(const char *dev_id, uint8_t dpid);
int kora_iot_set_max_subdev_cnt(uint32_t count); // 1 accepted, 0 refused
uint32_t kora_iot_get_subdev_cnt(void);
int gw_is_subdev_cnt_over_max(void);
