#pragma once

#include <bson/bson.h>

#include <atomic>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <boost/weak_ptr.hpp>
#include <cstdint>
#include <map>
#include <string>

#include "aggsvc/CPQueue.h"
#include "aggsvc/QenMessageSender.h"

struct rmqClientMessage;
class AggServiceClient;

namespace pyr {
class AsioPyrProvider;
class QenClient;
}  // namespace pyr

// The record callbacks the messaging clients register with the message-agent layer: each finds the addressed
// client in the registry and hands it a copy of the record.
void AggSvcQenClientRxCallbackWrapper(rmqClientMessage* msg);
void AggSvcSNQenClientRxCallbackWrapper(rmqClientMessage* msg);

// The messaging end of one vertical: it registers the vertical's application with the message-agent layer by node
// persona (1 a host with SmartNICs: a host-side and a SmartNIC-host client; 2 a SmartNIC: its SmartNIC client in
// both slots; otherwise a host-side client only), keeps itself in the process-wide registry by application name,
// queues the records delivered for the application and runs them one at a time on its receive thread through the
// AggServiceClient, and sends the replies through the SmartNIC-side client.
//
// Threads: registration, Open and Close on the thread that starts and stops the aggregation-service clients;
// sends on the AggServiceClient's dispatcher thread; record callbacks on the message-agent layer's threads, under
// the registry mutex; records on the one receive thread. Lock order: the registry mutex, then the client core's
// registry lock (Remove); the core calls the record callbacks without its lock.
class AggSvcQenClient : public QenMessageSender, public boost::enable_shared_from_this<AggSvcQenClient> {
public:
    using ClientMap = std::map<std::string, boost::shared_ptr<AggSvcQenClient>>;
    using RecordPtr = boost::shared_ptr<rmqClientMessage>;

    static constexpr uint32_t kQueueCapacity = 1024;
    static constexpr uint32_t kStartWaitSeconds = 10;
    static constexpr uint32_t kStopWaitSeconds = 30;

    // The one way to create a client: empty when the application has a client already (QEN10077) or its receive
    // thread does not start (QEN10051). Provider A serves the host side, provider B the SmartNIC side.
    static boost::shared_ptr<AggSvcQenClient> RegisterVertical(const std::string& app, pyr::AsioPyrProvider* providerA,
                                                               pyr::AsioPyrProvider* providerB);
    static boost::shared_ptr<AggSvcQenClient> CreateQenClients(const std::string& app, pyr::AsioPyrProvider* providerA,
                                                               pyr::AsioPyrProvider* providerB);

    AggSvcQenClient(const std::string& app, const boost::shared_ptr<pyr::QenClient>& hostClient,
                    const boost::shared_ptr<pyr::QenClient>& snClient, int32_t persona);
    AggSvcQenClient(const std::string& app, const boost::shared_ptr<pyr::QenClient>& hostClient);
    ~AggSvcQenClient() override;
    AggSvcQenClient(const AggSvcQenClient&) = delete;
    AggSvcQenClient& operator=(const AggSvcQenClient&) = delete;

    // ---- QenMessageSender ----
    bool SendMsgToQenWrapper(const std::string& payload, const std::string& typeId, const std::string& correlationId,
                             const std::string& replyTo) override;
    void SetAggServiceClient(const boost::shared_ptr<AggServiceClient>& client) override;
    // True only when the record was handed on: QEN10066 while not connected (or not acknowledged), QEN10067 when
    // the SmartNIC-side client is missing or refuses it.
    bool SendMsg(const char* payload, int length, const std::string& typeId, const std::string& correlationId,
                 const std::string& replyTo) override;
    bool Open() override;
    void Close() override;
    int ForwardRecord(rmqClientMessage* record) override;
    bool SendToPYRWrapper(rmqClientMessage* record) override;

    // Stops the receive thread, leaves the registry and unregisters the application. A thread that does not end
    // within the stop's limit keeps, for the rest of the process, the client and the messaging clients it may
    // still be using.
    void Remove();
    // The process's stop, once no thread of the message-agent layer delivers any more: Remove for every client
    // still registered (a SmartNIC's, which Close leaves running), so that no receive thread outlives the stop
    // and no messaging client outlives the event providers it was registered with.
    static void RemoveAll();
    // True while a receive thread that a stop gave up on still runs: what it reaches (its messaging clients'
    // providers among them) must then stay for the process.
    static bool AbandonedRxThreadRuns();

