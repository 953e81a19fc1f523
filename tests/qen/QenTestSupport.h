/*
 * Supplies the shared ground for the qen tests: a fixture that resets the global state and
 * controls time, and doubles for the parties around a client. Time moves only when a test advances
 * the clock, after which RunReady executes the handlers that became due on the calling thread. On
 * the send side TestLayer builds the messages and observers, and RecordingOwner stores what it is
 * handed instead of calling a stub. On the receive side OwnedRecord supplies raw records and
 * RecordSink copies what the application callback sees. Call handles are faked with a log that the
 * test shares and can read after the handle is gone.
 */
#pragma once

#include <bson/bson.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/make_shared.hpp>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "LogCapture.h"
#include "core/NodeIdentity.h"
#include "core/UuidMsg.h"
#include "platform/rmq/RmqScript.h"
#include "platform/rpc/AsioPyrProvider.h"
#include "platform/rpc/Timers.h"
#include "platform/sim/SimHost.h"
#include "qen/BsonHeader.h"
#include "qen/QenClient.h"
#include "qen/QenClientAppSpecific.h"
#include "qen/SNProxyClientCommon.h"
#include "qen/TnProxyClientCommon.h"

namespace pyr::test {

// Reaches the registry maps that only the SmartNIC registrations fill.
class RegistryAccess : public QenClient {
public:
    // Deriving from QenClient serves only to reach the registry members. The write happens under
    // the exclusive lock, and a second client with the same name replaces the first.
    static void PutSN(const std::string& name, boost::shared_ptr<QenClient> client) {
        boost::unique_lock<boost::shared_mutex> lock(registryLock);
        snClients[name] = std::move(client);
    }
    static void PutHost(const std::string& name, boost::shared_ptr<QenClient> client) {
        boost::unique_lock<boost::shared_mutex> lock(registryLock);
        hostClients[name] = std::move(client);
    }
    static void PutSNHost(const std::string& name, boost::shared_ptr<QenClient> client) {
        boost::unique_lock<boost::shared_mutex> lock(registryLock);
        snHostClients[name] = std::move(client);
    }
};

// One received record as the application saw it during its callback.
struct SeenRecord {
    uint32_t type = 0;
    std::string appType;
    int32_t cookie = 0;
    uint32_t major = 0;
    uint32_t minor = 0;
    // Sampled inside the callback, since the client's state may differ once the callback has
    // returned. This and the flag below keep their defaults when no client is registered under the
    // name.
    int connStateDuringCallback = 0;
    bool ackDuringCallback = false;
    // Header elements in order: key, BSON type, text value (strings) or decimal value (int64).
    std::vector<std::tuple<std::string, int, std::string>> header;
};

// Turns raw BSON into plain strings that outlive the record. Bytes without a valid length, or that
// the parser refuses, give an empty result. A text element "__TypeId__" with the value "x.Y"
// becomes the key, type 2 and "x.Y"; an int64 of 7 becomes its key, type 18 and "7".
inline std::vector<std::tuple<std::string, int, std::string>> DecodeHeader(const uint8_t* bytes, size_t available) {
    std::vector<std::tuple<std::string, int, std::string>> out;
    uint32_t length = ValidatedBsonLength(bytes, available);
    if (length == 0) return out;
    bson_t doc;
    // Reads the caller's bytes in place without a copy, so the document must not be used beyond
    // them and needs no destroy call.
    if (!bson_init_static(&doc, bytes, length)) return out;
    bson_iter_t it;
    if (!bson_iter_init(&it, &doc)) return out;
    while (bson_iter_next(&it)) {
        std::string value;
        if (BSON_ITER_HOLDS_UTF8(&it)) value = bson_iter_utf8(&it, nullptr);
        if (BSON_ITER_HOLDS_INT64(&it)) value = std::to_string(bson_iter_int64(&it));
        // Elements of other types are kept too, with an empty value, so positions in the result
        // match those in the header.
        out.emplace_back(bson_iter_key(&it), static_cast<int>(bson_iter_type(&it)), value);
    }
    return out;
}

// Collects what an application's receive callback is handed.
class RecordSink {
public:
    // The returned function points back to this sink, which must outlive each client holding it.
    // The client is looked up by name on every call instead of being captured, so the callback
    // does not keep it alive.
    QenClient::RxCallback Callback(const std::string& appName) {
        return [this, appName](rmqClientMessage* msg) {
            SeenRecord seen;
            seen.type = msg->type;
            // A null application type is stored as an empty string, because building a std::string
            // from null is undefined.
            seen.appType = msg->app_type ? msg->app_type : "";
            seen.cookie = msg->cookie;
            seen.major = msg->mp_major_version;
            seen.minor = msg->mp_minor_version;
            if (auto client = QenClient::GetClient(appName)) {
                seen.connStateDuringCallback = client->GetConnState();
                seen.ackDuringCallback = client->GetRegistrationAck();
            }
            seen.header = DecodeHeader(msg->header_bytes, msg->header_bytes_len);
            // Taken only for the append, so no client method or registry lookup runs while the
            // sink is locked.
            std::lock_guard<std::mutex> lock(mutex_);
            records_.push_back(std::move(seen));
        };
    }
    // Hands out a copy made under the lock, so a test can walk it while a callback appends on
    // another thread.
    std::vector<SeenRecord> Records() {
        std::lock_guard<std::mutex> lock(mutex_);
        return records_;
    }
    std::vector<uint32_t> Types() {
        std::vector<uint32_t> types;
        // Goes through Records for the locking. Holding mutex_ here as well would deadlock, since
        // std::mutex is not recursive.
        for (const auto& r : Records()) types.push_back(r.type);
        return types;
    }

private:
    std::mutex mutex_;
    std::vector<SeenRecord> records_;
};

// A manual clock driving one provider that no thread runs: the test advances the clock, then runs what is due.
class QenFixture : public ::testing::Test {
protected:
    // Relies on clock_ being declared before provider_: members are built in declaration order,
    // and the provider's options need the clock.
    QenFixture() : clock_(std::make_shared<ManualClock>()), provider_(MakeOptions(clock_), "qen-test") {}

