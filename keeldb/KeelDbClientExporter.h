#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/shared_ptr.hpp>
#include <string>

#include "keeldb/KeelDbClient.h"

namespace pyr::keeldb {

// The daemon's one configuration-database client with the event loop that runs all of its callbacks.
class KeelDbClientExporter {
public:
    // useLoopback: the server at "tcp://127.0.0.1:2480"; otherwise at port 2480 of the host's management address.
    // The first flag plays no part.
    KeelDbClientExporter(bool, bool useLoopback);

    // Runs the provider's event loop on the calling thread until the provider is stopped.
    void RunIoThread();

    boost::shared_ptr<boost::asio::io_context> ioContext_;
    boost::shared_ptr<pyr::AsioPyrProvider> provider_;
    boost::shared_ptr<KeelDbClient> client_;
};

}  // namespace pyr::keeldb
