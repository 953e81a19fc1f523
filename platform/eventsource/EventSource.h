#pragma once

// The host's event-source (alarm) service as the daemon calls it. Each alarm feature owns one source; it
// raises and clears event instances by sending a JSON sample, and the service hands configuration changes of
// the source's event types back through a callback.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct EventSource EventSource;

// Bytes 0-7 the NUL-terminated source name, bytes 8-9 the feature id.
typedef struct EventSourceCreateParams {
    const char* name;
    uint16_t featureId;
} EventSourceCreateParams;

// Identifies one event instance of a source, passed by value.
typedef struct EventSourceInstanceKey {
    uint64_t first;
    uint64_t second;
} EventSourceInstanceKey;

// One event type's configuration as the service delivers it: 16 bytes, of which only the event type id
// (bytes 0-1), the disabled flag (byte 2) and the threshold (bytes 4-7) carry meaning.
typedef struct EventSourceConfigEntry {
    uint16_t eventTypeId;
    uint8_t isDisabled;
    uint8_t reserved0;
    uint32_t threshold;
    uint8_t reserved1[8];
} EventSourceConfigEntry;

// Called with the configuration entries of the source's event types and their count; returns 0.
typedef int (*EventSourceConfigCallback)(const EventSourceConfigEntry* entries, uint32_t count);

// Null when the parameters are unusable or the service refuses the source.
EventSource* EventSource_CreateEx(const EventSourceCreateParams* params);
// 0 on success.
int EventSource_SetConfigCallback(EventSource* source, EventSourceConfigCallback callback);
// 0 on success.
int EventSource_Start(EventSource* source);
// Raises (raise true) or clears the instance with the given sample; 0 on success, otherwise a status of the
// service.
int EventSource_SetEventInstanceSample(EventSource* source, uint16_t eventTypeId, EventSourceInstanceKey key,
                                       bool raise, const char* sample);
void EventSource_Destroy(EventSource* source);

#ifdef __cplusplus
}  // extern "C"

static_assert(offsetof(EventSourceCreateParams, name) == 0, "name at byte 0");
static_assert(offsetof(EventSourceCreateParams, featureId) == 8, "feature id at byte 8");
static_assert(sizeof(EventSourceInstanceKey) == 16, "two u64 words");
static_assert(sizeof(EventSourceConfigEntry) == 16, "16-byte configuration entries");
static_assert(offsetof(EventSourceConfigEntry, isDisabled) == 2, "disabled flag at byte 2");
static_assert(offsetof(EventSourceConfigEntry, threshold) == 4, "threshold at byte 4");
#endif
