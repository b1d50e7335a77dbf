// The translation engine's mutexes: the engine never calls the OS layer's mutexes itself; its
// start hands it a table of four operations, and every engine mutex goes through these wrappers.
#pragma once

#include "pal_system.h"

typedef struct {
    int (*create)(MUTEX_HANDLE *mutex);
    int (*lock)(MUTEX_HANDLE mutex);
    int (*unlock)(MUTEX_HANDLE mutex);
    int (*release)(MUTEX_HANDLE mutex);
} matter_mutex_intf;

// Keeps a private copy of the table (a second call replaces it). 0, or -1 without memory.
int matter_mutex_intf_init(const matter_mutex_intf *intf);

// Each calls its slot and returns its result; -1 without calling anything while no table is set
// or the slot is empty.
int matter_mutex_create(MUTEX_HANDLE *mutex);
int matter_mutex_lock(MUTEX_HANDLE mutex);
int matter_mutex_unlock(MUTEX_HANDLE mutex);
int matter_mutex_release(MUTEX_HANDLE mutex);
