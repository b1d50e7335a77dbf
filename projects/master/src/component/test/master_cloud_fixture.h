// The built master against the local cloud (tools/cloud), both in the test's own network namespace:
// the cloud driven through its command line, and a fixture that registers a gateway with it and
// writes the gateway's identity and endpoint settings into the master's root.
#pragma once

#include "master_proc.h"
#include "test_fixtures.h"

#include <cjson/cJSON.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace mt {

inline std::string text_of(cJSON *o, const char *key)
{
    cJSON *v = cJSON_GetObjectItem(o, key);
    return cJSON_IsString(v) ? v->valuestring : "";
}

// The local cloud in a state folder of its own, driven through its command line.
class Cloud {
public:
    ~Cloud() { stop(); }
    std::string cmd(const std::string &args) const
    {
        return fx::python() + " '" + fx::source_dir() + "/tools/cloud/cloud' --state '" + dir_.path() + "' " + args;
    }
    // Runs a command of the cloud; its JSON answer (the caller frees it), null on failure.
    cJSON *run(const std::string &args) const
    {
        std::string out;
        if (fx::sh(cmd(args) + " 2>&1", &out) != 0) {
            ADD_FAILURE() << "cloud " << args << ": " << out;
            return nullptr;
        }
        return cJSON_Parse(out.c_str());
    }
    bool start(const std::string &args = "")
    {
        cJSON *rt = run("start" + (args.empty() ? "" : " " + args));
        started_ = rt != nullptr;
        cJSON_Delete(rt);
        return started_;
    }
    void stop()
    {
        if (started_)
            fx::sh(cmd("stop") + " >/dev/null 2>&1");
        started_ = false;
    }
    const std::string &dir() const { return dir_.path(); }
    // The start options that bring the cloud back on the ports it has now (a gateway keeps the
    // endpoints it was given), read from its cloud.json; empty when it has none.
    std::string same_ports() const
    {
        std::string text, args;
        fx::read_file(dir_ / "cloud.json", &text);
        cJSON *rt = cJSON_Parse(text.c_str());
        cJSON *ports = cJSON_GetObjectItem(rt, "ports");
        for (cJSON *p = ports ? ports->child : nullptr; p; p = p->next)
            if (cJSON_IsNumber(p))
                args += std::string(args.empty() ? "" : " ") + "--port-" + p->string + " " + std::to_string(p->valueint);
        cJSON_Delete(rt);
        for (char &c : args)
            c = c == '_' ? '-' : c;
        return args;
    }
    // Calls fn with each record of the cloud's record file, oldest first, until it answers true;
    // fn owns nothing (the record is freed after the call).
    template <typename Fn> void for_each_record(Fn fn) const
    {
        std::string text;
        fx::read_file(dir_ / "record.jsonl", &text);
        size_t at = 0;
        bool done = false;
        while (!done && at < text.size()) {
            size_t nl = text.find('\n', at);
            if (nl == std::string::npos)
                nl = text.size();
            cJSON *r = cJSON_Parse(text.substr(at, nl - at).c_str());
            at = nl + 1;
            done = fn(r);
            cJSON_Delete(r);
        }
    }
    // What the gateway published, decoded, oldest first (the caller frees them).
    std::vector<cJSON *> published() const
    {
        std::vector<cJSON *> out;
        for_each_record([&](cJSON *r) {
            if (text_of(r, "dir") == "in")
                out.push_back(cJSON_Duplicate(r, 1));
            return false;
        });
        return out;
    }
    // How many messages the gateway published so far.
    size_t published_count() const
    {
        size_t n = 0;
        for_each_record([&](cJSON *r) {
            n += text_of(r, "dir") == "in";
            return false;
        });
        return n;
    }
    // Whether the gateway called this API with a request the cloud checked and answered with success.
    bool api_answered(const std::string &api) const
    {
        bool found = false;
        for_each_record([&](cJSON *r) {
            cJSON *ok = cJSON_GetObjectItem(cJSON_GetObjectItem(r, "answer"), "success");
            found = text_of(r, "kind") == "api" && text_of(r, "api") == api && text_of(r, "check") == "ok" &&
                    cJSON_IsTrue(ok);
            return found;
        });
        return found;
    }
    // The "parsed" body of the first request of this API that the cloud checked and accepted and
    // whose parsed body holds the member (null: any); a copy the caller frees, or null.
    cJSON *parsed_body(const std::string &api, const char *inner_member = nullptr, const char *member = nullptr) const
    {
        cJSON *found = nullptr;
        for_each_record([&](cJSON *r) {
            cJSON *parsed = cJSON_GetObjectItem(r, "parsed");
            if (text_of(r, "kind") == "api" && text_of(r, "api") == api && text_of(r, "check") == "ok" && parsed &&
                (!member || cJSON_GetObjectItem(cJSON_GetObjectItem(parsed, member), inner_member)))
                found = cJSON_Duplicate(parsed, 1);
            return found != nullptr;
        });
        return found;
    }
    // Requests the cloud refused at its checks.
    size_t refused() const
    {
        size_t n = 0;
        for_each_record([&](cJSON *r) {
            n += text_of(r, "kind") == "api" && text_of(r, "check") != "ok";
            return false;
        });
        return n;
    }
    // The cloud's view of one gateway: "activated", "online", "direct_session".
    bool device_flag(const std::string &uuid, const char *flag) const
    {
        cJSON *st = run("state");
        cJSON *f = cJSON_GetObjectItem(cJSON_GetObjectItem(cJSON_GetObjectItem(st, "devices"), uuid.c_str()), flag);
        bool on = cJSON_IsTrue(f);
        cJSON_Delete(st);
        return on;
    }

private:
    fx::TempDir dir_;
    bool started_ = false;
};

