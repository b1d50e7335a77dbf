// Reference-counted wrapper around any heap resource: the last holder to let go frees it.
#pragma once

#include <stdint.h>

#define BASE_RESOURCE_REF_MAGIC 4641

typedef void (*BASE_RESOURCE_FREE_CB)(void *resource);

typedef struct {
    int16_t magic; // 4641 while valid, -1 once freed
    int16_t count;
    BASE_RESOURCE_FREE_CB free_cb; // null: pal_free
    void *resource;
} BASE_RESOURCE_REF_S;

int base_resource_ref_init(void);
int base_resource_ref_create(void *resource, BASE_RESOURCE_FREE_CB free_cb, BASE_RESOURCE_REF_S **hdl);
int base_resource_ref_get(BASE_RESOURCE_REF_S *hdl, void **resource);
int base_resource_ref_inc(BASE_RESOURCE_REF_S *hdl);
// The last release frees the resource (outside the lock) and the handle.
int base_resource_ref_release(BASE_RESOURCE_REF_S *hdl);
