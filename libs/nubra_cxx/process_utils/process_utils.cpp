#include "process_utils.h"

#include "pkl_cmd.h"
#include "pkl_root.h"
#include "quarn_log.h"
#include "nubra_assert.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

// The registry's own diagnostics go to standard error (the log file once redirected).
#define NUBRA_DBG(fmt, ...)                                                                        \
    do {                                                                                           \
        fprintf(stderr, "[%s:%d (%s)] " fmt "\n", quarn_log_base_name(__FILE__), __LINE__, __func__,  \
                ##__VA_ARGS__);                                                                    \
        fflush(stderr);                                                                            \
    } while (0)

namespace nubra {
namespace {

pthread_mutex_t s_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
void (*volatile s_shutdown_hook)(void);
void (*volatile s_store_sync_hook)(void);
bool s_toggle; // flipped by every signal sent: true -> SIGKILL, false -> SIGTERM
volatile sig_atomic_t s_signo = -1;

struct guard {
    guard() { pthread_mutex_lock(&s_lock); }
    ~guard() { pthread_mutex_unlock(&s_lock); }
};

// The signal is handed to a thread of its own through a pipe: the shutdown takes locks, runs
// commands and exits, none of which is allowed inside a signal handler.
int s_pipe[2] = {-1, -1};
pthread_once_t s_once = PTHREAD_ONCE_INIT;

void on_signal(int signo)
{
    int saved = errno;
    unsigned char b = (unsigned char)signo;
    ssize_t w = write(s_pipe[1], &b, 1);
    (void)w;
    errno = saved;
}

void *signal_thread(void *)
{
    for (;;) {
        unsigned char b;
        ssize_t n = read(s_pipe[0], &b, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return nullptr;
        if ((int)b != s_signo)
            continue;
        Process_utils *p = dynamic_cast<Process_utils *>(MD::get("process"));
        if (p)
            p->shutdown();
        QUARN_LOG_E("signal %d: no \"process\" component to shut down", (int)b);
    }
}

void start_signal_thread()
{
    if (pipe2(s_pipe, O_CLOEXEC) != 0) {
        QUARN_LOG_E("signal pipe: %s", strerror(errno));
        return;
    }
    fcntl(s_pipe[1], F_SETFL, fcntl(s_pipe[1], F_GETFL) | O_NONBLOCK);
    pthread_t t;
    int rc = pthread_create(&t, nullptr, signal_thread, nullptr);
    if (rc != 0) {
        QUARN_LOG_E("signal thread: %s", strerror(rc));
        return;
    }
    pthread_setname_np(t, "signal_wait");
    pthread_detach(t);
}

void sleep_ms(long ms)
{
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

std::vector<std::string> split_blanks(const std::string &s)
{
    std::vector<std::string> words;
    std::istringstream in(s);
    std::string w;
    while (in >> w)
        words.push_back(w);
    return words;
}

// Starts the item's program through the command runner: directly when there is no redirection,
// else through "sh -c exec ..." so the shell applies it and becomes the program.
void start_item(const process_item &item)
{
    std::vector<std::string> words;
    if (item.redirect.empty()) {
        words.push_back(item.exePath);
        for (const std::string &a : split_blanks(item.args))
            words.push_back(a);
    } else {
        std::string body = "exec " + item.exePath;
        if (!item.args.empty())
            body += " " + item.args;
        body += " >" + item.redirect;
        words = {"/bin/sh", "-c", body};
    }
    std::vector<const char *> argv;
    for (const std::string &w : words)
        argv.push_back(w.c_str());
    argv.push_back(nullptr);
    if (item.background)
        pkl_spawn_argv(argv.data());
    else
        pkl_run_argv(argv.data());
}

} // namespace

Process_utils::Process_utils(int signo)
{
    if (signo == -1)
        return;
    guard g;
    signo_ = signo;
    s_signo = signo;
    pthread_once(&s_once, start_signal_thread);
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (sigaction(signo, &sa, nullptr) != 0)
        QUARN_LOG_E("sigaction(%d): %s", signo, strerror(errno));
}

Process_utils::~Process_utils() = default;

std::string Process_utils::_getFileName(const std::string &path)
{
    // basename(3): trailing slashes do not count; "/" stays "/".
    size_t end = path.find_last_not_of('/');
    if (end == std::string::npos)
        return path.empty() ? std::string(".") : std::string("/");
    size_t start = path.rfind('/', end);
    return path.substr(start == std::string::npos ? 0 : start + 1,
                       end - (start == std::string::npos ? 0 : start + 1) + 1);
}

std::string Process_utils::command_of(const process_item &item)
{
    std::string cmd = item.exePath;
    if (!item.args.empty())
        cmd += " " + item.args;
    if (!item.redirect.empty())
        cmd += " >" + item.redirect;
    if (item.background)
        cmd += " &";
    return cmd;
}

std::vector<process_item> Process_utils::items() const
{
    guard g;
    return items_;
}

bool Process_utils::reg(const std::string &exePath, const std::string &args, bool background,
                        const std::string &redirect)
{
    guard g;
    if (access(pkl_path_s(exePath).c_str(), X_OK) != 0)
        return false;
    if (!kill_9(exePath, 50, 20))
        return false;
    items_.push_back(process_item{exePath, args, background, redirect, -1, false});
    return true;
}

int Process_utils::run(const std::string &name)
{
    guard g;
    if (!kill_9(name, 50, 20))
        return 0;
    std::string base = _getFileName(name);
    process_item *item = nullptr;
    for (process_item &it : items_)
        if (_getFileName(it.exePath) == base) {
            item = &it;
            break;
        }
    if (!item) {
        NUBRA_DBG("RUN  Failed... %s", name.c_str());
        return 0;
    }
    std::string cmd = command_of(*item);
    NUBRA_DBG("RUN: %s", cmd.c_str());
    start_item(*item);
    item->pid = pidof_1st(name);
    if (item->pid != -1) {
        NUBRA_DBG("running...pid %d", item->pid);
        item->running = true;
        return 1;
    }
    NUBRA_DBG("RUN  Failed... %s", name.c_str());
    return 0;
}

int Process_utils::kill(const std::string &name)
{
    guard g;
    if (!kill_9(name, 50, 20)) {
        NUBRA_DBG("KILL  Failed... %s", name.c_str());
        return 0;
    }
    std::string base = _getFileName(name);
    for (process_item &it : items_)
        if (_getFileName(it.exePath) == base) {
            it.pid = -1;
            it.running = false;
            return 1;
        }
    NUBRA_DBG("FOR_EACH  Failed... %s", name.c_str());
    return 0;
}

void Process_utils::run_die()
{
    guard g;
    for (size_t i = 0; i < items_.size(); i++) {
        if (!items_[i].running)
            continue;
        if (pidof_1st(items_[i].exePath) > 0)
            continue;
        std::string path = items_[i].exePath;
        NUBRA_DBG("守护->重启 %s", path.c_str());
        run(path);
    }
}

void Process_utils::kill_all()
{
    guard g;
    for (process_item &it : items_) {
        NUBRA_DBG("pid %d", it.pid);
        if (kill_9(it.exePath, 50, 20)) {
            it.pid = -1;
            it.running = false;
        }
    }
}

void Process_utils::shutdown()
{
    NUBRA_DBG("SHUTDOWN!!!");
    kill_all();
    // The group's signal may end this process too: the stores are synced and closed before it.
    if (void (*sync)(void) = s_store_sync_hook)
        sync();
    if (void (*hook)(void) = s_shutdown_hook)
        hook();
    kill_9(0);
    sleep_ms(1000);
    ::exit(0);
}

void Process_utils::set_shutdown_hook(void (*hook)(void))
{
    s_shutdown_hook = hook;
}

void Process_utils::set_store_sync_hook(void (*hook)(void))
{
    s_store_sync_hook = hook;
}

void Process_utils::exit(const char *message, int status)
{
    fflush(stdout);
    fprintf(stderr, "[%s:%d (%s)] exit code %d %s\n", quarn_log_base_name(__FILE__), __LINE__, __func__,
            status, message ? message : "");
    fflush(stderr);
    ::exit(status);
}

void Process_utils::exit_code(int status)
{
    ::exit(status);
}

int Process_utils::pidof_1st(const std::string &path)
{
    guard g;
    std::string cmd = "pidof " + _getFileName(path);
    NUBRA_DBG("%s", cmd.c_str());
    std::string out;
    if (nubra_popen_read(cmd.c_str(), out) != 0)
        return -1;
    const char *p = out.c_str();
    for (;;) {
        char *end = nullptr;
        unsigned long v = strtoul(p, &end, 10);
        if (end == p || v == 0 || v == (unsigned long)-1 || v > 0x7FFFFFFFul)
            return -1;
#ifdef PANEL_PC_BUILD
        // On a PC other programs of the same name may run beside the product (other roots, other
        // tests): only the master's own descendants count as its programs.
        if (!pkl_is_own_descendant((pid_t)v)) {
            p = end;
            continue;
        }
#endif
        return (int)v;
    }
}

bool Process_utils::kill_9(int pid)
{
    guard g;
    s_toggle = !s_toggle;
    int sig = s_toggle ? SIGKILL : SIGTERM;
    QUARN_LOG_W("kill  to pid: %d %d", sig, pid);
    if (::kill(pid, sig) != 0) {
        NUBRA_DBG("kill %s", strerror(errno));
        return false;
    }
    return true;
}

bool Process_utils::kill_9(const std::string &name, int pause_ms, int tries)
{
    guard g;
    for (int i = 0;; i++) {
        int pid = pidof_1st(name);
        if (pid < 1)
            return true;
        if (i > tries) {
            NUBRA_DBG("kill 次数超限 %d %d", i, tries);
            return false;
        }
        kill_9(pid);
        sleep_ms(1000);
        if (pause_ms > 0)
            sleep_ms(pause_ms);
        // A program the master started is its child: collect it once it died, so it does not
        // linger as a zombie (pidof no longer lists it either way).
        waitpid(pid, nullptr, WNOHANG);
    }
}

} // namespace nubra

namespace {

nubra::Process_utils *process_component()
{
    nubra::Process_utils *p = dynamic_cast<nubra::Process_utils *>(nubra::MD::get("process"));
    NUBRA_ASSERT(p != nullptr);
    return p;
}

const char *need(const char *text)
{
    if (!text)
        throw std::logic_error("null text argument");
    return text;
}

} // namespace

bool mu_process_reg(const char *exePath, const char *args, bool background, const char *redirect)
{
    return process_component()->reg(need(exePath), need(args), background, need(redirect));
}

int mu_process_run(const char *name)
{
    return process_component()->run(need(name));
}

int mu_process_kill(const char *name)
{
    return process_component()->kill(need(name));
}

void mu_process_shutdown()
{
    process_component()->shutdown();
}
