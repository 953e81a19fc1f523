/*
 * Describes an echo service with one method for each call kind, as a client stub and an abstract
 * server class. Both halves use the same static RpcMethod descriptors, so the names and kind a
 * caller sends are those the handler is registered under. A stub method hands its descriptor and
 * the caller's observer to a client helper and returns a call handle. On the server the
 * constructor registers the handlers, which answer through the handle they receive.
 */
#pragma once

// The test-only echo service: the pattern every service of the daemon follows next to its messages in proto/
// (one line a stub method, one registration line and one handler declaration a service method).

#include "rpc/ServiceMethods.h"
#include "tests/rpc/echo_test.pb.h"

namespace quorin::pyr::rpctest {

class EchoTest {
public:
    // The four descriptors below repeat this literal, so a rename has to change all five together.
    static const char* service_full_name() { return "quorin.pyr.rpctest.EchoTest"; }

    // Being inline, each descriptor is one object across all files that include this header and
    // needs no definition in a .cpp.
    inline static const ::pyr::rpc::RpcMethod kEcho{"quorin.pyr.rpctest.EchoTest", "Echo",
                                                    ::pyr::rpc::RpcMethod::Kind::UNARY};
    inline static const ::pyr::rpc::RpcMethod kRepeat{"quorin.pyr.rpctest.EchoTest", "Repeat",
                                                      ::pyr::rpc::RpcMethod::Kind::SERVER_STREAM};
    inline static const ::pyr::rpc::RpcMethod kSum{"quorin.pyr.rpctest.EchoTest", "Sum",
                                                   ::pyr::rpc::RpcMethod::Kind::CLIENT_STREAM};
    inline static const ::pyr::rpc::RpcMethod kChat{"quorin.pyr.rpctest.EchoTest", "Chat",
                                                    ::pyr::rpc::RpcMethod::Kind::BIDI_STREAM};

    class Stub : public ::pyr::rpc::StubBase {
    public:
        using StubBase::StubBase;
        // Lets code that is given just the Stub type, such as a template, ask for the service
        // name.
        static const char* service_full_name() { return EchoTest::service_full_name(); }

        ::pyr::rpc::CallHandlePtr<EchoRequestMsg> Echo(const ::pyr::rpc::ClientContext& c, const EchoRequestMsg& r,
                                                       ::pyr::rpc::CallObserver<EchoResponseMsg>* o) const {
            return ::pyr::rpc::client::Unary(*this, kEcho, c, r, o);
        }
        ::pyr::rpc::CallHandlePtr<EchoRequestMsg> Repeat(const ::pyr::rpc::ClientContext& c, const EchoRequestMsg& r,
                                                         ::pyr::rpc::CallObserver<EchoResponseMsg>* o) const {
            // The same helper as for Echo, since both send exactly one request; the kind in
            // kRepeat is what marks the response side as a stream.
            return ::pyr::rpc::client::Unary(*this, kRepeat, c, r, o);
        }
        ::pyr::rpc::CallHandlePtr<EchoRequestMsg> Sum(const ::pyr::rpc::ClientContext& c,
                                                      ::pyr::rpc::CallObserver<EchoResponseMsg>* o) const {
            // With no request among the arguments its type can't be deduced, so it is named here.
            // Requests follow through the returned handle's writer.
            return ::pyr::rpc::client::Streaming<EchoRequestMsg>(*this, kSum, c, o);
        }
        ::pyr::rpc::CallHandlePtr<EchoRequestMsg> Chat(const ::pyr::rpc::ClientContext& c,
                                                       ::pyr::rpc::CallObserver<EchoResponseMsg>* o) const {
            return ::pyr::rpc::client::Streaming<EchoRequestMsg>(*this, kChat, c, o);
        }
    };

    class Service : public ::pyr::rpc::ServiceBase {
    public:
        // The pointers name pure virtual methods, and a call through them reaches the derived
        // class's override. A subclass therefore only implements the four methods and registers
        // nothing itself.
        Service() : ServiceBase(EchoTest::service_full_name()) {
            ::pyr::rpc::server::Handle(this, kEcho, &Service::Echo);
            ::pyr::rpc::server::Handle(this, kRepeat, &Service::Repeat);
            ::pyr::rpc::server::Handle(this, kSum, &Service::Sum);
            ::pyr::rpc::server::Handle(this, kChat, &Service::Chat);
        }

        virtual void Echo(const ::pyr::rpc::ServerContext& c, const EchoRequestMsg& r,
                          ::pyr::rpc::CallHandlePtr<EchoResponseMsg> h) = 0;
        // The handle comes by value, so an implementation can keep it and answer after this method
        // has returned.
        virtual void Repeat(const ::pyr::rpc::ServerContext& c, const EchoRequestMsg& r,
                            ::pyr::rpc::CallHandlePtr<EchoResponseMsg> h) = 0;
        // Requests arrive after the call has begun, so the handler takes none and returns the
        // observer that is to receive them.
        virtual ::pyr::rpc::CallObserver<EchoRequestMsg>* Sum(const ::pyr::rpc::ServerContext& c,
                                                              ::pyr::rpc::CallHandlePtr<EchoResponseMsg> h) = 0;
        virtual ::pyr::rpc::CallObserver<EchoRequestMsg>* Chat(const ::pyr::rpc::ServerContext& c,
                                                               ::pyr::rpc::CallHandlePtr<EchoResponseMsg> h) = 0;
    };
};

}  // namespace quorin::pyr::rpctest
