// pyr-sim-mp --report FILE --out DIR [--app NAME] [--wait-ms N] [--host-data UUID ALIAS] [--stdin] REQUEST...
//
// The host side of a SmartNIC, as a program: joins the proxy's forwarding gateway at "tcp://127.0.0.1:4999" under
// the host uuid of the proxy report (its first peer), serves AggSvcMpService (and, with --host-data, the host's
// monitoring provider, whose GetHostData answers UUID and ALIAS), and sends the requests one after another to
// "pyr://NAME" (default AggSvc-L2-Switching), each named as
//   summation:SEQ:ACK   a summation pull          overwrite        an overwrite pull
//   client-data[:TYPE:ID]  a client-data request (for target ID of the message type TYPE)
//   on-demand           an on-demand request for target port-1
//   runtime-status[:TYPE]  a runtime-status request (for the message type TYPE)
//   publish             a summation pull sent as a publish
// optionally followed by @APP to name another application inside the request. Each answer's unified payload (the
// serialised AggSvcMpUnifiedMsg; nothing for a publish's VoidMsg) goes to DIR/answer-N.bin, and one line per
// request says whether it was answered, ended with a code or got no answer within the wait (default 3000 ms).
// With --stdin, further requests are read one a line from standard input ("app NAME" names the target of the
// lines after it, "wait-ms N" their wait for an answer), and once input ends the host stays joined until SIGINT or
// SIGTERM; without requests on the command line nothing waits for a target before input asks for one.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "proto/agg_service_unified.pb.h"
#include "sim/monitoring/MonitoringProviderSim.h"
#include "sim/snproxy/SNProxyHost.h"
#include "sim/snproxy/SNProxySim.h"

namespace {

namespace msg = quorin::pyr::agg_service::messaging;
using quorin::pyr::messaging::GenericUnifiedMsg;

constexpr int kRoutableWaitMs = 10000;

volatile std::sig_atomic_t stopRequested = 0;
void OnStop(int) { stopRequested = 1; }

struct Request {
    std::string text;
    std::string kind;
    uint64_t seq = 0;
    uint64_t ack = 0;
    std::string app;
    std::string targetType;
    std::string targetId;
};

bool ParseNumber(const std::string& text, uint64_t* out) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 19) return false;
    *out = std::strtoull(text.c_str(), nullptr, 10);
    return true;
}

// A wait of 1 ms to 10 minutes.
bool ParseWaitMs(const std::string& text, uint64_t* out) {
    return ParseNumber(text, out) && *out > 0 && *out <= 600000;
}

// "kind[:seq:ack][@app]", "client-data:type:id[@app]"; false for anything else.
bool ParseRequest(const std::string& text, const std::string& defaultApp, Request* out) {
    out->text = text;
    std::string body = text;
    out->app = defaultApp;
    size_t at = body.find('@');
    if (at != std::string::npos) {
        out->app = body.substr(at + 1);
        body = body.substr(0, at);
        if (out->app.empty()) return false;
    }
    if (body.rfind("summation:", 0) == 0) {
        std::string rest = body.substr(10);
        size_t colon = rest.find(':');
        if (colon == std::string::npos) return false;
        out->kind = "summation";
        return ParseNumber(rest.substr(0, colon), &out->seq) && ParseNumber(rest.substr(colon + 1), &out->ack);
    }
    if (body.rfind("runtime-status:", 0) == 0 && body.size() > 15) {
        out->kind = "runtime-status";
        out->targetType = body.substr(15);
        return true;
    }
    if (body.rfind("client-data:", 0) == 0) {
        // The id is the rest of the line: a target id may hold colons (an IPv6 network filter).
        std::string rest = body.substr(12);
        size_t colon = rest.find(':');
        if (colon == 0 || colon == std::string::npos || colon + 1 == rest.size()) return false;
        out->kind = "client-data";
        out->targetType = rest.substr(0, colon);
        out->targetId = rest.substr(colon + 1);
        return true;
    }
    for (const char* kind : {"overwrite", "client-data", "on-demand", "runtime-status", "publish"}) {
        if (body == kind) {
            out->kind = kind;
            return true;
        }
    }
    return false;
}

