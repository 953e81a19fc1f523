/*
 * Creates a stub asynchronously by requesting a channel, retrying failed attempts as the policy
 * allows, and posting one result to the dispatcher. Begin starts the optional timeout and the
 * first attempt; each channel answer enters OnChannel, which delivers the stub, schedules another
 * attempt or gives up. The timeout and the channel answers race, and mutex_ with the done_ and
 * timedOut_ flags decides which of them reports. In the asynchronous mode, pending attempts and
 * retries hold the creator alive, while the timeout holds only a weak pointer.
 */
#pragma once

#include <boost/bind/bind.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/make_shared.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/weak_ptr.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "base/Logger.h"
#include "platform/rpc/Channel.h"
#include "platform/rpc/Context.h"
#include "platform/rpc/LibraryLog.h"
#include "platform/rpc/RetryPolicy.h"
#include "platform/rpc/StubFactory.h"
#include "platform/rpc/Timers.h"
#include "platform/rpc/Transport.h"
#include "rpc/ChannelCreator.h"

namespace pyr::rpc {

namespace detail {
// The short name of a service: its full name after the last dot.
std::string ServiceShortName(const char* fullName);
std::string FormatCreatorName(const std::string& shortName, const std::string& target, const std::string& clientId);
}  // namespace detail

// One stub creation: channel requests retried by the policy, an optional timeout, the completion posted once.
// Stub needs a static service_full_name() and the StubBase constructor.
template <class Stub>
class StubFactory::StubCreator : public boost::enable_shared_from_this<StubFactory::StubCreator<Stub>> {
public:
    using Callback = StubFactory::Callback<Stub>;

    StubCreator(const std::string& clientId, const std::string& target, const ClientContext& context,
                const RetryPolicy& retryPolicy, int64_t timeoutMs, StubFactory& factory,
                const RpcChannelOptions& options, TimerFactory& timerFactory)
        : factory_(factory),
          timerFactory_(timerFactory),
          name_(detail::FormatCreatorName(detail::ServiceShortName(Stub::service_full_name()), target, clientId)),
          clientId_(clientId),
          target_(target),
          context_(context),
          retryPolicy_(retryPolicy),
          timeout_(timeoutMs),
          options_(options) {}

    // A channel is still held here if it arrived after the timeout or in synchronous mode. Locking
    // can throw, and an exception leaving a destructor would end the process without this log
    // record.
    ~StubCreator() {
        try {
            boost::mutex::scoped_lock lock(mutex_);
            channel_.reset();
        } catch (const std::exception& e) {
            PYR_RPC_LOG(1).tag("errorCode:RPC9999").put("Exception in %s: %s", "~StubCreator", e.what());
            // The record is queued: the writer hands it to the sink before the abort takes the process.
            StopLogWriter();
            std::abort();
        } catch (...) {
            PYR_RPC_LOG(1).tag("errorCode:RPC9999").put("Exception in %s", "~StubCreator");
            StopLogWriter();
            std::abort();
        }
    }

    // The entry point's work once the creator exists (CreateStub).
    void Begin(Callback& callback) {
        PYR_RPC_LOG(5).put("%s Initiating stub creation", name_.c_str());
        // Held to the end, so a timer or channel callback on another thread waits until the setup
        // is complete.
        boost::mutex::scoped_lock lock(mutex_);
        // Must be cleared before DoRequestChannel, which picks a strong or a weak callback by it.
        synchronous_ = false;
        callback_.swap(callback);
        // Scheduled before the first attempt, so the timeout spans that attempt and all the
        // retries.
        ScheduleTimeoutTimer();
        DoRequestChannel();
    }

    void ScheduleTimeoutTimer() {
        // Zero or a negative value means no timeout.
        if (timeout_ > 0) {
            PYR_RPC_LOG(5).put("%s Scheduling stub creation timeout of %li ms", name_.c_str(),
                               static_cast<long>(timeout_));
            // Milliseconds become nanoseconds: 250 ms is passed as 250000000. The weak pointer
            // lets a finished creator go away while its timeout is still pending.
            timeoutTimer_ = timerFactory_.Schedule(
                timeout_ * 1000000,
                boost::function<void()>(boost::bind(&StubCreator::TimeoutReached_,
                                                    boost::weak_ptr<StubCreator>(this->shared_from_this()), name_)));
        } else {
            PYR_RPC_LOG(5).put("%s Stub creation timeout is infinite", name_.c_str());
        }
    }

