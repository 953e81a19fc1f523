#pragma once

#include "platform/base/RefCounted.h"
#include "platform/rmq/rmqClient.h"

namespace pyr {

// The legacy message-queue library behind an interface, so that the link can be driven without it.
class RmqClientInterface : public pyr::RefCounted<RmqClientInterface, pyr::IRefCountable> {
public:
    ~RmqClientInterface() override = default;
    virtual int NETEventLoop(void* arg) = 0;
    virtual int InitNETClient(const char* appType, const char* appName, int initParam,
                              rmqClientRxCallback callback) = 0;
    virtual void CloseClient(int cookie) = 0;
    virtual int SendToQLM(rmqClientMessage* msg) = 0;
    virtual int InitNETClient_Custom(const char* appType, const char* appName, int initParam, void* context,
                                     rmqClientRxCallbackCtx callback, const netClientInitSettings_t* settings) = 0;
    virtual void StopNETEventLoop() = 0;
};

// Forwards every operation unchanged to the library function of the same name.
class RmqClient : public RmqClientInterface {
public:
    int NETEventLoop(void* arg) override;
    int InitNETClient(const char* appType, const char* appName, int initParam, rmqClientRxCallback callback) override;
    void CloseClient(int cookie) override;
    int SendToQLM(rmqClientMessage* msg) override;
    int InitNETClient_Custom(const char* appType, const char* appName, int initParam, void* context,
                             rmqClientRxCallbackCtx callback, const netClientInitSettings_t* settings) override;
    void StopNETEventLoop() override;
};

}  // namespace pyr