    // ---- receive path ----
    // Copies the delivered record and queues the copy; never blocks (a full queue drops it, QEN10058).
    void AggSvcQenClientRxCallback(rmqClientMessage* msg, bool checkClient);
    // The queued copy of a delivered record: the header document (only once the delivered bytes validate), the
    // payload and every text duplicated; empty when memory runs out.
    static RecordPtr CopyRecord(const rmqClientMessage& msg);
    // Reads the record's header (the document object when headerIsDocument, else the delivered bytes, read only
    // once they validate within their length) into `fill` when given, keeping string and 64-bit elements only, and
    // takes "__TypeId__", "amqp_correlationId" and "amqp_replyTo" from it. False when there is no readable header;
    // `fill` is then left empty.
    static bool GetAmqpHeaders(const rmqClientMessage* record, bson_t* fill, std::string* typeId,
                               std::string* correlationId, std::string* replyTo, bool headerIsDocument);
    // The same three strings from a queued copy's header document, copying nothing else.
    static void ExtractAmqpHeaders(const rmqClientMessage* record, std::string* typeId, std::string* correlationId,
                                   std::string* replyTo);

    bool StartRxThread();
    bool StopRxThread(uint32_t seconds);
    bool IsRxThreadTerminated();
    bool WaitForStartCompletion(uint32_t seconds);
    void SignalStartCompletion();
    void SignalRxThreadTermination();
    // The receive thread's body.
    void DequeueRxCallbackMsg();
    // One record on the host-side client (SN: the SmartNIC-side client); false when it was refused or failed.
    bool ProcessRxCallbackMsg(RecordPtr msg);
    bool ProcessRxCallbackMsgSN(RecordPtr msg);
    void HandleCloseMsg(pyr::QenClient& client, int32_t cookie);

    // ---- state, for the owner and tests ----
    const std::string& GetAppName() const { return appName_; }
    int32_t GetPersona() const { return persona_; }
    const boost::shared_ptr<pyr::QenClient>& GetHostClient() const { return hostClient_; }
    const boost::shared_ptr<pyr::QenClient>& GetSNClient() const { return snClient_; }
    size_t QueuedCount() { return msgFromQenQ_->Size(); }
    bool IsRunning() const { return running_.load(); }
    // The registered client of the application, or empty.
    static boost::shared_ptr<AggSvcQenClient> Find(const std::string& app);
    // Tests: stops every registered client's receive thread and empties the registry (a SmartNIC's entries are
    // otherwise kept for the process).
    static void ResetRegistryForTest();
    // Tests: the limit Remove gives the receive thread (kStopWaitSeconds unless set).
    static void SetStopWaitForTest(uint32_t seconds);

private:
    enum class Outcome { kDone, kFailed, kClientGone };

    Outcome ProcessRecord(const RecordPtr& msg, bool sn, const char* function);
    Outcome ProcessCatching(const RecordPtr& msg, bool sn, const std::string& app);
    // The AggServiceClient, or empty with QEN10060 logged.
    boost::shared_ptr<AggServiceClient> LockClient(const char* function);
    void DumpRecord(const rmqClientMessage& msg);
    // The orderly end of the receive thread: running flag cleared, termination signalled, the exiting line.
    void EndRxThread(const std::string& app);

    boost::weak_ptr<AggServiceClient> aggServiceClient_;  // under linkMutex_
    boost::mutex linkMutex_;
    std::string appName_;
    boost::shared_ptr<pyr::QenClient> hostClient_;
    boost::shared_ptr<pyr::QenClient> snClient_;
    int32_t persona_;
    boost::thread rxThread_;
    boost::mutex rxMutex_;
    boost::condition_variable rxStarted_;
    boost::condition_variable rxTerminated_;
    std::atomic<bool> running_{false};
    uint32_t RxThreadState = 0;  // 0 not started, 1 started, 2 terminated; under rxMutex_
    boost::shared_ptr<CPQueue<RecordPtr>> msgFromQenQ_;
};