    static AsioPyrProvider::Options MakeOptions(const std::shared_ptr<ManualClock>& clock) {
        AsioPyrProvider::Options options;
        options.manualClock = clock;
        return options;
    }

    // The registry, the proxies, the library double and the simulated host are global, so each
    // test starts by clearing what an earlier one may have left.
    void SetUp() override {
        QenClient::ResetRegistryForTest();
        TnProxyClientCommon::ResetForTest();
        SNProxyClientCommon::ResetForTest();
        // A proxy instance created later gets the fixture's clock through these options, so both
        // providers follow the same time.
        TnProxyClientCommon::SetProviderOptionsForTest(MakeOptions(clock_));
        rmq::Reset();
        sim::SimHost::Instance().Reset();
        QenClient::SetNodePersonaForTest(3);
        // The log level is global too. It is saved here and put back in TearDown, and raised in
        // between because tests look for messages in log_.
        savedLevel_ = Logger::logLevel.load();
        Logger::logLevel = 5;
    }

    void TearDown() override {
        QenClient::ResetRegistryForTest();
        TnProxyClientCommon::ResetForTest();
        SNProxyClientCommon::ResetForTest();
        // Back to default options, so that proxies created after this test do not share its manual
        // clock.
        TnProxyClientCommon::SetProviderOptionsForTest(AsioPyrProvider::Options());
        sim::SimHost::Instance().Reset();
        rmq::Reset();
        Logger::logLevel = savedLevel_;
    }

    // Starts the layer as the daemon does, on the given persona.
    void StartLayer(uint32_t persona) {
        sim::SmartNicState state;
        state.persona = static_cast<int>(persona);
        // Persona 1 gets two SmartNICs, the other personas none.
        state.numSmartNics = persona == 1 ? 2 : 0;
        // The simulated host has to hold this state before Start runs.
        sim::SimHost::Instance().SetSmartNic(state);
        QenClient::Start("AggSvc", "tcp://127.0.0.1:9004", "tcp://127.0.0.1:4096");
    }

    // Runs every handler that is ready on the provider and on the transport-node proxy's stubs provider.
    void RunReady() {
        // Several rounds, because a handler on one provider may post work to the other; a single
        // pass could leave that work waiting.
        for (int round = 0; round < 4; ++round) {
            // An io context that ran out of work counts as stopped, and poll would then return
            // without running anything until it is restarted.
            provider_.io().restart();
            provider_.io().poll();
            // There may be no proxy instance, as in tests that never start the layer.
            if (auto tn = TnProxyClientCommon::getInstance()) {
                tn->GetStubsProvider().io().restart();
                tn->GetStubsProvider().io().poll();
            }
        }
    }

    void AdvanceMs(int64_t ms) {
        // The clock counts nanoseconds: 5000 ms become 5000000000 ns. The whole step is taken at
        // once, and handlers run only afterwards.
        clock_->Advance(ms * 1000000);
        RunReady();
    }
    void AdvanceNs(int64_t ns) {
        clock_->Advance(ns);
        RunReady();
    }

