#include <gtest/gtest.h>

#include "tests/rpc/RpcTestSupport.h"
#include "tests/support/LogCapture.h"

namespace pyr::test {
namespace {

using Observer = RecordingObserver<EchoResponseMsg>;

class CallsTest : public EchoFixture {};

TEST_F(CallsTest, UnaryRoundTrip)
{
    boost::optional<EchoTest::Stub> stub = MakeStub(*client_, target());
    ASSERT_TRUE(stub);
    Observer observer;
    EchoRequestMsg request;
    request.set_text("hello");
    rpc::ClientContext context("ctx-client");
    rpc::CallHandlePtr<EchoRequestMsg> handle = stub->Echo(context, request, &observer);
    handle.reset();  // the call lives on without its handle
    ASSERT_TRUE(observer.WaitDone());
    EXPECT_EQ(observer.events(), (std::vector<std::string>{"next", "status:0"}));
    EXPECT_EQ(observer.messages()[0].text(), "hello");
    EXPECT_EQ(observer.messages()[0].client(), "ctx-client");
}

}  // namespace
}  // namespace pyr::test