    // Callers hold mutex_, and OnChannel locks the same non-recursive mutex, so the answer must
    // not be delivered from inside Create on this thread.
    void DoRequestChannel() {
        PYR_RPC_LOG(5).put("%s Requesting new channel", name_.c_str());
        net::Endpoint endpoint(target_);
        RpcChannel::StartCallback callback;
        // CreateStub drops its own pointer on return, so the asynchronous callback has to own the
        // creator; the synchronous one must cope with a creator that is gone.
        if (!synchronous_) {
            callback = boost::bind(&StubCreator::OnChannel, this->shared_from_this(), boost::placeholders::_1,
                                   boost::placeholders::_2);
        } else {
            callback = boost::bind(&StubCreator::OnChannel_, boost::weak_ptr<StubCreator>(this->shared_from_this()),
                                   name_, boost::placeholders::_1, boost::placeholders::_2);
        }
        boost::shared_ptr<ChannelCreator> creator = boost::make_shared<ChannelCreator>(
            endpoint, Stub::service_full_name(), factory_.channelFactory_, options_, callback);
        creator->Create(factory_.transport_);
    }

    // Runs from the retry timer, so it takes the lock that DoRequestChannel relies on.
    void RequestRpcChannel() {
        boost::mutex::scoped_lock lock(mutex_);
        DoRequestChannel();
    }

    // The name travels as a copy so that the log line can still be written after the creator is
    // destroyed.
    static void RequestRpcChannelW(const boost::weak_ptr<StubCreator>& weak, const std::string& name) {
        if (boost::shared_ptr<StubCreator> self = weak.lock()) {
            boost::mutex::scoped_lock lock(self->mutex_);
            self->DoRequestChannel();
        } else {
            PYR_RPC_LOG(5).put("%s Ignoring channel request callback - already destroyed", name.c_str());
        }
    }

    // Called with mutex_ held. True means another attempt is scheduled; false means none will
    // follow, and the caller has to report the failure.
    bool RequestChannel() {
        if (factory_.transport_.IsShutdown()) {
            PYR_RPC_LOG(3).put("%s Transport is shutdown. Not scheduling channel request.", name_.c_str());
            return false;
        }
        // A negative delay ends the retries, while 0 still goes through the timer.
        int64_t delay = retryPolicy_.NextDelay();
        if (delay < 0) {
            PYR_RPC_LOG(5).put("%s Maximum number of attempts reached", name_.c_str());
            return false;
        }
        PYR_RPC_LOG(5).put("%s Scheduling channel request in %li ms", name_.c_str(), static_cast<long>(delay));
        boost::function<void()> function;
        if (!synchronous_)
            function = boost::bind(&StubCreator::RequestRpcChannel, this->shared_from_this());
        else
            function = boost::bind(&StubCreator::RequestRpcChannelW,
                                   boost::weak_ptr<StubCreator>(this->shared_from_this()), name_);
        retryTimer_ = timerFactory_.Schedule(delay * 1000000, function);
        return true;
    }

    void OnChannel(const boost::system::error_code& error, const boost::shared_ptr<RpcChannel>& channel) {
        PYR_RPC_LOG(5).put("%s Got channel callback with status %i-%s", name_.c_str(), error.value(),
                           error.message().c_str());
        boost::mutex::scoped_lock lock(mutex_);
        // Set for success and failure alike; a failure takes it back below if a retry follows.
        done_ = true;
        if (!error) {
            channel_ = channel;
            // A timeout callback that runs anyway finds done_ set and only logs.
            timeoutTimer_.reset();
        }
        if (synchronous_) {
            cond_.notify_all();
            return;
        }
        // The timeout has already posted STUB_NOT_CREATED, so a late channel is closed instead of
        // delivered, and a late error starts no retry.
        if (timedOut_) {
            PYR_RPC_LOG(5).put("%s Ignoring channel callback - already timed out", name_.c_str());
            if (!error) {
                PYR_RPC_LOG(3).put("%s Close Channel - Active handler invoked after stub timeout", name_.c_str());
                if (channel) channel->Close(CloseReason::CLOSED_BY_CLIENT);
            }
            return;
        }
        if (error) {
            // While a retry is pending the creation is not done; with done_ left true, the timeout
            // would be ignored and the caller would wait for the retries to end.
            done_ = false;
            if (RequestChannel()) return;
            done_ = true;
            PostCallback(boost::optional<Stub>(), STUB_NOT_CREATED);
            return;
        }
        // Swapped out so that the creator keeps no reference to a channel that now belongs to the
        // stub.
        boost::shared_ptr<RpcChannel> created;
        created.swap(channel_);
        PostCallback(boost::optional<Stub>(Stub(clientId_, target_, context_, created)), STUB_CREATED);
    }