    std::shared_ptr<ManualClock> clock_;
    AsioPyrProvider provider_;
    LogCapture log_;
    int savedLevel_ = 4;
};

// A record handed to the receive path, with its receive buffer on the heap like the library's.
struct OwnedRecord {
    rmqClientMessage msg;
    std::string appType;
    // The message points into the appType member, so that string must stay unchanged for as long
    // as the message is used.
    explicit OwnedRecord(uint32_t type, const std::string& app, int32_t cookie = -1) : appType(app) {
        std::memset(&msg, 0, sizeof msg);
        msg.type = type;
        msg.app_type = appType.data();
        msg.cookie = cookie;
        msg.rx_buffer = std::malloc(32);
    }
    // A copy would point into the other record's string and free the same buffer a second time.
    OwnedRecord(const OwnedRecord&) = delete;
    // Frees whatever the message still points to. Since free accepts null, code that releases the
    // buffer earlier has to clear the pointer.
    ~OwnedRecord() { std::free(msg.rx_buffer); }
};

// Observers handed to the owner's send operations.
template <class T>
class RecordingObserver : public rpc::CallObserver<T> {
public:
    // Unlike observers for real calls, these do not delete themselves in CallStatus; whoever
    // receives one has to take ownership.
    RecordingObserver(std::string correlationId, uint32_t seq) : correlationId(std::move(correlationId)), seq(seq) {}
    void Next(T const&) override {}
    void CallStatus(rpc::Status const&) override {}
    std::string correlationId;
    uint32_t seq;
    // Stays empty until the layer's SetZorUuid methods fill it in.
    std::string zorUuid;
};
using RpcObserver = RecordingObserver<quorin::pyr::messaging::GenericUnifiedMsg>;
using VoidObserver = RecordingObserver<quorin::pyr::VoidMsg>;

// What happened to one call handle, readable after the handle is gone.
struct HandleLog {
    // Holds only messages that ended a call through Last; Next and Done leave no entry.
    std::vector<quorin::pyr::messaging::GenericUnifiedMsg> last;
    std::vector<int32_t> errors;
    int cancels = 0;
};

class FakeWriter : public RefCounted<FakeWriter, rpc::StreamWriter<quorin::pyr::messaging::GenericUnifiedMsg>> {
public:
    explicit FakeWriter(std::shared_ptr<HandleLog> log) : log_(std::move(log)) {}
    void Next(quorin::pyr::messaging::GenericUnifiedMsg const&) override {}
    void Last(quorin::pyr::messaging::GenericUnifiedMsg const& m) override { log_->last.push_back(m); }
    void Done() override {}
    // Keeps the numeric code alone, the status text is dropped.
    void Error(rpc::AppStatus const& status) override { log_->errors.push_back(status.code()); }

private:
    std::shared_ptr<HandleLog> log_;
};

class FakeHandle : public RefCounted<FakeHandle, rpc::CallHandle<quorin::pyr::messaging::GenericUnifiedMsg>> {
public:
    // Handle and writer share one log, so replies, errors and cancels of a call end up together.
    explicit FakeHandle(std::shared_ptr<HandleLog> log) : log_(log), writer_(new FakeWriter(log)) {}
    // Reports OPEN at all times, even after a cancel or a final message.
    rpc::AppStatus status() override { return rpc::AppStatus(rpc::StatusCode::OPEN); }
    // The handle keeps ownership, so the pointer is valid only while the handle lives.
    rpc::StreamWriter<quorin::pyr::messaging::GenericUnifiedMsg>* writer() override { return writer_.get(); }
    void Cancel() override { ++log_->cancels; }

private:
    std::shared_ptr<HandleLog> log_;
    pyr::intrusive_ptr<FakeWriter> writer_;
};

// Overwrites the caller's log pointer with a new log. That shared reference is what lets a test
// read the outcome after the handle has been released.
inline GenericCallHandlePtr MakeHandle(std::shared_ptr<HandleLog>& log) {
    log = std::make_shared<HandleLog>();
    return GenericCallHandlePtr(new FakeHandle(log));
}

// A layer with the type-dependent pieces of an aggregation-service layer, as far as the tests need them.
class TestLayer : public QenClientAppSpecific {
public:
    using QenClientAppSpecific::QenClientAppSpecific;

