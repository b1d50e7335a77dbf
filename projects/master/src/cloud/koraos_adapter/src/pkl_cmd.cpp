#include "pkl_cmd.h"

#include "pkl_root.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

extern char **environ;

namespace {

void default_end(const char *)
{
    fflush(stdout);
    fflush(stderr);
    _exit(0);
}

void (*volatile s_end_hook)(const char *) = default_end;

// First components of the product's own fixed paths, put under the root on a PC.
const char *const k_product_tops[] = {
    "customer", "appconfigs", "tmp", "sys", "var", "mnt", "data", "config", "misc", "pc",
};

bool is_product_path(const std::string &word)
{
    if (word.size() < 2 || word[0] != '/')
        return false;
    if (!pkl_path_is_rooted(word.c_str()))
        return false;
    size_t end = word.find('/', 1);
    std::string top = word.substr(1, end == std::string::npos ? std::string::npos : end - 1);
    for (const char *t : k_product_tops)
        if (top == t)
            return true;
    if (word.compare(0, 11, "/dev/input/") == 0 || word.compare(0, 9, "/dev/ttyS") == 0)
        return true;
    return false;
}

bool is_boundary(char c)
{
    return c == ' ' || c == '\t' || c == '\'' || c == '"' || c == '=' || c == '>' || c == '<' ||
           c == '(' || c == ';' || c == '|' || c == '&' || c == ':' || c == '\n' || c == '`';
}

// Machine-changing programs: recorded, never run, on a PC.
const char *const k_recorded[] = {
    "reboot", "poweroff", "halt", "shutdown", "fw_setenv", "udhcpc", "dhclient", "ntpd",
    "ntpdate", "hwclock", "route", "iwconfig", "iwpriv", "wpa_supplicant", "wpa_cli", "hostapd",
    "brctl", "iptables", "killall", "pkill", "insmod", "rmmod", "modprobe", "mount", "umount",
    "ifup", "ifdown", "sysctl", "hostname", "udhcpd", "dnsmasq", "telnetd",
};
const char *const k_ending[] = {"reboot", "poweroff", "halt", "shutdown"};

std::vector<std::string> split_words(const std::string &seg)
{
    std::vector<std::string> words;
    std::string cur;
    char quote = 0;
    for (char c : seg) {
        if (quote) {
            if (c == quote)
                quote = 0;
            else
                cur += c;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == ' ' || c == '\t' || c == '\n') {
            if (!cur.empty())
                words.push_back(cur), cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty())
        words.push_back(cur);
    return words;
}

// Splits a shell command at ; & | newline ` and $( outside quotes.
std::vector<std::string> split_segments(const char *cmd)
{
    std::vector<std::string> segs;
    std::string cur;
    char quote = 0;
    for (const char *p = cmd; *p; p++) {
        char c = *p;
        if (quote) {
            if (c == quote)
                quote = 0;
            cur += c;
            if (quote == '"' && c == '`') {
                segs.push_back(cur), cur.clear();
            }
            continue;
        }
        if (c == '\'' || c == '"') {
            quote = c;
            cur += c;
        } else if (c == ';' || c == '&' || c == '|' || c == '\n' || c == '`' || c == '(' || c == ')') {
            segs.push_back(cur), cur.clear();
        } else {
            cur += c;
        }
    }
    segs.push_back(cur);
    return segs;
}

std::string base_name(const std::string &w)
{
    size_t s = w.rfind('/');
    return s == std::string::npos ? w : w.substr(s + 1);
}

enum class Verdict { Run, Record, RecordAndEnd };

// Decides on one program with its arguments.
Verdict judge_words(const std::vector<std::string> &all)
{
    size_t i = 0;
    while (i < all.size() && (all[i].find('=') != std::string::npos && all[i][0] != '-' && all[i][0] != '/'))
        i++; // VAR=value prefixes
    while (i < all.size() && (all[i] == "sudo" || all[i] == "exec" || all[i] == "nohup" ||
                              all[i] == "busybox" || all[i] == "nice" || all[i] == "command"))
        i++;
    if (i >= all.size())
        return Verdict::Run;
    std::vector<std::string> w(all.begin() + i, all.end());
    std::string prog = base_name(w[0]);
    for (const char *e : k_ending)
        if (prog == e)
            return Verdict::RecordAndEnd;
    for (const char *r : k_recorded)
        if (prog == r)
            return Verdict::Record;
    if (prog == "ifconfig" || prog == "ip")
        return (prog == "ifconfig" ? w.size() <= 2
                                   : (w.size() <= 3 || w.back() == "show" || w[2] == "show" ||
                                      w[2] == "list"))
                   ? Verdict::Run
                   : Verdict::Record;
    if (prog == "date") {
        for (size_t k = 1; k < w.size(); k++)
            if (w[k] == "-s" || w[k].compare(0, 5, "--set") == 0)
                return Verdict::Record;
        return Verdict::Run;
    }
    if (prog == "kill") {
        // Killing our own children is the process registry's job; killing anything else is not a test's.
        bool any = false;
        for (size_t k = 1; k < w.size(); k++) {
            if (w[k].empty() || w[k][0] == '-')
                continue;
            char *end = nullptr;
            long pid = strtol(w[k].c_str(), &end, 10);
            if (*end != '\0' || pid <= 1 || !pkl_is_own_descendant((pid_t)pid))
                return Verdict::Record;
            any = true;
        }
        return any ? Verdict::Run : Verdict::Record;
    }
    return Verdict::Run;
}

Verdict judge(const char *cmd)
{
#ifndef PANEL_PC_BUILD
    (void)cmd;
    return Verdict::Run;
#else
    Verdict v = Verdict::Run;
    for (const std::string &seg : split_segments(cmd)) {
        Verdict s = judge_words(split_words(seg));
        if (s == Verdict::RecordAndEnd)
            return s;
        if (s == Verdict::Record)
            v = s;
    }
    return v;
#endif
}

pthread_mutex_t s_record_lock = PTHREAD_MUTEX_INITIALIZER;

// True when the record file already ends with this line.
bool ends_with_line(const std::string &path, const std::string &line)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool same = false;
    off_t size = lseek(fd, 0, SEEK_END);
    off_t want = (off_t)line.size();
    if (size >= want) {
        std::string tail(line.size() + 1, '\0');
        off_t from = size > want ? size - want - 1 : 0;
        ssize_t n = pread(fd, &tail[0], tail.size(), from);
        if (n == want + 1)
            same = tail[0] == '\n' && tail.compare(1, line.size(), line) == 0;
        else if (n == want && from == 0)
            same = tail.compare(0, line.size(), line) == 0;
    }
    close(fd);
    return same;
}

void record(const char *cmd, bool ending)
{
    std::string line(cmd);
    for (char &c : line)
        if (c == '\n' || c == '\r')
            c = ' ';
    line += '\n';
    pthread_mutex_lock(&s_record_lock);
    std::string path = pkl_path_s(PKL_CMD_RECORD_FILE);
    // A command repeated back to back (a DHCP client started again every second because the
    // recorded one never runs) is recorded once. A reboot always is: each one ends a run, and
    // whoever restarts the master tells them apart by the record.
    if (!ending && ends_with_line(path, line)) {
        pthread_mutex_unlock(&s_record_lock);
        return;
    }
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::string dir = path.substr(0, path.rfind('/'));
        mkdir(dir.c_str(), 0755);
        fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    }
    if (fd >= 0) {
        ssize_t w = write(fd, line.data(), line.size());
        (void)w;
        fsync(fd);
        close(fd);
    }
    pthread_mutex_unlock(&s_record_lock);
}

