#pragma once

// The message-queue client library's C interface, as far as the daemon calls it.

#include <bson/bson.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// One record between the message agent and an application. A record that an application hands over carries its
// header as a document object (`header`); a delivered record carries the finished document's bytes
// (`header_bytes`, `header_bytes_len` of them); the document's own little-endian prefix must lie within those.
// Whoever delivers a record owns every field; the receiver copies what it keeps.
typedef struct rmqClientMessage {
    uint32_t type;
    char* app_type;
    char* app_id;
    int32_t cookie;
    uint32_t mp_major_version;
    uint32_t mp_minor_version;
    bson_t* header;
    const uint8_t* header_bytes;
    uint32_t header_bytes_len;
    char* routing_key;
    char* content_type;
    uint64_t payload_len;
    void* payload;
    // Heap block (malloc) that the receive path frees once the application's callback has returned.
    void* rx_buffer;
} rmqClientMessage;

typedef void (*rmqClientRxCallback)(rmqClientMessage* msg);
typedef void (*rmqClientRxCallbackCtx)(void* context, rmqClientMessage* msg);

typedef struct netClientInitSettings_t {
    uint16_t port;
    uint32_t connect_timeout_ms;
} netClientInitSettings_t;

// Runs the library's event loop on the calling thread until rmqClient_StopNETEventLoop.
int rmqClient_NETEventLoop(void* arg);
// Registers an application; returns its cookie (0 or more) or a negative code.
int rmqClient_InitNETClient(const char* appType, const char* appName, int initParam, rmqClientRxCallback callback);
int rmqClient_InitNETClient_Custom(const char* appType, const char* appName, int initParam, void* context,
                                   rmqClientRxCallbackCtx callback, const netClientInitSettings_t* settings);
void rmqClient_CloseClient(int cookie);
// 0 when the record was queued for sending.
int rmqClient_SendToQLM(rmqClientMessage* msg);
void rmqClient_StopNETEventLoop(void);

#ifdef __cplusplus
}
#endif
