#pragma once

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "core/Exception.h"

struct rmqClientMessage;

// Deleter of a queued record copy: frees every buffer the copy owns, its header document, then the record.
void FreeQenMsg(rmqClientMessage* msg);

// A fresh zeroed record owned by a shared pointer whose deleter is FreeQenMsg.
boost::shared_ptr<rmqClientMessage> NewQueuedRecord();

// The referenced object, or pyr::Exception("Unable to acquire weak pointer", 0) once it is gone.
template <typename T>
boost::shared_ptr<T> LockWeakPtr(const boost::weak_ptr<T>& weak) {
    boost::shared_ptr<T> strong = weak.lock();
    if (!strong) throw pyr::Exception("Unable to acquire weak pointer", 0);
    return strong;
}
