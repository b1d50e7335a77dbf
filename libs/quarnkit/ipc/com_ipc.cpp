/*
 * Maps a System V segment in the constructor and, on request, starts a detached thread that counts
 * in it. The mapping comes first because the thread reads m_shm without a lock. The thread holds a
 * raw pointer to the object, which must therefore outlive it.
 */
#include "com_ipc.h"

#include "pkl_root.h"
#include "quarn_log.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

// Prints a setting with its type on standard error, the way the debug print of the panel does.
#define COM_IPC_DBG(expr, type_name, fmt, val)                                                     \
    fprintf(stderr, "[%s:%d (%s)] %s = " fmt " (%s)\n", quarn_log_base_name(__FILE__), __LINE__,  \
            __func__, #expr, val, type_name)

namespace com {

Com_IPC::Com_IPC(const std::string &name, const std::string &path, int key_id,
                 const std::string &app_bin_path, bool heartbeat)
    : m_name(name), m_key(key_id), m_path(path), app_bin(app_bin_path)
{
    quarn_ipc_share_mem_init();
    if (heartbeat) {
        pthread_t th;
        if (pthread_create(&th, nullptr, pthread_ipc_heartbeat_work, this) == 0) {
            // Naming comes before the detach, while the handle is sure to be valid.
            pthread_setname_np(th, "ipc_heartbeat");
            pthread_detach(th);
        } else {
            QUARN_LOG_E("heartbeat thread not started");
        }
    }
}

void Com_IPC::quarn_ipc_share_mem_init()
{
    COM_IPC_DBG(m_path, "std::string", "\"%s\"", m_path.c_str());
    COM_IPC_DBG(m_key, "int", "%d", m_key);
    COM_IPC_DBG(m_name, "std::string", "\"%s\"", m_name.c_str());
    COM_IPC_DBG(app_bin, "std::string", "\"%s\"", app_bin.c_str());

    std::string rooted = pkl_path_s(m_path);
    // ftok needs an existing path and uses only the low 8 bits of the id; 109 fits.
    key_t key = ftok(rooted.c_str(), m_key);
    if (key == (key_t)-1) {
        QUARN_LOG_E("get key error");
        exit(1);
    }
    // Without IPC_EXCL an existing segment is reused, but one made with fewer than 76 bytes, say
    // 16, fails here.
    int id = shmget(key, QUARN_IPC_SHM_SIZE, IPC_CREAT | 0666);
    if (id < 0) {
        QUARN_LOG_E("get id error");
        exit(1);
    }
    void *addr = shmat(id, nullptr, 0);
    if (addr == (void *)-1) {
        QUARN_LOG_E("shmat failed");
        exit(1);
    }
    m_shm_id = id;
    m_shm = static_cast<quarn_ipc_shm *>(addr);

    // A restarted master counts from 0 again.
    memset(m_shm, 0, QUARN_IPC_SHM_SIZE);
    // strncpy adds no NUL to a name of 29 or more characters: 40 characters fill bytes 38 to 66,
    // and the next line ends them at 67.
    strncpy(m_shm->name, m_name.c_str(), QUARN_IPC_SHM_NAME_MAX);
    m_shm->name[QUARN_IPC_SHM_NAME_MAX] = '\0';
    QUARN_LOG_W("shm nm[%s], shm id[%d]", m_shm->name, id);
}

void *Com_IPC::pthread_ipc_heartbeat_work(void *self)
{
    Com_IPC *c = static_cast<Com_IPC *>(self);
    for (;;) {
        sleep(1);
        quarn_ipc_shm *shm = c->m_shm;
        if (!shm) {
            QUARN_LOG_E("Memery get error");
            return nullptr;
        }
        // Readers in other processes take no lock; the word is written whole.
        uint32_t v = __atomic_load_n(&shm->heartbeat, __ATOMIC_RELAXED);
        // Load and store are separate steps, so the count relies on a single writer; 4294967295
        // wraps to 0.
        __atomic_store_n(&shm->heartbeat, v + 1, __ATOMIC_RELAXED);
    }
}

} // namespace com
