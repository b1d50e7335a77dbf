// End to end on loopback, in a network namespace of its own: the local cloud (tools/cloud), the
// gateway layer in a process of its own (gw_node: the product's start-up order, one application
// device kind whose command callback reports at once), and beside it a bare MQTT echo client
// (mqtt_echo) over the same broker and TLS listener.
// - e2e_gateway: protocol-5 commands from the cloud's agent, one after another, timed from the
//   publish to the report's arrival at the agent (median as the time, p99 beside it), the log at
//   the master's default level (debug); e2e_gateway_warn: the same at warning level; e2e_echo: the same through the echo client. The ratio is the gateway's own cost.
// - gw_idle: the gateway process without devices: time from its start to the cloud session,
//   and its peak resident memory (VmHWM) once idle; gw_stored: the same with the devices bound
//   in an earlier run stored; echo_client: the echo client's start to its subscription and its
//   VmHWM (a bare TLS MQTT client, the baseline of both).
// - master_restart: the real master binary on a root activated once on the local cloud: time from
//   its start to its cloud session on a restart (stored activation record), and its VmHWM once
//   online and idle, without devices; master_zigbee_restart: the same with its Zigbee host on the
//   simulated NCP (tools/ncp_sim) holding that many lights joined and bound (128: 3 s after its
//   Zigbee network services run), beside the time those take; master_stored_restart: the same
//   roots without the radio's line (the master without Zigbee, its stored devices kept).
// - master_zb_dp_cmd: protocol-5 commands to the master's bound lights, each timed from its TLS
//   record at the master's socket to the sendUnicast frame on the simulator's pty, beside
//   zigbee-herdsman 0.57.4's ezsp adapter and one ASH frame's time on the line, with Zigbee alone
//   or with every radio of the README's run (the Bluetooth NCP, its gateway, a kit device and a mesh
//   light beside the lights);
//   master_lan_dp_report: On/Off commands from a phone's LAN session to the master's lights, each
//   timed at the master's sockets from the command's frame to the light's report leaving for the
//   phone, beside the same report leaving for the cloud;
//   master_zb_idle_switches: the context switches of the idle master (every thread, and each thread
//   name's share) per second, beside the echo client's.
// - master_memory: the master on its Zigbee root with 128 devices and with none, online and idle:
//   VmRSS, PSS and the resident share of each kind of mapping (/proc/PID/smaps);
//   master_trans_memory: its VmHWM online and idle with the translation engine started and the
//   zoo's translated light driven by its file, beside the same root without the engine's settings.
// - master_bt_dp_cmd: protocol-5 commands to a v2 beacon bound on the master's Bluetooth gateway
//   (the simulated Bluetooth NCP, tools/ble_ncp_sim), each timed as master_zb_dp_cmd times its own,
//   to the advertising data command carrying the beacon's frame on the simulator's pty;
//   master_bt_kit_dp_cmd: the same to a kit BLE device bound there, to the first write of its
//   session frame on the device's link;
//   master_bt_memory: the master's VmHWM online and idle with the Bluetooth gateway and the engine
//   started, two beacons (v1, v2) and the kit device bound, beside the same root without either
//   settings file; master_bt_kits_memory: the same with 20 kit devices bound and the Bluetooth
//   gateway for BLE devices alone, beside that root without its Bluetooth settings.
// - master_mesh_dp_cmd: protocol-5 commands to SIG mesh lights provisioned and bound on the master
//   through the simulated Bluetooth NCP's mesh (tools/ble_ncp_sim), each timed as master_zb_dp_cmd
//   times its own, to the generic client set (Generic OnOff) to that light on the simulator's pty;
//   master_mesh_memory: the master's VmHWM online and idle with 128 bound lights, beside the same
//   root without the Bluetooth NCP's settings file; master_mesh_start: restarts of that root to its
//   cloud session, beside the root with the mesh network and no lights.
// Needs the namespace (scripts/netns-run sets PANEL_TEST_NETNS): anywhere else it ends with 77.
#include "bench_util.h"

#include <benchmark/benchmark.h>
#include <cjson/cJSON.h>
#include <mbedtls/md5.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <initializer_list>
#include <iterator>
#include <map>
#include <string>
#include <vector>

extern char **environ;

