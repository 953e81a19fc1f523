/*
 * Passes each call straight to the C library and hands back its result, adding no state, lock or
 * check. Whatever order of calls or threading the library demands is therefore left to the caller,
 * who can substitute another RmqClientInterface.
 */
#include "qen/RmqClient.h"

namespace pyr {

int RmqClient::NETEventLoop(void* arg) { return rmqClient_NETEventLoop(arg); }

int RmqClient::InitNETClient(const char* appType, const char* appName, int initParam, rmqClientRxCallback callback) {
    return rmqClient_InitNETClient(appType, appName, initParam, callback);
}

void RmqClient::CloseClient(int cookie) { rmqClient_CloseClient(cookie); }

int RmqClient::SendToQLM(rmqClientMessage* msg) { return rmqClient_SendToQLM(msg); }

int RmqClient::InitNETClient_Custom(const char* appType, const char* appName, int initParam, void* context,
                                    rmqClientRxCallbackCtx callback, const netClientInitSettings_t* settings) {
    return rmqClient_InitNETClient_Custom(appType, appName, initParam, context, callback, settings);
}

void RmqClient::StopNETEventLoop() { rmqClient_StopNETEventLoop(); }

}  // namespace pyr