// Records a machine-changing command; true when the caller must not run it.
bool intercept(const char *cmd)
{
    Verdict v = judge(cmd);
    if (v == Verdict::Run)
        return false;
    record(cmd, v == Verdict::RecordAndEnd);
    if (v == Verdict::RecordAndEnd)
        s_end_hook(cmd);
    return true;
}

std::string argv_text(const char *const argv[])
{
    std::string text;
    for (size_t i = 0; argv[i]; i++) {
        if (i)
            text += ' ';
        text += argv[i];
    }
    return text;
}

// The same for a program run without a shell: its arguments are words, never shell separators.
bool intercept_argv(const char *const argv[])
{
#ifndef PANEL_PC_BUILD
    (void)argv;
    (void)&argv_text;
    return false;
#else
    std::vector<std::string> words;
    for (size_t i = 0; argv[i]; i++)
        words.emplace_back(argv[i]);
    Verdict v = judge_words(words);
    if (v == Verdict::Run)
        return false;
    std::string text = argv_text(argv);
    record(text.c_str(), v == Verdict::RecordAndEnd);
    if (v == Verdict::RecordAndEnd)
        s_end_hook(text.c_str());
    return true;
#endif
}

std::vector<std::string> rooted_argv(const char *const argv[])
{
    std::vector<std::string> v;
    for (size_t i = 0; argv[i]; i++)
        v.push_back(pkl_cmd_rewrite(argv[i]));
    return v;
}

