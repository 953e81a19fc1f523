/*
 * Pairs a zeroed record with the deleter that later frees it. Zeroing matters: a field never
 * filled stays null, which free ignores.
 */
#include "aggsvc/QenMsgOwnership.h"

#include <cstdlib>
#include <new>

#include "aggsvc/AggSvcLog.h"
#include "platform/rmq/rmqClient.h"
#include "qen/BsonHeader.h"

void FreeQenMsg(rmqClientMessage* msg) {
    AGG_LOG(aggsvc_log::kVerbose).put("FreeQenMsg called");
    if (!msg) return;
    AGG_LOG(aggsvc_log::kVerbose).put("[%s] Deleting RMQCLIENT_Message\n", "FreeQenMsg");
    free(msg->content_type);
    free(msg->routing_key);
    free(msg->app_id);
    free(msg->app_type);
    free(msg->payload);
    if (msg->header) pyr::DestroyBsonDocument(msg->header);
    free(msg);
}

boost::shared_ptr<rmqClientMessage> NewQueuedRecord() {
    // Buffers put into the record must come from the malloc family, as FreeQenMsg passes them to
    // free.
    auto* raw = static_cast<rmqClientMessage*>(calloc(1, sizeof(rmqClientMessage)));
    if (!raw) throw std::bad_alloc();
    return boost::shared_ptr<rmqClientMessage>(raw, FreeQenMsg);
}