    // With the creator gone nobody can take a channel that arrives, so it is closed here.
    static void OnChannel_(const boost::weak_ptr<StubCreator>& weak, const std::string& name,
                           const boost::system::error_code& error, const boost::shared_ptr<RpcChannel>& channel) {
        if (boost::shared_ptr<StubCreator> self = weak.lock()) {
            self->OnChannel(error, channel);
            return;
        }
        PYR_RPC_LOG(5).put("%s Ignoring channel callback - already destroyed", name.c_str());
        if (!error) {
            PYR_RPC_LOG(3).put("%s Close Channel - Active handler invoked after stub creator destroyed", name.c_str());
            if (channel) channel->Close(CloseReason::CLOSED_BY_CLIENT);
        }
    }

    static void TimeoutReached_(const boost::weak_ptr<StubCreator>& weak, const std::string& name) {
        boost::shared_ptr<StubCreator> self = weak.lock();
        if (!self) {
            PYR_RPC_LOG(5).put("%s Ignoring timeout callback - already destroyed", name.c_str());
            return;
        }
        // Logged before locking, which works because name_ and timeout_ do not change after
        // construction.
        PYR_RPC_LOG(5).put("%s Timeout reached (%li ms)", self->name_.c_str(), static_cast<long>(self->timeout_));
        boost::mutex::scoped_lock lock(self->mutex_);
        self->timedOut_ = true;
        if (self->synchronous_) {
            self->cond_.notify_all();
            return;
        }
        // If done_ is set, OnChannel has already posted the outcome. Otherwise failure is reported
        // now, even with an attempt or retry still under way.
        if (!self->done_) {
            self->PostCallback(boost::optional<Stub>(), STUB_NOT_CREATED);
        } else {
            PYR_RPC_LOG(5).put("%s Ignoring timeout callback - already done", self->name_.c_str());
        }
    }

    void PostCallback(const boost::optional<Stub>& stub, StubCreationStatus status) {
        if (status == STUB_CREATED) {
            PYR_RPC_LOG(5).put("%s Successfully created stub", name_.c_str());
        } else {
            PYR_RPC_LOG(5).put("%s Failed to create stub in time", name_.c_str());
        }
        // Swapping empties callback_, so a second call would post nothing. The callback is handed
        // to the dispatcher rather than called here, where mutex_ is held.
        Callback callback;
        callback.swap(callback_);
        if (callback) factory_.dispatcher_.Post(boost::bind(callback, stub, status));
    }

    const std::string& name() const { return name_; }

private:
    // Both factories are borrowed and must outlive the creator, including the time that pending
    // callbacks keep it alive.
    StubFactory& factory_;
    TimerFactory& timerFactory_;
    // Guards the callback, the flags, the timers and the channel once Begin has started.
    boost::mutex mutex_;
    std::string name_;
    std::string clientId_;
    std::string target_;
    ClientContext context_;
    RetryPolicy retryPolicy_;
    int64_t timeout_;
    Callback callback_;
    bool synchronous_ = true;
    boost::condition_variable cond_;
    bool timedOut_ = false;
    TimerPtr retryTimer_;
    TimerPtr timeoutTimer_;
    // True once the outcome is settled, false while an attempt or a retry is pending.
    bool done_ = false;
    boost::shared_ptr<RpcChannel> channel_;
    RpcChannelOptions options_;
};

template <class Stub>
void StubFactory::CreateStub(const std::string& clientId, const std::string& target, const ClientContext& context,
                             const RetryPolicy& retryPolicy, int64_t timeoutMs, const RpcChannelOptions& options,
                             Callback<Stub> callback) {
    // Begin uses shared_from_this, so the creator must already be owned by a shared pointer.
    boost::shared_ptr<StubCreator<Stub>> creator = boost::make_shared<StubCreator<Stub>>(
        clientId, target, context, retryPolicy, timeoutMs, *this, options, timerFactory_);
    creator->Begin(callback);
}

}  // namespace pyr::rpc
