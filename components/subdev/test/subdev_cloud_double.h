// A stand-in for the gateway's cloud API sender: records every request (API name, version, body)
// and answers from a table set by the test (an error code or a "result" JSON text per API name).
#pragma once

#include "subdev_http.h"

#include <cjson/cJSON.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace sdt {

struct CloudCall {
    std::string api, ver, body;
};

struct CloudAnswer {
    int code = 0;
    std::string result; // empty: no answer tree
};

class CloudDouble {
public:
    static CloudDouble &get()
    {
        static CloudDouble d;
        return d;
    }
    void install()
    {
        reset();
        subdev_http_set_gw_post(&CloudDouble::post);
    }
    void reset()
    {
        std::lock_guard<std::mutex> g(mu_);
        calls_.clear();
        answers_.clear();
        on_call_ = nullptr;
    }
    void answer(const std::string &api, int code, const std::string &result = "")
    {
        std::lock_guard<std::mutex> g(mu_);
        answers_[api] = CloudAnswer{code, result};
    }
    std::vector<CloudCall> calls(const std::string &api = "")
    {
        std::lock_guard<std::mutex> g(mu_);
        std::vector<CloudCall> v;
        for (auto &c : calls_)
            if (api.empty() || c.api == api)
                v.push_back(c);
        return v;
    }
    bool wait_calls(const std::string &api, size_t n, int ms = 5000)
    {
        std::unique_lock<std::mutex> g(mu_);
        return cv_.wait_for(g, std::chrono::milliseconds(ms), [&] {
            size_t k = 0;
            for (auto &c : calls_)
                k += c.api == api;
            return k >= n;
        });
    }
    // Called (outside the lock) after each request with its call and the answer code.
    void (*on_call_)(const CloudCall &c, int code) = nullptr;

private:
    static int post(const char *api, const char *ver, const char *json, const char *other, cJSON **result)
    {
        (void)other;
        CloudDouble &d = get();
        CloudCall c{api ? api : "", ver ? ver : "", json ? json : ""};
        CloudAnswer a;
        void (*hook)(const CloudCall &, int);
        {
            std::lock_guard<std::mutex> g(d.mu_);
            auto it = d.answers_.find(c.api);
            if (it != d.answers_.end())
                a = it->second;
            else
                a.code = -1;
            d.calls_.push_back(c);
            hook = d.on_call_;
        }
        d.cv_.notify_all();
        *result = a.code == 0 && !a.result.empty() ? cJSON_Parse(a.result.c_str()) : nullptr;
        if (hook)
            hook(c, a.code);
        return a.code;
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<CloudCall> calls_;
    std::map<std::string, CloudAnswer> answers_;
};

} // namespace sdt
