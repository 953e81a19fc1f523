/*
 * Provides a vertical's message handler that can be held, scripted and inspected, a builder for
 * delivered records, and a fixture that resets process-wide state. A test calls SetPersona and
 * then Register, which links a ProbeClient to the registered messaging client; records given to
 * the receive callbacks then surface as probe calls. The receive thread and the test thread meet
 * at the probe's one mutex and condition variable. Outcomes that leave no call behind are checked
 * through the captured log.
 */
#pragma once

// A vertical's messaging client against the landed client core, with an AggServiceClient that records what the
// receive thread hands it (and can be made to wait or throw).

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "Eventually.h"
#include "LogCapture.h"
#include "aggsvc/AggServiceClient.h"
#include "aggsvc/AggSvcQenClient.h"
#include "core/Exception.h"
#include "platform/rmq/rmqClient.h"
#include "platform/rpc/AsioPyrProvider.h"
#include "platform/sim/SimHost.h"
#include "qen/AggSvcHostService.h"
#include "qen/AggSvcMpService.h"
#include "qen/BsonHeader.h"
#include "qen/QenClient.h"
#include "qen/SNProxyClientCommon.h"
#include "qen/TnProxyClientCommon.h"

namespace qentest {

class ProbeVertical : public Vertical {
public:
    explicit ProbeVertical(const std::string& name) : Vertical(name, true) {}
    const char* GetName() override { return name.c_str(); }
    void Register(const boost::shared_ptr<AggServiceClient>&) override {}
};

// What ProcessReceivedMessage does with a record.
// kBase: the client's own handling.
enum class Behaviour { kRecord, kThrowStd, kThrowPyr, kThrowOther, kBase };

// The methods take mutex_ for access to the fields, because the receive thread writes them while a
// test reads. Calls and Versions return copies for the same reason.
class ProbeClient : public AggServiceClient {
public:
    struct Call {
        std::string typeId;
        std::string correlationId;
        std::string replyTo;
        std::string payload;
    };

    explicit ProbeClient(const std::string& app) : AggServiceClient(boost::make_shared<ProbeVertical>(app), nullptr) {}

    // Counts the entry, waits if blocked, takes the next scripted behaviour, then throws,
    // delegates or records. Only the recording path adds to calls_: with Script({kThrowStd,
    // kRecord}) and two messages, Entered() gives 2 and Calls() holds one.
    int ProcessReceivedMessage(const char* payload, int length, MsgMetadata* metadata) override {
        std::unique_lock<std::mutex> lock(mutex_);
        // Counted before the wait, so WaitEntered can confirm that the thread is inside while it
        // is still held.
        ++entered_;
        changed_.notify_all();
        // Waiting releases mutex_, so Allow, Unblock and the readers still work while the receive
        // thread is parked here.
        changed_.wait(lock, [this] { return !blocked_ || permits_ > 0; });
        // A permit is spent only while blocked: after Block and Allow(2), two calls pass and the
        // third waits. Unused permits survive Unblock and count again at the next Block.
        if (blocked_) --permits_;
        Behaviour behaviour = Behaviour::kRecord;
        // Behaviours are used front to back, one per call; once the script is empty, calls are
        // recorded.
        if (behaviours_.size() > 0) {
            behaviour = behaviours_.front();
            behaviours_.erase(behaviours_.begin());
        }
        switch (behaviour) {
            case Behaviour::kThrowStd:
                throw std::runtime_error("vertical failed");
            case Behaviour::kThrowPyr:
                throw pyr::Exception("vertical failed", 5);
            case Behaviour::kThrowOther:
                // An int is no class type, so handlers for exception classes do not match it.
                throw 42;
            case Behaviour::kBase:
                // The mutex is not recursive, so it is released first: base handling that reached
                // an override such as SetMPVersion would otherwise deadlock.
                lock.unlock();
                return AggServiceClient::ProcessReceivedMessage(payload, length, metadata);
            case Behaviour::kRecord:
                break;
        }
        // The payload bytes are copied, so a Call stays readable after the record is gone. A null
        // payload becomes an empty string whatever the length says.
        calls_.push_back({metadata->GetTypeId(), metadata->GetCorrelationId(), metadata->GetReplyTo(),
                          std::string(payload ? payload : "", payload ? static_cast<size_t>(length) : 0)});
        changed_.notify_all();
        return result_;
    }
    void SetMPVersion(uint32_t major, uint32_t minor) override {
        std::lock_guard<std::mutex> lock(mutex_);
        versions_.emplace_back(major, minor);
    }

