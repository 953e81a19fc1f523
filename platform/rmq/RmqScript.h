#pragma once

// Test control of the message-queue library stand-in: scripted results, recorded calls, and records delivered to
// the registered callback on the library's own thread.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pyr::rmq {

struct InitCall {
    std::string appType;
    std::string appName;
    int initParam = 0;
};

struct SentRecord {
    uint32_t type = 0;
    std::string appType;
    std::string payload;
};

struct InjectedRecord {
    uint32_t type = 0;
    std::string appType;  // the addressed application's name
    int32_t cookie = -1;
    std::optional<std::string> routingKey;
    std::optional<std::string> contentType;
    std::optional<std::string> payload;
    // String elements of the header, in order; no header when empty.
    std::vector<std::pair<std::string, std::string>> header;
};

// Results of the next rmqClient_InitNETClient calls, in order; once they are used up every call gets a new
// cookie counting up from 1.
void ScriptInitResults(std::vector<int> results);
void SetSendResult(int result);

std::vector<InitCall> InitCalls();
std::vector<int> ClosedCookies();
std::vector<SentRecord> SentRecords();

// Hands the record to the callback that the application registered (the last registered callback when the name
// is unknown) on the library's thread and returns once the callback has returned. False when no callback exists.
// Every field points into one malloc'ed block passed as the record's receive buffer.
bool InjectRecord(const InjectedRecord& record);

// Forgets scripts, recorded calls and registered callbacks.
void Reset();

}  // namespace pyr::rmq
