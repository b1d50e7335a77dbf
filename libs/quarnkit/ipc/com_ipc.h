// com::Com_IPC: the master's shared-memory heartbeat ("master").
//
// The component attaches a 76-byte System V segment (key: ftok of its path and key id), clears it,
// writes its name at offset 38 and, with the heartbeat on, counts the word at offset 4 up once per
// second, so that the other processes of the panel see that the master is alive. The segment stays in
// the system after the process ends; the next start reuses and clears it.
#pragma once

#include "nubra_md.h"
#include "quarn_ipc.h"

#include <string>

namespace com {

class Com_IPC : public nubra::MD {
public:
    // main builds it with ("master", "/customer/pro", 109, "/tmp/master", true). The path is a
    // logical product path. Any failure to make, get or attach the segment logs and exits with 1.
    Com_IPC(const std::string &name, const std::string &path, int key_id, const std::string &app_bin,
            bool heartbeat);
    // Frees the settings only: the segment stays attached and the heartbeat thread runs on (the
    // component lives as long as the process).
    ~Com_IPC() override = default;

    // The attached segment (null before attachment).
    quarn_ipc_shm *segment() const { return m_shm; }
    // System V identifier of the segment.
    int shm_id() const { return m_shm_id; }

private:
    void quarn_ipc_share_mem_init();
    static void *pthread_ipc_heartbeat_work(void *self);

    std::string m_name;
    int m_key;
    std::string m_path;
    quarn_ipc_shm *m_shm = nullptr;
    std::string app_bin;
    int m_shm_id = -1;
};

} // namespace com
