/*
 * Exports flow and metrics records to Kafka through one librdkafka producer, built from two
 * configuration messages that may come in either order. Queued batches go to a send thread, which
 * hands them to the producer; a second thread polls it, and the callbacks served there update
 * topic counters and the alarm. Both threads, the configuration calls and the accessors share
 * state under the client lock. Replacing or ending a producer takes three steps: detach it under
 * the lock, drain it with the lock free, then tidy up under the lock. The broker port's firewall
 * rule is handled by jobs on a separate queue.
 */
#include "flowanalytics/CDFWKafkaClient.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "core/HostFirewall.h"
#include "core/HostFirewallQueue.h"
#include "core/HostPath.h"
#include "core/JsonEscape.h"
#include "core/Logger.h"
#include "core/NodeIdentity.h"
#include "core/ProcessExit.h"
#include "core/RegularFile.h"
#include "dfw/CDFWCollector.h"
#include "flowanalytics/CDFWLumoManager.h"
#include "monitoring/AlarmManager.h"
#include "monitoring/Feature.h"
#include "proto/keeldb.pb.h"
#include "proto/lumo.pb.h"

#define LORIX_LOG(level) PYR_LOG(level).subcomp("agg-service")

namespace pyr::lumo {
namespace {

using quorin::pyr::lumo::FlowMetricsRecordMsg;
using quorin::pyr::lumo::FlowRecordLumoMsg;
using quorin::pyr::lumo::FlowRecordMsg;

constexpr const char* kConfigTag = "errorCode:QEN11013";
constexpr const char* kSendTag = "errorCode:QEN11014";
constexpr const char* kBrokersDownTag = "errorCode:QEN11016";
// SendFlows fills one message with up to this many flow records: a batch of 23 goes out as
// messages of 10, 10 and 3. Metrics records do not use it and travel one to a message.
constexpr size_t kRecordsPerMessage = 10;
constexpr int kErrorTextSize = 512;
// How long a producer's purged messages' reports may take, after its drain (kDrainFlushMs).
constexpr int kPurgeReportMs = 500;
// How long the stop and the restart wait for the ruleset's removal before they go on without it.
constexpr std::chrono::seconds kFirewallRuleWait(5);
// Sent in place of a null batch, so that the send thread treats null and empty batches alike.
const std::vector<std::shared_ptr<FlowRecordMsg>> kNoFlows;
const std::vector<std::shared_ptr<FlowMetricsRecordMsg>> kNoMetrics;

template <typename Repeated>
std::string JoinBrokers(const Repeated& brokers) {
    // Gives the comma-separated form bootstrap.servers takes: "hostA:9093" and "hostB:9093" become
    // "hostA:9093,hostB:9093". An empty list gives an empty string, which the configuration code
    // reads as no brokers known.
    std::string joined;
    for (const std::string& broker : brokers) {
        if (!joined.empty()) {
            joined += ",";
        }
        joined += broker;
    }
    return joined;
}

// The host identity the flow messages carry, read from the flow-analytics manager.
struct HostIdentity {
    std::string uuid;
    // Zero means that the type is not set yet; HasHostType then refuses to send.
    uint32_t type = 0;
};

HostIdentity ReadHostIdentity() {
    CDFWLumoManager* manager = CDFWLumoManager::GetInstance();
    HostIdentity identity;
    identity.uuid = manager->GetHostUuid();
    identity.type = static_cast<uint32_t>(manager->GetHostType());
    return identity;
}

// Librdkafka releases before 2.4 do not know the key and back off by retry.backoff.ms alone: their refusal of
// the key as unknown is logged and the producer is built all the same, an invalid value still fails.
bool SetRetryBackoffMax(rd_kafka_conf_t* conf) {
    char errstr[kErrorTextSize];
    const rd_kafka_conf_res_t result = rd_kafka_conf_set(conf, "retry.backoff.max.ms", "10000", errstr, sizeof(errstr));
    if (result == RD_KAFKA_CONF_OK) {
        return true;
    }
    if (result == RD_KAFKA_CONF_UNKNOWN) {
        LORIX_LOG(3).put("pyrlorix:Failed to set retry backoff max timer, error: %s", errstr);
        return true;
    }
    LORIX_LOG(2).tag(kConfigTag).put("pyrlorix:Failed to set retry backoff max timer, error: %s", errstr);
    return false;
}

// In standalone mode the CA file and the ruleset lie in "/tmp", where others may plant files.
FilePlace FilesPlace(bool standalone) { return standalone ? FilePlace::kShared : FilePlace::kOwn; }

// Renders the ruleset for one outbound TCP destination port; port 9093 ends up as
// <port>9093</port>. The text depends on the port alone, so the same port always gives the same
// file.
std::string RulesetContent(uint32_t port) {
    return std::string(
               "<!-- Firewall configuration information -->\n"
               "<ConfigRoot>\n"
               "<!-- PYR Lorix export services -->\n"
               "\n"
               "  <service id='0000'>\n"
               "   <id>pyrLorix</id>\n"
               "   <rule id='000'>\n"
               "      <direction>outbound</direction>\n"
               "      <protocol>tcp</protocol>\n"
               "      <porttype>dst</porttype>\n"
               "      <port>") +
           std::to_string(port) +
           "</port>\n"
           "   </rule>\n"
           "   <enabled>true</enabled>\n"
           "   <required>false</required>\n"
           "  </service>\n"
           "</ConfigRoot>\n";
}

void DestroyTopicHandle(int type, rd_kafka_topic_t* handle) {
    rd_kafka_topic_destroy(handle);
    LORIX_LOG(4).put("pyrlorix:Destroyed kafka topic type: %d", type);
}

void DestroyProducerHandle(rd_kafka_t* producer) {
    rd_kafka_destroy(producer);
    LORIX_LOG(4).put("pyrlorix:Destroyed kafka broker object");
}

// The seven counters and two times; the name and the handle stay.
void ZeroCounters(KafkaTopicStats& stats) {
    // Starts from a fresh value and copies back just what must survive, so a counter added to the
    // struct later is reset without a change here.
    KafkaTopicStats zero;
    zero.topic = stats.topic;
    zero.handle = stats.handle;
    stats = zero;
}

}  // namespace

// Set only on the thread that is inside DrainAndDestroy, and only for that time. The callbacks
// read it to learn whether their thread already holds the client lock (a poll by the report
// thread) or must take it (a drain). Being thread-local, it leaves callbacks on the report thread
// unaffected while another thread drains.
thread_local const CDFWKafkaClient::RetiredProducer* CDFWKafkaClient::draining_ = nullptr;

// The broker port's ruleset file and whether the host firewall took it. Its jobs run one after another on the
// host-firewall command queue, in the order the client asked; they alone touch the file and the path.
struct CDFWKafkaClient::FirewallRule {
    void Install(const std::string& rulesetPath, uint32_t port, FilePlace place);
    void Remove(uint32_t port);
    bool Installed() {
        std::lock_guard<std::mutex> lock(mutex);
        return installed;
    }

