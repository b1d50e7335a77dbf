#include "bonjour_quarn.h"

#include "pkl_root.h"

#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include <string>

namespace {

pthread_mutex_t s_lock = PTHREAD_MUTEX_INITIALIZER;
int s_count;
std::string s_name, s_type;
int s_port;

void copy_text(char *out, int len, const std::string &s)
{
    if (!out || len <= 0)
        return;
    snprintf(out, (size_t)len, "%s", s.c_str());
}

} // namespace

extern "C" int BonjourInit(int enable, const char *name, const char *type, const char *domain,
                           int port, int flags)
{
    (void)flags;
    if (!name || !type || !domain || !*name || !*type || port <= 0 || port > 65535)
        return -1;
    if (!enable)
        return 0;
    pthread_mutex_lock(&s_lock);
    s_count++;
    s_name = name;
    s_type = type;
    s_port = port;
    FILE *f = fopen(pkl_path_s(BONJOUR_PC_RECORD_FILE).c_str(), "we");
    if (f) {
        fprintf(f, "%s %s %s %d\n", name, type, domain, port);
        fclose(f);
    }
    pthread_mutex_unlock(&s_lock);
    return 0;
}

int bonjour_pc_count(void)
{
    pthread_mutex_lock(&s_lock);
    int n = s_count;
    pthread_mutex_unlock(&s_lock);
    return n;
}

bool bonjour_pc_last(char *name, int name_len, char *type, int type_len, int *port)
{
    pthread_mutex_lock(&s_lock);
    bool any = s_count > 0;
    copy_text(name, name_len, s_name);
    copy_text(type, type_len, s_type);
    if (port)
        *port = s_port;
    pthread_mutex_unlock(&s_lock);
    return any;
}