namespace {

const char *UUID = "benche2e0123456789ab", *AUTHKEY = "AkEyBench0123456789abcdefghijklm";
constexpr int IDLE_MS = 1000; // time the processes stay idle before their peak memory is read

std::string g_dir;   // scratch folder
std::string g_state; // the local cloud's state folder
std::string g_dev, g_sec, g_lkey, g_ca;
int g_port = 0;
bool g_cloud_ok;
std::string g_bench_answers; // the cloud's fixed answers for the benchmark's devices (its state text)

std::string q(const std::string &s) { return "'" + s + "'"; }

int sh(const std::string &cmd, std::string *out = nullptr)
{
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return -1;
    char buf[4096];
    size_t n;
    std::string s;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        s.append(buf, n);
    int st = pclose(p);
    if (out)
        *out = s;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string cloud(const std::string &args)
{
    return std::string(PANEL_PYTHON) + " " + q(std::string(PANEL_SOURCE_DIR) + "/tools/cloud/cloud") + " --state " +
           q(g_state) + " " + args;
}

std::string jfield(cJSON *o, const char *a, const char *b = nullptr)
{
    cJSON *x = cJSON_GetObjectItem(o, a);
    if (b)
        x = cJSON_GetObjectItem(x, b);
    return cJSON_IsString(x) ? x->valuestring : cJSON_IsNumber(x) ? std::to_string(x->valueint) : "";
}

// The MQTT password of a device: lower-case hex of bytes 4..11 of the MD5 digest of its key.
std::string mqtt_password(const std::string &key)
{
    unsigned char d[16];
    mbedtls_md5_ret((const unsigned char *)key.data(), key.size(), d);
    char hex[17];
    for (int i = 0; i < 8; i++)
        snprintf(hex + 2 * i, 3, "%02x", d[4 + i]);
    return hex;
}

// Peak resident memory of a process in kB, from its status file.
long hwm_kb(pid_t pid)
{
    FILE *f = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (!f)
        return 0;
    char l[128];
    long v = 0;
    while (fgets(l, sizeof l, f))
        if (sscanf(l, "VmHWM: %ld", &v) == 1)
            break;
    fclose(f);
    return v;
}

// A helper process with a pipe to its input and one from its output; its error output goes to
// a log file in the scratch folder.
struct Child {
    pid_t pid = -1;
    int in = -1, out = -1;
    std::string buf;
    double started = 0;

    bool spawn(const std::vector<std::string> &args, const std::string &log)
    {
        int pin[2], pout[2];
        if (pipe(pin) != 0 || pipe(pout) != 0)
            return false;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, pin[0], 0);
        posix_spawn_file_actions_adddup2(&fa, pout[1], 1);
        posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_addclose(&fa, pin[1]);
        posix_spawn_file_actions_addclose(&fa, pout[0]);
        std::vector<char *> av;
        for (auto &a : args)
            av.push_back(const_cast<char *>(a.c_str()));
        av.push_back(nullptr);
        started = pbench::now_s();
        int r = posix_spawn(&pid, av[0], &fa, nullptr, av.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(pin[0]);
        close(pout[1]);
        in = pin[1];
        out = pout[0];
        if (r != 0)
            pid = -1;
        return r == 0;
    }
    // The next line of output that begins with prefix (its rest), or false after ms.
    bool line(const std::string &prefix, int ms, std::string *rest = nullptr)
    {
        double end = pbench::now_s() + ms / 1000.0;
        for (;;) {
            size_t nl;
            while ((nl = buf.find('\n')) != std::string::npos) {
                std::string l = buf.substr(0, nl);
                buf.erase(0, nl + 1);
                if (l.compare(0, prefix.size(), prefix) == 0) {
                    if (rest)
                        *rest = l.substr(prefix.size());
                    return true;
                }
            }
            int left = (int)((end - pbench::now_s()) * 1000);
            if (left <= 0)
                return false;
            struct pollfd p = {out, POLLIN, 0};
            if (poll(&p, 1, left) <= 0)
                continue;
            char b[1024];
            ssize_t n = read(out, b, sizeof b);
            if (n <= 0)
                return false;
            buf.append(b, (size_t)n);
        }
    }
    bool say(const char *text) { return write(in, text, strlen(text)) == (ssize_t)strlen(text); }
    long hwm_kb() const { return ::hwm_kb(pid); }
    // Closes its input and waits for its end (killed after 15 s).
    int finish()
    {
        if (pid < 0)
            return -1;
        close(in);
        int st = 0;
        for (int i = 0; i < 1500; i++) {
            if (waitpid(pid, &st, WNOHANG) == pid) {
                pid = -1;
                break;
            }
            usleep(10000);
        }
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
            pid = -1;
        }
        close(out);
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    ~Child()
    {
        if (pid > 0)
            finish();
    }
};

bool start_cloud()
{
    static bool tried = false;
    if (tried)
        return g_cloud_ok;
    tried = true;
    g_dir = pbench::scratch_dir();
    g_state = g_dir + "/cloud";
    // Registered before the start: a start or a set-up that fails still stops what came up and
    // removes the folder.
    atexit([] {
        sh(cloud("stop") + " >/dev/null 2>&1");
        if (pbench::failed())
            fprintf(stderr, "bench: %s stays, with the logs the failure names\n", g_dir.c_str());
        else if (!getenv("PANEL_BENCH_KEEP"))
            pbench::remove_tree(g_dir);
    });
    std::string out;
    if (sh(cloud("start") + " 2>&1", &out) != 0) {
        fprintf(stderr, "bench: the local cloud did not start: %s\n", out.c_str());
        return false;
    }
    cJSON *rt = cJSON_Parse(out.c_str());
    g_port = atoi(jfield(rt, "ports", "mqtts").c_str());
    g_ca = jfield(rt, "ca");
    cJSON_Delete(rt);
    if (sh(cloud(std::string("register --uuid ") + UUID + " --authkey " + AUTHKEY) + " 2>&1", &out) != 0)
        return false;
    cJSON *d = cJSON_Parse(out.c_str());
    g_dev = jfield(d, "devId");
    g_sec = jfield(d, "secKey");
    g_lkey = jfield(d, "localKey");
    cJSON_Delete(d);
    // The cloud's answers to the binding of the benchmark's devices: the schema of gw_node's kind.
    std::string schema = "[";
    for (int i = 1; i <= 10; i++)
        schema += std::string(i > 1 ? "," : "") + "{\"id\":" + std::to_string(i) +
                  ",\"mode\":\"rw\",\"property\":{\"type\":\"value\",\"min\":0,\"max\":100}}";
    schema += "]";
    cJSON *ans = cJSON_CreateObject();
    cJSON *api = cJSON_AddObjectToObject(ans, "api");
    cJSON *bind = cJSON_AddObjectToObject(api, "kora.device.sub.bind");
    cJSON_AddStringToObject(bind, "schemaId", "benchschm1");
    cJSON_AddStringToObject(bind, "schema", schema.c_str());
    cJSON_AddStringToObject(bind, "devId", "vBench0001");
    cJSON_AddItemToObject(cJSON_AddObjectToObject(api, "kora.device.sub.list"), "nodes", cJSON_CreateArray());
    char *t = cJSON_PrintUnformatted(ans);
    g_bench_answers = t;
    int r = sh(cloud("state --set " + q(t)) + " >/dev/null 2>&1");
    cJSON_free(t);
    cJSON_Delete(ans);
    return g_cloud_ok = r == 0 && !g_dev.empty() && g_port > 0;
}

// level: the log level (-1: the master's default, debug).
bool spawn_gw(Child &c, const std::string &root, int bind = 0, int level = -1)
{
    mkdir(root.c_str(), 0755);
    std::vector<std::string> a = {GW_NODE};
    if (level >= 0)
        a.insert(a.end(), {"-l", std::to_string(level)});
    a.insert(a.end(), {root, g_state, g_dev, g_sec, g_lkey});
    if (bind)
        a.push_back(std::to_string(bind));
    return c.spawn(a, g_dir + "/gw_node.log");
}

bool spawn_echo(Child &c)
{
    return c.spawn({MQTT_ECHO, "127.0.0.1", std::to_string(g_port), g_ca, g_dev, mqtt_password(g_sec),
                    "smart/device/in/" + g_dev, "smart/device/out/" + g_dev},
                   g_dir + "/mqtt_echo.log");
}

// A root with devices bound devices stored (bound once through the cloud, by a gw_node run).
const std::string *root_with(int devices)
{
    static std::map<int, std::string> roots;
    auto it = roots.find(devices);
    if (it != roots.end())
        return &it->second;
    std::string root = g_dir + "/root" + std::to_string(devices);
    Child c;
    if (!spawn_gw(c, root, devices) || !c.line("gw_node: bound", 20000 + devices * 2000)) {
        fprintf(stderr, "bench: binding %d devices failed (see %s/gw_node.log)\n", devices, g_dir.c_str());
        return nullptr;
    }
    if (c.finish() != 0)
        return nullptr;
    return &(roots[devices] = root);
}

// Times commands through the agent. 0 when done.
int latency(benchmark::State &state, int count)
{
    std::string out;
    std::string data = "{\"cid\":\"usrbench0000\",\"dps\":{\"{dp}\":{v}}}";
    // The gateway named: the master's rows register a second device with the cloud.
    if (sh(cloud("latency --dev " + g_dev + " --count " + std::to_string(count) + " --match '\"{dp}\":{v}}' 5 " +
                 q(data)) +
               " 2>&1",
           &out) != 0) {
        fprintf(stderr, "bench: latency run failed: %s\n", out.c_str());
        return -1;
    }
    cJSON *r = cJSON_Parse(out.c_str());
    double med = cJSON_GetNumberValue(cJSON_GetObjectItem(r, "median_us"));
    double p99 = cJSON_GetNumberValue(cJSON_GetObjectItem(r, "p99_us"));
    cJSON_Delete(r);
    state.SetIterationTime(med / 1e6);
    state.counters["median_us"] = med;
    state.counters["p99_us"] = p99;
    return 0;
}

void gateway_run(benchmark::State &state, int level)
{
    for (auto _ : state) {
        const std::string *root = start_cloud() ? root_with((int)state.range(1)) : nullptr;
        if (!root)
            return pbench::fail(state, "no local cloud or no bound device");
        Child gw;
        if (!spawn_gw(gw, *root, 0, level) || !gw.line("gw_node: online", 60000))
            return pbench::fail(state, "the gateway did not come online");
        if (latency(state, (int)state.range(0)) != 0)
            return pbench::fail(state, "latency run failed");
        state.counters["mem_kB"] = (double)gw.hwm_kb();
        gw.finish();
    }
}

void e2e_gateway(benchmark::State &state) { gateway_run(state, -1); }
// The same with the log at warning level: the share of the debug log in the gateway's cost.
void e2e_gateway_warn(benchmark::State &state) { gateway_run(state, 1); }

void e2e_echo(benchmark::State &state)
{
    for (auto _ : state) {
        if (!start_cloud())
            return pbench::fail(state, "no local cloud");
        Child e;
        if (!spawn_echo(e) || !e.line("ready", 30000))
            return pbench::fail(state, "the echo client did not subscribe");
        if (latency(state, (int)state.range(0)) != 0)
            return pbench::fail(state, "latency run failed");
        state.counters["mem_kB"] = (double)e.hwm_kb();
        e.finish();
    }
}

// Start of the gateway process to its cloud session, and its VmHWM once idle.
void gw_start(benchmark::State &state, const std::string &root, int devices)
{
    Child gw;
    std::string bound;
    if (!spawn_gw(gw, root) || !gw.line("gw_node: online ", 60000, &bound))
        return pbench::fail(state, "the gateway did not come online");
    double t = pbench::now_s() - gw.started;
    if (atoi(bound.c_str()) != devices)
        return pbench::fail(state, "the gateway did not load every stored device");
    usleep(IDLE_MS * 1000);
    std::string kb;
    if (!gw.say("hwm\n") || !gw.line("gw_node: hwm ", 5000, &kb))
        return pbench::fail(state, "no memory figure");
    state.SetIterationTime(t);
    state.counters["mem_kB"] = atof(kb.c_str());
    gw.finish();
}

void gw_idle(benchmark::State &state)
{
    static int run;
    for (auto _ : state) {
        if (!start_cloud())
            return pbench::fail(state, "no local cloud");
        gw_start(state, g_dir + "/idle" + std::to_string(run++), 0);
    }
}

void gw_stored(benchmark::State &state)
{
    for (auto _ : state) {
        const std::string *root = start_cloud() ? root_with((int)state.range(0)) : nullptr;
        if (!root)
            return pbench::fail(state, "no local cloud or no bound devices");
        gw_start(state, *root, (int)state.range(0));
    }
}

void echo_client(benchmark::State &state)
{
    for (auto _ : state) {
        if (!start_cloud())
            return pbench::fail(state, "no local cloud");
        Child e;
        if (!spawn_echo(e) || !e.line("ready", 30000))
            return pbench::fail(state, "the echo client did not subscribe");
        double t = pbench::now_s() - e.started;
        usleep(IDLE_MS * 1000);
        state.SetIterationTime(t);
        state.counters["mem_kB"] = (double)e.hwm_kb();
        e.finish();
    }
}

// --- the real master ---------------------------------------------------------------------------
// The product binary on a root of its own: its factory identity registered with the local cloud,
// the cloud settings pointing at it, a broker on 127.0.0.1:1883 for its UI link (the namespace is
// the benchmark's own). Activated once through the phone app's pairing step; the rows then
// measure restarts of the activated root (its stored activation record).
const char *M_UUID = "benchmaster00000001a", *M_AUTHKEY = "MaStErBench0123456789abcdefABCDE";
std::string g_mroot;
std::string g_mdev; // the master's device id at the cloud
std::string g_mlkey; // and its local key (the LAN sessions' handshake)
pid_t g_ui_broker = -1;

std::string slurp(const std::string &path, off_t from = 0)
{
    std::string s;
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return s;
    char b[65536];
    ssize_t n;
    while ((n = pread(fd, b, sizeof b, from)) > 0) {
        s.append(b, (size_t)n);
        from += n;
    }
    close(fd);
    return s;
}

bool put(const std::string &path, const std::string &text)
{
    FILE *f = fopen(path.c_str(), "w");
    if (!f)
        return false;
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    return fclose(f) == 0 && ok;
}

off_t file_size(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

// The master as a process group of its own, its log ("/tmp/kora.log" of its root) read from where
// it stood at the start.
struct Master {
    std::string root = g_mroot;
    pid_t pid = -1;
    double started = 0;
    off_t log_at = 0; // where the next read of the log begins
    std::string log;

    std::string log_path() const { return root + "/tmp/kora.log"; }
    bool start()
    {
        log_at = file_size(log_path());
        log.clear();
        std::string out = root + "/master.out";
        started = pbench::now_s();
        pid = fork();
        if (pid < 0)
            return false;
        if (pid == 0) {
            setsid();
            int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            setenv("PANEL_ROOT", root.c_str(), 1);
            execl(MASTER, "master", (char *)nullptr);
            _exit(127);
        }
        return true;
    }
    // Takes in what the log gained. The master cuts its log when it grows past its limit: reading
    // goes on from its start.
    void refresh()
    {
        if (file_size(log_path()) < log_at)
            log_at = 0;
        std::string more = slurp(log_path(), log_at);
        log_at += (off_t)more.size();
        log += more;
    }
    // How often the log (since the start) shows text.
    size_t count_log(const char *text)
    {
        refresh();
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            n++;
        return n;
    }
    // Whether the log shows text (written since the start) within ms; polled every 2 ms.
    bool wait_log(const char *text, int ms)
    {
        double end = pbench::now_s() + ms / 1000.0;
        size_t from = 0;
        for (;;) {
            refresh();
            if (log.find(text, from) != std::string::npos)
                return true;
            from = log.size() > strlen(text) ? log.size() - strlen(text) : 0;
            if (waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -1; // ended (its status does not matter here)
                return false;
            }
            if (pbench::now_s() > end)
                return false;
            usleep(2000);
        }
    }
    // SIGINT: the master ends its programs and its group; killed after 20 s.
    int stop()
    {
        if (pid < 0)
            return -1;
        kill(pid, SIGINT);
        int st = -1;
        for (int i = 0; i < 2000 && waitpid(pid, &st, WNOHANG) != pid; i++)
            usleep(10000);
        if (st == -1) {
            kill(-pid, SIGKILL);
            waitpid(pid, &st, 0);
        }
        pid = -1;
        return st;
    }
    ~Master()
    {
        if (pid > 0) {
            kill(-pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

bool cloud_flag(const char *flag)
{
    std::string out;
    if (sh(cloud("state") + " 2>/dev/null", &out) != 0)
        return false;
    cJSON *st = cJSON_Parse(out.c_str());
    bool on = cJSON_IsTrue(
        cJSON_GetObjectItem(cJSON_GetObjectItem(cJSON_GetObjectItem(st, "devices"), M_UUID), flag));
    cJSON_Delete(st);
    return on;
}

// The master's root, activated on the local cloud and stopped again; null when that failed.
const std::string *activated_master()
{
    static bool tried, ok;
    if (tried)
        return ok ? &g_mroot : nullptr;
    tried = true;
    if (!start_cloud())
        return nullptr;
    g_mroot = g_dir + "/master";
    for (const char *d : {"", "/appconfigs"})
        mkdir((g_mroot + d).c_str(), 0755);
    // The UI link's broker.
    std::string conf = g_dir + "/ui_broker.conf";
    put(conf, "listener 1883 127.0.0.1\nallow_anonymous true\npersistence false\nlog_dest none\n");
    g_ui_broker = fork();
    if (g_ui_broker == 0) {
        int fd = open("/dev/null", O_RDWR);
        dup2(fd, 0), dup2(fd, 1), dup2(fd, 2);
        execlp("mosquitto", "mosquitto", "-c", conf.c_str(), (char *)nullptr);
        _exit(127);
    }
    atexit([] {
        if (g_ui_broker > 0) {
            kill(g_ui_broker, SIGTERM);
            waitpid(g_ui_broker, nullptr, 0);
        }
    });
    std::string out;
    if (sh(cloud(std::string("register --uuid ") + M_UUID + " --authkey " + M_AUTHKEY) + " 2>&1", &out) != 0) {
        fprintf(stderr, "bench: registering the master failed: %s\n", out.c_str());
        return nullptr;
    }
    cJSON *reg = cJSON_Parse(out.c_str());
    g_mdev = jfield(reg, "devId");
    g_mlkey = jfield(reg, "localKey");
    cJSON_Delete(reg);
    // The endpoint settings, as scripts/run.sh writes them: the cloud's CA, its host names, ports
    // and the PSK listener's provisioning values.
    cJSON *rt = cJSON_Parse(slurp(g_state + "/cloud.json").c_str());
    cJSON *ports = cJSON_GetObjectItem(rt, "ports"), *tls = cJSON_GetObjectItem(rt, "tls");
    cJSON *cfg = cJSON_CreateObject();
    cJSON_AddStringToObject(cfg, "tls_root_ca", jfield(rt, "ca").c_str());
    cJSON *hosts = cJSON_AddObjectToObject(cfg, "dns_static");
    std::string hf = slurp(jfield(rt, "hosts_file"));
    for (size_t at = 0; at < hf.size();) {
        size_t nl = hf.find('\n', at);
        if (nl == std::string::npos)
            nl = hf.size();
        char ip[64], name[256];
        if (sscanf(hf.substr(at, nl - at).c_str(), "%63s %255s", ip, name) == 2 && strcmp(name, "localhost") != 0)
            cJSON_AddStringToObject(hosts, name, ip);
        at = nl + 1;
    }
    cJSON_AddStringToObject(cfg, "dns_host", jfield(rt, "discovery_host").c_str());
    cJSON_AddNumberToObject(cfg, "mqtt_port_tls", atoi(jfield(ports, "mqtts").c_str()));
    cJSON_AddNumberToObject(cfg, "mqtt_port_psk", atoi(jfield(ports, "mqtt_psk").c_str()));
    cJSON_AddNumberToObject(cfg, "mqtt_port", atoi(jfield(ports, "mqtt").c_str()));
    for (const char *k : {"builtin_psk", "hint_prefix", "ap_psk"})
        cJSON_AddStringToObject(cfg, (std::string("tls_") + k).c_str(), jfield(tls, k).c_str());
    char *t = cJSON_PrintUnformatted(cfg);
    bool written = put(g_mroot + "/appconfigs/cloud.json", t) &&
                   put(g_mroot + "/appconfigs/gw_identity.json",
                       std::string("{\"uuid\":\"") + M_UUID + "\",\"authkey\":\"" + M_AUTHKEY + "\"}") &&
                   put(g_mroot + "/appconfigs/netcheck.json",
                       "{\"ping_targets\":[\"127.0.0.1\"],\"ntp_host\":\"ntp.test.invalid\"}");
    cJSON_free(t);
    cJSON_Delete(cfg);
    cJSON_Delete(rt);
    if (!written)
        return nullptr;
    // The factory path: the direct session waits for the pairing token; pairing activates it.
    Master m;
    if (!m.start() || !m.wait_log("pro init over", 30000)) {
        fprintf(stderr, "bench: the master did not start (see %s)\n", g_mroot.c_str());
        return nullptr;
    }
    double end = pbench::now_s() + 30;
    while (!cloud_flag("direct_session") && pbench::now_s() < end)
        usleep(100000);
    if (sh(cloud(std::string("pair --uuid ") + M_UUID) + " 2>&1", &out) != 0 || !m.wait_log("net stat: online", 30000)) {
        fprintf(stderr, "bench: the master did not activate (see %s/tmp/kora.log): %s\n", g_mroot.c_str(),
                out.c_str());
        return nullptr;
    }
    int st = m.stop();
    ok = WIFEXITED(st) || WIFSIGNALED(st);
    return ok ? &g_mroot : nullptr;
}

// A root made once per key by Make (its path, empty when that failed): the one made before, or null
// when that failed or the master did not activate; a failure is not tried again.
template <class Key, std::string (*Make)(Key)> const std::string *root_once(Key key)
{
    static std::map<Key, std::string> roots;
    static std::map<Key, bool> tried;
    auto it = roots.find(key);
    if (it != roots.end())
        return &it->second;
    if (tried[key] || !activated_master())
        return nullptr;
    tried[key] = true;
    std::string root = Make(key);
    return root.empty() ? nullptr : &(roots[key] = root);
}

// A start of the activated master on root: the time from its start to "net stat: online" (its
// cloud session up), and its VmHWM after idle_ms online and idle.
void master_start(benchmark::State &state, const std::string &root, int idle_ms)
{
    Master m;
    m.root = root;
    if (!m.start() || !m.wait_log("net stat: online", 60000))
        return pbench::fail(state, "the master did not come online");
    double t = pbench::now_s() - m.started;
    usleep((useconds_t)idle_ms * 1000);
    long kb = hwm_kb(m.pid);
    if (m.log.find("enter reset factory") != std::string::npos)
        return pbench::fail(state, "the master lost its activation record");
    state.SetIterationTime(t);
    state.counters["mem_kB"] = (double)kb;
    m.stop();
}

// Restarts of the activated master without devices; range(0): the idle time before its VmHWM.
void master_restart(benchmark::State &state)
{
    for (auto _ : state) {
        if (!activated_master())
            return pbench::fail(state, "the master did not activate on the local cloud");
        master_start(state, g_mroot, (int)state.range(0));
    }
}

// --- the real master with its Zigbee host on the simulated NCP ---------------------------------
// Copies of the activated root whose dev/ttyS1 is the pty of a simulated NCP (tools/ncp_sim), so
// that the master starts its Zigbee host (thread mode) beside the cloud; a root without the link
// (master_restart, master_stored_restart) runs without Zigbee.
const char *ZB_READY = "__set_zigbee_channel_init succ"; // the Zigbee network services run
const char *MESH_READY = "set mesh info success"; // the mesh network is set at the NCP
std::vector<pid_t> g_ncp_sims;

// A simulator program of tools/ (its state in state, its pty at link) with its options args, as a
// process group of its own that ends with the benchmark; false when its pty did not appear.
bool start_sim(const std::string &script, const std::string &state, const std::string &link,
               const std::vector<std::string> &args)
{
    if (sh("mkdir -p " + q(state)) != 0)
        return false;
    if (g_ncp_sims.empty())
        atexit([] {
            for (pid_t p : g_ncp_sims) {
                kill(-p, SIGTERM);
                waitpid(p, nullptr, 0);
            }
        });
    std::string path = std::string(PANEL_SOURCE_DIR) + "/tools/" + script;
    std::vector<std::string> argv = {PANEL_PYTHON, path, "--serve", "--state", state, "--link", link};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t p = fork();
    if (p == 0) {
        setsid();
        int fd = open((state + "/sim.out").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(fd, 1), dup2(fd, 2);
        std::vector<char *> v;
        for (std::string &a : argv)
            v.push_back(&a[0]);
        v.push_back(nullptr);
        execv(PANEL_PYTHON, v.data());
        _exit(127);
    }
    if (p < 0)
        return false;
    g_ncp_sims.push_back(p);
    double end = pbench::now_s() + 10;
    while (access(link.c_str(), F_OK) != 0)
        if (pbench::now_s() > end)
            return false;
        else
            usleep(10000);
    return true;
}

// The simulated NCP with lights further on/off lights, its state in state, its pty at link.
bool start_ncp_sim(const std::string &state, const std::string &link, int lights)
{
    return start_sim("ncp_sim/ncp_sim.py", state, link,
                     {"--log", state + "/ncp.log", "--lights", std::to_string(lights), "--frame-times",
                      state + "/frames.log"});
}

// A command line of a running simulator (tool: "ncp_sim/ncp", "ble_ncp_sim/ble") and its answer.
std::string sim_ctl(const char *tool, const std::string &state, const std::string &args)
{
    std::string out;
    sh(std::string(PANEL_PYTHON) + " " + q(std::string(PANEL_SOURCE_DIR) + "/tools/" + tool) + " --state " +
           q(state) + " " + args + " 2>&1",
       &out);
    return out;
}

std::string ncp(const std::string &state, const std::string &args) { return sim_ctl("ncp_sim/ncp", state, args); }

// A copy of the activated root at root whose dev/ttyS1 is the pty of a simulated NCP of its own
// (its state in state, lights further on/off lights).
bool copy_on_ncp_sim(const std::string &root, const std::string &state, int lights)
{
    return sh("cp -a " + q(g_mroot) + " " + q(root) + " && mkdir -p " + q(root + "/dev")) == 0 &&
           start_ncp_sim(state, root + "/dev/ttyS1", lights);
}

// Joining opened from the cloud (for its longest time, 254 s) on the running master m.
bool open_joining(Master &m)
{
    const char *opened = "Host receive join open.";
    size_t n = m.count_log(opened);
    std::string out;
    if (sh(cloud("send --dev " + g_mdev + " 200 '{\"type\":1,\"time\":254}'") + " 2>&1", &out) != 0) {
        fprintf(stderr, "bench: joining did not open: %s\n", out.c_str());
        return false;
    }
    double end = pbench::now_s() + 10;
    while (m.count_log(opened) <= n)
        if (pbench::now_s() > end) {
            fprintf(stderr, "bench: joining did not open (see %s/tmp/kora.log)\n", m.root.c_str());
            return false;
        } else {
            usleep(10000);
        }
    return true;
}

// While it lives, the local cloud binds sub-devices as it does for a user (each product's schema,
// its node's device id), not with the fixed answer of the benchmark's devices (gw_node's kind).
struct CloudBinds {
    bool ok = sh(cloud(R"(state --set '{"api":{"kora.device.sub.bind":null}}')") + " >/dev/null 2>&1") == 0;
    ~CloudBinds() { restore(); }
    // The fixed answer again; false when that failed.
    bool restore()
    {
        bool was = ok;
        ok = false;
        return !was || sh(cloud("state --set " + q(g_bench_answers)) + " >/dev/null 2>&1") == 0;
    }
};

// A copy of the activated root whose dev/ttyS1 is the pty of a simulated NCP of its own, with
// devices on/off lights joined, interviewed and bound through the cloud as a user binds them (their
// product's schema, DP 1 a bool switch, so that their reports compose as the light's; one after
// another, as a user pairs them), and stopped again; its path, empty when that failed. The
// simulator keeps running across the restarts, as scripts/run.sh keeps it, and keeps the network
// formed by the first start.
std::string make_zigbee_root(int devices)
{
    std::string root = g_dir + "/master_zb" + std::to_string(devices), state = root + "-ncp";
    if (!copy_on_ncp_sim(root, state, devices))
        return "";
    CloudBinds binds;
    Master m;
    m.root = root;
    if (!binds.ok || !m.start() || !m.wait_log(ZB_READY, 60000)) {
        fprintf(stderr, "bench: the master's Zigbee side did not come up (see %s/tmp/kora.log, %s)\n", root.c_str(),
                state.c_str());
        return "";
    }
    // Each light joins, is interviewed and bound (the simulator's bulk lights: EUI-64
    // 00158d0000100000 upward); joining is opened from the cloud (for its longest time, 254 s)
    // before every 64th.
    for (int i = 0; i < devices; i++) {
        if (i % 64 == 0 && !open_joining(m))
            return "";
        std::string r = ncp(state, "zoo join bulk" + std::to_string(i));
        char eui[17];
        snprintf(eui, sizeof eui, "00158d%010x", 0x100000 + i);
        if (r.compare(0, 2, "ok") != 0 ||
            !m.wait_log((std::string("device bind success inform,the devid is ") + eui).c_str(), 30000)) {
            fprintf(stderr, "bench: light %d did not get bound (%s; see %s/tmp/kora.log)\n", i, r.c_str(),
                    root.c_str());
            return "";
        }
    }
    m.stop();
    return binds.restore() ? root : "";
}

const std::string *zigbee_master(int devices) { return root_once<int, make_zigbee_root>(devices); }

// The end of the status query a start of the Zigbee network services makes of every bound device,
// one after another (at most one a second): the start's own traffic on the radio's line.
const char *ZB_QUERIED = "query finish, start close filterlink timer";

// Whether the master itself restarted (the first start after a binding fetches the new devices'
// schema and restarts once, about a minute in) or ended: the run is made again.
bool master_restarted(Master &m);

// What follows the status query: 8 s later a broadcast read of every device and their answers,
// 1 s after it the query of the sleeping devices.
constexpr int ZB_QUERY_TAIL_MS = 14000;

// Starts the master m on its root and waits until it is online with its Zigbee network services
// up (and ready, when given, in its log) and the start's own traffic on the radio's line is over
// (the status query of its bound devices and what follows it). A master that restarts itself
// meanwhile is started once more. False when it did not get there.
bool start_settled(Master &m, int devices, const char *ready = nullptr)
{
    for (int attempt = 0; attempt < 2; attempt++) {
        if (attempt)
            m.stop();
        if (!m.start())
            return false;
        if (m.wait_log("net stat: online", 60000) && m.wait_log(ZB_READY, 60000) &&
            (!ready || m.wait_log(ready, 60000)) && m.wait_log(ZB_QUERIED, 60000 + devices * 1500)) {
            usleep(ZB_QUERY_TAIL_MS * 1000);
            if (!master_restarted(m))
                return true;
        }
        if (!master_restarted(m))
            return false;
    }
    return false;
}

// A copy of root at copy (made once) with these files of it taken away; null when root is null or
// the copy failed.
const std::string *root_without(const std::string *root, const std::string &copy,
                                const std::vector<std::string> &files)
{
    static std::map<std::string, std::string> made;
    auto it = made.find(copy);
    if (it != made.end())
        return &it->second;
    std::string cmd = root ? "cp -a " + q(*root) + " " + q(copy) + " && rm -f" : "";
    for (const std::string &f : files)
        cmd += " " + q(copy + f);
    if (!root || sh(cmd) != 0)
        return nullptr;
    return &(made[copy] = copy);
}

// The same root with the radio's line taken away: the master runs without Zigbee, its stored
// sub-devices as they are.
const std::string *without_zigbee(int devices)
{
    return root_without(zigbee_master(devices), g_dir + "/master_nozb" + std::to_string(devices), {"/dev/ttyS1"});
}

// A restart of the master on root: the time to its cloud session and its VmHWM as master_start
// measures them, idle_ms after its Zigbee network services run (when zigbee), and the time to
// those (counter zb_ready_us).
void master_zb_start(benchmark::State &state, const std::string &root, bool zigbee, int idle_ms)
{
    Master m;
    m.root = root;
    if (!m.start() || !m.wait_log("net stat: online", 60000))
        return pbench::fail(state, "the master did not come online");
    double t = pbench::now_s() - m.started;
    if (zigbee) {
        if (!m.wait_log(ZB_READY, 60000))
            return pbench::fail(state, "the master's Zigbee network services did not start");
        state.counters["zb_ready_us"] = (pbench::now_s() - m.started) * 1e6;
    }
    usleep((useconds_t)idle_ms * 1000);
    long kb = hwm_kb(m.pid);
    if (m.log.find("enter reset factory") != std::string::npos)
        return pbench::fail(state, "the master lost its activation record");
    state.SetIterationTime(t);
    state.counters["mem_kB"] = (double)kb;
    m.stop();
}

// Restarts of the activated master with its Zigbee host on the simulated NCP; range(0): the idle
// time before its VmHWM, range(1): the joined and bound devices it holds.
void master_zigbee_restart(benchmark::State &state)
{
    for (auto _ : state) {
        const std::string *root = zigbee_master((int)state.range(1));
        if (!root)
            return pbench::fail(state, "no master root with its Zigbee devices on the simulated NCP");
        master_zb_start(state, *root, true, (int)state.range(0));
    }
}

// The same roots without the radio's line: the master without Zigbee, its stored devices kept.
void master_stored_restart(benchmark::State &state)
{
    for (auto _ : state) {
        const std::string *root = without_zigbee((int)state.range(1));
        if (!root)
            return pbench::fail(state, "no master root with its Zigbee devices on the simulated NCP");
        master_zb_start(state, *root, false, (int)state.range(0));
    }
}


// --- a Zigbee DP command on the real master, beside zigbee-herdsman -----------------------------
// The master restarted on the root of master_zigbee_restart with that many lights bound; count
// protocol-5 On/Off commands from the cloud's agent (through its control API), one after another,
// round the lights, each once the simulator's line has been quiet for 100 ms. Each is timed outside the master's code: from its TLS record at the master's socket (a capture of the
// loopback interface: the broker's first record of 100 bytes or more to the master after the
// send) to the simulator's reading of the sendUnicast frame to that light (its frame-time file). Beside it,
// zigbee-herdsman 0.57.4's ezsp adapter sends the same On/Off through its API to the same
// simulator program with the same lights, timed from the API call to the same reading; and one 29-byte ASH frame's time
// on the line at 115200 bit/s (10 bits a byte).
constexpr double ASH_FRAME_US = 29 * 10 * 1e6 / 115200;
constexpr uint8_t SEND_UNICAST = 0x34;

double wall_s()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

// Times of the frames of id fid in a frame-time file ("<seconds> 0x<id>[ 0x<node>[ <data hex>]]"
// lines), to node only when node is not -1, and only those whose data holds data_hex when given.
std::vector<double> frame_times(const std::string &path, uint8_t fid, int node = -1, const char *data_hex = nullptr)
{
    std::vector<double> out;
    std::string text = slurp(path);
    for (size_t at = 0; at < text.size();) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos)
            break;
        double t = 0;
        unsigned id = 0, dest = 0;
        int n = sscanf(text.substr(at, nl - at).c_str(), "%lf 0x%x 0x%x", &t, &id, &dest);
        if (n >= 2 && id == fid && (node < 0 || (n == 3 && (int)dest == node)) &&
            (!data_hex || text.substr(at, nl - at).find(data_hex) != std::string::npos))
            out.push_back(t);
        at = nl + 1;
    }
    return out;
}

// Waits until the frame-time file has not grown for quiet_ms (at most 1 s): the traffic a
// command leaves (the light's answer, the gateway's reads) is over before the next.
void wait_quiet(const std::string &path, int quiet_ms)
{
    double end = pbench::now_s() + 1, since = pbench::now_s();
    off_t size = file_size(path);
    while (pbench::now_s() < end && pbench::now_s() - since < quiet_ms / 1000.0) {
        usleep(5000);
        off_t now = file_size(path);
        if (now != size) {
            size = now;
            since = pbench::now_s();
        }
    }
}

// The first time in sorted times at or after t (0 when none).
double first_after(const std::vector<double> &times, double t)
{
    for (double v : times)
        if (v >= t)
            return v;
    return 0;
}

// Median and p99 of samples (seconds) in microseconds.
void put_quantiles(benchmark::State &state, std::vector<double> v, const char *prefix)
{
    std::sort(v.begin(), v.end());
    state.counters[std::string(prefix) + "median_us"] = v[v.size() / 2] * 1e6;
    state.counters[std::string(prefix) + "p99_us"] = v[std::min(v.size() - 1, v.size() * 99 / 100)] * 1e6;
}

bool master_restarted(Master &m)
{
    return m.count_log("should reboot now") > 0 || m.pid < 0 || waitpid(m.pid, nullptr, WNOHANG) == m.pid;
}

// One command through the local cloud's control API (what `cloud send` does, without starting a
// program each time): POST /send on its control port. True when it answered 200.
bool cloud_send(int port, const std::string &body)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, (struct sockaddr *)&a, sizeof a) != 0) {
        if (fd >= 0)
            close(fd);
        return false;
    }
    std::string req = "POST /send HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    bool ok = write(fd, req.data(), req.size()) == (ssize_t)req.size();
    std::string rsp;
    char b[1024];
    ssize_t n;
    while (ok && (n = read(fd, b, sizeof b)) > 0)
        rsp.append(b, (size_t)n);
    close(fd);
    return ok && (rsp.compare(0, 12, "HTTP/1.0 200") == 0 || rsp.compare(0, 12, "HTTP/1.1 200") == 0);
}

std::string light_eui(int i)
{
    char eui[17];
    snprintf(eui, sizeof eui, "00158d%010x", 0x100000 + i);
    return eui;
}

// zigbee-herdsman's sends to the first of lights on a simulator of its own (the same program with
// the same lights, its state in state, where herdsman forms its network): the latencies (s), or
// empty (why in *err) when Node or the npm peer is not there.
std::vector<double> herdsman_sends(const std::string &state, int lights, int count, std::string *err)
{
    std::vector<double> lat;
    const char *bdir = getenv("PANEL_BENCH_DIR");
    std::string build = bdir ? bdir : g_dir, out;
    if (sh(std::string(PANEL_SOURCE_DIR) + "/scripts/npm-peers.sh " + q(build) + " zigbee-herdsman 2>&1", &out) != 0) {
        *err = "no zigbee-herdsman: " + out;
        return lat;
    }
    std::string copy = state, link = copy + "/tty";
    if (sh("rm -rf " + q(copy)) != 0 || !start_ncp_sim(copy, link, lights)) {
        *err = "the simulator for zigbee-herdsman did not start";
        return lat;
    }
    pid_t sim = g_ncp_sims.back();
    g_ncp_sims.pop_back();
    // The first light's node id on the simulator.
    std::string list = ncp(copy, "zoo list"), eui = light_eui(0), node;
    size_t at = list.find(":" + eui);
    if (at != std::string::npos && at >= 6)
        node = list.substr(at - 6, 6);
    double started = wall_s();
    sh("node " + q(std::string(PANEL_SOURCE_DIR) + "/tools/ncp_sim/herdsman_send.js") + " " + q(build + "/npm-peers") +
           " " + q(link) + " " + q(copy) + " 0x" + eui + " " + (node.empty() ? "0x0001" : node) + " " +
           std::to_string(count) + " 30 2>" + q(copy + "/herdsman.err"),
       &out);
    kill(-sim, SIGTERM);
    waitpid(sim, nullptr, 0);
    // Its last line is the JSON answer (the adapter's debug lines come before it).
    size_t last = out.rfind("\n{");
    cJSON *r = cJSON_Parse(out.c_str() + (last == std::string::npos ? 0 : last + 1));
    cJSON *calls = cJSON_GetObjectItem(r, "calls");
    std::vector<double> frames = frame_times(copy + "/frames.log", SEND_UNICAST);
    for (int i = 0; i < cJSON_GetArraySize(calls); i++) {
        double c = cJSON_GetNumberValue(cJSON_GetArrayItem(calls, i)) / 1000.0;
        double f = c >= started ? first_after(frames, c) : 0;
        if (f > 0)
            lat.push_back(f - c);
    }
    if (lat.empty())
        *err = "zigbee-herdsman sent nothing: " + out.substr(0, 300);
    cJSON_Delete(r);
    return lat;
}

// The broker's TLS records to the master, captured on the loopback interface (dumpcap) while
// commands go out through the local cloud's control API (its port in control).
struct RecordCapture {
    std::string path = g_dir + "/dp_cmd.pcapng";
    pid_t pid = -1;
    int control = 0;

    std::string mqtts, mqtt_psk; // the broker's listeners the master may use

    // By default the broker's records to the master; with lan_port, the master's records to the
    // broker and both directions of that TCP port.
    bool start(int lan_port = 0)
    {
        // The agent's plain listener is left out.
        cJSON *rt = cJSON_Parse(slurp(g_state + "/cloud.json").c_str());
        cJSON *ports = cJSON_GetObjectItem(rt, "ports");
        mqtts = jfield(ports, "mqtts");
        mqtt_psk = jfield(ports, "mqtt_psk");
        std::string filter = lan_port ? "tcp port " + std::to_string(lan_port) + " or tcp dst port " + mqtts +
                                            " or tcp dst port " + mqtt_psk
                                      : "tcp src port " + mqtts + " or tcp src port " + mqtt_psk;
        control = atoi(jfield(ports, "control").c_str());
        cJSON_Delete(rt);
        unlink(path.c_str());
        pid = fork();
        if (pid == 0) {
            int fd = open("/dev/null", O_RDWR);
            dup2(fd, 0), dup2(fd, 1), dup2(fd, 2);
            execlp("dumpcap", "dumpcap", "-q", "-i", "lo", "-f", filter.c_str(), "-w", path.c_str(), (char *)nullptr);
            _exit(127);
        }
        usleep(1000 * 1000); // the capture runs
        return pid > 0 && control > 0;
    }
    void stop()
    {
        if (pid <= 0)
            return;
        kill(pid, SIGINT);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
    // Ends the capture; the latency of each command sent at sent[i]: from its record (the first of
    // 100 bytes or more after its send and before the next command's send) to line(i, record), the
    // time its frame reached the radio's line (0: never). A command whose record the capture
    // missed is left out.
    template <class Line>
    std::vector<double> latencies(const std::vector<double> &sent, Line line, std::vector<double> *at = nullptr)
    {
        usleep(200 * 1000);
        stop();
        std::string out;
        sh("tshark -r " + q(path) + " -Y 'tcp.len >= 100' -T fields -e frame.time_epoch 2>/dev/null", &out);
        std::vector<double> records;
        for (size_t at = 0; at < out.size();) {
            size_t nl = out.find('\n', at);
            if (nl == std::string::npos)
                nl = out.size();
            double t = atof(out.substr(at, nl - at).c_str());
            if (t > 0)
                records.push_back(t);
            at = nl + 1;
        }
        std::vector<double> lat;
        for (size_t i = 0; i < sent.size(); i++) {
            double r = first_after(records, sent[i]);
            if (r <= 0 || (i + 1 < sent.size() && r >= sent[i + 1]))
                continue;
            double u = line(i, r);
            if (u > 0) {
                lat.push_back(u - r);
                if (at)
                    at->push_back(r);
            }
        }
        return lat;
    }
    // Ends the capture: every segment with data, in order, as {time, source port, destination
    // port, length}.
    struct Segment {
        double t;
        int sport, dport, len;
    };
    std::vector<Segment> segments()
    {
        usleep(200 * 1000);
        stop();
        std::string out;
        sh("tshark -r " + q(path) + " -Y 'tcp.len > 0' -T fields -e frame.time_epoch -e tcp.srcport -e tcp.dstport "
           "-e tcp.len 2>/dev/null",
           &out);
        std::vector<Segment> v;
        for (size_t at = 0; at < out.size();) {
            size_t nl = out.find('\n', at);
            if (nl == std::string::npos)
                nl = out.size();
            Segment g = {0, 0, 0, 0};
            if (sscanf(out.substr(at, nl - at).c_str(), "%lf %d %d %d", &g.t, &g.sport, &g.dport, &g.len) == 4)
                v.push_back(g);
            at = nl + 1;
        }
        return v;
    }
    ~RecordCapture() { stop(); }
};

int dp_cmd_run(benchmark::State &state, int attempt);
const std::string *radio_master(int devices);

// Runs run(state, attempt) once more when it returns 1 (the master restarted itself meanwhile).
template <class Run> void run_twice(benchmark::State &state, Run run)
{
    for (auto _ : state)
        for (int attempt = 0; attempt < 2; attempt++)
            if (run(state, attempt) <= 0)
                break; // measured (0) or failed (-1)
}

// count protocol-5 commands of the master m (online) through the local cloud's control API, one
// after another, each once the NCP's frame-time file frames has been quiet for quiet_ms: command i
// carries the data text data(i) and has reached the NCP's line when frame(i, since) finds its
// frame at or after since (its time, 0 when none). Each is timed from its TLS record at the
// master's socket to its frame; median and p99 go to the counters, the median is the time.
// Returns what a run of run_twice returns (1: the master restarted itself meanwhile, attempt 0).
template <class Data, class Frame>
int timed_commands(benchmark::State &state, int attempt, Master &m, const std::string &frames, int count,
                   int quiet_ms, Data data, Frame frame)
{
    RecordCapture capture;
    if (!capture.start())
        return pbench::fail(state, "the capture of the broker's records did not start"), -1;
    std::vector<double> sent;
    for (int i = 0; i < count; i++) {
        wait_quiet(frames, quiet_ms);
        double a = wall_s();
        bool reached = cloud_send(capture.control, "{\"devId\":\"" + g_mdev + "\",\"protocol\":5,\"data\":\"" +
                                                       data(i) + "\"}");
        for (double end = pbench::now_s() + 5; reached && frame(i, a) == 0; usleep(2000))
            reached = pbench::now_s() < end;
        if (!reached) {
            capture.stop();
            if (attempt == 0 && master_restarted(m))
                return 1;
            return pbench::fail(state, "a command did not reach the simulated NCP"), -1;
        }
        sent.push_back(a);
    }
    std::vector<double> at;
    std::vector<double> lat = capture.latencies(sent, [&](size_t i, double r) { return frame((int)i, r); }, &at);
    m.stop();
    // The slowest commands with their records' times (UTC), to find them in the logs.
    std::vector<size_t> order(lat.size());
    for (size_t i = 0; i < order.size(); i++)
        order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return lat[a] > lat[b]; });
    fprintf(stderr, "bench: slowest commands:");
    for (size_t i = 0; i < order.size() && i < 5; i++) {
        time_t t = (time_t)at[order[i]];
        struct tm tm;
        gmtime_r(&t, &tm);
        fprintf(stderr, " %.2f ms at %02d:%02d:%02d.%03d", lat[order[i]] * 1e3, tm.tm_hour, tm.tm_min, tm.tm_sec,
                (int)((at[order[i]] - (double)t) * 1000));
    }
    fprintf(stderr, "\n");
    if (lat.size() < sent.size() * 95 / 100)
        return pbench::fail(state, "the capture did not show the commands' records"), -1;
    state.counters["commands_timed"] = (double)lat.size();
    put_quantiles(state, lat, "");
    state.SetIterationTime(state.counters["median_us"] / 1e6);
    return 0;
}

void master_zb_dp_cmd(benchmark::State &state) { run_twice(state, dp_cmd_run); }

// One run of master_zb_dp_cmd: 0 measured, -1 failed, 1 when the master restarted itself meanwhile
// and the run is to be made again (attempt 0 only). range(2) 1: on the root with every radio of the
// README's run (the Bluetooth NCP, its gateway, a kit device and a mesh light beside the lights).
int dp_cmd_run(benchmark::State &state, int attempt)
{
    {
        int count = (int)state.range(0), devices = (int)state.range(1);
        const std::string *root = state.range(2) ? radio_master(devices) : zigbee_master(devices);
        if (!root)
            return pbench::fail(state, "no master root with its Zigbee devices on the simulated NCP"), -1;
        std::string ncp_state = *root + "-ncp", frames = ncp_state + "/frames.log";
        Master m;
        m.root = *root;
        if (!start_settled(m, devices))
            return pbench::fail(state, "the master's Zigbee network services did not start"), -1;
        // The lights' node ids on the simulator (bulk<i>:0x<node>:<eui>:...).
        std::string list = ncp(ncp_state, "zoo list");
        std::vector<int> nodes;
        for (int i = 0; i < devices; i++) {
            size_t at = list.find(":" + light_eui(i));
            nodes.push_back(at != std::string::npos && at >= 6 ? (int)strtol(list.substr(at - 6, 6).c_str(), nullptr, 16)
                                                               : -1);
        }
        int run = timed_commands(
            state, attempt, m, frames, count, 100,
            [&](int i) {
                return "{\\\"cid\\\":\\\"" + light_eui(i % devices) + "\\\",\\\"dps\\\":{\\\"1\\\":" +
                       ((i / devices) % 2 ? "false" : "true") + "}}";
            },
            [&](int i, double since) { return first_after(frame_times(frames, SEND_UNICAST, nodes[i % devices]), since); });
        if (run != 0)
            return run;
        state.counters["frame_us"] = ASH_FRAME_US;
        std::string why;
        std::vector<double> hm = herdsman_sends(g_dir + "/herdsman-ncp", devices, count, &why);
        if (!hm.empty()) {
            put_quantiles(state, hm, "herdsman_");
            state.counters["herdsman_us"] = state.counters["herdsman_median_us"];
        }
        else
            fprintf(stderr, "bench: %s\n", why.c_str());
    }
    return 0;
}

// --- a LAN command and its reports on the real master ------------------------------------------
// The master restarted on the root of master_zigbee_restart with that many lights bound; a phone's
// session on its TCP port 6668 (the LAN peer, tools/lan_peer, its handshake under the master's
// local key) sends count On/Off commands (command 7 in the "3.5" envelope), one after another round the
// lights, each once the simulator's line has been quiet for 100 ms and the report of the one before
// has reached the phone. A capture of the loopback interface times each from the command's frame at
// the master's socket to the first frame of 100 bytes or more that the master sends the phone after
// it (the light's report, command 8; the command's own answer is 54 bytes), beside the first TLS
// record of 100 bytes or more that it sends the broker after it (the same report to the cloud).
int lan_report_run(benchmark::State &state, int attempt)
{
    int count = (int)state.range(0), devices = (int)state.range(1);
    const std::string *root = zigbee_master(devices);
    if (!root || g_mlkey.empty())
        return pbench::fail(state, "no master root with its Zigbee devices on the simulated NCP"), -1;
    std::string frames = *root + "-ncp/frames.log";
    Master m;
    m.root = *root;
    if (!m.start() || !m.wait_log("net stat: online", 60000) || !m.wait_log(ZB_READY, 60000))
        return pbench::fail(state, "the master's Zigbee network services did not start"), -1;
    usleep(3000 * 1000); // the start's own traffic goes by
    RecordCapture capture;
    if (!capture.start(6668))
        return pbench::fail(state, "the capture did not start"), -1;
    Child phone;
    if (!phone.spawn({PANEL_PYTHON, std::string(PANEL_SOURCE_DIR) + "/tools/lan_peer/lan_peer.py", "session", "10.77.0.2",
                      "--local-key", g_mlkey},
                     g_dir + "/lan_phone.log") ||
        !phone.line("READY", 20000))
        return pbench::fail(state, "no LAN session with the master (see lan_phone.log)"), -1;
    // A light reports only a change: each is first switched off, untimed (the line says REPORT or NONE).
    auto command = [&](int light, int on) {
        return "{\"cid\":\"" + light_eui(light) + "\",\"dps\":{\"1\":" + (on ? "true" : "false") + "}}\n";
    };
    for (int i = 0; i < devices; i++) {
        wait_quiet(frames, 100);
        if (!phone.say(command(i, 0).c_str()) || !phone.line("", 5000))
            return pbench::fail(state, "the LAN session ended (see lan_phone.log)"), -1;
    }
    std::vector<double> sent;
    for (int i = 0; i < count; i++) {
        wait_quiet(frames, 100);
        std::string data = command(i % devices, (i / devices) % 2 ? 0 : 1);
        double a = wall_s();
        if (!phone.say(data.c_str()) || !phone.line("REPORT", 5000)) {
            capture.stop();
            if (attempt == 0 && master_restarted(m))
                return 1;
            return pbench::fail(state, "a LAN command's report did not reach the phone"), -1;
        }
        sent.push_back(a);
    }
    phone.finish();
    std::vector<RecordCapture::Segment> segs = capture.segments();
    m.stop();
    const int broker[2] = {atoi(capture.mqtts.c_str()), atoi(capture.mqtt_psk.c_str())};
    auto first = [&](double from, double to, auto match) {
        for (const RecordCapture::Segment &g : segs)
            if (g.t >= from && g.t < to && g.len >= 100 && match(g))
                return g.t;
        return 0.0;
    };
    std::vector<double> lan, cloud;
    for (size_t i = 0; i < sent.size(); i++) {
        double next = i + 1 < sent.size() ? sent[i + 1] : 1e300;
        double t0 = first(sent[i], next, [](const RecordCapture::Segment &g) { return g.dport == 6668; });
        double tl = t0 ? first(t0, next, [](const RecordCapture::Segment &g) { return g.sport == 6668; }) : 0;
        double tc = t0 ? first(t0, next, [&](const RecordCapture::Segment &g) {
            return g.dport == broker[0] || g.dport == broker[1];
        })
                       : 0;
        if (tl > 0 && tc > 0) {
            lan.push_back(tl - t0);
            cloud.push_back(tc - t0);
        }
    }
    if (lan.size() < sent.size() * 95 / 100)
        return pbench::fail(state, "the capture did not show the commands and their reports"), -1;
    state.counters["commands_timed"] = (double)lan.size();
    put_quantiles(state, lan, "");
    put_quantiles(state, cloud, "cloud_");
    state.SetIterationTime(state.counters["median_us"] / 1e6);
    return 0;
}

void master_lan_dp_report(benchmark::State &state) { run_twice(state, lan_report_run); }

// --- an idle master's wake-ups ----------------------------------------------------------------
// Context switches of every thread of a process (/proc/PID/task/*/status: voluntary and
// nonvoluntary), by thread ("tid name").
std::map<std::string, long> thread_switches(pid_t pid)
{
    std::map<std::string, long> out;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(dir.c_str());
    if (!d)
        return out;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::string t = dir + "/" + e->d_name, name = slurp(t + "/comm"), status = slurp(t + "/status");
        if (!name.empty() && name.back() == '\n')
            name.pop_back();
        long n = 0;
        for (const char *key : {"\nvoluntary_ctxt_switches:", "\nnonvoluntary_ctxt_switches:"}) {
            size_t at = status.find(key);
            if (at != std::string::npos)
                n += atol(status.c_str() + at + strlen(key));
        }
        if (!status.empty())
            out[std::string(e->d_name) + " " + name] = n;
    }
    closedir(d);
    return out;
}

// The rate of context switches (per second) of pid over ms. With state, each thread name's share
// goes to the counters thr_<name> (per second, the threads of one name summed) and thrn_<name>
// (how many threads carry it); the busiest go to standard error.
double switch_rate(pid_t pid, int ms, const char *who, benchmark::State *state = nullptr)
{
    std::map<std::string, long> a = thread_switches(pid);
    double t0 = pbench::now_s();
    usleep((useconds_t)ms * 1000);
    std::map<std::string, long> b = thread_switches(pid);
    double secs = pbench::now_s() - t0;
    long total = 0;
    std::map<std::string, std::pair<long, int>> by_name; // switches, threads
    for (auto &e : b) {
        long d = e.second - (a.count(e.first) ? a[e.first] : 0);
        total += d;
        std::pair<long, int> &n = by_name[e.first.substr(e.first.find(' ') + 1)];
        n.first += d;
        n.second++;
    }
    std::vector<std::pair<long, std::string>> by;
    for (auto &e : by_name) {
        by.push_back({e.second.first, e.first});
        if (state) {
            state->counters["thr_" + e.first] = e.second.first / secs;
            state->counters["thrn_" + e.first] = e.second.second;
        }
    }
    std::sort(by.rbegin(), by.rend());
    fprintf(stderr, "bench: %s: %.1f switches/s;", who, total / secs);
    for (size_t i = 0; i < by.size() && i < 12 && by[i].first > 0; i++)
        fprintf(stderr, " %s %.1f/s", by[i].second.c_str(), by[i].first / secs);
    fprintf(stderr, "\n");
    return total / secs;
}

// The master online and idle with range(1) lights bound, its Zigbee network up (range(2) 1: on the
// root with every radio of the README's run, its mesh network set): the context switches of all
// its threads per second over range(0) ms (counter switches_per_s; each thread name's share in the
// counters thr_<name>), beside the bare echo client's over the same time (counter echo_us).
void master_zb_idle_switches(benchmark::State &state)
{
    for (auto _ : state) {
        int ms = (int)state.range(0);
        bool radios = state.range(2) != 0;
        const std::string *root = radios ? radio_master((int)state.range(1)) : zigbee_master((int)state.range(1));
        if (!root)
            return pbench::fail(state, "no master root with its Zigbee devices on the simulated NCP");
        const char *ready = radios ? MESH_READY : nullptr;
        Master m;
        m.root = *root;
        if (!start_settled(m, (int)state.range(1), ready))
            return pbench::fail(state, "the master's radios did not start");
        double rate = switch_rate(m.pid, ms, "idle master", &state);
        if (master_restarted(m)) { // once, after a binding: the next start stays
            m.stop();
            if (!start_settled(m, (int)state.range(1), ready))
                return pbench::fail(state, "the master's radios did not start again");
            rate = switch_rate(m.pid, ms, "idle master", &state);
        }
        m.stop();
        Child e;
        if (!spawn_echo(e) || !e.line("ready", 30000))
            return pbench::fail(state, "the echo client did not subscribe");
        state.counters["echo_us"] = switch_rate(e.pid, ms, "echo client"); // the baseline's figure, per second
        e.finish();
        state.counters["switches_per_s"] = rate;
        state.SetIterationTime(rate / 1e6); // the figure, shown as microseconds
    }
}

// --- resident memory of the idle master, by mapping ----------------------------------------------
// /proc/PID/smaps of a process, summed by kind of mapping (kB): Rss and Pss of the whole, and the
// Rss of shared libraries, of the program's own file, of the main heap, of thread stacks (an
// anonymous mapping right above its guard page), of the other anonymous mappings (malloc's thread
// arenas, large blocks) and of the rest (the main stack, files, vdso); libs counts the libraries.
struct SmapsShares {
    long rss = 0, pss = 0, lib = 0, bin = 0, heap = 0, stacks = 0, anon = 0, other = 0;
    int libs = 0, threads = 0;
};

SmapsShares smaps_shares(pid_t pid)
{
    SmapsShares s;
    std::string pfx = "/proc/" + std::to_string(pid);
    FILE *f = fopen((pfx + "/smaps").c_str(), "r");
    if (!f)
        return s;
    char exe[4096] = "";
    ssize_t n = readlink((pfx + "/exe").c_str(), exe, sizeof exe - 1);
    exe[n > 0 ? n : 0] = '\0';
    std::map<std::string, bool> libs;
    char l[4096];
    long *share = &s.other;
    unsigned long lo, hi, prev_hi = 0;
    bool prev_guard = false;
    while (fgets(l, sizeof l, f)) {
        char perms[8], path[4096] = "";
        long kb;
        if (sscanf(l, "%lx-%lx %7s %*s %*s %*s %4095[^\n]", &lo, &hi, perms, path) >= 3) {
            const char *p = path;
            while (*p == ' ')
                p++;
            std::string name = p;
            bool anon = name.empty();
            if (!anon && (name.find(".so") != std::string::npos) && name[0] == '/') {
                share = &s.lib;
                libs[name] = true;
            } else if (!anon && name == exe) {
                share = &s.bin;
            } else if (name == "[heap]") {
                share = &s.heap;
            } else if (anon && perms[0] == 'r' && perms[1] == 'w' && prev_guard && prev_hi == lo) {
                share = &s.stacks;
            } else if (anon) {
                share = &s.anon;
            } else {
                share = &s.other;
            }
            prev_guard = anon && strncmp(perms, "---", 3) == 0 && hi - lo <= 64 * 1024;
            prev_hi = hi;
        } else if (sscanf(l, "Rss: %ld kB", &kb) == 1) {
            *share += kb;
            s.rss += kb;
        } else if (sscanf(l, "Pss: %ld kB", &kb) == 1) {
            s.pss += kb;
        }
    }
    fclose(f);
    s.libs = (int)libs.size();
    f = fopen((pfx + "/status").c_str(), "r");
    while (f && fgets(l, sizeof l, f))
        sscanf(l, "Threads: %d", &s.threads);
    if (f)
        fclose(f);
    return s;
}

// The master on its Zigbee root (range(1) devices joined and bound; 0: the simulated NCP with none),
// online and idle range(0) ms after its Zigbee network services run: VmRSS (mem_kB), PSS and the
// shares of its mappings.
void master_memory(benchmark::State &state)
{
    for (auto _ : state) {
        const std::string *root = zigbee_master((int)state.range(1));
        if (!root)
            return pbench::fail(state, "no master root with its Zigbee devices on the simulated NCP");
        Master m;
        m.root = *root;
        if (!m.start() || !m.wait_log("net stat: online", 60000) || !m.wait_log(ZB_READY, 60000))
            return pbench::fail(state, "the master did not come online with Zigbee");
        state.SetIterationTime(pbench::now_s() - m.started);
        usleep((useconds_t)state.range(0) * 1000);
        SmapsShares s = smaps_shares(m.pid);
        if (getenv("PANEL_BENCH_SMAPS")) // keeps the map for a look by hand
            sh("cp /proc/" + std::to_string(m.pid) + "/smaps " + q(std::string(getenv("PANEL_BENCH_SMAPS")) + "." +
                                                                   std::to_string(state.range(1))));
        state.counters["mem_kB"] = (double)s.rss;
        state.counters["pss_kB"] = (double)s.pss;
        state.counters["lib_kB"] = (double)s.lib;
        state.counters["bin_kB"] = (double)s.bin;
        state.counters["heap_kB"] = (double)s.heap;
        state.counters["stack_kB"] = (double)s.stacks;
        state.counters["anon_kB"] = (double)s.anon;
        state.counters["other_kB"] = (double)s.other;
        state.counters["libs"] = s.libs;
        state.counters["threads"] = s.threads;
        m.stop();
    }
}

// The translation engine's settings as a fresh PC root has them.
const char *DP_TRANS_JSON =
    R"({"sto_path":"/customer/dp_trans/","sto_max":50,"enable_zigbee":1,"enable_matter":0,"file_max":1048576})";

// A copy of the activated root on a simulated NCP of its own with the zoo's translated light
// "trans" joined and bound, and stopped again; engine: with the translation engine's settings
// (appconfigs/dp_trans.json as a fresh PC root has them), so that the light is bound by its product
// id from the cloud and its file is stored; without them the core's own table binds it. Its path,
// empty when that failed.
std::string make_trans_root(bool engine)
{
    std::string root = g_dir + "/master_trans" + std::to_string(engine), state = root + "-ncp";
    if (!copy_on_ncp_sim(root, state, 0))
        return "";
    if (engine && !put(root + "/appconfigs/dp_trans.json", DP_TRANS_JSON))
        return "";
    Master m;
    m.root = root;
    const std::string file = root + "/customer/dp_trans/sitrdim1_schsitrdim1_1.0.Z";
    // The light is bound as the cloud binds it (its product's schema id names its file), not with
    // the fixed answer of the benchmark's lights, which comes back once it is bound.
    bool bound = sh(cloud(R"(state --set '{"api":{"kora.device.sub.bind":null}}')") + " >/dev/null 2>&1") == 0 &&
                 m.start() && m.wait_log(ZB_READY, 60000) && open_joining(m) &&
                 ncp(state, "zoo join trans").compare(0, 2, "ok") == 0 &&
                 m.wait_log("device bind success inform,the devid is 00158d0000000020", 30000);
    if (sh(cloud("state --set " + q(g_bench_answers)) + " >/dev/null 2>&1") != 0 || !bound) {
        fprintf(stderr, "bench: the translated light did not get bound (see %s/tmp/kora.log)\n", root.c_str());
        return "";
    }
    for (double end = pbench::now_s() + 30; engine && access(file.c_str(), F_OK) != 0; usleep(10000))
        if (pbench::now_s() > end) {
            fprintf(stderr, "bench: the translated light's file was not stored (see %s/tmp/kora.log)\n", root.c_str());
            return "";
        }
    m.stop();
    return root;
}

const std::string *trans_master(bool engine) { return root_once<bool, make_trans_root>(engine); }

// The master's VmHWM (mem_kB) on root, online and idle idle_ms after its Zigbee network services
// run and ready (when given) shows in its log within ready_ms; absent (when given) must not show.
// Its time: the start to both.
void idle_hwm(benchmark::State &state, const std::string &root, int idle_ms, const char *ready, int ready_ms,
              const char *absent)
{
    Master m;
    m.root = root;
    if (!m.start() || !m.wait_log("net stat: online", 60000) || !m.wait_log(ZB_READY, 60000))
        return pbench::fail(state, "the master did not come online with Zigbee");
    if (ready && !m.wait_log(ready, ready_ms))
        return pbench::fail(state, (std::string("the master's log did not show ") + ready).c_str());
    if (absent && m.count_log(absent) > 0)
        return pbench::fail(state, (std::string("the master's log showed ") + absent).c_str());
    state.SetIterationTime(pbench::now_s() - m.started);
    usleep((useconds_t)idle_ms * 1000);
    state.counters["mem_kB"] = (double)hwm_kb(m.pid);
    m.stop();
}

// The master's peak resident memory (VmHWM, mem_kB) online and idle range(0) ms after its Zigbee
// network services run, on a root with the translated light: range(1) 1 with the translation
// engine started and the light driven by its stored file, 0 without the engine's settings.
void master_trans_memory(benchmark::State &state)
{
    for (auto _ : state) {
        const std::string *root = trans_master(state.range(1) != 0);
        if (!root)
            return pbench::fail(state, "no master root with the translated light on the simulated NCP");
        idle_hwm(state, *root, (int)state.range(0), state.range(1) ? "dp_engine trans_file insert success" : nullptr,
                 10000, nullptr);
    }
}

// --- the Bluetooth gateway and the engine on the real master, with two beacons -----------------
// A copy of the activated root on a simulated NCP of its own (no lights) and a simulated Bluetooth
// NCP (tools/ble_ncp_sim, its pty at dev/ttyS2, every command's arrival in its frame-time file),
// with both settings files as a fresh PC root has them (appconfigs/ble_ncp.json as scripts/run.sh
// writes it, appconfigs/dp_trans.json), a v2 and a v1 beacon of the local cloud's factory paired
// and bound through the BT joining window the cloud opens, then a kit BLE device; stopped again.
// Null when that failed.
const char *BT_V2_MAC = "dc2300000b02", *BT_V2_KEY = "fedcba9876543210";
const char *BT_V1_MAC = "dc2300000b01", *BT_V1_KEY = "0123456789abcdef";
const char *BT_STARTED = "Bluetooth gateway: types"; // the Bluetooth gateway starts
// The Bluetooth settings as scripts/run.sh writes them on a fresh PC root; the same for BLE devices
// alone (no mesh, no beacons: the BT joining window has its BLE phase alone).
const char *BLE_NCP_JSON = R"({"device":"/dev/ttyS2","types":15,"mode":3,"enable_hb":1,"ble_scan_to_tm":60})";
const char *BLE_ONLY_JSON = R"({"device":"/dev/ttyS2","types":1,"mode":3,"enable_hb":1,"ble_scan_to_tm":60})";
// A v2 beacon frame in the advertising data of a set-data command: flags, then the 27-byte list of
// 16-bit service UUIDs that carries it.
const char *V2_ADV_HEX = "0201061b03";
constexpr uint8_t BGAPI_ADV_CLASS = 0x03, BGAPI_ADV_SET_DATA = 0x0C;

std::string ble(const std::string &state, const std::string &args) { return sim_ctl("ble_ncp_sim/ble", state, args); }

// Whether the local cloud holds mac among the master's sub-devices.
bool cloud_has_sub(const char *mac)
{
    std::string out;
    if (sh(cloud("state") + " 2>/dev/null", &out) != 0)
        return false;
    cJSON *st = cJSON_Parse(out.c_str());
    cJSON *subs = cJSON_GetObjectItem(cJSON_GetObjectItem(cJSON_GetObjectItem(st, "devices"), M_UUID), "sub_devices");
    bool has = false;
    for (int i = 0; i < cJSON_GetArraySize(subs); i++) {
        cJSON *x = cJSON_GetArrayItem(subs, i);
        has = has || (cJSON_IsString(x) && strcasecmp(x->valuestring, mac) == 0);
    }
    cJSON_Delete(st);
    return has;
}

// A kit BLE device made at the local cloud's factory and put on the simulated Bluetooth NCP's air.
struct KitDev {
    std::string name, mac, uuid;
};
const char *BT_KIT = "lamp"; // the kit device of the Bluetooth root
std::vector<KitDev> g_bt_kits;

// Kit BLE devices of these names, each made, put on the air of the simulated Bluetooth NCP of state
// folder bt and paired and bound through the BT joining window the cloud opens on the running
// master m, one after another (as a user pairs them); added to out. False (why on standard error)
// when one was not bound within 120 s. The master restarts itself once after a first binding (the
// new product's schema): it is started again and the window opened again.
bool pair_kits(Master &m, const std::string &bt, const std::vector<std::string> &names, std::vector<KitDev> *out)
{
    auto open_window = [&](std::string *why) {
        return sh(cloud("send --dev " + g_mdev + " 200 '{\"type\":2,\"time\":254}'") + " 2>&1", why) == 0;
    };
    bool restarted = false;
    for (const std::string &name : names) {
        std::string answer, opened;
        char mac[32] = "", uuid[64] = "";
        if (!open_window(&opened) ||
            sscanf((answer = ble(bt, "kit add " + name + " --cloud-state " + q(g_state))).c_str(), "ok %31s %63s", mac,
                   uuid) != 2) {
            fprintf(stderr, "bench: the kit device %s was not made: %s %s\n", name.c_str(), opened.c_str(),
                    answer.c_str());
            return false;
        }
        double end = pbench::now_s() + 120;
        while (!cloud_has_sub(uuid)) {
            if (!restarted && master_restarted(m)) {
                restarted = true;
                m.stop();
                if (!m.start() || !m.wait_log("net stat: online", 60000) || !m.wait_log(BT_STARTED, 60000) ||
                    !open_window(&opened)) {
                    fprintf(stderr, "bench: the master did not come back (see %s/tmp/kora.log)\n", m.root.c_str());
                    return false;
                }
                end = pbench::now_s() + 120;
            }
            if (pbench::now_s() > end || master_restarted(m)) {
                fprintf(stderr, "bench: the kit device %s did not get bound (see %s/tmp/kora.log, %s/ble.log)\n",
                        name.c_str(), m.root.c_str(), bt.c_str());
                return false;
            }
            usleep(200 * 1000);
        }
        out->push_back({name, mac, uuid});
    }
    return true;
}

const std::string *bt_master()
{
    static std::string root;
    static bool tried;
    if (!root.empty())
        return &root;
    if (tried || !activated_master())
        return nullptr;
    tried = true;
    std::string r = g_dir + "/master_bt", zb = r + "-ncp", bt = r + "-ble";
    if (!copy_on_ncp_sim(r, zb, 0) ||
        !start_sim("ble_ncp_sim/ble_ncp_sim.py", bt, r + "/dev/ttyS2",
                   {"--log", bt + "/ble.log", "--frame-times", bt + "/frames.log"}) ||
        !put(r + "/appconfigs/dp_trans.json", DP_TRANS_JSON) ||
        !put(r + "/appconfigs/ble_ncp.json", BLE_NCP_JSON))
        return nullptr;
    struct Made {
        const char *gen, *name, *mac, *key, *pid;
    } const made[] = {{"v2", "b2", BT_V2_MAC, BT_V2_KEY, "bcn2sim1"}, {"v1", "b1", BT_V1_MAC, BT_V1_KEY, "bcn1sim1"}};
    for (const Made &d : made) {
        std::string out;
        sh(cloud(std::string("beacon --gen ") + d.gen + " --mac " + d.mac + " --local-key " + d.key + " --pid " +
                 d.pid) + " 2>&1",
           &out);
        std::string added = ble(bt, std::string("beacon add ") + d.gen + " " + d.name + " mac=" + d.mac + " key=" +
                                        d.key + " pid=" + d.pid);
        if (out.find(d.mac) == std::string::npos || added.compare(0, 2, "ok") != 0) {
            fprintf(stderr, "bench: the beacon %s was not made: %s %s\n", d.name, out.c_str(), added.c_str());
            return nullptr;
        }
    }
    Master m;
    m.root = r;
    // The beacons are bound as the cloud binds them (their local keys and node ids in the answer).
    bool ok = sh(cloud(R"(state --set '{"api":{"kora.device.sub.bind":null}}')") + " >/dev/null 2>&1") == 0 &&
              m.start() && m.wait_log("net stat: online", 60000) && m.wait_log(BT_STARTED, 60000);
    std::string out;
    ok = ok && sh(cloud("send --dev " + g_mdev + " 200 '{\"type\":2,\"time\":254}'") + " 2>&1", &out) == 0;
    // Each device repeats its pairing traffic until the gateway's joining window takes it (the
    // window's cycle gives the beacons their phase in turn).
    for (const Made &d : made) {
        double end = pbench::now_s() + 120;
        while (ok && !cloud_has_sub(d.mac)) {
            if (pbench::now_s() > end) {
                fprintf(stderr, "bench: the beacon %s did not get bound (see %s/tmp/kora.log, %s/ble.log)\n", d.name,
                        r.c_str(), bt.c_str());
                ok = false;
                break;
            }
            ble(bt, std::string("beacon pair ") + d.name);
            usleep(500 * 1000);
        }
    }
    usleep(5000 * 1000); // the v1 key exchange and the bind results go by
    ok = ok && pair_kits(m, bt, {BT_KIT}, &g_bt_kits);
    if (sh(cloud("state --set " + q(g_bench_answers)) + " >/dev/null 2>&1") != 0 || !ok) {
        fprintf(stderr, "bench: no Bluetooth root: %s\n", out.c_str());
        return nullptr;
    }
    m.stop();
    return &(root = r);
}

// The same root without either settings file: neither the Bluetooth gateway nor the engine starts.
const std::string *bt_master_bare()
{
    return root_without(bt_master(), g_dir + "/master_bt_bare",
                        {"/appconfigs/ble_ncp.json", "/appconfigs/dp_trans.json"});
}

// Where a DP command to a device of the Bluetooth root shows on the simulated Bluetooth NCP's line:
// the BGAPI command, the text its payload holds; link: the device is reached on a link the
// gateway opens on the first command after a start (a kit device), not by advertising.
struct BtTarget {
    std::string cid;
    uint8_t cls, id;
    const char *hex;
    bool link;
};

// A kit device's session frame: a write without response to its write characteristic (connection
// 1, handle 0x0012).
constexpr uint8_t BGAPI_GATT_CLASS = 0x09, BGAPI_GATT_WRITE_NO_RSP = 0x0A;
const char *KIT_WRITE_HEX = "011200";

int bt_dp_cmd_run(benchmark::State &state, int attempt, const BtTarget &t);

// range(0) protocol-5 DP 1 commands (true and false in turn) to the bound v2 beacon, one after
// another, each once the Bluetooth NCP's line has been quiet for 100 ms, each timed as the Zigbee
// row times its own: from its TLS record at the master's socket to the advertising data command
// that carries the beacon's frame on the simulated Bluetooth NCP's pty.
void master_bt_dp_cmd(benchmark::State &state)
{
    run_twice(state, [](benchmark::State &s, int attempt) {
        return bt_dp_cmd_run(s, attempt, {BT_V2_MAC, BGAPI_ADV_CLASS, BGAPI_ADV_SET_DATA, V2_ADV_HEX, false});
    });
}

// The same to the bound kit BLE device, each to the first write of its session frame (0x0027) on
// its write characteristic; the link is opened by a first command, untimed.
void master_bt_kit_dp_cmd(benchmark::State &state)
{
    run_twice(state, [](benchmark::State &s, int attempt) {
        if (!bt_master() || g_bt_kits.empty())
            return pbench::fail(s, "no master root with its kit device on the simulated Bluetooth NCP"), -1;
        return bt_dp_cmd_run(s, attempt,
                             {g_bt_kits[0].uuid, BGAPI_GATT_CLASS, BGAPI_GATT_WRITE_NO_RSP, KIT_WRITE_HEX, true});
    });
}

// One run of master_bt_dp_cmd or master_bt_kit_dp_cmd to target t, its results as dp_cmd_run's.
int bt_dp_cmd_run(benchmark::State &state, int attempt, const BtTarget &t)
{
    int count = (int)state.range(0);
    const std::string *root = bt_master();
    if (!root)
        return pbench::fail(state, "no master root with its devices on the simulated Bluetooth NCP"), -1;
    std::string frames = *root + "-ble/frames.log";
    Master m;
    m.root = *root;
    if (!m.start() || !m.wait_log("net stat: online", 60000) || !m.wait_log(BT_STARTED, 60000))
        return pbench::fail(state, "the master's Bluetooth gateway did not start"), -1;
    usleep(5000 * 1000); // the start's own traffic (the beacon identity from the cloud) goes by
    auto data = [&](int i) {
        return "{\\\"cid\\\":\\\"" + t.cid + "\\\",\\\"dps\\\":{\\\"1\\\":" + (i % 2 ? "false" : "true") + "}}";
    };
    auto frame = [&](int, double since) { return first_after(frame_times(frames, t.cls, t.id, t.hex), since); };
    // A command to a bound device not heard since the start is dropped: an untimed first command is
    // sent again until the device has been heard and its link is up.
    for (double end = pbench::now_s() + 60; t.link;) {
        double a = wall_s();
        sh(cloud("send --dev " + g_mdev + " --wait 0 5 " + q("{\"cid\":\"" + t.cid + "\",\"dps\":{\"1\":false}}")) +
           " >/dev/null 2>&1");
        bool up = false;
        for (double w = pbench::now_s() + 3; !up && pbench::now_s() < w; usleep(2000))
            up = frame(0, a) > 0;
        if (up)
            break;
        if (pbench::now_s() > end || master_restarted(m)) {
            if (attempt == 0 && master_restarted(m))
                return 1;
            return pbench::fail(state, "no link to the kit device"), -1;
        }
    }
    if (t.link)
        usleep(2000 * 1000); // the link's own traffic (the DP query, the device's reports) goes by
    return timed_commands(state, attempt, m, frames, count, 100, data, frame);
}

// The master's VmHWM (mem_kB) online and idle range(0) ms after its Zigbee network services run:
// range(1) 1 on the Bluetooth root (the gateway and the engine started, the two beacons and the kit
// device bound), 0 on the same root without either settings file.
void master_bt_memory(benchmark::State &state)
{
    for (auto _ : state) {
        bool bt = state.range(1) != 0;
        const std::string *root = bt ? bt_master() : bt_master_bare();
        if (!root)
            return pbench::fail(state, "no master root with its beacons on the simulated Bluetooth NCP");
        idle_hwm(state, *root, (int)state.range(0), bt ? BT_STARTED : nullptr, 60000, bt ? nullptr : BT_STARTED);
    }
}

// A copy of the activated root on a simulated NCP of its own (no lights) and a simulated Bluetooth
// NCP, with the Bluetooth gateway for BLE devices alone (no translation engine), and that many kit
// BLE devices paired and bound one after another; stopped again. Its path, empty when that failed.
std::string make_kit_root(int devices)
{
    std::string r = g_dir + "/master_kits" + std::to_string(devices), zb = r + "-ncp", bt = r + "-ble";
    if (!copy_on_ncp_sim(r, zb, 0) || !start_sim("ble_ncp_sim/ble_ncp_sim.py", bt, r + "/dev/ttyS2", {"--log", bt + "/ble.log"}) ||
        !put(r + "/appconfigs/ble_ncp.json", BLE_ONLY_JSON))
        return "";
    std::vector<std::string> names;
    for (int i = 0; i < devices; i++)
        names.push_back("kit" + std::to_string(i));
    std::vector<KitDev> kits;
    Master m;
    m.root = r;
    bool ok = sh(cloud(R"(state --set '{"api":{"kora.device.sub.bind":null}}')") + " >/dev/null 2>&1") == 0 &&
              m.start() && m.wait_log("net stat: online", 60000) && m.wait_log(BT_STARTED, 60000) &&
              pair_kits(m, bt, names, &kits);
    if (ok)
        usleep(3000 * 1000); // the last bind's results go by
    if (sh(cloud("state --set " + q(g_bench_answers)) + " >/dev/null 2>&1") != 0 || !ok)
        return "";
    m.stop();
    return r;
}

const std::string *kit_master(int devices) { return root_once<int, make_kit_root>(devices); }

// The same root without the Bluetooth settings: the master without Bluetooth, its stored devices kept.
const std::string *kit_master_bare(int devices)
{
    return root_without(kit_master(devices), g_dir + "/master_kits_bare" + std::to_string(devices),
                        {"/appconfigs/ble_ncp.json"});
}

// The master's VmHWM (mem_kB) online and idle range(0) ms after its Zigbee network services run,
// on a root with range(1) kit BLE devices bound: range(2) 1 with the Bluetooth NCP link, the central
// and the gateway started, 0 on the same root without the Bluetooth settings.
void master_bt_kits_memory(benchmark::State &state)
{
    for (auto _ : state) {
        bool bt = state.range(2) != 0;
        int devices = (int)state.range(1);
        const std::string *root = bt ? kit_master(devices) : kit_master_bare(devices);
        if (!root)
            return pbench::fail(state, "no master root with its kit devices on the simulated Bluetooth NCP");
        idle_hwm(state, *root, (int)state.range(0), bt ? BT_STARTED : nullptr, 60000, bt ? nullptr : BT_STARTED);
    }
}

// --- SIG mesh lights on the real master ----------------------------------------------------------
// A copy of the activated root on a simulated NCP of its own (no lights) and a simulated Bluetooth
// NCP (its pty at dev/ttyS2, every command's arrival in its frame-time file) whose mesh takes that
// many SIG mesh lights, with both settings files as scripts/run.sh writes them; the mesh join opened
// from the cloud and the lights put on the air one after another, each provisioned, configured and
// bound through the cloud as a user joins them (its node id among the cloud's mesh nodes); stopped
// again. The simulators keep running across the restarts, as run.sh keeps them. Null when that
// failed.
constexpr uint8_t BGAPI_GENERIC_CLIENT = 0x1E, BGAPI_GENERIC_SET = 0x01;
constexpr int MESH_DB_DEFAULT = 64;   // the simulated NCP's device database size unless told
constexpr double MESH_JOIN_REOPEN_S = 200; // the mesh join (254 s) is opened again before it ends
// The reliable send queue's sender sleeps 250 ms after each send (10 ms when idle): a command is
// sent once the line has been quiet longer, as a user's single command meets the queue.
constexpr int MESH_QUIET_MS = 300;

// The master's mesh node ids at the cloud, in order.
std::vector<std::string> cloud_mesh_nodes()
{
    std::vector<std::string> ids;
    std::string out;
    if (sh(cloud("state") + " 2>/dev/null", &out) != 0)
        return ids;
    cJSON *st = cJSON_Parse(out.c_str());
    cJSON *nodes = cJSON_GetObjectItem(
        cJSON_GetObjectItem(cJSON_GetObjectItem(cJSON_GetObjectItem(st, "devices"), M_UUID), "mesh"), "nodes");
    for (cJSON *n = nodes ? nodes->child : nullptr; n; n = n->next)
        ids.push_back(n->string);
    cJSON_Delete(st);
    std::sort(ids.begin(), ids.end());
    return ids;
}

// The mesh join opened from the cloud (for its longest time) on the running master.
bool open_mesh_join()
{
    std::string out;
    if (sh(cloud("send --dev " + g_mdev + " 200 '{\"type\":2,\"time\":254}'") + " 2>&1", &out) == 0)
        return true;
    fprintf(stderr, "bench: the mesh join did not open: %s\n", out.c_str());
    return false;
}

// The node ids of the lights bound on each mesh root, by their count (the cloud keeps the nodes of
// every root under the master's one identity).
std::map<int, std::vector<std::string>> g_mesh_ids;

const std::string *mesh_master(int nodes)
{
    static std::map<int, std::string> roots;
    static std::map<int, bool> tried;
    auto it = roots.find(nodes);
    if (it != roots.end())
        return &it->second;
    if (tried[nodes] || !activated_master())
        return nullptr;
    tried[nodes] = true;
    std::string r = g_dir + "/master_mesh" + std::to_string(nodes), zb = r + "-ncp", bt = r + "-ble";
    if (!copy_on_ncp_sim(r, zb, 0) ||
        !start_sim("ble_ncp_sim/ble_ncp_sim.py", bt, r + "/dev/ttyS2",
                   {"--log", bt + "/ble.log", "--frame-times", bt + "/frames.log"}) ||
        !put(r + "/appconfigs/dp_trans.json", DP_TRANS_JSON) ||
        !put(r + "/appconfigs/ble_ncp.json",
             R"({"device":"/dev/ttyS2","types":15,"mode":3,"enable_hb":1,"ble_scan_to_tm":60})") ||
        (nodes > MESH_DB_DEFAULT && ble(bt, "mesh capacity " + std::to_string(nodes)).compare(0, 2, "ok") != 0))
        return nullptr;
    Master m;
    m.root = r;
    // The lights are bound as the cloud binds them (a virtual id each), not with the fixed answer
    // of the benchmark's devices, which comes back once they are bound.
    bool ok = sh(cloud(R"(state --set '{"api":{"kora.device.sub.bind":null}}')") + " >/dev/null 2>&1") == 0 &&
              m.start() && m.wait_log("net stat: online", 60000) && m.wait_log(MESH_READY, 60000);
    double t0 = pbench::now_s(), opened = 0;
    std::vector<std::string> before = cloud_mesh_nodes(), now;
    for (int i = 0; ok && i < nodes; i++) {
        if (pbench::now_s() - opened > MESH_JOIN_REOPEN_S) {
            ok = open_mesh_join();
            opened = pbench::now_s();
        }
        std::string added = ble(bt, "mesh add l" + std::to_string(i) + " light");
        if (added.empty() || added.compare(0, 5, "error") == 0) {
            fprintf(stderr, "bench: mesh light %d was not made: %s\n", i, added.c_str());
            ok = false;
        }
        for (double end = pbench::now_s() + 90; ok && (int)((now = cloud_mesh_nodes()).size() - before.size()) <= i;
             usleep(100 * 1000))
            if (pbench::now_s() > end) {
                fprintf(stderr, "bench: mesh light %d did not get bound (see %s/tmp/kora.log, %s/ble.log)\n", i,
                        r.c_str(), bt.c_str());
                ok = false;
            }
    }
    if (nodes > 0 && ok)
        fprintf(stderr, "bench: %d mesh lights provisioned and bound in %.0f s\n", nodes, pbench::now_s() - t0);
    if (sh(cloud("state --set " + q(g_bench_answers)) + " >/dev/null 2>&1") != 0 || !ok) {
        fprintf(stderr, "bench: no mesh root with %d lights\n", nodes);
        return nullptr;
    }
    m.stop();
    std::vector<std::string> &ids = g_mesh_ids[nodes];
    std::set_difference(now.begin(), now.end(), before.begin(), before.end(), std::back_inserter(ids));
    return &(roots[nodes] = r);
}

// The same root without the Bluetooth NCP's settings file: no co-processor, its stored nodes kept.
const std::string *mesh_master_bare(int nodes)
{
    return root_without(mesh_master(nodes), g_dir + "/master_mesh_bare" + std::to_string(nodes), {"/appconfigs/ble_ncp.json"});
}

// --- every radio of the README's run on the real master -----------------------------------------
// A copy of the Zigbee root with that many lights, its simulated NCP's state copied with it (the
// network and the lights come along, on a simulator of its own), beside a simulated Bluetooth NCP
// of its own with both settings files as scripts/run.sh writes them on a fresh root (the Bluetooth
// gateway for every kind, the translation engine), a kit BLE device and a SIG mesh light paired and
// bound through the cloud, as a user pairs them; stopped again. Its path, empty when that failed.
std::string make_radio_root(int devices)
{
    const std::string *zb = zigbee_master(devices);
    if (!zb)
        return "";
    std::string r = g_dir + "/master_radio" + std::to_string(devices), ncp_state = r + "-ncp", bt = r + "-ble";
    if (sh("cp -a " + q(*zb) + " " + q(r) + " && cp -a " + q(*zb + "-ncp") + " " + q(ncp_state) + " && rm -f " +
           q(r + "/dev/ttyS1") + " " + q(ncp_state + "/control.sock") + " " + q(ncp_state + "/frames.log")) != 0 ||
        !start_ncp_sim(ncp_state, r + "/dev/ttyS1", devices) ||
        !start_sim("ble_ncp_sim/ble_ncp_sim.py", bt, r + "/dev/ttyS2",
                   {"--log", bt + "/ble.log", "--frame-times", bt + "/frames.log"}) ||
        !put(r + "/appconfigs/dp_trans.json", DP_TRANS_JSON) || !put(r + "/appconfigs/ble_ncp.json", BLE_NCP_JSON))
        return "";
    Master m;
    m.root = r;
    std::vector<KitDev> kits;
    CloudBinds binds;
    bool ok = binds.ok && m.start() && m.wait_log("net stat: online", 60000) && m.wait_log(BT_STARTED, 60000) &&
              pair_kits(m, bt, {BT_KIT}, &kits) && m.wait_log(MESH_READY, 60000) && open_mesh_join();
    std::vector<std::string> before = cloud_mesh_nodes();
    std::string added = ok ? ble(bt, "mesh add l0 light") : "";
    ok = ok && !added.empty() && added.compare(0, 5, "error") != 0;
    for (double end = pbench::now_s() + 90; ok && cloud_mesh_nodes().size() <= before.size(); usleep(100 * 1000))
        if (pbench::now_s() > end || master_restarted(m)) {
            fprintf(stderr, "bench: the mesh light did not get bound (%s; see %s/tmp/kora.log, %s/ble.log)\n",
                    added.c_str(), r.c_str(), bt.c_str());
            ok = false;
        }
    if (ok)
        usleep(3000 * 1000); // the last bind's results go by
    if (!binds.restore() || !ok) {
        fprintf(stderr, "bench: no master root with every radio (see %s/tmp/kora.log)\n", r.c_str());
        return "";
    }
    m.stop();
    return r;
}

const std::string *radio_master(int devices) { return root_once<int, make_radio_root>(devices); }

// The payload of a generic client set to server (model, element index, server address, all
// little-endian): where a Generic OnOff Set to it begins in the frame-time file.
std::string onoff_set_to(int server)
{
    char hex[16];
    snprintf(hex, sizeof hex, " 01100000%02x%02x", server & 0xFF, server >> 8);
    return hex;
}

int mesh_dp_cmd_run(benchmark::State &state, int attempt);

// range(0) protocol-5 DP 1 commands (true and false in turn) round the first 8 of range(1) bound
// mesh lights, one after another, each once the Bluetooth NCP's line has been quiet for 300 ms,
// each timed as the Zigbee row times its own: from its TLS record at the master's socket to the
// generic client set (Generic OnOff) to that light on the simulated Bluetooth NCP's pty.
void master_mesh_dp_cmd(benchmark::State &state) { run_twice(state, mesh_dp_cmd_run); }

// One run of master_mesh_dp_cmd, its results as dp_cmd_run's.
int mesh_dp_cmd_run(benchmark::State &state, int attempt)
{
    int count = (int)state.range(0), nodes = (int)state.range(1);
    const std::string *root = mesh_master(nodes);
    std::vector<std::string> ids = g_mesh_ids[nodes];
    if (!root || nodes < 1 || (int)ids.size() < nodes)
        return pbench::fail(state, "no master root with its mesh lights on the simulated Bluetooth NCP"), -1;
    ids.resize(std::min(nodes, 8));
    std::string frames = *root + "-ble/frames.log";
    Master m;
    m.root = *root;
    if (!m.start() || !m.wait_log("net stat: online", 60000) || !m.wait_log(MESH_READY, 60000))
        return pbench::fail(state, "the master's mesh side did not start"), -1;
    usleep(5000 * 1000); // the start's own traffic (the IV index and category syncs) goes by
    std::vector<std::string> to;
    for (const std::string &id : ids)
        to.push_back(onoff_set_to((int)strtol(id.c_str(), nullptr, 16)));
    return timed_commands(
        state, attempt, m, frames, count, MESH_QUIET_MS,
        [&](int i) {
            return "{\\\"cid\\\":\\\"" + ids[i % ids.size()] + "\\\",\\\"dps\\\":{\\\"1\\\":" +
                   ((i / ids.size()) % 2 ? "false" : "true") + "}}";
        },
        [&](int i, double since) {
            return first_after(
                frame_times(frames, BGAPI_GENERIC_CLIENT, BGAPI_GENERIC_SET, to[i % to.size()].c_str()), since);
        });
}

// The master's VmHWM (mem_kB) online and idle range(0) ms after its Zigbee network services run,
// range(1) mesh lights bound: range(2) 1 with the Bluetooth NCP (its mesh network set), 0 on the
// same root without its settings file (no co-processor).
void master_mesh_memory(benchmark::State &state)
{
    for (auto _ : state) {
        bool bt = state.range(2) != 0;
        int nodes = (int)state.range(1);
        const std::string *root = bt ? mesh_master(nodes) : mesh_master_bare(nodes);
        if (!root)
            return pbench::fail(state, "no master root with its mesh lights on the simulated Bluetooth NCP");
        idle_hwm(state, *root, (int)state.range(0), bt ? MESH_READY : nullptr, 60000, bt ? nullptr : BT_STARTED);
    }
}

// Restarts of the master on its mesh root with range(1) bound lights (0: the mesh network alone):
// the time to its cloud session, its VmHWM range(0) ms after it.
void master_mesh_start(benchmark::State &state)
{
    for (auto _ : state) {
        const std::string *root = mesh_master((int)state.range(1));
        if (!root)
            return pbench::fail(state, "no master root with its mesh lights on the simulated Bluetooth NCP");
        master_zb_start(state, *root, false, (int)state.range(0));
    }
}

// Each run of a row tells on standard error when it starts and how long it took ("bench: row
// NAME/ARGS run K ..."): a run is whole processes and can take minutes, and scripts/bench.sh shows
// these lines as they come. nargs: how many arguments the row's name carries.
void row_run(benchmark::State &state, const char *fn, int nargs, void (*body)(benchmark::State &))
{
    static std::map<std::string, int> runs;
    std::string name = fn;
    for (int i = 0; i < nargs; i++)
        name += "/" + std::to_string(state.range(i));
    int k = ++runs[name];
    fprintf(stderr, "bench: row %s run %d started\n", name.c_str(), k);
    double t0 = pbench::now_s();
    body(state);
    fprintf(stderr, "bench: row %s run %d took %.0f s%s\n", name.c_str(), k, pbench::now_s() - t0,
            state.error_occurred() ? ", failed" : "");
}

#define ROW(fn, nargs)                                                                                               \
    benchmark::internal::Benchmark *const row_##fn =                                                                 \
        benchmark::RegisterBenchmark(#fn, [](benchmark::State &state) { row_run(state, #fn, nargs, fn); })

// One iteration per run (a run is whole processes); scripts/bench.sh repeats them in random order
// and takes the 1000-command and 128-device forms, the test build the small ones once.
ROW(e2e_gateway, 2)->Args({1000, 128})->Args({10, 2})->Iterations(1)->UseManualTime();
ROW(e2e_gateway_warn, 2)->Args({1000, 128})->Iterations(1)->UseManualTime();
ROW(e2e_echo, 1)->Arg(1000)->Arg(10)->Iterations(1)->UseManualTime();
ROW(gw_idle, 0)->Iterations(1)->UseManualTime();
ROW(gw_stored, 1)->Arg(128)->Arg(2)->Iterations(1)->UseManualTime();
ROW(echo_client, 0)->Iterations(1)->UseManualTime();
ROW(master_restart, 1)->Arg(3000)->Arg(0)->Iterations(1)->UseManualTime();
ROW(master_zigbee_restart, 2)->Args({3000, 128})->Args({0, 2})->Iterations(1)->UseManualTime();
ROW(master_stored_restart, 2)->Args({3000, 128})->Args({0, 2})->Iterations(1)->UseManualTime();
// (Their small forms stay out of the test build's smoke run: a run can take minutes.)
// range(2) 1: every radio of the README's run (the goal rows); 0: Zigbee alone.
ROW(master_zb_dp_cmd, 3)->Args({200, 128, 1})->Args({200, 128, 0})->Args({200, 8, 0})->Args({4, 3, 0})->Args({4, 3, 1})
    ->Iterations(1)->UseManualTime();
ROW(master_lan_dp_report, 2)->Args({100, 8})->Args({3, 3})->Iterations(1)->UseManualTime();
ROW(master_zb_idle_switches, 3)->Args({60000, 128, 1})->Args({60000, 128, 0})->Args({2000, 3, 1})
    ->Iterations(1)->UseManualTime();
ROW(master_memory, 2)->Args({5000, 128})->Args({5000, 0})->Iterations(1)->UseManualTime();
ROW(master_trans_memory, 2)->Args({5000, 1})->Args({5000, 0})->Iterations(1)->UseManualTime();
ROW(master_bt_dp_cmd, 1)->Arg(100)->Arg(3)->Iterations(1)->UseManualTime();
ROW(master_bt_kit_dp_cmd, 1)->Arg(100)->Arg(3)->Iterations(1)->UseManualTime();
ROW(master_bt_memory, 2)->Args({5000, 1})->Args({5000, 0})->Iterations(1)->UseManualTime();
// 20 devices are 20 pairings; the test build's smoke run takes the 2-device form.
ROW(master_bt_kits_memory, 3)->Args({5000, 20, 1})->Args({5000, 20, 0})->Args({500, 2, 1})->Args({500, 2, 0})
    ->Iterations(1)->UseManualTime();
ROW(master_mesh_dp_cmd, 2)->Args({100, 128})->Args({3, 3})->Iterations(1)->UseManualTime();
ROW(master_mesh_memory, 3)->Args({5000, 128, 1})->Args({5000, 128, 0})->Args({1000, 3, 1})->Iterations(1)->UseManualTime();
// Its small form (two lights) is the test build's smoke run of the mesh rows.
ROW(master_mesh_start, 2)->Args({3000, 128})->Args({3000, 0})->Args({0, 2})->Iterations(1)->UseManualTime();

} // namespace

int main(int argc, char **argv)
{
    if (!getenv("PANEL_TEST_NETNS")) {
        fprintf(stderr, "bench_e2e: skipped, it runs in a network namespace of its own "
                        "(scripts/netns-run, as root)\n");
        return 77;
    }
    signal(SIGPIPE, SIG_IGN);
    return pbench::run_main(argc, argv);
}
