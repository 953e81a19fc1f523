/*
 * Runs an in-process echo service behind a real loopback connection and gives tests the means to
 * wait for it. EchoFixture starts a server provider and a client provider, and MakeStub turns the
 * asynchronous stub creation into a plain return value. Streaming calls get one SumObserver each,
 * which reports its end back to the service through NoteEnd. What the service records is shared
 * between provider threads and the test thread, so it is written and copied out under the
 * service's mutex.
 */
#include "tests/rpc/RpcTestSupport.h"

#include <future>
#include <thread>

namespace pyr::test {

// The condition is tested before the clock, so one that already holds passes even with a zero
// limit, and it is tested once more after the last sleep. It runs on the calling thread, so
// whatever it reads must tolerate concurrent writes by provider threads.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

void Sync(AsioPyrProvider& provider) {
    // Shared with the posted function because a timed-out wait leaves this function while the post
    // may still be queued.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> future = done->get_future();
    provider.dispatcher().Post([done]() { done->set_value(); });
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

namespace {

class SumObserver : public rpc::CallObserver<EchoRequestMsg> {
public:
    SumObserver(EchoService* service, rpc::CallHandlePtr<EchoResponseMsg> handle, bool echo)
        : service_(service), handle_(std::move(handle)), echo_(echo) {}
    void Next(const EchoRequestMsg& request) override {
        if (echo_) {
            EchoResponseMsg response;
            response.set_text(request.text());
            // The index counts from 0: requests "a" and "b" are echoed with 0 and 1, and the
            // closing response then carries "ab" with index 2.
            response.set_index(count_);
            handle_->writer()->Next(response);
        }
        ++count_;
        joined_ += request.text();
    }
    void CallStatus(const rpc::Status& status) override {
        // Noted before the last response goes out, so a caller that has seen that response finds
        // the record in place. A failed call is noted too but gets no response.
        service_->NoteEnd((echo_ ? "chat:" : "sum:") + std::to_string(status.code()), joined_);
        if (status.ok()) {
            EchoResponseMsg response;
            response.set_text(joined_);
            response.set_index(count_);
            handle_->writer()->Last(response);
        }
        // The observer was made with new in Sum or Chat and ends its own life here, so nothing may
        // touch it after its status.
        delete this;
    }

private:
    // Not owned: the service has to outlive open calls. In EchoFixture it does, since TearDown
    // stops both providers before the members are destroyed.
    EchoService* service_;
    rpc::CallHandlePtr<EchoResponseMsg> handle_;
    bool echo_;
    uint32_t count_ = 0;
    std::string joined_;
};

}  // namespace

void EchoService::Echo(const rpc::ServerContext& c, const EchoRequestMsg& r, rpc::CallHandlePtr<EchoResponseMsg> h) {
    if (r.raise()) throw std::runtime_error("echo handler failed");
    if (r.text() == "drop") return;  // the handle goes unanswered
    if (r.fail() != 0) {
        h->writer()->Error(rpc::AppStatus(static_cast<int32_t>(r.fail()), "asked to fail"));
        return;
    }
    EchoResponseMsg response;
    response.set_text(r.text());
    response.set_caller(c.peer_endpoint_id());
    response.set_client(c.client_id());
    h->writer()->Last(response);
}

void EchoService::Repeat(const rpc::ServerContext&, const EchoRequestMsg& r, rpc::CallHandlePtr<EchoResponseMsg> h) {
    if (r.count() == 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Must return before the loop, which for a count of 0 would fall straight through to Done
        // and end the call.
        held_.push_back(h);
        return;
    }
    for (uint32_t i = 0; i < r.count(); ++i) {
        EchoResponseMsg response;
        response.set_text(r.text());
        response.set_index(i);
        h->writer()->Next(response);
    }
    h->writer()->Done();
}

rpc::CallObserver<EchoRequestMsg>* EchoService::Sum(const rpc::ServerContext&, rpc::CallHandlePtr<EchoResponseMsg> h) {
    return new SumObserver(this, h, false);
}

rpc::CallObserver<EchoRequestMsg>* EchoService::Chat(const rpc::ServerContext&, rpc::CallHandlePtr<EchoResponseMsg> h) {
    return new SumObserver(this, h, true);
}

std::vector<rpc::CallHandlePtr<EchoResponseMsg>> EchoService::held() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_;
}

std::vector<std::string> EchoService::requestObserverEnds() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ends_;
}

void EchoService::NoteEnd(const std::string& what, const std::string& joined) {
    // One lock covers both pushes, so entry i of the two lists describes the same ended call.
    std::lock_guard<std::mutex> lock(mutex_);
    ends_.push_back(what);
    joined_.push_back(joined);
}

std::vector<std::string> EchoService::requestObserverTexts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return joined_;
}

void EchoFixture::SetUp() {
    server_ = std::make_unique<AsioPyrProvider>(serverOptions_, "server");
    client_ = std::make_unique<AsioPyrProvider>(clientOptions_, "client");
    rpc::ServerBuilder builder(server_->rpc());
    // Port 0 lets the system pick a free port; the real one is known only once the server has
    // started.
    builder.RegisterService(&service_).AddListeningPort("tcp://127.0.0.1:0");
    rpcServer_ = builder.BuildStarted();
    ASSERT_TRUE(rpcServer_);
    port_ = rpcServer_->port();
    server_->RunAsync(2);
    client_->RunAsync(2);
}

void EchoFixture::TearDown() {
    // The null checks matter because TearDown also runs after a failed assertion in SetUp, which
    // can leave the server unset.
    if (client_) client_->StopAndWait(true);
    if (server_) server_->StopAndWait(true);
    if (rpcServer_) rpcServer_->Shutdown();
    client_.reset();
    // Built on the server provider's rpc object, so it goes before that provider.
    rpcServer_.reset();
    server_.reset();
}

boost::optional<EchoTest::Stub> EchoFixture::MakeStub(AsioPyrProvider& provider, const std::string& target) {
    std::promise<boost::optional<EchoTest::Stub>> promise;
    auto future = promise.get_future();
    // The creation timeout of 5000 ms is shorter than the 10 second wait below, so an ordinary
    // failure arrives as an empty stub through the callback.
    provider.rpc().stub_factory().CreateStub<EchoTest::Stub>(
        "echo-client", target, rpc::ClientContext(), RetryPolicy(10, 10, 1.0, 3), 5000, rpc::RpcChannelOptions(),
        [&promise](const boost::optional<EchoTest::Stub>& stub, rpc::StubCreationStatus) { promise.set_value(stub); });
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "no stub creation outcome";
        return boost::none;
    }
    return future.get();
}

}  // namespace pyr::test
