/*
 * Checks how profile batches travel from a KPRService to the clients registered with
 * CDFWKPRService, and how the thresholds client turns such batches into CPU, memory and session
 * limits. In the wrapper's tests a factory supplies service subclasses that note calls and pass
 * them on, so batches still arrive on the real delivery thread and end in one log shared by the
 * clients. Clients register first, SetKeeldbClient then builds and starts the service, and the log
 * is read once delivery is idle. The threshold tests call MonitorCallback directly on a
 * ThresholdManager instance of their own and read back its source, monitors and log lines.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/make_shared.hpp>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "LogCapture.h"
#include "dfw/DFWKPRService.h"
#include "dfw/TarnThresholds.h"
#include "dfw/TarnThresholdsConfig.h"
#include "dfw/ThresholdMonitor.h"
#include "keeldb/KeelDbClientExporter.h"
#include "platform/kpr/KPRService.h"

namespace pyr::dfw::test {
namespace {

using pyr::kpr::ProfileUpdate;
using pyr::kpr::ProfileUpdates;
using quorin::pyr::keeldb::ProfileMsg;

// Records the monitors it is given; delivers through the real service's thread.
class RecordingKPRService : public pyr::kpr::KPRService {
public:
    using KPRService::KPRService;
    // Turns the arguments into one line of text, so that a test can compare the whole call
    // sequence at once: entity type 2 with profile types 15 and 3 and a full sync becomes "2: 15 3
    // true".
    bool AddMonitor(const pyr::kpr::MonitorCallback& callback, int32_t entityType,
                    const std::vector<int32_t>& profileTypes, bool fullSync) override {
        std::string text = std::to_string(entityType) + ":";
        for (int32_t type : profileTypes) text += " " + std::to_string(type);
        text += fullSync ? " true" : " false";
        calls.push_back(text);
        // The base class must still get the monitor, or no batch would reach the clients.
        return KPRService::AddMonitor(callback, entityType, profileTypes, fullSync);
    }
    // The start goes into the same list as the monitors, which lets a test prove that the monitors
    // were added before it.
    bool Start() override {
        calls.push_back("start");
        return KPRService::Start();
    }
    std::vector<std::string> calls;
};

// Kept outside the service because it is read after the services that counted in it are gone.
std::atomic<int> batchesTakenAtRelease{0};

// While it is released, queues one incremental batch and waits until its delivery thread has taken it up: the
// thread then goes on into the wrapper's callback, which takes the wrapper's lock.
class DeliveringAtReleaseService : public pyr::kpr::KPRService {
public:
    using KPRService::KPRService;
    // The body of a derived destructor runs before its members and its base class are destroyed,
    // so taken_ and the delivery thread can still be used here. If the batch is not taken up in
    // time, the count stays behind and the test's final comparison fails.
    ~DeliveringAtReleaseService() override {
        pyr::kpr::KPRService::DeliverForTest(2, ProfileUpdates(1), false);
        if (pyr::test::Eventually([this] { return taken_.load(); })) ++batchesTakenAtRelease;
    }
    bool AddMonitor(const pyr::kpr::MonitorCallback& callback, int32_t entityType,
                    const std::vector<int32_t>& profileTypes, bool fullSync) override {
        // The flag is set before the callback is called, so the destructor can go on while the
        // callback still waits for the wrapper's lock. Set afterwards, it would make the
        // destructor wait for that lock too. The lambda holds a plain this, so it must not run
        // once the service is gone.
        auto noted = [this, callback](const ProfileUpdates& updates, bool isFullSync) {
            // The full-sync batches that follow a start are left out, since one of them would set
            // the flag long before the release.
            if (!isFullSync) taken_ = true;
            callback(updates, isFullSync);
        };
        return KPRService::AddMonitor(noted, entityType, profileTypes, fullSync);
    }

private:
    // Atomic because the delivery thread sets it while the releasing thread polls it.
    std::atomic<bool> taken_{false};
};

// Writes one line per batch, such as "c3 2 incremental" for two updates. The log and its mutex are
// references shared by the clients of a test, so the lines also show the order between clients;
// both must outlive the last callback.
class RecordingClient : public IDFWKPRServiceClient {
public:
    RecordingClient(std::string name, int32_t type, std::set<int32_t> entities, std::vector<std::string>& log,
                    std::mutex& mutex)
        : name_(std::move(name)), log_(log), mutex_(mutex) {
        // Both are members of the base class, which a constructor's initialiser list cannot set.
        profileType = type;
        entityTypes = std::move(entities);
    }
    void MonitorCallback(const ProfileUpdates& updates, bool isFullSync) override {
        std::lock_guard<std::mutex> lock(mutex_);
        log_.push_back(name_ + " " + std::to_string(updates.size()) + (isFullSync ? " full" : " incremental"));
    }

private:
    std::string name_;
    std::vector<std::string>& log_;
    std::mutex& mutex_;
};

// The wrapper is one object for the whole process, so it is reset before and after each test;
// otherwise the registrations of one test could show up in the next.
class ProfileClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        savedLevel_ = pyr::Logger::logLevel;
        pyr::Logger::logLevel = 5;
        CDFWKPRService::GetInstance()->ResetForTest();
        // Keeps a second reference to the service the wrapper gets, so that a test can look at its
        // calls. It stays empty until SetKeeldbClient runs the factory, which is how a test sees
        // that no service was made. The parameter hides the fixture's member of the same name.
        CDFWKPRService::SetServiceFactoryForTest([this](const auto& holder) {
            service = std::make_shared<RecordingKPRService>(holder->client_);
            return service;
        });
        holder = boost::make_shared<pyr::keeldb::KeelDbClientExporter>(false, true);
    }
    // The factory has captured this fixture, so it must be taken out before the fixture is
    // destroyed. The fixture's own reference to the service is dropped only after the wrapper's
    // reset.
    void TearDown() override {
        CDFWKPRService::GetInstance()->ResetForTest();
        CDFWKPRService::SetServiceFactoryForTest(nullptr);
        service.reset();
        pyr::Logger::logLevel = savedLevel_;
    }
    std::shared_ptr<RecordingClient> Client(const std::string& name, int32_t type, std::set<int32_t> entities) {
        return std::make_shared<RecordingClient>(name, type, std::move(entities), log, logMutex);
    }
    std::vector<std::string> Log() {
        // Waiting comes before locking: a client's callback needs logMutex to finish, so waiting
        // with the mutex held could block for ever. The result is a copy that later batches do not
        // change.
        pyr::kpr::KPRService::WaitIdleForTest();
        std::lock_guard<std::mutex> lock(logMutex);
        return log;
    }

    std::shared_ptr<RecordingKPRService> service;
    boost::shared_ptr<pyr::keeldb::KeelDbClientExporter> holder;
    std::mutex logMutex;
    std::vector<std::string> log;
    pyr::test::LogCapture capture;

private:
    int savedLevel_ = 4;
};

TEST_F(ProfileClientTest, OneMonitorPerEntityTypeAndEveryClientGetsEveryBatch) {
    CDFWKPRService* kpr = CDFWKPRService::GetInstance();
    // The ids are registered out of numeric order on purpose. The monitors then list 15 before 3,
    // while the batches reach c3, c8 and c15 in ascending order, so the two orders cannot be
    // confused.
    EXPECT_TRUE(kpr->RegisterProfile(15, Client("c15", 15, {7, 2})));
    EXPECT_TRUE(kpr->RegisterProfile(3, Client("c3", 3, {2})));
    EXPECT_TRUE(kpr->RegisterProfile(8, Client("c8", 8, {7})));
    // Id 8 is taken, so the call fails although the client has another type and another entity. A
    // monitor line for entity type 11 would show that it had been taken in after all.
    EXPECT_FALSE(kpr->RegisterProfile(8, Client("dup", 9, {11})));
    EXPECT_EQ(capture.Count("Duplicate registration for profileId (8). Ignored."), 1u);
    EXPECT_EQ(capture.Count("Registered profileId (15) for client with 2 entities."), 1u);

    kpr->SetKeeldbClient(holder);
    ASSERT_TRUE(service);
    // Ascending entity types, profile types in registration order; the duplicate added nothing. The full-sync
    // batches of the (empty) simulated host follow the start.
    EXPECT_EQ(service->calls, (std::vector<std::string>{"2: 15 3 true", "7: 15 8 true", "start"}));
    EXPECT_EQ(capture.Count("Added KPR Service monitor for entity type 2."), 1u);
    EXPECT_EQ(capture.Count("Registered 3 profiles with KPR service."), 1u);
    EXPECT_EQ(capture.Count("Started KPR Service instance"), 1u);
    // Two monitored entity types bring two full syncs with no updates, and each goes to all three
    // clients, which makes six lines. So c8 also hears of entity type 2, which it did not ask for.
    EXPECT_EQ(Log(), (std::vector<std::string>{"c3 0 full", "c8 0 full", "c15 0 full", "c3 0 full", "c8 0 full",
                                               "c15 0 full"}));

    // A late client gets every later batch but no monitor of its own.
    EXPECT_TRUE(kpr->RegisterProfile(20, Client("c20", 20, {99})));
    // Only entity type 7 has a monitor. The batch for 99 reaches nobody, not even c20 that named
    // it, so each client gains one line and not two.
    ProfileUpdates updates(2);
    pyr::kpr::KPRService::DeliverForTest(7, updates, false);
    pyr::kpr::KPRService::DeliverForTest(99, updates, false);
    std::vector<std::string> after = Log();
    // The first six lines are the full syncs checked above.
    EXPECT_EQ(
        std::vector<std::string>(after.begin() + 6, after.end()),
        (std::vector<std::string>{"c3 2 incremental", "c8 2 incremental", "c15 2 incremental", "c20 2 incremental"}));
    EXPECT_EQ(service->calls.size(), 3u);
    EXPECT_EQ(capture.Count("DFWKPRService monitorCallback: updates size = 2, is_fullsync = 0."), 1u);

    EXPECT_TRUE(kpr->DeregisterProfile(20));
    EXPECT_EQ(capture.Count("Deregistered profileId (20) for client."), 1u);
    EXPECT_FALSE(kpr->DeregisterProfile(20));
    EXPECT_EQ(capture.Count("Profile ID (20) for deregistration."), 1u);
}

TEST_F(ProfileClientTest, AnEmptyHolderMakesNoService) {
    CDFWKPRService::GetInstance()->SetKeeldbClient(nullptr);
    EXPECT_FALSE(service);
    EXPECT_EQ(capture.Count("SetKeeldbClient invalid keeldb client."), 1u);
}

// A second initialisation while the running service delivers: the service it replaces joins its delivery
// thread, which must be able to take the wrapper's lock meanwhile.
TEST_F(ProfileClientTest, AServiceReplacedWhileItDeliversHandsOverEveryBatch) {
    // Takes the place of the factory from SetUp, so the fixture's service pointer stays empty in
    // this test. TearDown removes this one as well.
    CDFWKPRService::SetServiceFactoryForTest(
        [](const auto& holder) { return std::make_shared<DeliveringAtReleaseService>(holder->client_); });
    CDFWKPRService* kpr = CDFWKPRService::GetInstance();
    EXPECT_TRUE(kpr->RegisterProfile(3, Client("c3", 3, {2})));
    kpr->SetKeeldbClient(holder);
    // Set to zero after the first service is in place, so that only the releases in the loop below
    // count. Three further calls release three services; the last one made is still held when the
    // count is read.
    batchesTakenAtRelease = 0;
    constexpr int kReplacements = 3;
    std::atomic<bool> done{false};
    // The replacements run on a thread of their own so that the test thread stays free to notice a
    // deadlock.
    std::thread again([&] {
        for (int i = 0; i < kReplacements; ++i) kpr->SetKeeldbClient(holder);
        done = true;
    });
    if (!pyr::test::Eventually([&] { return done.load(); }, 60000)) {
        ADD_FAILURE() << "SetKeeldbClient hangs: the replaced service's delivery thread waits for the wrapper's lock";
        // Leaving the test normally would destroy a std::thread that is still joinable, which
        // calls std::terminate. std::_Exit ends the process without running destructors.
        std::_Exit(1);  // the hung thread cannot be joined
    }
    again.join();
    EXPECT_EQ(batchesTakenAtRelease.load(), kReplacements);
    std::vector<std::string> delivered = Log();
    // The 1 is the size of the batch each destructor queues, so three such lines mean that none
    // was lost or delivered twice.
    EXPECT_EQ(std::count(delivered.begin(), delivered.end(), "c3 1 incremental"), kReplacements);
}

// Builds a profile from key and value pairs, where key 1 is the CPU and key 2 the memory
// threshold. With typed false the profile type stays unset, which differs from a type set to 0.
ProfileMsg Thresholds(std::vector<std::pair<int32_t, int64_t>> entries, int32_t type = 3, bool typed = true) {
    ProfileMsg profile;
    if (typed) profile.set_profile_type(type);
    // Asking for the mutable part creates it, so even an empty list of entries gives a profile
    // with a thresholds part.
    auto* part = profile.mutable_thresholds();
    for (const auto& [key, value] : entries) {
        auto* entry = part->add_entries();
        entry->set_key(key);
        entry->set_value(value);
    }
    return profile;
}

// An empty profile list is a case of its own: for entity type 2 it stands for a reset to the
// defaults.
ProfileUpdate Update(int32_t entityType, std::vector<ProfileMsg> profiles) {
    ProfileUpdate update;
    update.entity_type = entityType;
    update.entity_id = "tn-1";
    update.new_profile = std::move(profiles);
    return update;
}

// Despite its name it does set profile type 3; what it leaves out is the thresholds part.
ProfileMsg Untyped() {
    ProfileMsg profile;
    profile.set_profile_type(3);
    return profile;
}

TEST(ThresholdsConfigTest, ThresholdsOfABatch) {
    // Updates are not merged. When CPU 73 comes in one update and memory 63 in the next, only the
    // last counts and the CPU keeps its earlier 50. Within an update the first usable profile
    // decides: type 8 is passed over, the one without a type gives 74, and the 2 after it is
    // ignored.
    struct Case {
        const char* name;
        ProfileUpdates updates;
        TarnThresholds expected;  // from CPU 50, MEM 60, SESSION 70
    } cases[] = {
        {"keys 1 and 2 leave the session threshold", {Update(2, {Thresholds({{1, 70}, {2, 65}})})}, {70, 65, 70}},
        {"an empty new_profile resets to the defaults", {Update(2, {})}, {90, 90, 80}},
        {"an explicit 0 applies", {Update(2, {Thresholds({{1, 0}})})}, {0, 60, 70}},
        {"an unknown key is skipped", {Update(2, {Thresholds({{7, 5}, {2, 61}})})}, {50, 61, 70}},
        {"another entity type contributes nothing",
         {Update(2, {Thresholds({{1, 71}})}), Update(5, {Thresholds({{1, 11}})})},
         {71, 60, 70}},
        {"an update without a thresholds part contributes nothing",
         {Update(2, {Thresholds({{1, 72}, {2, 62}})}), Update(2, {Untyped()})},
         {72, 62, 70}},
        {"the last contributing update wins",
         {Update(2, {Thresholds({{1, 73}})}), Update(2, {Thresholds({{2, 63}})})},
         {50, 63, 70}},
        {"another profile type is skipped, the first thresholds part is used",
         {Update(2, {Thresholds({{1, 1}}, 8), Thresholds({{1, 74}}, 0, false), Thresholds({{1, 2}})})},
         {74, 60, 70}},
        {"only other entity types: nothing changes", {Update(9, {})}, {50, 60, 70}},
    };
    for (const Case& c : cases) {
        auto instance = ThresholdManager::MakeInstance();
        // The start values differ from the defaults 90, 90 and 80, so a reset can be told from a
        // batch that changes nothing.
        instance->source->SetThresholds(TarnThresholds{50, 60, 70});
        instance->config->MonitorCallback(c.updates, false);
        TarnThresholds got;
        instance->source->GetThresholds(got);
        EXPECT_EQ(std::vector<uint32_t>({got.cpu, got.mem, got.session}),
                  std::vector<uint32_t>({c.expected.cpu, c.expected.mem, c.expected.session}))
            << c.name;
        // Incremental batches apply their thresholds but do not complete the full sync.
        EXPECT_FALSE(instance->config->FullSyncDone()) << c.name;
    }
}

TEST(ThresholdsConfigTest, ThresholdsReachTheMonitorsByType) {
    pyr::test::LogCapture capture;
    int saved = pyr::Logger::logLevel;
    pyr::Logger::logLevel = 5;
    auto instance = ThresholdManager::MakeInstance();
    instance->manager->CreateMonitor(ThresholdMonitor("dfw-cpu", kMonitorDfwCpu, 90, 10));
    instance->manager->CreateMonitor(ThresholdMonitor("heap-a", kMonitorHeap, 90, 10));
    instance->manager->CreateMonitor(ThresholdMonitor("proc-b", kMonitorProcessMemory, 100, 10));
    // The batch names no session threshold, so that one keeps its default of 80, and the memory
    // value 65 goes to heap monitors but not to process memory.
    instance->config->MonitorCallback({Update(2, {Thresholds({{1, 70}, {2, 65}})})}, true);
    EXPECT_TRUE(instance->config->FullSyncDone());
    auto monitors = instance->manager->GetMonitorSnapshots();
    EXPECT_EQ(monitors.at("dfw-cpu").threshold, 70u);
    EXPECT_EQ(monitors.at("heap-a").threshold, 65u);
    EXPECT_EQ(monitors.at("proc-b").threshold, 100u) << "process memory keeps its fixed threshold";
    EXPECT_EQ(capture.Count("KPR threshold new_profile size: 1"), 1u);
    EXPECT_EQ(capture.Count("Threshold for CPU is set to 70."), 1u);
    EXPECT_EQ(capture.Count("Threshold for SESSION is set to 80."), 2u) << "the defaults, then the kept value";
    // An entity type other than 2 is logged and otherwise passed over.
    instance->config->MonitorCallback({Update(4, {})}, false);
    EXPECT_EQ(capture.Count("KPR service callback for Thresholds with invalid entity type: 4. Ignored"), 1u);
    pyr::Logger::logLevel = saved;
}

}  // namespace
}  // namespace pyr::dfw::test
