/*
 * Races the delivery of received messages against registration and removal of the application they
 * are addressed to. Three sender threads push messages in while the application's client comes and
 * goes, removed either by a separate thread or by its own callback. Both tests join their threads
 * before checking the registry, so the final lookups see a settled state.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/make_shared.hpp>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "base/Logger.h"
#include "platform/rpc/AsioPyrProvider.h"
#include "qen/QenClient.h"

namespace pyr {
namespace {

constexpr const char* kApp = "ConcurrentApp";

// Records keep arriving while their application registers and unregisters: each is delivered to a live
// client or dropped, never to a destroyed one, and nothing deadlocks.
TEST(QenConcurrency, ReceivePathRacesRegistration) {
    // The level is shared by the whole process, so it is saved here and put back at the end.
    int savedLevel = Logger::logLevel.load();
    Logger::logLevel = 1;
    AsioPyrProvider provider(AsioPyrProvider::Options(), "qen-concurrency");
    // This client goes by another name than kApp, so what it is handed below is meant for a
    // different application.
    auto receiver = boost::make_shared<QenClient>(provider, QenClient::RxCallback(), "receiver", "pyr", 1, 9002,
                                                  QenClient::ErrorCallback());
    std::atomic<int> delivered{0};
    std::atomic<bool> stop{false};

    std::thread registrar([&] {
        for (int i = 0; i < 300; ++i) {
            QenClient::Register(provider, [&delivered](rmqClientMessage*) { delivered.fetch_add(1); }, kApp, "pyr", 1,
                                9002, 1, 1, {});
            QenClient::UnRegister(kApp);
        }
        // Set only after the last of the 300 rounds, so the senders keep running across all the
        // registrations.
        stop = true;
    });
    std::vector<std::thread> senders;
    std::atomic<int> sent{0};
    for (int t = 0; t < 3; ++t) {
        senders.emplace_back([&, t] {
            // app_type points to writable characters, so each thread owns a string that outlives
            // the messages pointing to it.
            std::string app = kApp;
            while (!stop) {
                rmqClientMessage msg;
                std::memset(&msg, 0, sizeof msg);
                msg.type = 8;
                msg.app_type = app.data();
                msg.rx_buffer = std::malloc(16);
                // Thread 0 uses the static entry point and threads 1 and 2 the receiver's method,
                // so both routes run at once.
                if (t == 0)
                    QenClient::RmqRxCallback(&msg);
                else
                    receiver->HandleRxMessage(&msg, false);
                // The receive path takes over the buffer and clears the field whether the message
                // was delivered or dropped.
                EXPECT_EQ(msg.rx_buffer, nullptr);
                sent.fetch_add(1);
            }
        });
    }
    registrar.join();
    for (auto& s : senders) s.join();
    // Only an upper bound holds, because messages that arrive between two registrations are
    // dropped.
    EXPECT_LE(delivered.load(), sent.load());
    EXPECT_FALSE(QenClient::GetClient(kApp));
    Logger::logLevel = savedLevel;
}

// The application's callback may unregister itself while other threads deliver to it.
TEST(QenConcurrency, CallbackUnregistersWhileOthersDeliver) {
    int savedLevel = Logger::logLevel.load();
    Logger::logLevel = 1;
    AsioPyrProvider provider(AsioPyrProvider::Options(), "qen-concurrency");
    for (int round = 0; round < 50; ++round) {
        // The removal runs on a sender thread, inside the delivery itself, while the other two may
        // be in the same client.
        QenClient::Register(provider, [](rmqClientMessage*) { QenClient::UnRegister(kApp); }, kApp, "pyr", 1, 9002, 1,
                            1, {});
        std::vector<std::thread> senders;
        for (int t = 0; t < 3; ++t) {
            senders.emplace_back([] {
                std::string app = kApp;
                for (int i = 0; i < 20; ++i) {
                    rmqClientMessage msg;
                    std::memset(&msg, 0, sizeof msg);
                    msg.type = 10;
                    msg.app_type = app.data();
                    QenClient::RmqRxCallback(&msg);
                }
            });
        }
        for (auto& s : senders) s.join();
        // The client was registered before the senders started, so at least one message reached it
        // and removed it.
        EXPECT_FALSE(QenClient::GetClient(kApp));
    }
    Logger::logLevel = savedLevel;
}

}  // namespace
}  // namespace pyr