pid_t spawn(const std::vector<std::string> &args)
{
    std::vector<char *> av;
    for (const std::string &s : args)
        av.push_back(const_cast<char *>(s.c_str()));
    av.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, av[0], nullptr, nullptr, av.data(), environ) != 0)
        return -1;
    return pid;
}

int wait_status(pid_t pid)
{
    int st = 0;
    while (waitpid(pid, &st, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return st;
}

} // namespace

bool pkl_is_own_descendant(pid_t pid)
{
    pid_t self = getpid();
    for (int depth = 0; depth < 64 && pid > 1; depth++) {
        char path[64];
        snprintf(path, sizeof(path), "/proc/%d/stat", (int)pid);
        FILE *f = fopen(path, "r");
        if (!f)
            return false;
        char buf[512];
        size_t n = fread(buf, 1, sizeof(buf) - 1, f);
        fclose(f);
        buf[n] = '\0';
        const char *rp = strrchr(buf, ')');
        int ppid = 0;
        char state = 0;
        if (!rp || sscanf(rp + 1, " %c %d", &state, &ppid) != 2)
            return false;
        if (ppid == self)
            return true;
        pid = ppid;
    }
    return false;
}

std::string pkl_cmd_rewrite(const char *cmd)
{
    std::string in = cmd ? cmd : "";
#ifndef PANEL_PC_BUILD
    return in;
#else
    if (pkl_root_get()[0] == '\0')
        return in;
    std::string out;
    size_t i = 0;
    while (i < in.size()) {
        if (in[i] == '/' && (i == 0 || is_boundary(in[i - 1]))) {
            size_t j = i;
            while (j < in.size() && !is_boundary(in[j]))
                j++;
            std::string word = in.substr(i, j - i);
            out += is_product_path(word) ? pkl_path_s(word) : word;
            i = j;
        } else {
            out += in[i++];
        }
    }
    return out;
#endif
}

bool pkl_cmd_is_recorded(const char *cmd)
{
    return cmd && judge(cmd) != Verdict::Run;
}

void pkl_cmd_set_end_hook(void (*hook)(const char *cmd))
{
    s_end_hook = hook ? hook : default_end;
}

int pkl_system(const char *cmd)
{
    if (!cmd)
        return -1;
    if (intercept(cmd))
        return 0;
    std::string real = pkl_cmd_rewrite(cmd);
    return wait_status(spawn({"/bin/sh", "-c", real}));
}

FILE *pkl_popen(const char *cmd, const char *mode)
{
    if (!cmd || !mode)
        return nullptr;
    if (intercept(cmd))
        return popen("true", mode);
    return popen(pkl_cmd_rewrite(cmd).c_str(), mode);
}

int pkl_pclose(FILE *fp)
{
    return fp ? pclose(fp) : -1;
}

pid_t pkl_popen_group(const char *cmd, int *read_fd)
{
    if (!cmd || !read_fd)
        return -1;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    if (intercept(cmd)) {
        close(fds[1]);
        *read_fd = fds[0];
        return 0;
    }
    std::string real = pkl_cmd_rewrite(cmd);
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    const char *av[] = {"/bin/sh", "-c", real.c_str(), nullptr};
    pid_t pid = -1;
    int rt = posix_spawn(&pid, av[0], &fa, &attr, const_cast<char *const *>(av), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    close(fds[1]);
    if (rt != 0) {
        close(fds[0]);
        return -1;
    }
    *read_fd = fds[0];
    return pid;
}

int pkl_wait_pid(pid_t pid)
{
    return pid > 0 ? wait_status(pid) : -1;
}

int pkl_run_argv(const char *const argv[])
{
    if (!argv || !argv[0])
        return -1;
    if (intercept_argv(argv))
        return 0;
    pid_t pid = spawn(rooted_argv(argv));
    return pid < 0 ? -1 : wait_status(pid);
}

pid_t pkl_spawn_argv(const char *const argv[])
{
    if (!argv || !argv[0])
        return -1;
    if (intercept_argv(argv))
        return 0;
    return spawn(rooted_argv(argv));
}
