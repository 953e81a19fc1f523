// "get/lorixbrokerstats" on statistics texts as librdkafka writes them.
#include <librdkafka/rdkafka.h>

#include <chrono>
#include <mutex>

#include "LumoCliFixture.h"
#include "core/ovs/OvsLibrary.h"

namespace pyr::cli::test {
namespace {

// A producer of our own on the suite's two-broker cluster, statistics every 100 ms.
class StatisticsSource {
public:
    explicit StatisticsSource(const std::string& bootstrap) {
        char error[512];
        rd_kafka_conf_t* conf = rd_kafka_conf_new();
        EXPECT_EQ(rd_kafka_conf_set(conf, "bootstrap.servers", bootstrap.c_str(), error, sizeof error),
                  RD_KAFKA_CONF_OK);
        EXPECT_EQ(rd_kafka_conf_set(conf, "statistics.interval.ms", "100", error, sizeof error), RD_KAFKA_CONF_OK);
        rd_kafka_conf_set_stats_cb(conf, &StatisticsSource::Callback);
        // The static callback finds its object through this pointer, so the object has to stay at
        // its address until the handle is destroyed.
        rd_kafka_conf_set_opaque(conf, this);
        // On success rd_kafka_new takes over conf, which is why only the handle is destroyed
        // later.
        handle_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, error, sizeof error);
        EXPECT_NE(handle_, nullptr) << error;
    }
    ~StatisticsSource() {
        // Destroyed in the destructor's body, while the mutex and the text list that Callback uses
        // still exist.
        if (handle_ != nullptr) rd_kafka_destroy(handle_);
    }

    // The first statistics text in which the "brokers" object holds `brokers` members.
    std::string WaitFor(size_t brokers) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            // The statistics callback runs inside this poll, on this thread. The lock is therefore
            // taken after the poll returns; holding it across the call would block Callback on a
            // mutex its own thread already owns.
            rd_kafka_poll(handle_, 50);
            std::lock_guard<std::mutex> lock(mutex_);
            for (const std::string& text : texts_) {
                struct json* value = ParseObject(text);
                const struct json* list = Member(value, "brokers");
                const bool found =
                    list != nullptr && list->type == JSON_OBJECT && shash_count(json_object(list)) == brokers;
                // The list belongs to value, so the count has to be taken before this. The
                // returned text is a string of its own and outlives it.
                if (value != nullptr) json_destroy(value);
                if (found) return text;
            }
            // The texts checked so far did not match, so the next round looks only at new ones.
            texts_.clear();
        }
        // An empty text means the 30 seconds ran out; the caller has to check for it.
        return {};
    }

private:
    static int Callback(rd_kafka_t*, char* json, size_t length, void* opaque) {
        auto* self = static_cast<StatisticsSource*>(opaque);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->texts_.emplace_back(json, length);
        // Returning 0 leaves the buffer to librdkafka, which frees it; the text was copied above
        // for that reason.
        return 0;
    }

    rd_kafka_t* handle_ = nullptr;
    std::mutex mutex_;
    std::vector<std::string> texts_;
};

// Hands the text to the Kafka client as librdkafka's statistics callback would.
void Deliver(const std::string& text) {
    // The callback takes a writable buffer, so it gets a copy and the caller's text stays as it
    // is.
    std::string copy = text;
    EXPECT_EQ(lumo::CDFWKafkaClient::StatsCallback(nullptr, copy.data(), copy.size(),
                                                   lumo::CDFWLumoManager::GetInstance()->GetKafkaClient().get()),
              0);
}

TEST_F(LumoCliTest, BrokerStatesFromRealStatistics) {
    EXPECT_EQ(Run(&CliServer::GetLumoBrokerStats, {"get/lorixbrokerstats"}),
              R"({"isAlarmSet":false,"brokerStats":[]})");

    StatisticsSource source(cluster_->Bootstrap());
    const std::string text = source.WaitFor(2);
    ASSERT_FALSE(text.empty());
    Deliver(text);
    const std::string reply = Run(&CliServer::GetLumoBrokerStats, {"get/lorixbrokerstats"});

    // Two elements, each a broker of the text with its state, in the order the text names them.
    struct json* stats = ParseObject(text);
    const struct json* brokers = Member(stats, "brokers");
    struct json* value = ParseObject(reply);
    ASSERT_NE(value, nullptr) << reply;
    EXPECT_FALSE(json_boolean(Member(value, "isAlarmSet")));
    const struct json* list = Member(value, "brokerStats");
    ASSERT_TRUE(list != nullptr && list->type == JSON_ARRAY && ArrayLength(list) == 2) << reply;
    size_t previous = 0;
    for (size_t i = 0; i < 2; ++i) {
        const struct json* element = ArrayAt(list, i);
        ASSERT_EQ(shash_count(json_object(element)), 2u) << reply;
        const std::string name = json_string(Member(element, "name"));
        const std::string state = json_string(Member(element, "state"));
        const struct json* broker = Member(brokers, name.c_str());
        ASSERT_NE(broker, nullptr) << name << " in " << text;
        EXPECT_EQ(state, json_string(Member(broker, "state")));
        // The position in the raw text has to rise from element to element. The parsed object
        // could not show this order, as its members are kept in a hash table.
        const size_t at = text.find("\"name\":\"" + name + "\"");
        EXPECT_GT(at, previous);
        previous = at;
    }
    json_destroy(value);
    json_destroy(stats);

    // Texts that do not look as expected give fewer elements or none, never an error.
    struct Case {
        const char* what;
        // The first two texts break off in the middle, so they are not complete JSON. The first
        // still has to give one broker, whose name and state both lie before the cut. In the
        // second the search for a state starts at "brokers", so a match earlier in the text does
        // not count.
        std::string text;
        size_t elements;
    } cases[] = {
        {"cut inside the second broker", text.substr(0, text.rfind("\"state\":")), 1},
        {"cut before the first broker's state", text.substr(0, text.find("\"state\":", text.find("\"brokers\""))), 0},
        {"no brokers", R"({"name":"rdkafka#producer-1","state":"UP",})", 0},
        {"not JSON", "brokers state name", 0},
    };
    for (const Case& c : cases) {
        Deliver(c.text);
        const std::string odd = Run(&CliServer::GetLumoBrokerStats, {"get/lorixbrokerstats"});
        // The counts fall from 2 to 1 and then to 0, so each text has to replace the states of the
        // one before. ArraySize gives -1 for a missing array, so 0 also proves that the member is
        // there.
        EXPECT_EQ(ArraySize(odd, "brokerStats"), static_cast<long>(c.elements)) << c.what << ": " << odd;
        EXPECT_EQ(odd.find("Error"), std::string::npos) << c.what;
    }
}

}  // namespace
}  // namespace pyr::cli::test