    std::mutex mutex;  // a leaf: no job runs under it
    std::condition_variable changed;
    // Counts the jobs asked for; the value after the increment is that job's ticket. Jobs finish
    // in the order posted, so a ticket is settled once done reaches it: with posted at 3 and done
    // at 2, ticket 3 is still running.
    uint64_t posted = 0;
    uint64_t done = 0;
    // True only after a successful install and until a successful removal. A failed removal leaves
    // it true, so that a later removal request is not skipped as needless.
    bool installed = false;
    std::string path;
};

void CDFWKafkaClient::FirewallRule::Install(const std::string& rulesetPath, uint32_t port, FilePlace place) {
    // Kept for Remove, which must delete the file written here even if the client would choose
    // another directory by then.
    path = rulesetPath;
    // The file work runs without the mutex, so a slow firewall refresh does not block threads that
    // only ask for the state.
    if (InstallRulesetFile(path, RulesetContent(port), place,
                           "Error while enabling firewall rules for PYR Lorix broker ports: %u", port)) {
        std::lock_guard<std::mutex> lock(mutex);
        installed = true;
    }
}

void CDFWKafkaClient::FirewallRule::Remove(uint32_t port) {
    // Jobs run in order, so an install posted earlier has finished by now. If it failed, there is
    // nothing recorded as installed and nothing to delete.
    if (!Installed()) {
        return;
    }
    if (RemoveRulesetFile(path, "Error while disabling firewall rules for PYR Lorix broker ports: %u", port)) {
        std::lock_guard<std::mutex> lock(mutex);
        installed = false;
    }
}

CDFWKafkaClient::CDFWKafkaClient() : firewallRule_(std::make_shared<FirewallRule>()) {
    const std::string keyPath = kHostKeyPath;
    // Keeps the directory part of the key's path, so that the broker CA file is stored next to the
    // host's own key: "/a/b/key.pem" gives "/a/b".
    const size_t cut = keyPath.find_last_of("/\\");
    storePath_ = cut == std::string::npos ? std::string() : keyPath.substr(0, cut);
    LORIX_LOG(4).put("pyrlorix:Kafka client store path: %s", storePath_.c_str());
    LORIX_LOG(5).put("LorixAlarm: KafkaClient");

    // Chosen once and used for the registration here and for each status change in UpdateAlarm;
    // the two must agree for the status to reach the registered instance.
    alarmEventType_ = IsDpuMode() ? 17 : 13;
    AlarmManager* alarms = AlarmManager::GetInstance();
    // Without an alarm manager alarmFeature_ stays empty. Export still works: UpdateAlarm returns
    // at once, and the delivery callback never marks the alarm as raised.
    if (alarms != nullptr) {
        AlarmFeatureConfig config;
        config.featureId = kAlarmFeatureId;
        config.configCallback = &CDFWKafkaClient::AlarmConfigCallback;
        AlarmEventTypeConfig type;
        type.eventTypeId = alarmEventType_;
        type.isDisabled = false;
        type.threshold = 0;
        type.param1 = 3;
        type.param2 = 5;
        type.param3 = 60;
        type.param4 = 100;
        config.eventTypes[alarmEventType_] = type;
        alarmFeature_ = alarms->RegisterFeature(config);
    }
    if (alarmFeature_) {
        alarmFeature_->RegisterInstance(alarmEventType_, kAlarmInstance);
        alarmFeature_->Run();
    }
}

CDFWKafkaClient::~CDFWKafkaClient() {
    // Stop sets the stop flag and interrupts both threads, so the joins below can finish. The
    // alarm feature goes last because a callback on the report thread may still use it until that
    // thread is joined. Firewall jobs still queued share ownership of their state and may outlive
    // the client.
    Stop();
    if (deliveryReportThread_) {
        deliveryReportThread_->join();
    }
    if (sendThread_) {
        sendThread_->join();
    }
    alarmFeature_.reset();
}

void CDFWKafkaClient::SetStandalone(bool standalone) {
    Locks::ScopedLock lock(lock_);
    // Besides moving the CA file and the ruleset to /tmp, this keeps ApplyLumoConfigLocked from
    // asking for a process restart after a certificate change.
    standalone_ = standalone;
}

void CDFWKafkaClient::SetDrainForTest(int flushMs) {
    Locks::ScopedLock lock(lock_);
    // TakeProducer copies the value into the detached producer, so a change affects the next drain
    // and not one already under way.
    flushMs_ = flushMs;
}

void CDFWKafkaClient::SetReportPollingForTest(int pollMs, int pauseMs) {
    Locks::ScopedLock lock(lock_);
    // The report thread spends the poll time holding the client lock and the pause without it. A
    // long poll time therefore delays sending, configuration and the accessors, while the pause is
    // their chance to get in.
    pollMs_ = pollMs;
    pauseMs_ = pauseMs;
}

// ---------------------------------------------------------------------------------------------------------------
// Configuration

bool CDFWKafkaClient::ApplyCommonAgentConfig(const quorin::pyr::keeldb::CommonAgentHostConfigMsg& config) {
    // Filled only when a certificate change forces a rebuild and a producer exists. In that case
    // the lock is dropped for the drain and taken again to build the new producer; otherwise the
    // whole call runs under one hold of the lock.
    RetiredProducer retired;
    {
        Locks::ScopedLock lock(lock_);
        // An empty list clears the brokers here, whereas ApplyLumoConfigLocked keeps the earlier
        // ones when its list is empty.
        brokerInfo_.brokers = JoinBrokers(config.brokers());

        if (config.has_broker_ca_cert()) {
            brokerInfo_.certificate = config.broker_ca_cert();
            // The first certificate is the baseline and not a change. Example: "A" arrives and is
            // remembered; "B" arrives and sets the flag; "B" arrives again after it was applied
            // and clears it. The flag outlasts this call, and ApplyLumoConfigLocked reads it when
            // export is disabled.
            if (lastAppliedCertificate_.empty()) {
                lastAppliedCertificate_ = brokerInfo_.certificate;
            } else if (lastAppliedCertificate_ == brokerInfo_.certificate) {
                certificateChanged_ = false;
            } else {
                certificateChanged_ = true;
                LORIX_LOG(4).put("pyrlorix:Broker certificate has changed.");
                LORIX_LOG(4).put("pyrlorix:old cert: %s", lastAppliedCertificate_.c_str());
                LORIX_LOG(4).put("pyrlorix:new cert: %s", brokerInfo_.certificate.c_str());
            }
        } else {
            // With an empty certificate InitBroker writes no CA file and sets no SSL keys.
            brokerInfo_.certificate.clear();
        }
        brokerInfo_.store = config.has_cert_store_dir() ? config.cert_store_dir() : std::string();
        clusterId_ = config.has_cluster_id() ? config.cluster_id() : std::string();

        // While export is disabled there is no producer to replace, so a new certificate is only
        // stored, for the next InitBroker to use.
        const bool rebuild = brokerInfo_.enabled && certificateChanged_;
        if (rebuild) {
            LORIX_LOG(4).put("pyrlorix:Reinitializing kafka client.");
            retired = TakeProducer();
        }
        // Nothing to drain, either because no rebuild is due or because no producer had been
        // built. The lock need not be released, so no other configuration can slip in between.
        if (retired.producer == nullptr) {
            return ApplyCommonAgentConfigLocked(config, rebuild, retired);
        }
    }
    // Runs with the lock free: the flush may take its full timeout, which would stall each caller
    // and the send thread, and the reports served by it take the lock themselves.
    DrainAndDestroy(retired);
    Locks::ScopedLock lock(lock_);
    return ApplyCommonAgentConfigLocked(config, true, retired);
}

// Reads the export state afresh: another configuration may have come while the old producer drained.
bool CDFWKafkaClient::ApplyCommonAgentConfigLocked(const quorin::pyr::keeldb::CommonAgentHostConfigMsg& config,
                                                   bool rebuild, const RetiredProducer& retired) {
    if (rebuild) {
        // Must come before InitBroker: EndProducer removes the CA file when no producer is in
        // place, and InitBroker then writes the new one.
        EndProducer(retired, true);
    }
    bool result = true;
    if (!brokerInfo_.enabled) {
        LORIX_LOG(4).put("pyrlorix:Recieved Common Agent config but LUMO is disabled.");
    } else {
        // A failure returns before lastAppliedCertificate_ is updated, so a changed certificate
        // still counts as changed when the same configuration arrives again, and the build is
        // tried once more.
        if (!InitBroker()) {
            LORIX_LOG(2).tag(kConfigTag).put("pyrlorix:Failed to init DFW kafka broker object.");
            return false;
        }
        if (!brokerInfo_.brokers.empty()) {
            // Topic names come from ApplyLumoConfigLocked and survive a rebuild, so the handles
            // can be made again here without a new topic list. A type with no name yet is skipped,
            // and a failure of one type does not stop the other.
            for (int type : {kFlowTopic, kMetricsTopic}) {
                const std::string name = topics_[type].topic;
                if (!name.empty() && !InitTopic(type, name)) {
                    LORIX_LOG(2)
                        .tag(kConfigTag)
                        .put("pyrlorix:Failed to init kafka topic type %d: %s.", type, name.c_str());
                    result = false;
                }
            }
        }
    }
    // A message without a site id leaves the earlier one in force.
    if (config.has_site_uuid()) {
        siteUuidHigh_ = config.site_uuid().hi();
        siteUuidLow_ = config.site_uuid().lo();
    }
    if (certificateChanged_) {
        lastAppliedCertificate_ = brokerInfo_.certificate;
    }
    return result;
}

bool CDFWKafkaClient::WaitForFirewallRuleForTest(std::chrono::milliseconds timeout) {
    // Notes how many jobs were posted at the time of the call and waits for those alone, so jobs
    // posted later cannot prolong the wait. Returns false if the timeout passes first.
    uint64_t posted;
    {
        std::lock_guard<std::mutex> lock(firewallRule_->mutex);
        posted = firewallRule_->posted;
    }
    std::unique_lock<std::mutex> lock(firewallRule_->mutex);
    return firewallRule_->changed.wait_for(lock, timeout, [&] { return firewallRule_->done >= posted; });
}

void CDFWKafkaClient::WaitForFirewallRule(uint64_t ticket) {
    // Zero is what RequestFirewallRule returns when it posted no job; real tickets start at one.
    if (ticket == 0) {
        return;
    }
    std::unique_lock<std::mutex> lock(firewallRule_->mutex);
    // Giving up abandons only the wait. The job stays in its queue and finishes by itself, on
    // state it shares ownership of. Callers do not hold the client lock here, or others would be
    // held up for as much as five seconds.
    if (!firewallRule_->changed.wait_for(lock, kFirewallRuleWait, [&] { return firewallRule_->done >= ticket; })) {
        LORIX_LOG(3).put("pyrlorix:Host firewall refresh for the broker ruleset still running, not waited for.");
    }
}

bool CDFWKafkaClient::ApplyLumoConfig(const quorin::pyr::keeldb::LumoHostConfigMsg& config) {
    bool restart = false;
    uint64_t removal = 0;
    bool result;
    RetiredProducer retired;
    {
        Locks::ScopedLock lock(lock_);
        result = ApplyLumoConfigLocked(config, restart, retired);
        // Disabled with nothing to drain: the CA file and the ruleset may still be there, for
        // instance after a failed build, so the clean-up is done at once. With a producer to drain
        // it has to wait until after the drain.
        if (!brokerInfo_.enabled && retired.producer == nullptr) {
            removal = EndExportLocked(retired);
        }
    }
    if (retired.producer != nullptr) {
        DrainAndDestroy(retired);
        Locks::ScopedLock lock(lock_);
        // Export may have been enabled again while the lock was free. EndExportLocked then keeps
        // the ruleset and returns ticket 0, for which WaitForFirewallRule does not wait.
        removal = EndExportLocked(retired);
    }
    if (restart) {
        // The ruleset goes before the process does, unless its refresh hangs.
        WaitForFirewallRule(removal);
        LORIX_LOG(4).put("pyrlorix:LUMO broker certificate was changed. Exiting and restarting exporter.");
        // The collector is told first and gets one second before the process ends. ExitProcess
        // runs with the client lock released.
        dfw::CDFWCollector::GetInstance()->SetStopping();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        ExitProcess(0);
    }
    return result;
}

bool CDFWKafkaClient::ApplyLumoConfigLocked(const quorin::pyr::keeldb::LumoHostConfigMsg& config, bool& restart,
                                            RetiredProducer& retired) {
    // A message that does not carry the field disables export, just as an explicit false does.
    brokerInfo_.enabled = config.has_enabled() ? config.enabled() : false;
    const std::string brokers = JoinBrokers(config.brokers());
    // An empty list keeps the brokers already known, which may have come from the common agent
    // configuration.
    if (!brokers.empty()) {
        brokerInfo_.brokers = brokers;
    }
    if (config.has_broker_ca_cert()) {
        brokerInfo_.certificate = config.broker_ca_cert();
    }
    if (config.has_cert_store_dir()) {
        brokerInfo_.store = config.cert_store_dir();
    }

    if (!brokerInfo_.enabled) {
        // Detached here and drained by the caller once the lock is free. The function returns
        // before the topic list is read, so the stored topic names stay as they were; the two
        // threads keep running and find no producer.
        retired = TakeProducer();
        // The exit needs all three: a certificate change on record, an export set up at least once
        // in this process, and a client that is not standalone.
        restart = certificateChanged_ && exportInitialisedOnce_ && !standalone_;
        return true;
    }

    bool result = true;
    // No brokers yet is not an error. The topic names below are still stored, and
    // ApplyCommonAgentConfigLocked builds the producer and the topics when the addresses arrive.
    if (brokerInfo_.brokers.empty()) {
        LORIX_LOG(4).put("pyrlorix:Recieved LUMO config but waiting on Common Agent config");
    } else {
        exportInitialisedOnce_ = true;
        if (!InitBroker()) {
            LORIX_LOG(2).tag(kConfigTag).put("pyrlorix:Failed to init DFW kafka broker object.");
            result = false;
        }
    }
    for (const auto& topic : config.topics()) {
        int type;
        // Maps the type numbers used in the message to indexes of topics_: 1 is the flow topic and
        // 3 the metrics topic. Another number is logged and skipped without making the call fail.
        if (topic.type() == 1) {
            type = kFlowTopic;
        } else if (topic.type() == 3) {
            type = kMetricsTopic;
        } else {
            LORIX_LOG(3).put("pyrlorix:Unsupported topic type: %d", topic.type());
            continue;
        }
        topics_[type].topic = topic.name();
        // Without a producer only the name is kept; a handle can be made only from a live
        // producer.
        if (brokerInfo_.producer != nullptr && !InitTopic(type, topic.name())) {
            LORIX_LOG(2)
                .tag(kConfigTag)
                .put("pyrlorix:Failed to init kafka topic type %d: %s.", topic.type(), topic.name().c_str());
            result = false;
        }
    }
    // Both threads start with the first enabled configuration, even if the producer could not be
    // built, and are created once. Disabling export later does not end them; they idle until it is
    // enabled again or Stop is called.
    if (!deliveryReportThread_) {
        deliveryReportThread_ = std::make_unique<boost::thread>([this] { deliverReportThread(); });
    }
    if (!sendThread_) {
        sendThread_ = std::make_unique<boost::thread>([this] { sendThread(); });
    }
    return result;
}

// The ruleset goes after the drained producer, unless export was enabled again meanwhile.
uint64_t CDFWKafkaClient::EndExportLocked(const RetiredProducer& retired) {
    // The caller must have drained the producer already and hold the lock again. The result is the
    // ticket of the removal job, or 0 if there is none to wait for.
    EndProducer(retired, true);
    return brokerInfo_.enabled ? 0 : RemoveBrokerFirewallRule();
}

bool CDFWKafkaClient::Stop() {
    RetiredProducer retired;
    {
        Locks::ScopedLock lock(lock_);
        // Set in the same hold of the lock that detaches the producer, so the report thread sees
        // the flag at its next round and cannot poll a producer being drained. A second Stop, such
        // as the destructor's after an explicit one, finds nothing to detach and passes through
        // harmlessly.
        stop_ = true;
        retired = TakeProducer();
    }
    DrainAndDestroy(retired);
    uint64_t removal = 0;
    {
        Locks::ScopedLock lock(lock_);
        removal = StopLocked(retired);
    }
    WaitForFirewallRule(removal);
    return true;
}

uint64_t CDFWKafkaClient::StopLocked(const RetiredProducer& retired) {
    // The CA file is left in place here, unlike when export is disabled or the certificate
    // changes.
    EndProducer(retired, false);
    if (sendThread_) {
        // Wakes the send thread if it waits on an empty queue, where it would never come to look
        // at the stop flag.
        sendThread_->interrupt();
    }
    // Cuts the delivery-report thread's pause short, so that destruction does not wait it out.
    if (deliveryReportThread_) {
        deliveryReportThread_->interrupt();
    }
    {
        // The queue mutex is taken while the client lock is held. Code that holds the queue mutex
        // must therefore never ask for the client lock, or the two could deadlock; the send thread
        // releases the one before taking the other.
        boost::lock_guard<boost::mutex> queueLock(queueMutex_);
        exportQueue_.clear();
    }
    const uint64_t removal = RemoveBrokerFirewallRule();
    ZeroTopicStats();
    return removal;
}

// ---------------------------------------------------------------------------------------------------------------
// Producer and topics (client lock held)

bool CDFWKafkaClient::InitBroker() {
    LORIX_LOG(4).put("pyrlorix:Kafka client version: %s", rd_kafka_version_str());
    // An existing producer is kept with the settings it was built with. A caller that wants new
    // settings in force has to detach the old producer with TakeProducer first.
    if (brokerInfo_.producer != nullptr) {
        LORIX_LOG(5).put("pyrlorix:DFW Kafka broker object already exists, returning!");
        return true;
    }
    // Having no brokers counts as success, so a true result does not promise a producer. Callers
    // check the producer or the broker list before they make topics.
    if (brokerInfo_.brokers.empty()) {
        DestroyTopic(kFlowTopic);
        DestroyTopic(kMetricsTopic);
        DestroyBroker();
        LORIX_LOG(4).put("pyrlorix:Empty new broker. Export stopped.");
        return true;
    }
    // Has to come before the firewall request, which copies brokerPort_ into its job. The request
    // is only posted: the producer is built without waiting for the rule, and librdkafka goes on
    // trying to connect.
    ParseBrokerPort(brokerInfo_.brokers);
    InstallBrokerFirewallRule();

    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    if (conf == nullptr) {
        LORIX_LOG(2)
            .tag(kConfigTag)
            .put("pyrlorix:Failed to create kafka config object, error: %s.", rd_kafka_err2str(rd_kafka_last_error()));
        return false;
    }
    char errstr[kErrorTextSize];
    // Sets one key; a failure is logged with the key's text (its "%s" takes librdkafka's error text).
    auto set = [&](const char* key, const std::string& value, const char* failure) {
        if (rd_kafka_conf_set(conf, key, value.c_str(), errstr, sizeof(errstr)) == RD_KAFKA_CONF_OK) {
            return true;
        }
        LORIX_LOG(2).tag(kConfigTag).put(failure, errstr);
        return false;
    };
    // The configuration object belongs to this function until rd_kafka_new succeeds, so each
    // earlier way out must destroy it. The flag is true once the CA file may have been written,
    // even in part.
    auto fail = [&](bool removeCaFile) {
        if (removeCaFile) {
            RemoveBrokerCertificate();
        }
        rd_kafka_conf_destroy(conf);
        return false;
    };

    set("debug", "broker,security", "pyrlorix:Failed to set kafka config debug, error: %s.");
    rd_kafka_conf_set_log_cb(conf, &CDFWKafkaClient::LogCallback);
    // The chain stops at the first refused key, so one line in the log names the cause. The debug
    // key above is optional and its result unused. Retries start about 2 seconds apart and are
    // capped at 10 where librdkafka knows the maximum; statistics come every 300000 ms, which is
    // five minutes.
    if (!set("bootstrap.servers", brokerInfo_.brokers, "pyrlorix:Failed to set kafka config brokers, error: %s") ||
        !set("broker.address.family", "v4", "pyrlorix:Failed to set kafka config broker address family, error: %s") ||
        !set("reconnect.backoff.ms", "5000", "pyrlorix:Failed to set reconnect backoff timer, error: %s") ||
        !set("retry.backoff.ms", "2000", "pyrlorix:Failed to set retry backoff timer, error: %s") ||
        !SetRetryBackoffMax(conf) ||
        !set("message.send.max.retries", "5", "pyrlorix:Failed to set max message retries, error: %s") ||
        !set("statistics.interval.ms", "300000", "pyrlorix:Failed to set statistics interval timer, error: %s") ||
        !set("enable.idempotence", "false", "pyrlorix:Failed to set enable.idempotence to false, error: %s") ||
        !set("ssl.endpoint.identification.algorithm", "https",
             "pyrlorix:Failed to set kafka config ssl.endpoint.identification.algorithm, error: %s")) {
        return fail(false);
    }

    if (!brokerInfo_.certificate.empty()) {
        // The file must be complete before rd_kafka_new, which loads the CA from ssl.ca.location
        // while it creates the producer.
        if (!SaveBrokerCertificate()) {
            return fail(true);
        }
        if (!set("security.protocol", "SSL", "pyrlorix:Failed to set kafka security protocol ssl, error: %s") ||
            !set("ssl.ca.location", CaFilePath(), "pyrlorix:Failed to set kafka ssl ca location, error: %s") ||
            !set("ssl.certificate.location", HostPath(kHostCertPath),
                 "pyrlorix:Failed to set kafka ssl client certificate location, error: %s") ||
            !set("ssl.key.location", HostPath(kHostKeyPath),
                 "pyrlorix:Failed to set kafka ssl client key location, error: %s")) {
            return fail(true);
        }
        // True is also librdkafka's own default for this key, so a refusal is logged and the build
        // goes on.
        if (rd_kafka_conf_set(conf, "enable.ssl.certificate.verification", "true", errstr, sizeof(errstr)) !=
            RD_KAFKA_CONF_OK) {
            LORIX_LOG(3).put("pyrlorix:Failed to set enable ssl certificate verification, ignored error: %s", errstr);
        }
    }

    // The dump alternates names and values: a count of 6 means three pairs, at indexes 0, 2 and 4.
    // It is taken before rd_kafka_new, because the configuration may no longer be touched once the
    // producer owns it.
    size_t count = 0;
    const char** dump = rd_kafka_conf_dump(conf, &count);
    for (size_t i = 0; i + 1 < count; i += 2) {
        producerConfig_[dump[i]] = dump[i + 1];
    }
    rd_kafka_conf_dump_free(dump, count);

    // These callbacks do not run at arbitrary moments: librdkafka serves them from rd_kafka_poll
    // or rd_kafka_flush, on the calling thread. The locking in them relies on that.
    rd_kafka_conf_set_dr_msg_cb(conf, &CDFWKafkaClient::DeliveryReportCallback);
    rd_kafka_conf_set_stats_cb(conf, &CDFWKafkaClient::StatsCallback);
    rd_kafka_conf_set_error_cb(conf, &CDFWKafkaClient::ErrorCallback);
    // Lets the static callbacks find their client. The client must therefore outlive the producer,
    // which the destructor ensures by calling Stop first.
    rd_kafka_conf_set_opaque(conf, this);

    // On success the producer owns conf and will free it. On failure conf is still ours, so the
    // fail path below has to destroy it.
    rd_kafka_t* producer = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof(errstr));
    if (producer == nullptr) {
        LORIX_LOG(2).tag(kConfigTag).put("pyrlorix:Failed to create kafka producer, error: %s.", errstr);
        return fail(!brokerInfo_.certificate.empty());
    }
    brokerInfo_.producer = producer;
    LORIX_LOG(4).put("pyrlorix:Successfully created DFW kafka producer.");
    return true;
}

