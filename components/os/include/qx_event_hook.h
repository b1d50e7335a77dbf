// Event-bus services: the early-init hook and the name checks.
#pragma once

// Called once by the event bus at its start-up, before the base utilities start; returns 0.
int qx_event_init_hook(void);
// True for a non-null event name of 1 to 16 characters.
bool qx_event_name_valid(const char *name);
// True for a non-null subscriber description of 1 to 32 characters.
bool qx_event_desc_valid(const char *desc);
