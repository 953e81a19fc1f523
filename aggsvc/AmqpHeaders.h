#pragma once

#include <string>

#include <bson/bson.h>

struct rmqClientMessage;

// Reads the record's header (the document object when headerIsDocument, else the delivered bytes) into `fill`
// when given, keeping only string and 64-bit elements, and takes "__TypeId__", "amqp_correlationId" and
// "amqp_replyTo" from it. Delivered bytes are read only once they validate as a whole document. Returns false when
// the record has no readable header; `fill` is then left empty.
bool GetAmqpHeaders(const rmqClientMessage* record, bson_t* fill, std::string* typeId, std::string* correlationId,
                    std::string* replyTo, bool headerIsDocument);

// The same three strings from a queued copy's header document, copying nothing else.
void ExtractAmqpHeaders(const rmqClientMessage* record, std::string* typeId, std::string* correlationId,
                        std::string* replyTo);