    // The receive thread waits inside ProcessReceivedMessage until Unblock.
    void Block() {
        std::lock_guard<std::mutex> lock(mutex_);
        // Affects calls that have yet to reach the wait; one already past it runs on.
        blocked_ = true;
    }
    // Lets `count` more calls through while blocked.
    void Allow(int count) {
        std::lock_guard<std::mutex> lock(mutex_);
        permits_ += count;
        changed_.notify_all();
    }
    void Unblock() {
        std::lock_guard<std::mutex> lock(mutex_);
        blocked_ = false;
        changed_.notify_all();
    }
    // The count is a total since construction, not since the last wait. Returns false on timeout,
    // and at once with true if the total was already reached.
    bool WaitEntered(int count, int timeoutMs = 10000) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return entered_ >= count; });
    }
    bool WaitCalls(size_t count, int timeoutMs = 10000) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return calls_.size() >= count; });
    }
    void Script(std::vector<Behaviour> behaviours) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Replaces whatever is left of an earlier script instead of adding to it.
        behaviours_ = std::move(behaviours);
    }
    void SetResult(int result) {
        std::lock_guard<std::mutex> lock(mutex_);
        result_ = result;
    }
    std::vector<Call> Calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    std::vector<std::pair<uint32_t, uint32_t>> Versions() {
        std::lock_guard<std::mutex> lock(mutex_);
        return versions_;
    }
    int Entered() {
        std::lock_guard<std::mutex> lock(mutex_);
        return entered_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool blocked_ = false;
    int permits_ = 0;
    int entered_ = 0;
    int result_ = 0;
    std::vector<Behaviour> behaviours_;
    std::vector<Call> calls_;
    std::vector<std::pair<uint32_t, uint32_t>> versions_;
};

// A delivered record: the header as finished bytes, every field owned by the record.
struct Delivered {
    // The record points into this object's own strings and header, so it must stay in place and
    // outlive each use of get(). Zeroing first leaves fields that no builder call sets as null or
    // 0.
    explicit Delivered(uint32_t type, const std::string& app = "AggSvc-L2-Switching") {
        std::memset(&record, 0, sizeof record);
        record.type = type;
        appName = app;
        record.app_type = appName.data();
        record.cookie = -1;
    }
    Delivered& Header(std::initializer_list<std::pair<const char*, std::string>> strings) {
        for (const auto& kv : strings) header.AppendString(kv.first, kv.second);
        return Seal();
    }
    Delivered& Seal() {
        // The document is finished before its pointer and length are taken, so both describe the
        // complete bytes.
        header.Finish();
        record.header_bytes = header.Bytes();
        record.header_bytes_len = header.Length();
        return *this;
    }
    Delivered& Payload(const std::string& bytes) {
        // Copied into the member first, because the record keeps a raw pointer and the argument
        // may be a temporary.
        payload = bytes;
        record.payload = payload.data();
        record.payload_len = payload.size();
        return *this;
    }
    Delivered& Cookie(int cookie) {
        record.cookie = cookie;
        return *this;
    }
    rmqClientMessage* get() { return &record; }

    rmqClientMessage record;
    std::string appName;
    std::string payload;
    pyr::BsonDocument header;
};

// Persona, client core and registry, reset around each test.
class QenClientTest : public ::testing::Test {
protected:
    static constexpr const char* kApp = "AggSvc-L2-Switching";
    static constexpr const char* kPullType = "com.quorin.pyr.management.agg.messaging.PullSummationStatsRequestMsg";

