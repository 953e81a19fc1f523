#pragma once

#include <boost/make_shared.hpp>
#include <string>

#include "aggsvc/AggServiceClient.h"

namespace pyr::test {

// A vertical's messaging client that takes every reply and drops it: for programs that drive an
// AggServiceClient without a message agent (benchmarks, fuzz targets).
class DroppingSender : public QenMessageSender {
public:
    bool SendMsgToQenWrapper(const std::string&, const std::string&, const std::string&, const std::string&) override {
        return true;
    }
    void SetAggServiceClient(const boost::shared_ptr<AggServiceClient>&) override {}
    bool SendMsg(const char*, int, const std::string&, const std::string&, const std::string&) override { return true; }
    bool Open() override { return true; }
    void Close() override {}
    int ForwardRecord(rmqClientMessage*) override { return 0; }
    bool SendToPYRWrapper(rmqClientMessage*) override { return true; }
};

// A client whose messaging client is a DroppingSender.
class DroppingClient : public AggServiceClient {
public:
    using AggServiceClient::AggServiceClient;
    boost::shared_ptr<QenMessageSender> RegisterVertical(pyr::AsioPyrProvider*, pyr::AsioPyrProvider*) override {
        return boost::make_shared<DroppingSender>();
    }
};

}  // namespace pyr::test