// Everything the master wrote to its log file since the follower started, across the log's
// rotations and its emptying in place (the cloud adapter truncates a log past its size limit, once
// a minute): the follower reads the file as it grows and holds it open, so a rotated file (renamed,
// then compressed and removed) is still read to its end before the new one is taken up.
class LogFollower {
public:
    ~LogFollower() { stop(); }
    void start(const std::string &path)
    {
        path_ = path;
        stop_ = false;
        th_ = std::thread([this] {
            while (!stop_) {
                poll();
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    }
    void stop()
    {
        stop_ = true;
        if (th_.joinable())
            th_.join();
        for (int *fd : {&fd_, &old_fd_})
            if (*fd >= 0)
                close(*fd);
        fd_ = old_fd_ = -1;
    }
    // Calls f with the text read so far (brought up to date first).
    template <class F> auto with_text(F f)
    {
        poll();
        std::lock_guard<std::mutex> l(mu_);
        return f(text_);
    }

private:
    static void drain(int fd, off_t *pos, std::string *to)
    {
        char buf[65536];
        ssize_t n;
        while ((n = pread(fd, buf, sizeof buf, *pos)) > 0) {
            to->append(buf, (size_t)n);
            *pos += n;
        }
    }
    void poll()
    {
        std::lock_guard<std::mutex> l(mu_);
        // A rotated file is kept one poll longer: lines written before the output moved over land
        // in it after the rotation.
        if (old_fd_ >= 0) {
            drain(old_fd_, &old_pos_, &text_);
            close(old_fd_);
            old_fd_ = -1;
        }
        if (fd_ < 0 && (fd_ = open(path_.c_str(), O_RDONLY | O_CLOEXEC)) < 0)
            return;
        struct stat held = {}, now = {};
        if (fstat(fd_, &held) == 0 && held.st_size < pos_)
            pos_ = 0; // emptied in place: what was not read yet is gone
        drain(fd_, &pos_, &text_);
        if (stat(path_.c_str(), &now) != 0 || (now.st_ino == held.st_ino && now.st_dev == held.st_dev))
            return;
        old_fd_ = fd_, old_pos_ = pos_;
        fd_ = -1, pos_ = 0;
    }
    std::string path_;
    std::mutex mu_;
    std::string text_;
    int fd_ = -1, old_fd_ = -1;
    off_t pos_ = 0, old_pos_ = 0;
    std::atomic<bool> stop_{false};
    std::thread th_;
};

class MasterCloudFixture : public mt::MasterProcess {
protected:
    MasterCloudFixture(std::string gw_uuid, std::string gw_authkey) : uuid(std::move(gw_uuid)), authkey(std::move(gw_authkey)) {}
    Cloud cloud;
    std::string uuid;
    std::string authkey;
    std::string dev_id;
    mutable LogFollower log_follower; // what count_in_log and count_log_lines read

    void SetUp() override
    {
        mt::MasterProcess::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        log_follower.start(at("/tmp/kora.log"));
        ASSERT_TRUE(cloud.start());
        cJSON *d = cloud.run("register --uuid " + uuid + " --authkey " + authkey);
        dev_id = text_of(d, "devId");
        cJSON_Delete(d);
        ASSERT_FALSE(dev_id.empty());
        ASSERT_TRUE(fx::write_file(at("/appconfigs/gw_identity.json"),
                                   "{\"uuid\":\"" + uuid + "\",\"authkey\":\"" + authkey + "\"}"));
        // The gateway's endpoint settings, as the run script writes them.
        std::string cfg;
        ASSERT_TRUE(fx::read_file(cloud.dir() + "/cloud.json", &cfg));
        cJSON *rt = cJSON_Parse(cfg.c_str());
        cJSON *ports = cJSON_GetObjectItem(rt, "ports");
        cJSON *tls = cJSON_GetObjectItem(rt, "tls");
        auto port = [&](const char *k) { return std::to_string(cJSON_GetObjectItem(ports, k)->valueint); };
        std::string hosts;
        for (const char *h : {"mq.local-cloud.test", "api.local-cloud.test", "dns.local-cloud.test"})
            hosts += std::string(hosts.empty() ? "" : ",") + "\"" + h + "\":\"127.0.0.1\"";
        ASSERT_TRUE(fx::write_file(
            at("/appconfigs/cloud.json"),
            "{\"tls_root_ca\":\"" + text_of(rt, "ca") + "\",\"dns_static\":{" + hosts + "},\"dns_host\":\"" +
                text_of(rt, "discovery_host") + "\",\"mqtt_port_tls\":" + port("mqtts") +
                ",\"mqtt_port_psk\":" + port("mqtt_psk") + ",\"mqtt_port\":" + port("mqtt") +
                ",\"tls_builtin_psk\":\"" + text_of(tls, "builtin_psk") + "\",\"tls_hint_prefix\":\"" +
                text_of(tls, "hint_prefix") + "\",\"tls_ap_psk\":\"" + text_of(tls, "ap_psk") + "\"}"));
        cJSON_Delete(rt);
    }
    void TearDown() override
    {
        mt::MasterProcess::TearDown();
        log_follower.stop();
        cloud.stop();
    }
    // Changes the gateway's endpoint settings (/appconfigs/cloud.json) before the master starts.
    void edit_settings(const std::function<void(cJSON *)> &change)
    {
        std::string text;
        ASSERT_TRUE(fx::read_file(at("/appconfigs/cloud.json"), &text));
        cJSON *cfg = cJSON_Parse(text.c_str());
        ASSERT_NE(cfg, nullptr);
        change(cfg);
        char *out = cJSON_PrintUnformatted(cfg);
        ASSERT_TRUE(fx::write_file(at("/appconfigs/cloud.json"), out));
        cJSON_free(out);
        cJSON_Delete(cfg);
    }
    // How often the text occurs in what the master has logged during the test (its rotated logs too).
    size_t count_in_log(const std::string &what) const
    {
        return log_follower.with_text([&](const std::string &log) {
            size_t n = 0;
            for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1))
                n++;
            return n;
        });
    }
    // Lines the master has logged during the test that hold both texts (a source file's tag and its
    // message).
    size_t count_log_lines(const std::string &source, const std::string &what) const
    {
        return log_follower.with_text([&](const std::string &log) {
            size_t n = 0, start = 0;
            while (start < log.size()) {
                size_t end = log.find('\n', start);
                if (end == std::string::npos)
                    end = log.size();
                std::string line = log.substr(start, end - start);
                if (line.find(source) != std::string::npos && line.find(what) != std::string::npos)
                    n++;
                start = end + 1;
            }
            return n;
        });
    }
    // Index in the published records of the first message of this protocol after index from whose
    // body holds the text; -1 when none.
    int find_published(int protocol, const std::string &text, int from = 0) const
    {
        auto recs = cloud.published();
        int found = -1;
        for (int i = from; i < (int)recs.size() && found < 0; i++) {
            cJSON *p = cJSON_GetObjectItem(recs[i], "protocol");
            if (cJSON_IsNumber(p) && p->valueint == protocol && text_of(recs[i], "body").find(text) != std::string::npos)
                found = i;
        }
        for (cJSON *r : recs)
            cJSON_Delete(r);
        return found;
    }
    // Processes running this root's stand-in UI program.
    int ui_programs() const
    {
        std::string out;
        fx::sh("for p in $(pidof omvex); do readlink /proc/$p/exe; done 2>/dev/null", &out);
        int n = 0;
        const std::string exe = at("/customer/bin/omvex");
        for (size_t pos = out.find(exe); pos != std::string::npos; pos = out.find(exe, pos + 1))
            n++;
        return n;
    }
    // The panel's activation item of its settings database ("cfg" table).
    std::string active_item()
    {
        std::string out;
        fx::sh("sqlite3 '" + at("/customer/hausgear/quarncfg.db") + "' 'SELECT normal_mode_fg FROM cfg' 2>/dev/null",
               &out);
        return out.substr(0, out.find('\n'));
    }
    // Paired and online.
    void bring_online()
    {
        start();
        ASSERT_TRUE(ready()) << read("/master.out");
        ASSERT_TRUE(wait_for([&] { return cloud.device_flag(uuid, "direct_session"); }, 20000)) << read("/tmp/kora.log");
        cJSON_Delete(cloud.run("pair --uuid " + uuid));
        ASSERT_TRUE(wait_for([&] { return cloud.device_flag(uuid, "online"); }, 20000)) << read("/tmp/kora.log");
    }
};

} // namespace mt