std::string RandomUuid() {
    std::random_device device;
    std::mt19937_64 engine((static_cast<uint64_t>(device()) << 32) ^ device());
    uint64_t hi = engine(), lo = engine();
    hi = (hi & ~0xf000ULL) | 0x4000ULL;
    lo = (lo & ~(3ULL << 62)) | (2ULL << 62);
    char text[37];
    std::snprintf(text, sizeof text, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(hi >> 32),
                  static_cast<unsigned>((hi >> 16) & 0xffff), static_cast<unsigned>(hi & 0xffff),
                  static_cast<unsigned>(lo >> 48), static_cast<unsigned long long>(lo & 0xffffffffffffULL));
    return text;
}

GenericUnifiedMsg Build(const Request& request) {
    msg::AggSvcHostUnifiedMsg unified;
    unified.set_app_name(request.app);
    if (request.kind == "summation" || request.kind == "publish") {
        unified.set_type_name("com.quorin.pyr.management.agg.messaging.PullSummationStatsRequestMsg");
        auto* pull = unified.mutable_pull_summation_stats_request_msg();
        pull->set_seq_num(request.seq);
        pull->set_last_ack(request.ack);
    } else if (request.kind == "overwrite") {
        unified.set_type_name("com.quorin.pyr.management.agg.messaging.PullOverwriteStatsRequestMsg");
        unified.mutable_pull_overwrite_stats_request_msg();
    } else if (request.kind == "client-data") {
        unified.set_type_name("com.quorin.pyr.management.agg.messaging.ClientDataRequestMsg");
        auto* data = unified.mutable_client_data_request_msg();
        if (!request.targetType.empty()) {
            auto* entry = data->add_target_data_request();
            entry->set_target_type(request.targetType);
            entry->add_target_ids(request.targetId);
        }
    } else if (request.kind == "on-demand") {
        unified.set_type_name("com.quorin.pyr.management.agg.messaging.OnDemandStatsRequestMsg");
        auto* target = unified.mutable_on_demand_stats_request_msg()->add_target_request();
        target->set_target_type("Port");
        target->mutable_target_id()->set_string_id("port-1");
    } else {
        unified.set_type_name("quorin.pyr.agg_service.messaging.GenericRuntimeStatusRequestMsg");
        auto* status = unified.mutable_generic_runtime_status_request_msg();
        if (!request.targetType.empty()) status->set_target_type(request.targetType);
    }
    GenericUnifiedMsg envelope;
    envelope.set_payload(unified.SerializeAsString());
    if (request.kind != "publish") envelope.mutable_ctrl_header()->set_correlation_id(RandomUuid());
    return envelope;
}

bool WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

int Usage(const char* program) {
    std::fprintf(stderr,
                 "usage: %s --report FILE --out DIR [--app NAME] [--wait-ms N] [--host-data UUID ALIAS] [--stdin] "
                 "REQUEST...\n",
                 program);
    return 2;
}

// Sends the requests to "pyr://<app>" and prints a line each; false when an answer cannot be written.
class Sender {
public:
    Sender(pyr::sim::SNProxyHost& host, std::string outDir, int waitMs)
        : host_(host), outDir_(std::move(outDir)), waitMs_(waitMs) {}

    void SetWaitMs(int waitMs) { waitMs_ = waitMs; }

    bool Send(const std::string& app, const Request& request) {
        const std::string target = "pyr://" + app;
        const size_t n = ++count_;
        if (routable_.count(target) == 0) {
            if (!host_.WaitRoutable(target, kRoutableWaitMs)) {
                std::printf("%zu %s: %s is not routable\n", n, request.text.c_str(), target.c_str());
                std::fflush(stdout);
                return true;
            }
            routable_.insert(target);
        }
        GenericUnifiedMsg envelope = Build(request);
        pyr::sim::SNHostCallResult result = request.kind == "publish"
                                                ? host_.CallMsgHandler(target, envelope, waitMs_)
                                                : host_.CallRpcMsgHandler(target, envelope, waitMs_);
        const std::string file = "answer-" + std::to_string(n) + ".bin";
        if (!result.finished) {
            std::printf("%zu %s: no answer\n", n, request.text.c_str());
        } else if (result.code != 0) {
            std::printf("%zu %s: ended with code %d%s%s\n", n, request.text.c_str(), result.code,
                        result.message.empty() ? "" : " ", result.message.c_str());
        } else {
            std::string bytes = result.responses.empty() ? std::string() : result.responses[0].payload();
            if (!WriteFile(outDir_ + "/" + file, bytes)) {
                std::fprintf(stderr, "cannot write %s/%s\n", outDir_.c_str(), file.c_str());
                return false;
            }
            std::printf("%zu %s: answered %s\n", n, request.text.c_str(), file.c_str());
        }
        std::fflush(stdout);
        return true;
    }

private:
    pyr::sim::SNProxyHost& host_;
    std::string outDir_;
    int waitMs_;
    size_t count_ = 0;
    std::set<std::string> routable_;
};

}  // namespace