    void SetUp() override {
        // Saved before it is overwritten, so TearDown restores the level even if a test changes it
        // again.
        savedLevel_ = pyr::Logger::logLevel.load();
        pyr::Logger::logLevel = 5;
        Reset();
    }
    void TearDown() override {
        Reset();
        pyr::Logger::logLevel = savedLevel_;
    }
    // Runs before and after each test, and may be called between rounds within one. It also resets
    // the proxy set-up and returns to persona 3, so SetPersona must follow it.
    void Reset() {
        AggSvcQenClient::ResetRegistryForTest();
        pyr::QenClient::ResetRegistryForTest();
        pyr::AggSvcHostService::ResetForTest();
        pyr::AggSvcMpService::ResetForTest();
        pyr::SNProxyClientCommon::ResetForTest();
        pyr::TnProxyClientCommon::ResetForTest();
        pyr::sim::SimHost::Instance().Reset();
        pyr::QenClient::SetNodePersonaForTest(3);
    }
    void SetPersona(int persona) {
        pyr::sim::SmartNicState state;
        state.persona = persona;
        // Persona 3 is simulated without a SmartNIC, any other value with one; the SmartNIC proxy
        // is initialised below on the same condition.
        state.numSmartNics = persona == 3 ? 0 : 1;
        state.smartNicUuid = "5a000000-0000-4000-8000-000000000005";
        pyr::sim::SimHost::Instance().SetSmartNic(state);
        pyr::QenClient::SetNodePersonaForTest(static_cast<uint32_t>(persona));
        // As the manager's start does before any client is created.
        pyr::TnProxyClientCommon::Init("AggSvc", "tcp://127.0.0.1:9004", "tcp://127.0.0.1:4096");
        if (persona != 3) pyr::SNProxyClientCommon::Init("AggSvc", "tcp://127.0.0.1:5001");
    }
    // Registers the application and links it to a probe client, as the client's set-up does.
    boost::shared_ptr<AggSvcQenClient> Register(const std::string& app = kApp) {
        // The client gets pointers to the fixture's providers, which therefore have to outlive its
        // use of them.
        boost::shared_ptr<AggSvcQenClient> qen = AggSvcQenClient::RegisterVertical(app, &providerA_, &providerB_);
        if (qen) {
            // A further Register replaces probe_, so a test that needs the earlier probe must keep
            // its own reference.
            probe_ = boost::make_shared<ProbeClient>(app);
            qen->SetAggServiceClient(probe_);
        }
        return qen;
    }
    // A record of that level ("ERROR", "WARNING", ...) and error code (or any) whose text is exactly `text`
    // (the newlines of a text are blanks in the record).
    size_t CountRecords(const std::string& level, const std::string& code, const std::string& text) {
        size_t count = 0;
        for (const auto& entry : log_.Entries()) {
            const std::string& line = entry.line;
            if (line.find("level=\"" + level + "\"") == std::string::npos) continue;
            if (!code.empty() && line.find("errorCode=\"" + code + "\"") == std::string::npos) continue;
            // The text starts after the first quote, bracket and blank: for a line ending in
            // errorCode="X"] hello, end + 3 skips those three characters and leaves hello. The
            // comparison is exact, so a longer text does not count.
            size_t end = line.find("\"] ");
            if (end != std::string::npos && line.substr(end + 3) == text) ++count;
        }
        return count;
    }
    bool HasRecord(const std::string& level, const std::string& code, const std::string& text) {
        return CountRecords(level, code, text) > 0;
    }
    template <class Pred>
    bool Eventually(Pred pred, int timeoutMs = 10000) {
        // The qualified name reaches the free helper; unqualified, it would find this member
        // again.
        return pyr::test::Eventually(pred, timeoutMs);
    }

    // Declared ahead of log_ and probe_, so the providers are destroyed after them.
    pyr::AsioPyrProvider providerA_;
    pyr::AsioPyrProvider providerB_;
    pyr::test::LogCapture log_;
    boost::shared_ptr<ProbeClient> probe_;
    int savedLevel_ = 4;
};

}  // namespace qentest
