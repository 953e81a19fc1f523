#pragma once

#include <atomic>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "aggsvc/AggServiceClient.h"

namespace pyr {
class AsioPyrProvider;
}

class AggServiceException : public std::exception {
public:
    explicit AggServiceException(const std::string& message) : message_(message) {}
    const char* what() const noexcept override = 0;

protected:
    std::string message_;
};

class VerticalInitException : public AggServiceException {
public:
    using AggServiceException::AggServiceException;
    const char* what() const noexcept override { return message_.c_str(); }
};

// The process-wide registry of verticals and the owner of the main thread after start-up: one
// AggServiceClient per vertical, keyed (and always walked) by vertical name; signal handling, the start of the
// message-agent layer and of every client, the wait for SIGINT or SIGTERM, and the stop.
//
// Stop: StopAllAggClients stops every client, then ReleaseProviders joins what still delivers into them and only
// then releases the clients and the providers; every object a thread uses outlives that thread.
//
// Signals: the handlers only set flags and write a byte to a pipe (async-signal-safe), whichever thread the
// kernel picks; the main wait loop sleeps on that pipe, so no stop is lost between its test of the flag and
// its wait, and runs the SIGHUP reload itself. `clients_` is written only during construction.
class AggServiceMgr {
public:
    using VerticalList = std::vector<boost::shared_ptr<Vertical>>;
    using ClientFactory = std::function<boost::shared_ptr<AggServiceClient>(
        const boost::shared_ptr<Vertical>&, const boost::shared_ptr<pyr::StatusSource::StatusSource>&,
        const boost::shared_ptr<pyr::AggSvc::VigClientWrapper>&)>;
    using StatusSourceFactory = std::function<boost::shared_ptr<pyr::StatusSource::StatusSource>()>;

    // Throws VerticalInitException for an empty list, a null or unnamed vertical and a repeated name; the
    // verticals before the failing one have registered with their clients by then.
    AggServiceMgr(const VerticalList& verticals, const boost::shared_ptr<pyr::StatusSource::StatusSource>& statusSource,
                  const boost::shared_ptr<pyr::AggSvc::VigClientWrapper>& wrapper);
    virtual ~AggServiceMgr();
    AggServiceMgr(const AggServiceMgr&) = delete;
    AggServiceMgr& operator=(const AggServiceMgr&) = delete;

    // Once per process; a later call does nothing. The flag is only kept. No instance after a throw.
    static void CreateInstance(const VerticalList& verticals, bool flag = false);
    static AggServiceMgr* GetInstance();

    // The main thread's life: 0 after an orderly stop, the failing client's negative code otherwise. The stop ends
    // the outside commands and host tools still running (EndRunningCommands) before it stops the clients.
    int Run(const std::string& programName) { return Start(programName); }
    int Start(const std::string& programName);
    // 0, or the first negative result of a client's set-up or open (clients set up so far are recorded).
    int StartAllAggClients(pyr::AsioPyrProvider* providerA, pyr::AsioPyrProvider* providerB);
    void StopAllAggClients();

    static void OnStopSignal(int signo);
    static void OnSigHup(int signo);
    static void OnSigUsr1(int signo);
    // The SIGHUP work, on the main thread: the log level configured for the component (the program's name).
    static void ReloadLogLevel(const std::string& component);

    const std::map<std::string, boost::shared_ptr<AggServiceClient>>& GetClients() const { return clients_; }
    const boost::shared_ptr<pyr::AggSvc::VigClientWrapper>& GetHealthAgentClient() const { return wrapper_; }
    const boost::shared_ptr<pyr::StatusSource::StatusSource>& GetStatusSource() const { return statusSource_; }
    bool GetCreateFlag() const { return createFlag_; }
    bool IsStopRequested() const { return stop_.load() != 0; }

    // Tests and the harness: how clients and the status source are made, and dropping the instance (commands run
    // again after its stop).
    static void SetClientFactoryForTest(ClientFactory factory);
    static void SetStatusSourceFactoryForTest(StatusSourceFactory factory);
    static void ResetForTest();

private:
    void StopClients(const std::vector<std::string>& names);
    // After StopClients: joins every thread that still delivers into the clients, releases the messaging
    // clients, then destroys provider B and provider A (the order is written out at the definition).
    void ReleaseProviders(std::unique_ptr<pyr::AsioPyrProvider>& providerA,
                          std::unique_ptr<pyr::AsioPyrProvider>& providerB);

    std::map<std::string, boost::shared_ptr<AggServiceClient>> clients_;
    // Written by the stop handlers, read by the wait loop; lock-free, so safe in a handler.
    std::atomic<uint8_t> stop_{0};
    boost::shared_ptr<pyr::StatusSource::StatusSource> statusSource_;
    boost::shared_ptr<pyr::AggSvc::VigClientWrapper> wrapper_;
    bool createFlag_ = false;
    // Clients whose set-up was attempted by StartAllAggClients, in name order.
    std::vector<std::string> setUp_;
};