bool CDFWKafkaClient::DestroyBroker() {
    if (brokerInfo_.producer == nullptr) {
        return true;
    }
    DestroyProducerHandle(brokerInfo_.producer);
    brokerInfo_.producer = nullptr;
    ZeroTopicStats();
    UpdateAlarm(false, !standalone_);
    return true;
}

bool CDFWKafkaClient::InitTopic(int type, const std::string& name) {
    if (type < kFlowTopic || type > kMetricsTopic) {
        LORIX_LOG(2).tag(kConfigTag).put("pyrlorix:Bad Kafka topic type: %d. Ignored.", type);
        return false;
    }
    KafkaTopicStats& stats = topics_[type];
    // A live handle is kept and reported as success, so both configuration paths may call this
    // repeatedly without disturbing a topic's counters.
    if (stats.handle != nullptr) {
        LORIX_LOG(5).put("pyrlorix:DFW Kafka topic object already exists for topic type: %d, returning!", type);
        return true;
    }
    if (name.empty()) {
        LORIX_LOG(4).put("pyrlorix:Empty new topic for type %d. Export stopped.", type);
        return true;
    }
    // Without a producer this ends in the failure branch below. The null configuration asks for
    // librdkafka's default topic settings.
    rd_kafka_topic_t* handle =
        brokerInfo_.producer != nullptr ? rd_kafka_topic_new(brokerInfo_.producer, name.c_str(), nullptr) : nullptr;
    if (handle == nullptr) {
        LORIX_LOG(2)
            .tag(kConfigTag)
            .put("pyrlorix:Failed to create kafka topic object, error: %s", rd_kafka_err2str(rd_kafka_last_error()));
        return false;
    }
    stats.handle = handle;
    // Counting starts afresh with each new handle. StatsOf keeps to the same rule by not adding a
    // drained producer's late reports to the new figures.
    ZeroCounters(stats);
    LORIX_LOG(4).put("pyrlorix:Successfully created kafka topic(%p) type %d: %s", static_cast<void*>(handle), type,
                     name.c_str());
    return true;
}

