// Power-cut model of the storage layer's files (see sto_cut.h).
#include "sto_cut.h"

#include "pal_system.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// What one write or truncation replaced: the file's length before it and the bytes it covered.
struct cut_undo {
    cut_undo *next;
    uint64_t off;
    uint64_t old_len;
    uint32_t n; // bytes kept from off
    uint8_t *bytes;
};

// One file written since the model was switched on, with its changes since its last sync,
// newest first.
struct cut_tracked {
    cut_tracked *next;
    dev_t dev;
    ino_t ino;
    int fd; // a descriptor of its own, valid after the store closed the file
    cut_undo *undo;
};

pthread_mutex_t s_lock = PTHREAD_MUTEX_INITIALIZER;
int s_on;
cut_tracked *s_tracked;

void undo_free(cut_undo *u)
{
    while (u) {
        cut_undo *n = u->next;
        pal_free(u->bytes);
        pal_free(u);
        u = n;
    }
}

cut_tracked *tracked_of(int fd, struct stat *st)
{
    if (fd < 0 || fstat(fd, st) != 0)
        return nullptr;
    for (cut_tracked *t = s_tracked; t; t = t->next)
        if (t->dev == st->st_dev && t->ino == st->st_ino)
            return t;
    cut_tracked *t = (cut_tracked *)pal_calloc(1, sizeof(*t));
    if (!t)
        return nullptr;
    t->dev = st->st_dev;
    t->ino = st->st_ino;
    t->fd = dup(fd);
    t->next = s_tracked;
    s_tracked = t;
    return t;
}

void forget_all(void)
{
    while (s_tracked) {
        cut_tracked *t = s_tracked;
        s_tracked = t->next;
        undo_free(t->undo);
        if (t->fd >= 0)
            close(t->fd);
        pal_free(t);
    }
}

} // namespace

void sto_cut_model(int on)
{
    pthread_mutex_lock(&s_lock);
    __atomic_store_n(&s_on, on ? 1 : 0, __ATOMIC_RELEASE);
    if (!on)
        forget_all();
    pthread_mutex_unlock(&s_lock);
}

int sto_cut_model_on(void) { return __atomic_load_n(&s_on, __ATOMIC_ACQUIRE); }

void sto_cut_keep(int fd, uint64_t off, uint64_t n, int truncation)
{
    pthread_mutex_lock(&s_lock);
    struct stat st;
    cut_tracked *t = s_on ? tracked_of(fd, &st) : nullptr;
    if (t) {
        uint64_t len = (uint64_t)st.st_size;
        uint64_t end = truncation ? len : off + n;
        if (end > len)
            end = len;
        cut_undo *u = (cut_undo *)pal_calloc(1, sizeof(*u));
        if (u) {
            u->off = off;
            u->old_len = len;
            u->n = end > off ? (uint32_t)(end - off) : 0;
            u->bytes = u->n ? (uint8_t *)pal_malloc(u->n) : nullptr;
            if (u->n && (!u->bytes || pread(fd, u->bytes, u->n, (off_t)off) != (ssize_t)u->n))
                u->n = 0;
            u->next = t->undo;
            t->undo = u;
        }
    }
    pthread_mutex_unlock(&s_lock);
}

void sto_cut_synced(int fd)
{
    pthread_mutex_lock(&s_lock);
    struct stat st;
    cut_tracked *t = s_on ? tracked_of(fd, &st) : nullptr;
    if (t) {
        undo_free(t->undo);
        t->undo = nullptr;
    }
    pthread_mutex_unlock(&s_lock);
}

void sto_cut_now(void)
{
    pthread_mutex_lock(&s_lock);
    for (cut_tracked *t = s_tracked; t; t = t->next) {
        bool ok = t->fd >= 0;
        for (cut_undo *u = t->undo; ok && u; u = u->next) {
            if (u->n)
                ok = pwrite(t->fd, u->bytes, u->n, (off_t)u->off) == (ssize_t)u->n;
            ok = ok && ftruncate(t->fd, (off_t)u->old_len) == 0;
        }
        undo_free(t->undo);
        t->undo = nullptr;
    }
    pthread_mutex_unlock(&s_lock);
}
