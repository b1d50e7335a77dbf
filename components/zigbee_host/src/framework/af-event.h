// Event controls of the framework: events armed with a delay on the framework's clock and run by
// the main loop's pass on the host thread. A handler runs once per arming; it may arm itself again.
#pragma once

#include <stdint.h>

#define EMBER_EVENT_INACTIVE 0
#define EMBER_EVENT_MS_TIME 1
#define EMBER_EVENT_ZERO_DELAY 2
#define AF_EVENT_TASKS 8

typedef struct {
    uint8_t status;
    uint64_t due_ms;
} EmberEventControl;

typedef struct {
    EmberEventControl *control;
    void (*handler)(void);
} EmberEventData; // a table ends with a null control

void emberEventControlSetInactive(EmberEventControl *control);
void emberEventControlSetActive(EmberEventControl *control); // due at the next run
void emberEventControlSetDelayMS(EmberEventControl *control, uint32_t delay_ms);
bool emberEventControlGetActive(const EmberEventControl *control);
// Registers a table of events; returns its task number, or -1 when all AF_EVENT_TASKS are taken.
int emberTaskInit(const EmberEventData *events);
void af_event_reset(void); // forgets every table (tests, deinitialisation)
// The events' clock: the link's millisecond clock unless a test drives its own (null restores it).
uint64_t af_event_now_ms(void);
void af_event_set_clock(uint64_t (*clock)(void));
// Milliseconds until the earliest armed event is due on the events' clock: 0 when one is due,
// AF_EVENT_NONE when none is armed.
#define AF_EVENT_NONE UINT32_MAX
uint32_t af_event_next_ms(void);
// Runs every due event of every table; returns how many ran.
int af_run_events(void);