    // Allocates a new message whose ownership passes to the caller, with the type name already
    // set.
    quorin::pyr::agg_service::messaging::AggSvcMpUnifiedMsg* GetMpUnifiedMsg(const std::string& type) override {
        auto* msg = new quorin::pyr::agg_service::messaging::AggSvcMpUnifiedMsg;
        msg->set_type_name(type);
        return msg;
    }
    quorin::pyr::agg_service::messaging::AggSvcHostUnifiedMsg* GetHostUnifiedMsg(const std::string& type) override {
        auto* msg = new quorin::pyr::agg_service::messaging::AggSvcHostUnifiedMsg;
        msg->set_type_name(type);
        return msg;
    }
    // Chooses the inner message by the concrete class of the envelope together with the type name.
    // The mutable accessor creates the field and marks it present, and the envelope still owns it,
    // so the result must not be deleted. Other combinations give null.
    google::protobuf::Message* GetRequestMsg(google::protobuf::Message* unified, const std::string& type) override {
        if (auto* mp = dynamic_cast<quorin::pyr::agg_service::messaging::AggSvcMpUnifiedMsg*>(unified)) {
            if (type == kAppInitTypeName) return mp->mutable_app_init_msg();
        }
        if (auto* host = dynamic_cast<quorin::pyr::agg_service::messaging::AggSvcHostUnifiedMsg*>(unified)) {
            if (type == "com.quorin.pyr.messaging.appinit.AppInitConfigMsg") return host->mutable_app_init_config_msg();
        }
        return nullptr;
    }
    RpcCallObserver* GetRpcCallObserver(rmqClientMessage*, const std::string& correlationId, uint32_t seq) override {
        return new RpcObserver(correlationId, seq);
    }
    // A publish has no sequence, so its observer carries 0.
    VoidCallObserver* GetVoidCallObserver(const std::string& correlationId) override {
        return new VoidObserver(correlationId, 0);
    }
    // The checked cast matters because derived layers may hand out other observer classes; for
    // those the call does nothing.
    void SetZorUuidInRpcCallObserver(RpcCallObserver* observer, const std::string& zor) override {
        if (auto* recording = dynamic_cast<RpcObserver*>(observer)) recording->zorUuid = zor;
    }
    void SetZorUuidInVoidCallObserver(VoidCallObserver* observer, const std::string& zor) override {
        if (auto* recording = dynamic_cast<VoidObserver*>(observer)) recording->zorUuid = zor;
    }
    bool IsAppInitRequired() override { return appInitRequired; }
    bool UseRoutingKeyAsZorUuid(rmqClientMessage*) override { return routingKeyAsZor; }

    // Public switches behind the two overrides above, for a test to flip.
    bool appInitRequired = true;
    bool routingKeyAsZor = false;
};

// An owner that records what the layer hands it instead of calling a stub.
class RecordingOwner : public QenClient {
public:
    using QenClient::QenClient;
    // Keeps the sequence passed by the layer apart from the one inside the observer, so a test can
    // compare the two. Publishes store 0 as the passed sequence.
    struct Sent {
        bool publish;
        std::string uuid;
        uint32_t seq;
        quorin::pyr::messaging::GenericUnifiedMsg envelope;
        std::string observerCorrelationId;
        uint32_t observerSeq;
    };
    // Takes ownership of the observer and deletes it on return, without ever calling CallStatus.
    // The unchecked cast requires an observer made by TestLayer's own methods.
    int MsgHandler(const GenericUnifiedMsg& msg, std::string& uuid, VoidCallObserver* observer) override {
        std::unique_ptr<VoidObserver> owned(static_cast<VoidObserver*>(observer));
        sent.push_back({true, uuid, 0, msg, owned->correlationId, owned->seq});
        return result;
    }
    int RpcMsgHandler(const GenericUnifiedMsg& msg, std::string& uuid, RpcCallObserver* observer,
                      uint32_t seq) override {
        std::unique_ptr<RpcObserver> owned(static_cast<RpcObserver*>(observer));
        // Recorded whatever the result is, so a send that reports failure still appears in the
        // list.
        sent.push_back({false, uuid, seq, msg, owned->correlationId, owned->seq});
        return result;
    }
    bool GetMpVersionSNQenClient(uint32_t* major, uint32_t* minor) override {
        // Falls back to the real lookup until a test sets snVersionKnown.
        if (!snVersionKnown) return QenClient::GetMpVersionSNQenClient(major, minor);
        *major = snMajor;
        *minor = snMinor;
        return true;
    }
    std::vector<Sent> sent;
    // Returned by both send methods; a test changes it to make the layer see a failed send.
    int result = 0;
    bool snVersionKnown = false;
    uint32_t snMajor = 0;
    uint32_t snMinor = 0;
};

}  // namespace pyr::test
