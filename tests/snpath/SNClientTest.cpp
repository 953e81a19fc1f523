/*
 * Exercises the client object of a SmartNIC application: when registration creates one, how
 * several clients share a service and its registry, and how sends fail without a peer. Most tests
 * set persona 2, register through the fixture and then look at the client, the service registry
 * and the log. The registry maps an application name to the layer that receives its requests, so
 * tests compare its size and entries. The last test builds a host service directly and checks how
 * it picks requests and converts names.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "SNPathFixture.h"
#include "proto/agg_service_unified.pb.h"

namespace pyr::test {
namespace {

using SNClient = QenClientSNPrivate<AggSvcMpServiceStub>;

class SNClientTest : public SNPathFixture {};

// A client needs both persona 2 and a supported application name. The first half offers a good
// name under persona 1, the second an unsupported name under persona 2.
TEST_F(SNClientTest, RegistrationFollowsThePersonaAndTheApplicationList) {
    SetUpPersona(1, 1);
    SNProxyClientCommon::Init("AggSvc", "tcp://127.0.0.1:5001");
    // Called directly because RegisterApp would choose the host registration for persona 1.
    QenClient::RegisterSN(
        provider_, [](rmqClientMessage*) {}, kApp, "pyr", 1, 9002, 1, 1);
    // Has to come before the second registration, which logs this very text.
    EXPECT_FALSE(log_.Contains("Register SN qen client"));
    EXPECT_FALSE(QenClient::GetPersonaClient(kApp));

    QenClient::SetNodePersonaForTest(2);
    QenClient::RegisterSN(
        provider_, [](rmqClientMessage*) {}, "SwitchingVertical", "pyr", 1, 9002, 1, 1);
    EXPECT_TRUE(log_.Contains("SwitchingVertical Register SN qen client"));
    EXPECT_FALSE(QenClient::GetPersonaClient("SwitchingVertical"));
    // The refused application must not have started the shared service either.
    EXPECT_FALSE(AggSvcHostService::GetInstance());
}

// Two applications share one server: the first client builds it, while the second just adds its
// own registry entry and endpoint.
TEST_F(SNClientTest, OnlyTheFirstApplicationBuildsTheServerAndEveryOneIsAnEndpoint) {
    SetUpPersona(2);
    auto first = RegisterApp<SNClient>();
    auto second = RegisterApp<SNClient>("AggSvc-Routing");
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(log_.Contains("QenClientSNPrivate [AggSvc-L2-Switching] Ctor, persona 2"));
    EXPECT_TRUE(first->HasServerForTest());
    EXPECT_FALSE(second->HasServerForTest());
    EXPECT_EQ(AggSvcHostService::RegistrySizeForTest(), 2u);
    // The service is registered once, but the setup runs to its end for both clients, hence one
    // line against two.
    EXPECT_EQ(log_.Count("CreateAppSpecificInstance Registered Service"), 1u);
    EXPECT_EQ(log_.Count("CreateAppSpecificInstance End (QEN_CLIENT_PURGE_TIMER: 300000)"), 2u);
    // Peers reach an application by its endpoint id, so both names must be known to the transport
    // even though the second client has no server.
    std::vector<std::string> ids =
        SNProxyClientCommon::getInstance()->GetStubsProvider().rpc().transport().LocalEndpointIds();
    EXPECT_NE(std::find(ids.begin(), ids.end(), kApp), ids.end());
    EXPECT_NE(std::find(ids.begin(), ids.end(), "AggSvc-Routing"), ids.end());
    EXPECT_TRUE(first->PurgeTimerForTest());
}

// A newer client of an application takes its requests; releasing the older one then leaves it registered.
TEST_F(SNClientTest, ReleasingAnOlderClientKeepsTheNewerOneReceiving) {
    SetUpPersona(2);
    // Both registrations use the default name, so the second replaces the first as the persona
    // client and in the registry. The local pointers keep the older client alive for the release
    // below.
    auto older = RegisterApp<SNClient>();
    auto newer = RegisterApp<SNClient>();
    ASSERT_TRUE(older && newer);
    ASSERT_NE(older, newer);
    boost::shared_ptr<AggSvcHostService> service = AggSvcHostService::GetInstance();
    ASSERT_TRUE(service);
    ASSERT_TRUE(newer->AppSpecificForTest());
    EXPECT_EQ(service->GetAppClient(kApp), newer->AppSpecificForTest());
    // The release must compare the registered layer with its own; removing by name alone would cut
    // off the newer client and leave a registry size of 0.
    older->ReleaseAppSpecificInstance();
    EXPECT_EQ(AggSvcHostService::RegistrySizeForTest(), 1u);
    EXPECT_EQ(service->GetAppClient(kApp), newer->AppSpecificForTest());
}

// No peer connects in this test, so the client has no stub. Every send has to return -1 at once
// instead of waiting for one.
TEST_F(SNClientTest, SendsWithoutAStubOrOfAnUnsupportedTypeFail) {
    SetUpPersona(2);
    auto client = RegisterApp<SNClient>();
    ASSERT_TRUE(client);
    EXPECT_TRUE(client->IsDisconnected());
    for (uint32_t type : {13u, 5u}) {
        rmqClientMessage record;
        // Leaves header and payload null, so the record carries nothing but its type.
        std::memset(&record, 0, sizeof record);
        record.type = type;
        EXPECT_EQ(client->SendMsgViaSNProxy(&record, "peer"), -1);
        EXPECT_TRUE(log_.Contains("[AggSvc-L2-Switching] QenClientSNPrivate SendMsgViaSNProxy: Unsupported message (" +
                                  std::to_string(type) + ")"));
    }
    EXPECT_EQ(client->SendMsgViaSNProxy(nullptr, "peer"), -1);
    std::string uuid = "0d0d0d0d-0000-4000-8000-00000000000d";
    // The observers are handed over as raw pointers and not touched again here, since a refused
    // send disposes of them.
    EXPECT_EQ(client->RpcMsgHandler(GenericUnifiedMsg(), uuid, new BlackHoleRpcObserver()), -1);
    EXPECT_TRUE(log_.Contains("[AggSvc-L2-Switching] RpcMsgHandler for SN (" + uuid + ") has invalid stub"));
    EXPECT_EQ(client->MsgHandler(GenericUnifiedMsg(), uuid, new BlackHoleVoidObserver()), -1);
    EXPECT_TRUE(log_.Contains("[AggSvc-L2-Switching] MsgHandler : Invalid stub for SN (" + uuid + ")"));
    // Starts from 7 so that the zeros below prove both values were written. The call reports
    // success even with no peer version known.
    uint32_t major = 7, minor = 7;
    EXPECT_TRUE(client->GetMpVersionSNQenClient(&major, &minor));
    EXPECT_EQ(major, 0u);
    EXPECT_EQ(minor, 0u);
}

}  // namespace
}  // namespace pyr::test

namespace pyr::test {
namespace {

using quorin::pyr::agg_service::messaging::AggSvcHostUnifiedMsg;

TEST_F(SNClientTest, HostServicePicksTheRequestAndConvertsOldClassNames) {
    SetUpPersona(2);
    // Constructed on the stack and not through a registration, so the registry stays empty, as the
    // last check confirms.
    AggSvcHostService service("AggSvc");
    struct Case {
        const char* in;
        // A known class name is swapped and its package prefix kept, with or without a package. An
        // unknown name gives an empty string, as does one that ends in a dot, which is also logged
        // as malformed.
        const char* out;
    } names[] = {{"a.b.IdaMessage", "a.b.IdaMsg"}, {"IdaMessage", "IdaMsg"}, {"a.b.Other", ""}, {"a.b.", ""}, {"", ""}};
    for (const auto& c : names) EXPECT_EQ(service.ConvertObjTypeToOldName(c.in), c.out) << c.in;
    EXPECT_TRUE(log_.Contains("[AggSvc] QenClientHostService::ConvertObjTypeToOldName: Malformed obj_type (a.b.)."));
    EXPECT_TRUE(service.IsOldNameApp("FileMonitor"));
    EXPECT_FALSE(service.IsOldNameApp(kApp));

    AggSvcHostUnifiedMsg both;
    both.mutable_pull_summation_stats_request_msg()->set_seq_num(3);
    both.mutable_client_data_request_msg();
    // Compares addresses: the result points into the unified message and is not a copy, so it is
    // valid only as long as that message. With two requests set, the summation one wins.
    EXPECT_EQ(service.GetRequestMsg(&both), both.mutable_pull_summation_stats_request_msg());
    AggSvcHostUnifiedMsg initOnly;
    // App init is not a request to pass on, so a message holding nothing else counts as empty.
    initOnly.mutable_app_init_config_msg();
    EXPECT_EQ(service.GetRequestMsg(&initOnly), nullptr);
    EXPECT_TRUE(log_.Contains("has empty message"));

    GenericUnifiedMsg garbage;
    // Both bytes announce a further one, so parsing runs off the end. The result is null and the
    // type name is left empty.
    garbage.set_payload(std::string("\xff\xff", 2));
    std::string typeName;
    EXPECT_EQ(service.ParseUnifiedMsg(garbage, &typeName), nullptr);
    EXPECT_TRUE(typeName.empty());
    EXPECT_FALSE(service.GetAppClient("NotRegistered"));
    EXPECT_EQ(AggSvcHostService::RegistrySizeForTest(), 0u);
}

}  // namespace
}  // namespace pyr::test