int main(int argc, char** argv) {
    std::string reportPath, outDir, app = "AggSvc-L2-Switching";
    std::string hostDataUuid, hostDataAlias;
    bool fromStdin = false;
    uint64_t waitMs = 3000;
    std::vector<std::string> texts;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--host-data" && i + 2 < argc) {
            hostDataUuid = argv[++i];
            hostDataAlias = argv[++i];
        } else if (arg == "--stdin") {
            fromStdin = true;
        } else if ((arg == "--report" || arg == "--out" || arg == "--app" || arg == "--wait-ms") && i + 1 < argc) {
            std::string value = argv[++i];
            if (arg == "--report") reportPath = value;
            if (arg == "--out") outDir = value;
            if (arg == "--app") app = value;
            if (arg == "--wait-ms" && !ParseWaitMs(value, &waitMs)) {
                return Usage(argv[0]);
            }
        } else if (arg.rfind("--", 0) == 0) {
            return Usage(argv[0]);
        } else {
            texts.push_back(arg);
        }
    }
    if (reportPath.empty() || outDir.empty() || (texts.empty() && !fromStdin)) return Usage(argv[0]);
    std::vector<Request> requests;
    for (const std::string& text : texts) {
        Request request;
        if (!ParseRequest(text, app, &request)) {
            std::fprintf(stderr, "%s: not a request: %s\n", argv[0], text.c_str());
            return 2;
        }
        requests.push_back(request);
    }
    pyr::sim::SNProxyReport report;
    std::string error;
    if (!pyr::sim::LoadSNProxyReport(reportPath, &report, &error)) {
        std::fprintf(stderr, "%s: %s\n", reportPath.c_str(), error.c_str());
        return 1;
    }
    if (report.peers.empty()) {
        std::fprintf(stderr, "%s: the report names no host\n", reportPath.c_str());
        return 1;
    }
    std::signal(SIGINT, OnStop);
    std::signal(SIGTERM, OnStop);

    // The provider goes after the host, whose gateway peer serves it.
    pyr::sim::MonitoringProviderSim monitoring;
    if (!hostDataUuid.empty()) monitoring.SetHostData(hostDataUuid, hostDataAlias);
    pyr::sim::SNProxyHost host(report.peers[0]);
    std::vector<pyr::rpc::ServiceBase*> services;
    if (!hostDataUuid.empty()) services.push_back(monitoring.service());
    host.Start(services);
    if (!host.WaitConnected(kRoutableWaitMs)) {
        std::fprintf(stderr, "cannot join the gateway at 127.0.0.1:4999\n");
        return 1;
    }
    std::printf("joined as %s\n", report.peers[0].c_str());
    std::fflush(stdout);

    Sender sender(host, outDir, static_cast<int>(waitMs));
    for (const Request& request : requests) {
        if (!sender.Send(app, request)) return 1;
    }
    if (!fromStdin) return 0;

    std::string line;
    std::string target = app;
    while (!stopRequested && std::getline(std::cin, line)) {
        if (line.empty()) continue;
        if (line.rfind("app ", 0) == 0 && line.size() > 4) {
            target = line.substr(4);
            continue;
        }
        uint64_t lineWaitMs = 0;
        if (line.rfind("wait-ms ", 0) == 0 && ParseWaitMs(line.substr(8), &lineWaitMs)) {
            sender.SetWaitMs(static_cast<int>(lineWaitMs));
            continue;
        }
        Request request;
        if (!ParseRequest(line, target, &request)) {
            std::printf("not a request: %s\n", line.c_str());
            std::fflush(stdout);
            continue;
        }
        if (!sender.Send(target, request)) return 1;
    }
    while (!stopRequested) {
        struct timespec pause = {0, 50 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    return 0;
}
