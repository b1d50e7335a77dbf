// Shell commands with a bounded wait, detached threads and the public wrappers.
#include "kora_cmd_utils.h"

#include "gw_cntl.h"
#include "pkl_cmd.h"
#include "subdev_limit.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

int64_t now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

struct popen_msgs {
    const char *short_read;
    const char *truncated;
};

// Reads the command's output until it closes the pipe or the wait ends. Output beyond the buffer
// is read and dropped, so a chatty command never blocks on a full pipe. True when the pipe closed.
bool read_output(const char *cmd, int fd, char *out, uint32_t size, const popen_msgs &m)
{
    uint32_t used = 0;
    bool truncated = false;
    int64_t deadline = now_ms() + KORA_CMD_WAIT_MS;
    char sink[512];
    for (;;) {
        int64_t left = deadline - now_ms();
        if (left <= 0) {
            printf("%s select timeout\n", cmd);
            break;
        }
        struct pollfd p = {fd, POLLIN, 0};
        int r = poll(&p, 1, (int)left);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            printf("%s:select failed\n", cmd);
            break;
        }
        if (r == 0)
            continue;
        ssize_t n;
        if (out && used + 1 < size)
            n = read(fd, out + used, size - 1 - used);
        else
            n = read(fd, sink, sizeof sink);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0) {
            if (out) {
                if (used == 0)
                    printf("%s:%s\n", cmd, m.short_read);
                if (truncated)
                    printf("%s\n", m.truncated);
                if (used > 0 && out[used - 1] == '\n')
                    out[--used] = '\0';
            }
            return true;
        }
        if (out && used + 1 < size) {
            used += (uint32_t)n;
            out[used] = '\0';
        } else if (out) {
            truncated = true;
        }
    }
    if (out && used > 0 && out[used - 1] == '\n')
        out[--used] = '\0';
    return false;
}

int popen_bounded(const char *cmd, char *out, uint32_t size, const popen_msgs &m)
{
    int fd = -1;
    pid_t pid = pkl_popen_group(cmd, &fd);
    if (pid < 0)
        return -1;
    if (out && size > 0)
        memset(out, 0, size);
    if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0)
        perror("fcntl:");
    bool ended = read_output(cmd, fd, out, size, m);
    close(fd);
    if (pid == 0)
        return 0;
    if (!ended) {
        // A command that outlives its wait would block its caller for good: end its group.
        kill(-pid, SIGTERM);
        usleep(100 * 1000);
        kill(-pid, SIGKILL);
        pkl_wait_pid(pid);
        return KORA_CMD_ERR_TIMEOUT;
    }
    return pkl_wait_pid(pid) < 0 ? -1 : 0;
}

} // namespace

int kora_cmd_popen_with_timeout(const char *cmd, char *out, uint32_t size)
{
    if (!cmd)
        return -1;
    return popen_bounded(cmd, size ? out : nullptr, size,
                         popen_msgs{"fread size is smaller than cmdOutMaxLen", "output truncated"});
}

int kora_cmd_popen_result(const char *cmd, char *out, uint32_t size)
{
    if (!cmd || !out || size == 0)
        return -1;
    return popen_bounded(cmd, out, size, popen_msgs{"fread size is smaller than result_len", "result truncated"});
}

int kora_cmd_popen_no_output(const char *cmd)
{
    if (!cmd)
        return -1;
    FILE *fp = pkl_popen(cmd, "r");
    if (!fp)
        return -1;
    return pkl_pclose(fp) < 0 ? -1 : 0;
}

int kora_cmd_exec(const char *fmt, ...)
{
    if (!fmt)
        return -1;
    char cmd[KORA_CMD_EXEC_MAX + 1];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(cmd, sizeof cmd, fmt, ap);
    va_end(ap);
    if (n < 0 || n > KORA_CMD_EXEC_MAX) {
        printf("exec-> command too long (%d)\n", n);
        return -1;
    }
    printf("exec-> %s\n", cmd);
    int st = pkl_system(cmd);
    if (st < 0 || !WIFEXITED(st))
        return -1;
    return WEXITSTATUS(st);
}

std::string kora_cmd_quote(const char *text)
{
    std::string q = "'";
    for (const char *p = text ? text : ""; *p; p++) {
        if (*p == '\'')
            q += "'\\''";
        else
            q += *p;
    }
    return q + "'";
}

int kora_thread_create_detached(pthread_t *thread, void *(*entry)(void *), void *arg)
{
    if (!thread || !entry)
        return -1;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int rt = pthread_create(thread, &attr, entry, arg);
    pthread_attr_destroy(&attr);
    if (rt != 0) {
        printf("Create Thread Fails %d\n", rt);
        return -1;
    }
    return 0;
}

int kora_thread_priority_of(int priority)
{
    return priority >= 1 && priority <= 99 ? priority : 99;
}

int kora_thread_create_with_priority(pthread_t *thread, void *(*entry)(void *), int priority)
{
    if (!thread || !entry)
        return -1;
    int prio = kora_thread_priority_of(priority);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    pthread_attr_setschedpolicy(&attr, SCHED_RR);
    struct sched_param sp = {};
    sp.sched_priority = prio;
    pthread_attr_setschedparam(&attr, &sp);
    printf("\nset thread priority:%d\n", prio);
    int rt = pthread_create(thread, &attr, entry, nullptr);
    pthread_attr_destroy(&attr);
    if (rt != 0) {
        printf("Create Thread Fails %d\n", rt);
        return -1;
    }
    return 0;
}

int kora_thread_cancel(pthread_t thread)
{
    return pthread_cancel(thread);
}

int kora_str_reverse_byte_pairs(char *text)
{
    if (!text)
        return 0;
    int len = (int)strlen(text);
    int groups = len / 2;
    for (int i = 0, j = groups - 1; i < j; i++, j--) {
        char a0 = text[2 * i], a1 = text[2 * i + 1];
        text[2 * i] = text[2 * j];
        text[2 * i + 1] = text[2 * j + 1];
        text[2 * j] = a0;
        text[2 * j + 1] = a1;
    }
    return len;
}

void kora_iot_set_gw_ext_stat(uint8_t stat)
{
    set_gw_ext_stat(stat);
}

DP_CNTL_S *kora_iot_ext_get_dp_cntl(const char *dev_id, uint8_t dpid)
{
    return get_dev_dp_cntl(dev_id, dpid);
}

int kora_iot_set_max_subdev_cnt(uint32_t count)
{
    return subdev_limit_set_max_cnt(count);
}

uint32_t kora_iot_get_subdev_cnt(void)
{
    return subdev_limit_get_dev_cnt();
}

int gw_is_subdev_cnt_over_max(void)
{
    return subdev_limit_is_cnt_over_max();
}
