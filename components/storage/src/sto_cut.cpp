// Power-cut model of the storage layer's files (see sto_cut.h).
#include "sto_cut.h"

#include "pal_system.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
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
int s_ended; // sto_cut_end was called: the process is ending
cut_tracked *s_tracked;

// With s_lock held: after the cut that ends the process, no thread goes on to a write, a
// truncation or the return of a sync; a thread that was still running would otherwise change the
// files the cut left, or take a sync of writes the cut took back as done.
void end_if_cut(void)
{
    if (!s_ended)
        return;
    kill(getpid(), SIGKILL);
    for (;;)
        pause();
}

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

// Takes back on fd, a copy of the file t tracks, what t's changes since the last sync replaced.
bool undo_into(const cut_tracked *t, int fd)
{
    bool ok = true;
    for (const cut_undo *u = t->undo; ok && u; u = u->next) {
        if (u->n)
            ok = pwrite(fd, u->bytes, u->n, (off_t)u->off) == (ssize_t)u->n;
        ok = ok && ftruncate(fd, (off_t)u->old_len) == 0;
    }
    return ok;
}

bool copy_file(const char *from, const char *to, struct stat *st)
{
    int in = open(from, O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    int out = open(to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool ok = out >= 0 && fstat(in, st) == 0;
    char buf[4096];
    ssize_t n;
    while (ok && (n = read(in, buf, sizeof buf)) > 0)
        ok = write(out, buf, (size_t)n) == n;
    if (ok && st)
        for (const cut_tracked *t = s_tracked; t; t = t->next)
            if (t->dev == st->st_dev && t->ino == st->st_ino)
                ok = undo_into(t, out);
    close(in);
    if (out >= 0)
        close(out);
    return ok;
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
    end_if_cut();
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
    end_if_cut();
    struct stat st;
    cut_tracked *t = s_on ? tracked_of(fd, &st) : nullptr;
    if (t) {
        undo_free(t->undo);
        t->undo = nullptr;
    }
    pthread_mutex_unlock(&s_lock);
}

static void cut_locked(void)
{
    for (cut_tracked *t = s_tracked; t; t = t->next) {
        if (t->fd >= 0)
            undo_into(t, t->fd);
        undo_free(t->undo);
        t->undo = nullptr;
    }
}

void sto_cut_now(void)
{
    pthread_mutex_lock(&s_lock);
    cut_locked();
    pthread_mutex_unlock(&s_lock);
}

void sto_cut_end(void)
{
    pthread_mutex_lock(&s_lock);
    cut_locked();
    s_ended = 1;
    pthread_mutex_unlock(&s_lock);
}

int sto_cut_copy_dir(const char *dir, const char *to)
{
    if (mkdir(to, 0755) != 0 && errno != EEXIST)
        return -1;
    DIR *d = opendir(dir);
    if (!d)
        return -1;
    int ret = 0;
    pthread_mutex_lock(&s_lock);
    for (struct dirent *e; (e = readdir(d));) {
        char from[1024], dst[1024];
        struct stat st;
        snprintf(from, sizeof from, "%s/%s", dir, e->d_name);
        snprintf(dst, sizeof dst, "%s/%s", to, e->d_name);
        if (stat(from, &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        if (!copy_file(from, dst, &st))
            ret = -1;
    }
    pthread_mutex_unlock(&s_lock);
    closedir(d);
    return ret;
}
