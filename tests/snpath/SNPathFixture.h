#pragma once

// A SmartNIC application as the daemon registers one, recording every record the message layer hands it.

#include <bson/bson.h>
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "LogCapture.h"
#include "base/Logger.h"
#include "platform/host/SNUtil.h"
#include "platform/sim/SimHost.h"
#include "qen/AggSvcHostService.h"
#include "qen/AggSvcMpService.h"
#include "qen/BsonHeader.h"
#include "qen/QenClient.h"
#include "qen/QenClientSNPrivate.h"
#include "qen/SNProxyClientCommon.h"

namespace pyr::test {

struct DeliveredRecord {
    uint32_t type = 0;
    std::string appType;
    std::vector<std::pair<std::string, std::string>> header;  // string elements, in order
    std::string payload;
    uint32_t major = 0;
    uint32_t minor = 0;

    std::string Header(const std::string& key) const {
        for (const auto& kv : header) {
            if (kv.first == key) return kv.second;
        }
        return std::string();
    }
    std::vector<std::string> Keys() const {
        std::vector<std::string> keys;
        for (const auto& kv : header) keys.push_back(kv.first);
        return keys;
    }
};

class RecordSink {
public:
    void Take(rmqClientMessage* msg) {
        DeliveredRecord record;
        record.type = msg->type;
        record.appType = msg->app_type ? msg->app_type : "";
        record.major = msg->mp_major_version;
        record.minor = msg->mp_minor_version;
        const uint8_t* bytes = msg->header_bytes;
        if (!bytes && msg->header) bytes = bson_get_data(msg->header);
        size_t available = msg->header_bytes ? msg->header_bytes_len : (msg->header ? msg->header->len : 0);
        uint32_t length = bytes ? ValidatedBsonLength(bytes, available) : 0;
        bson_t doc;
        if (length && bson_init_static(&doc, bytes, length)) {
            bson_iter_t it;
            if (bson_iter_init(&it, &doc)) {
                while (bson_iter_next(&it)) {
                    if (BSON_ITER_HOLDS_UTF8(&it))
                        record.header.emplace_back(bson_iter_key(&it), bson_iter_utf8(&it, nullptr));
                }
            }
        }
        if (msg->payload && msg->payload_len)
            record.payload.assign(static_cast<const char*>(msg->payload), msg->payload_len);
        std::lock_guard<std::mutex> lock(mutex_);
        records_.push_back(record);
        changed_.notify_all();
    }
    std::vector<DeliveredRecord> Records() {
        std::lock_guard<std::mutex> lock(mutex_);
        return records_;
    }
    // The first record of that type once there are at least `count` of them.
    bool WaitFor(uint32_t type, size_t count, int timeoutMs, DeliveredRecord* out = nullptr) {
        std::unique_lock<std::mutex> lock(mutex_);
        bool ok =
            changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return CountLocked(type) >= count; });
        if (ok && out) {
            size_t seen = 0;
            for (const auto& r : records_) {
                if (r.type == type && ++seen == count) *out = r;
            }
        }
        return ok;
    }
    size_t Count(uint32_t type) {
        std::lock_guard<std::mutex> lock(mutex_);
        return CountLocked(type);
    }

private:
    size_t CountLocked(uint32_t type) {
        size_t n = 0;
        for (const auto& r : records_) n += r.type == type;
        return n;
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<DeliveredRecord> records_;
};

// Observers for calls that are refused before they start (the send operations delete them).
class BlackHoleRpcObserver : public RpcCallObserver {
public:
    void Next(const GenericUnifiedMsg&) override {}
    void CallStatus(const rpc::Status&) override { delete this; }
};
class BlackHoleVoidObserver : public VoidCallObserver {
public:
    void Next(const quorin::pyr::VoidMsg&) override {}
    void CallStatus(const rpc::Status&) override { delete this; }
};

// Persona, proxy client and one registered SmartNIC application; everything process-wide is reset around it.
class SNPathFixture : public ::testing::Test {
protected:
    static constexpr const char* kApp = "AggSvc-L2-Switching";

    void SetUpPersona(int persona, uint32_t numSmartNics = 1) {
        sim::SmartNicState state;
        state.persona = persona;
        state.numSmartNics = numSmartNics;
        state.smartNicUuid = "5a000000-0000-4000-8000-000000000005";
        sim::SimHost::Instance().SetSmartNic(state);
        QenClient::SetNodePersonaForTest(static_cast<uint32_t>(persona));
    }

    void SetUp() override {
        savedLevel_ = Logger::logLevel.load();
        Logger::logLevel = 5;
        ResetAll();
    }
    void TearDown() override {
        ResetAll();
        Logger::logLevel = savedLevel_;
    }
    void ResetAll() {
        // The services' registries hold the layers, which hold their clients and the server: all of them go
        // before the proxy client whose provider the server runs on.
        // A client and its layer hold each other until the unregistration releases the layer.
        for (const auto& app : registered_) {
            QenClient::UnRegisterSN(app);
            QenClient::UnRegisterSNHost(app);
        }
        registered_.clear();
        QenClient::ResetRegistryForTest();
        client_.reset();
        AggSvcHostService::ResetForTest();
        AggSvcMpService::ResetForTest();
        SNProxyClientCommon::ResetForTest();
        SNProxyClientCommon::SetProviderOptionsForTest(AsioPyrProvider::Options());
        sim::SimHost::Instance().Reset();
        QenClient::SetNodePersonaForTest(3);
    }

    // Registers the application as the messaging client of a vertical does, on persona 2 (or 1 for the host).
    template <class Client>
    boost::shared_ptr<Client> RegisterApp(const std::string& app = kApp) {
        SNProxyClientCommon::Init("AggSvc", "tcp://127.0.0.1:5001");
        auto callback = [this](rmqClientMessage* msg) { sink_.Take(msg); };
        registered_.push_back(app);
        if (QenClient::GetNodePersona() == 2) {
            QenClient::RegisterSN(provider_, callback, app, "pyr", 1, 9002, 30000000, 5000000);
        } else {
            QenClient::RegisterSNHost(provider_, callback, app, "pyr", 1, 9002, 30000000, 5000000);
        }
        auto client = boost::dynamic_pointer_cast<Client>(QenClient::GetPersonaClient(app));
        return client;
    }

    AsioPyrProvider provider_;
    RecordSink sink_;
    LogCapture log_;
    boost::shared_ptr<QenClient> client_;
    std::vector<std::string> registered_;
    int savedLevel_ = 4;
};

}  // namespace pyr::test