bool CDFWKafkaClient::DestroyTopic(int type) {
    if (type < kFlowTopic || type > kMetricsTopic) {
        LORIX_LOG(2).tag(kConfigTag).put("pyrlorix:Bad Kafka topic type: %d. Ignored.", type);
        return false;
    }
    KafkaTopicStats& stats = topics_[type];
    // Only the handle and the counters go; the topic's name stays, so InitTopic can make the
    // handle again.
    if (stats.handle != nullptr) {
        DestroyTopicHandle(type, stats.handle);
        stats.handle = nullptr;
        ZeroCounters(stats);
    }
    return true;
}

void CDFWKafkaClient::ZeroTopicStats() {
    for (KafkaTopicStats& stats : topics_) {
        ZeroCounters(stats);
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Broker CA file and firewall rule (client lock held)

std::string CDFWKafkaClient::CaFilePath() const {
    // The file name is fixed, so each save replaces the previous certificate and
    // RemoveBrokerCertificate finds the file without a stored path. The directory is never the one
    // given in the configuration.
    return HostPath((standalone_ ? std::string("/tmp") : storePath_) + "/" + kCaFileName);
}

std::string CDFWKafkaClient::RulesetDirectory() const {
    return HostPath(standalone_ ? "/tmp" : "/etc/quorin/firewall");
}

bool CDFWKafkaClient::SaveBrokerCertificate() {
    const std::string path = CaFilePath();
    if (!WriteWholeFile(path, brokerInfo_.certificate, 0644, FilesPlace(standalone_))) {
        // Saved at once, because the first log call may change errno before the second one uses
        // it.
        const int failure = errno;
        LORIX_LOG(3).put("pyrlorix:Unable to open file for certificate: %s", path.c_str());
        LORIX_LOG(3).put("pyrlorix:Certificate file %s not written: %s", path.c_str(), std::strerror(failure));
        return false;
    }
    LORIX_LOG(5).put("pyrlorix:Successfully saved PYR Lorix certificate.");
    return true;
}

void CDFWKafkaClient::RemoveBrokerCertificate() {
    // Only the file this client writes is removed: the configured store directory is outside input.
    const std::string path = CaFilePath();
    // A file that is already absent counts as removed, since the client may never have written
    // one. In the log rc 1 means gone and 0 means that the removal failed.
    const int rc = (::unlink(path.c_str()) == 0 || errno == ENOENT) ? 1 : 0;
    LORIX_LOG(5).put("pyrlorix:Attempt to remove broker certificate: %s, rc(%d).", path.c_str(), rc);
}

uint32_t ParseBrokerPortNumber(const std::string& brokers, uint32_t previous) {
    // Only the first broker in the list counts: "hostA:9093,hostB:9094" is cut to "hostA:9093" and
    // gives 9093. An entry without a colon keeps the previous port, and text after the colon that
    // does not start with a number gives 0.
    const std::string first = brokers.substr(0, brokers.find(','));
    const size_t colon = first.find(':');
    if (colon == std::string::npos) {
        return previous;
    }
    return static_cast<uint32_t>(std::strtol(first.c_str() + colon + 1, nullptr, 10));
}

void CDFWKafkaClient::ParseBrokerPort(const std::string& brokers) {
    brokerPort_ = ParseBrokerPortNumber(brokers, brokerPort_);
    LORIX_LOG(4).put("pyrlorix:Broker port number is: %u.", brokerPort_);
}

// Topics, broker and the CA file go together: a certificate change or a disabling configuration ends all three.
CDFWKafkaClient::RetiredProducer CDFWKafkaClient::TakeProducer() {
    // Swapping with null under the lock is what makes the later drain exclusive: Send and the
    // report thread reach the producer only under the same lock, and from here on they find
    // nothing. The topic handles must move along, as they belong to this producer.
    RetiredProducer retired;
    // Copied because the drain runs without the lock that guards flushMs_.
    retired.flushMs = flushMs_;
    std::swap(retired.producer, brokerInfo_.producer);
    for (int type : {kFlowTopic, kMetricsTopic}) {
        std::swap(retired.topics[type], topics_[type].handle);
    }
    return retired;
}

void CDFWKafkaClient::DrainAndDestroy(const RetiredProducer& retired) {
    rd_kafka_t* producer = retired.producer;
    if (producer == nullptr) {
        return;
    }
    // Must be set before the first flush, since the reports served in it have to take the client
    // lock and look up the detached topic handles. It points at the caller's object, which
    // outlives the call.
    draining_ = &retired;
    // Waits up to flushMs for queued and in-flight messages. If some remain they are purged, and a
    // further 500 ms at most goes to collecting their reports, so the two flushes together are
    // bounded by flushMs + 500 ms.
    if (rd_kafka_flush(producer, retired.flushMs) != RD_KAFKA_RESP_ERR_NO_ERROR) {
        // Their reports, served by the second flush, log each purged message as a failed delivery and count it.
        rd_kafka_purge(producer, RD_KAFKA_PURGE_F_QUEUE | RD_KAFKA_PURGE_F_INFLIGHT);
        rd_kafka_flush(producer, kPurgeReportMs);
        const int left = rd_kafka_outq_len(producer);
        if (left > 0) {
            LORIX_LOG(3).put("pyrlorix:%d Kafka messages dropped with the producer.", left);
        }
    }
    // Topic handles go before the producer, as librdkafka requires.
    for (int type : {kFlowTopic, kMetricsTopic}) {
        if (retired.topics[type] != nullptr) {
            DestroyTopicHandle(type, retired.topics[type]);
        }
    }
    DestroyProducerHandle(producer);
    draining_ = nullptr;
}

void CDFWKafkaClient::EndProducer(const RetiredProducer& retired, bool removeCaFile) {
    if (retired.producer != nullptr) {
        // The drain has logged what the producer held. A topic made anew meanwhile started from zero and counts
        // its own messages.
        for (KafkaTopicStats& stats : topics_) {
            if (stats.handle == nullptr) {
                ZeroCounters(stats);
            }
        }
        UpdateAlarm(false, !standalone_);
    }
    // While the lock was free another configuration may have built a new producer, which uses a CA
    // file at the same path. Removing it then would take away the new producer's file.
    if (removeCaFile && brokerInfo_.producer == nullptr) {
        RemoveBrokerCertificate();
    }
}

uint64_t CDFWKafkaClient::InstallBrokerFirewallRule() { return RequestFirewallRule(true); }

uint64_t CDFWKafkaClient::RemoveBrokerFirewallRule() { return RequestFirewallRule(false); }

void CDFWKafkaClient::RetryBrokerFirewallRule() {
    // Called by the send thread once for each round of queued items. An install that failed is
    // thereby asked for again at the pace of the exports; if the rule is in place or on its way,
    // RequestFirewallRule does nothing.
    if (brokerInfo_.producer != nullptr && firewallRuleWanted_) {
        InstallBrokerFirewallRule();
    }
}

uint64_t CDFWKafkaClient::RequestFirewallRule(bool install) {
    // The client lock guards firewallRuleWanted_, the rule's own mutex the counters and the
    // installed flag. Whoever needs both takes the client lock first.
    FirewallRule& rule = *firewallRule_;
    uint64_t ticket;
    {
        std::lock_guard<std::mutex> lock(rule.mutex);
        const bool idle = rule.done == rule.posted;
        // Already asked and on its way, or already so with nothing on its way.
        if ((firewallRuleWanted_ == install && !idle) || (rule.installed == install && idle)) {
            return 0;
        }
        // Example: posted and done are 4 and nothing is installed. An install gets ticket 5; a
        // second install before job 5 ends returns 0; a removal at that point differs from what
        // was last wanted and gets ticket 6, behind the install.
        ticket = ++rule.posted;
    }
    firewallRuleWanted_ = install;
    // The job runs later on another thread without the client lock, so path, port and place are
    // copied now and the client itself is not captured.
    std::function<void(FirewallRule&)> job;
    if (install) {
        job = [path = RulesetDirectory() + "/" + kRulesetFileName, port = brokerPort_,
               place = FilesPlace(standalone_)](FirewallRule& r) { r.Install(path, port, place); };
    } else {
        job = [port = brokerPort_](FirewallRule& r) { r.Remove(port); };
    }
    // Holding a shared pointer to the rule keeps it alive even if the client is destroyed before
    // the job runs.
    HostFirewallQueue().Post([rule = firewallRule_, job = std::move(job)] {
        // Counted done whatever the job did, so that nobody waits for it longer.
        struct Done {
            FirewallRule& rule;
            ~Done() {
                std::lock_guard<std::mutex> lock(rule.mutex);
                ++rule.done;
                rule.changed.notify_all();
            }
        } done{*rule};
        job(*rule);
    });
    return ticket;
}

// ---------------------------------------------------------------------------------------------------------------
// Export queue and the send thread

bool CDFWKafkaClient::QueueFlows(const FlowRecordBatch& flows) {
    KafkaExportItem item;
    item.type = kFlowTopic;
    // A null batch is accepted as well: the send thread handles it as an empty one, for which
    // SendFlows sends a message with only the header.
    item.flows = flows;
    return Enqueue(std::move(item));
}

bool CDFWKafkaClient::QueueMetrics(const FlowMetricsBatch& metrics) {
    KafkaExportItem item;
    item.type = kMetricsTopic;
    item.metrics = metrics;
    return Enqueue(std::move(item));
}

bool CDFWKafkaClient::Enqueue(KafkaExportItem item) {
    {
        boost::lock_guard<boost::mutex> lock(queueMutex_);
        exportQueue_.push_back(std::move(item));
    }
    // Notified after the mutex is released, so the woken thread does not run straight into it. The
    // true result means that the item is queued and says nothing about delivery.
    queueCondition_.notify_one();
    return true;
}

void CDFWKafkaClient::sendThread() {
    static constexpr const char* kName = "sendThread";
    LORIX_LOG(4).put("pyrlorix:Starting %s.", kName);
    try {
        for (;;) {
            std::deque<KafkaExportItem> items;
            {
                boost::unique_lock<boost::mutex> lock(queueMutex_);
                // The loop covers wake-ups that come without an item. The wait is also a boost
                // interruption point, which is how Stop gets the thread out of an empty queue.
                while (exportQueue_.empty()) {
                    queueCondition_.wait(lock);
                }
                // Takes the whole queue in one step, so threads that queue new items are not held
                // up while these are sent.
                items.swap(exportQueue_);
            }
            LORIX_LOG(5).put("pyrlorix:Reveived %d items in queue.", static_cast<int>(items.size()));
            {
                Locks::ScopedLock lock(lock_);
                RetryBrokerFirewallRule();
            }
            for (KafkaExportItem& item : items) {
                // The last_ figures describe the latest item of a topic only, so they are reset
                // before its first message. The running totals are left alone.
                if (item.type == kFlowTopic || item.type == kMetricsTopic) {
                    Locks::ScopedLock lock(lock_);
                    KafkaTopicStats& stats = topics_[item.type];
                    stats.last_sent = 0;
                    stats.last_acked = 0;
                    stats.last_sent_time = 0;
                }
                if (item.type == kFlowTopic) {
                    if (!SendFlows(item.flows ? *item.flows : kNoFlows)) {
                        LORIX_LOG(3).put("pyrlorix:Send failed for flows.");
                    }
                } else if (item.type == kMetricsTopic) {
                    if (!SendMetrics(item.metrics ? *item.metrics : kNoMetrics)) {
                        LORIX_LOG(3).put("pyrlorix:Send failed for metrics.");
                    }
                } else {
                    LORIX_LOG(2).tag(kSendTag).put("pyrlorix:Unknown item type (%d) for export. Ignored.",
                                                   static_cast<int>(item.type));
                }
                // Lets go of the batch as soon as it is sent; otherwise all of them would stay in
                // memory until the last item of the round is done.
                item = KafkaExportItem();
            }
            Locks::ScopedLock lock(lock_);
            // Looked at after each round, so items already taken are still processed after a stop.
            // By then the topic handles are gone, and Send drops their data.
            if (stop_) {
                break;
            }
        }
    } catch (const boost::thread_interrupted&) {
        LORIX_LOG(4).put("pyrlorix:Thread stopping due to interruption");
    }
    LORIX_LOG(4).put("pyrlorix:Exiting %s.", kName);
}

bool CDFWKafkaClient::SendFlows(const std::vector<std::shared_ptr<FlowRecordMsg>>& flows) {
    const HostIdentity host = ReadHostIdentity();
    // Refused before anything is built: without a host type the whole batch is given up and
    // nothing is counted as sent.
    if (!HasHostType(host.type)) {
        return false;
    }
    FlowRecordLumoMsg message;
    message.set_host_uuid(host.uuid);
    message.set_host_type(static_cast<quorin::pyr::lumo::LumoHostType>(host.type));
    {
        Locks::ScopedLock lock(lock_);
        message.mutable_site_uuid()->set_hi(siteUuidHigh_);
        message.mutable_site_uuid()->set_lo(siteUuidLow_);
    }
    ItemProgress progress;
    std::string payload;
    // Sends what has been gathered and empties only the records, so host and site are set once and
    // reused in each part. A payload left empty by a failed serialization is passed over by
    // SendPart.
    auto flush = [&] {
        payload.clear();
        if (!message.SerializeToString(&payload)) {
            LORIX_LOG(2).tag(kSendTag).put("pyrlorix:Failed serialize flow msg.");
        }
        SendPart(kFlowTopic, payload, progress);
        message.clear_records();
    };
    for (const std::shared_ptr<FlowRecordMsg>& record : flows) {
        if (record) {
            *message.add_records() = *record;
        } else {
            // A null entry becomes an empty record, which keeps the number of records in the
            // messages equal to the batch size that FinishItem counts.
            message.add_records();
        }
        // With 20 records this flushes twice and leaves nothing for the flush after the loop; with
        // 23 that last flush carries the remaining 3.
        if (static_cast<size_t>(message.records_size()) == kRecordsPerMessage) {
            flush();
        }
    }
    // The rest, or the header alone for an empty batch: the flow topic's keep-alive.
    if (message.records_size() > 0 || !progress.sent) {
        flush();
    }
    return FinishItem(kFlowTopic, flows.size(), progress);
}

bool CDFWKafkaClient::SendMetrics(const std::vector<std::shared_ptr<FlowMetricsRecordMsg>>& metrics) {
    if (!HasHostType(ReadHostIdentity().type)) {
        return false;
    }
    ItemProgress progress;
    std::string payload;
    for (const std::shared_ptr<FlowMetricsRecordMsg>& record : metrics) {
        payload.clear();
        // Each record is a message of its own. A null one leaves the payload empty, and SendPart
        // skips it. Unlike the flow topic, an empty batch sends nothing at all.
        if (record && !record->SerializeToString(&payload)) {
            LORIX_LOG(2).tag(kSendTag).put("pyrlorix:Failed serialize metrics msg.");
        }
        SendPart(kMetricsTopic, payload, progress);
    }
    return FinishItem(kMetricsTopic, metrics.size(), progress);
}

bool CDFWKafkaClient::HasHostType(uint32_t hostType) {
    if (hostType != 0) {
        return true;
    }
    LORIX_LOG(3).put("pyrlorix:Host type is not set. Unable to send.");
    return false;
}

void CDFWKafkaClient::SendPart(int type, const std::string& payload, ItemProgress& progress) {
    if (payload.empty()) {
        return;
    }
    // Both fields are overwritten by each part, so after the loop they describe the last one: if
    // the first of three parts is refused and the third accepted, the item counts as a success.
    progress.produced = false;
    progress.result = Send(type, payload, &progress.produced);
    progress.sent = true;
}

bool CDFWKafkaClient::FinishItem(int type, size_t records, const ItemProgress& progress) {
    if (!progress.result) {
        return false;
    }
    // Records count as sent once the item's last produce call was accepted; dropped for a missing topic they
    // are not.
    if (progress.sent && !progress.produced) {
        return true;
    }
    Locks::ScopedLock lock(lock_);
    topics_[type].items_sent += records;
    LORIX_LOG(5).put(type == kFlowTopic ? "pyrlorix:Sent %d flow records." : "pyrlorix:Sent %d metrics records.",
                     static_cast<int>(records));
    return true;
}

bool CDFWKafkaClient::Send(int type, const std::string& payload, bool* produced) {
    if (type < kFlowTopic || type > kMetricsTopic) {
        LORIX_LOG(2).tag(kSendTag).put("pyrlorix:Bad Kafka topic type: %d. Ignored.", type);
        return false;
    }
    Locks::ScopedLock lock(lock_);
    KafkaTopicStats& stats = topics_[type];
    // Normal while export is disabled or the topic is not configured yet, hence a true result.
    // Leaving *produced untouched tells FinishItem not to count the records.
    if (stats.handle == nullptr) {
        LORIX_LOG(5).put("pyrlorix:Topic object (type %d) does not exist. Data (size=%u) is not sent.", type,
                         static_cast<unsigned>(payload.size()));
        return true;
    }
    // The copy flag makes librdkafka keep its own payload, so the caller may reuse the buffer at
    // once. The call only puts the message on the local queue and does not wait for the broker;
    // the lock held here keeps the handle from being detached meanwhile.
    if (rd_kafka_produce(stats.handle, RD_KAFKA_PARTITION_UA, RD_KAFKA_MSG_F_COPY, const_cast<char*>(payload.data()),
                         payload.size(), nullptr, 0, nullptr) == -1) {
        LORIX_LOG(2).tag(kSendTag).put("pyrlorix:Failed to send message to kafka topic %s: error %s",
                                       stats.topic.c_str(), rd_kafka_err2str(rd_kafka_last_error()));
        // Shared with CountNotDelivered, so the figure covers messages refused here as well as
        // those accepted and later reported as failed.
        ++stats.msgs_not_sent;
        return false;
    }
    LORIX_LOG(5).put("pyrlorix:Successfully sent flow msg over kafka using topic: %s, size: %u", stats.topic.c_str(),
                     static_cast<unsigned>(payload.size()));
    if (produced != nullptr) {
        *produced = true;
    }
    // Sent means accepted by the producer's queue. What the broker confirms is counted separately,
    // by CountDelivered when the report arrives.
    ++stats.msgs_sent;
    ++stats.last_sent;
    stats.bytes_sent += payload.size();
    stats.last_sent_time = std::time(nullptr);
    return true;
}

// ---------------------------------------------------------------------------------------------------------------
// Delivery reports, callbacks and the alarm

void CDFWKafkaClient::deliverReportThread() {
    static constexpr const char* kName = "deliverReportThread";
    LORIX_LOG(4).put("pyrlorix:Starting %s.", kName);
    try {
        for (;;) {
            int pauseMs;
            {
                Locks::ScopedLock lock(lock_);
                if (stop_) {
                    break;
                }
                if (brokerInfo_.producer != nullptr) {
                    // Polled under the lock, so the producer cannot be detached during the call.
                    // The callbacks run inside it on this thread and rely on the lock being held
                    // already.
                    const int events = rd_kafka_poll(brokerInfo_.producer, pollMs_);
                    if (events > 0) {
                        LORIX_LOG(5).put("DR thread processed %d events.", events);
                    }
                }
                // Copied so that the pause can run without the lock, which is when the other
                // threads get their turn.
                pauseMs = pauseMs_;
            }
            boost::this_thread::sleep(boost::posix_time::milliseconds(pauseMs));
        }
    } catch (const boost::thread_interrupted&) {
        // Stop cut the pause short; the stop flag is set.
    }
    LORIX_LOG(4).put("pyrlorix:Exiting %s.", kName);
}

void CDFWKafkaClient::DeliveryReportCallback(rd_kafka_t*, const rd_kafka_message_t* message, void* opaque) {
    auto* client = static_cast<CDFWKafkaClient*>(opaque);
    if (client == nullptr) {
        LORIX_LOG(2).tag(kSendTag).put("pyrlorix:Kafka message delivery cb with NULL client");
        return;
    }
    // Reports served by the report thread's poll come with the client lock already held; those
    // served by a drain come without it. The optional takes it only in the second case, and then
    // holds it until the callback returns.
    std::optional<Locks::ScopedLock> lock;
    if (draining_ != nullptr) {
        lock.emplace(client->lock_);
    }
    if (message->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
        LORIX_LOG(5).put("pyrlorix:Kafka message delivered (topic %p, %d bytes, partition %d)",
                         static_cast<void*>(message->rkt), static_cast<int>(message->len), message->partition);
        client->CountDelivered(message->rkt);
        // One delivered message is enough to clear the alarm, whichever topic it belonged to.
        if (client->alarmRaised_) {
            LORIX_LOG(5).put("pyrlorix:Clear alarm kafka");
            if (client->alarmFeature_) {
                client->UpdateAlarm(false);
                client->alarmRaised_ = false;
            }
        }
        return;
    }
    LORIX_LOG(2).tag(kSendTag).put("pyrlorix:Kafka message delivery failed, error: %s", rd_kafka_err2str(message->err));
    client->CountNotDelivered(message->rkt);
    // Only timeouts raise the alarm. Other failures, such as messages purged by a drain, are
    // logged and counted.
    const bool timedOut = message->err == RD_KAFKA_RESP_ERR__MSG_TIMED_OUT ||
                          message->err == RD_KAFKA_RESP_ERR__TIMED_OUT ||
                          message->err == RD_KAFKA_RESP_ERR_REQUEST_TIMED_OUT;
    // Raised once; further timeouts change nothing until a delivery has cleared it.
    if (timedOut && !client->alarmRaised_) {
        LORIX_LOG(5).put("pyrlorix:Set alarm kafka");
        if (client->alarmFeature_) {
            client->UpdateAlarm(true);
            client->alarmRaised_ = true;
        }
    }
}

KafkaTopicStats* CDFWKafkaClient::StatsOf(const rd_kafka_topic_t* topic) {
    for (int type : {kFlowTopic, kMetricsTopic}) {
        // A drained topic's reports count until the topic is made anew: the new handle's counters are its own.
        const rd_kafka_topic_t* handle = draining_ == nullptr              ? topics_[type].handle
                                         : topics_[type].handle == nullptr ? draining_->topics[type]
                                                                           : nullptr;
        // Handles are matched by address. A topic that matches neither type gives null, and its
        // report is then left out of the counters.
        if (handle != nullptr && handle == topic) {
            return &topics_[type];
        }
    }
    return nullptr;
}

void CDFWKafkaClient::CountDelivered(const rd_kafka_topic_t* topic) {
    if (KafkaTopicStats* stats = StatsOf(topic)) {
        ++stats->total_acked;
        ++stats->last_acked;
        stats->last_ack_time = std::time(nullptr);
    }
}

void CDFWKafkaClient::CountNotDelivered(const rd_kafka_topic_t* topic) {
    if (KafkaTopicStats* stats = StatsOf(topic)) {
        ++stats->msgs_not_sent;
    }
}

void CDFWKafkaClient::UpdateAlarm(bool raise, bool withNode) {
    if (!alarmFeature_) {
        return;
    }
    std::string prefix;
    std::string entity;
    // In DPU mode the entity is the node's id and only given when withNode is set; otherwise
    // entity and prefix stay empty. Elsewhere the host's uuid is used and withNode has no effect.
    if (IsDpuMode()) {
        if (withNode) {
            entity = GetNodeUuid();
            // A JSON fragment with its trailing comma, ready to stand before other members: id abc
            // gives "dpu_id":"abc", and the escaping keeps a quote in the id from ending the
            // string early.
            prefix = "\"dpu_id\":\"" + JsonEscape(entity) + "\",";
        }
    } else {
        entity = ReadHostIdentity().uuid;
    }
    alarmFeature_->UpdateStatus(alarmEventType_, kAlarmInstance, prefix, entity, brokerInfo_.brokers, raise);
}

void CDFWKafkaClient::ErrorCallback(rd_kafka_t* producer, int error, const char*, void*) {
    if (producer == nullptr) {
        LORIX_LOG(3).put("pyrlorix:empty kafka handle");
        return;
    }
    // Errors are only logged: reconnecting is librdkafka's own work, and the alarm follows
    // delivery reports, not these. No client state is touched, so no lock is needed.
    switch (error) {
        case RD_KAFKA_RESP_ERR__AUTHENTICATION:
            LORIX_LOG(5).put("pyrlorix:Kafka Authentication failure.");
            break;
        case RD_KAFKA_RESP_ERR_TOPIC_AUTHORIZATION_FAILED:
        case RD_KAFKA_RESP_ERR_TOPIC_EXCEPTION:
            LORIX_LOG(5).put("pyrlorix:Kafka topic error.");
            break;
        case RD_KAFKA_RESP_ERR_UNACCEPTABLE_CREDENTIAL:
            LORIX_LOG(5).put("pyrlorix:Kafka unacceptable credential.");
            break;
        case RD_KAFKA_RESP_ERR_BROKER_NOT_AVAILABLE:
            LORIX_LOG(5).put("pyrlorix:Kafka broker not available.");
            break;
        case RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN:
            LORIX_LOG(2).tag(kBrokersDownTag).put("pyrlorix:Kafka broker(s) are down.");
            break;
        case RD_KAFKA_RESP_ERR__SSL:
            LORIX_LOG(5).put("pyrlorix:Kafka broker SSL failure.");
            break;
        case RD_KAFKA_RESP_ERR__TRANSPORT:
            LORIX_LOG(5).put("pyrlorix:Kafka transport failure.");
            break;
        default:
            LORIX_LOG(5).put("pyrlorix:Kafka generic error with  error code %d.", error);
    }
}

void CDFWKafkaClient::LogCallback(const rd_kafka_t*, int, const char* facility, const char* message) {
    // librdkafka may call this from its internal threads, so it must not use client state or take
    // the client lock.
    LORIX_LOG(5).put("rdkafka: %s: %s", facility, message);
}

int CDFWKafkaClient::StatsCallback(rd_kafka_t*, char* json, size_t length, void* opaque) {
    auto* client = static_cast<CDFWKafkaClient*>(opaque);
    // The text is copied because returning 0 hands the buffer back to librdkafka to free. strnlen
    // stops at the terminator or at the given length, whichever comes first.
    const std::string text = json != nullptr ? std::string(json, strnlen(json, length)) : std::string();
    if (client != nullptr && !text.empty()) {
        std::optional<Locks::ScopedLock> lock;
        // Same rule as in DeliveryReportCallback: a drain serves this without the client lock, the
        // report thread's poll with it.
        if (draining_ != nullptr) {
            lock.emplace(client->lock_);
        }
        client->lastStatistics_ = text;
    }
    return 0;
}

int CDFWKafkaClient::AlarmConfigCallback(const EventSourceConfigEntry* entries, uint32_t count) {
    LORIX_LOG(5).put("LorixAlarmCfg: Received config cb with %d configs", static_cast<int>(count));
    AlarmManager* alarms = AlarmManager::GetInstance();
    for (uint32_t i = 0; i < count; ++i) {
        LORIX_LOG(5).put("LorixAlarmCfg: Event type: %u", static_cast<unsigned>(entries[i].eventTypeId));
        LORIX_LOG(5).put("LorixAlarmCfg: isDisabled: %u", static_cast<unsigned>(entries[i].isDisabled));
        LORIX_LOG(5).put("LorixAlarmCfg: thresholdValue: %u", static_cast<unsigned>(entries[i].threshold));
        // The new settings go straight to the manager under this feature's id. No client object is
        // involved, so the callback does not depend on one being alive.
        if (alarms != nullptr) {
            alarms->UpdateEventConfig(kAlarmFeatureId, entries[i].eventTypeId, entries[i].isDisabled,
                                      entries[i].threshold);
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------------------------
// Accessors

LorixBrokerInfo CDFWKafkaClient::GetBrokerInfo() {
    Locks::ScopedLock lock(lock_);
    // The copy includes the raw producer pointer, which a later configuration or Stop may destroy.
    // It can serve as a sign that a producer existed, not for calls into librdkafka.
    return brokerInfo_;
}

std::string CDFWKafkaClient::GetClusterId() {
    Locks::ScopedLock lock(lock_);
    return clusterId_;
}

std::pair<uint64_t, uint64_t> CDFWKafkaClient::GetSiteId() {
    Locks::ScopedLock lock(lock_);
    return {siteUuidHigh_, siteUuidLow_};
}

std::map<std::string, std::string> CDFWKafkaClient::GetProducerConfig() {
    Locks::ScopedLock lock(lock_);
    // Holds the settings dumped at the latest build and is not cleared when the producer goes.
    return producerConfig_;
}

KafkaTopicStats CDFWKafkaClient::GetTopicStats(int type) {
    Locks::ScopedLock lock(lock_);
    // An unknown type gives a default value instead of reading outside topics_.
    if (type < kFlowTopic || type > kMetricsTopic) {
        return KafkaTopicStats();
    }
    return topics_[type];
}

bool CDFWKafkaClient::ResetStats() {
    Locks::ScopedLock lock(lock_);
    // Only the figures are reset; names and handles stay, so a running export continues.
    ZeroTopicStats();
    return true;
}

std::string CDFWKafkaClient::GetLastStatistics() {
    Locks::ScopedLock lock(lock_);
    return lastStatistics_;
}

bool CDFWKafkaClient::IsAlarmSet() {
    Locks::ScopedLock lock(lock_);
    return alarmRaised_;
}

}  // namespace pyr::lumo
