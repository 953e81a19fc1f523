// The flow-analytics commands of the command socket: configuration and masks, table limits and modes, statistics,
// Bloom filters, brokers and dumps.
//
// Each handler takes shared references to the components it needs from the manager (each under the manager's
// lock) and holds them until it has answered, so a stop that drops them meanwhile cannot free them under it. What
// it shows is copied under the component's own lock first; the reply is built from the copies afterwards.
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cli/CliServer.h"
#include "cli/FlowAnalyticsText.h"
#include "core/Logger.h"
#include "core/NodeIdentity.h"
#include "core/ovs/OvsLibrary.h"
#include "dfw/DfwStartup.h"
#include "flowanalytics/CDFWCommonAgentProfile.h"
#include "flowanalytics/CDFWFlowAggregator.h"
#include "flowanalytics/CDFWFlowDescriptor.h"
#include "flowanalytics/CDFWKafkaClient.h"
#include "flowanalytics/CDFWLumoConfigProfile.h"
#include "flowanalytics/CDFWLumoManager.h"

namespace pyr::cli {

using lumo::BloomFilterStats;
using lumo::CDFWCommonAgentProfile;
using lumo::CDFWFlowAggregator;
using lumo::CDFWKafkaClient;
using lumo::CDFWLumoConfigProfile;
using lumo::CDFWLumoManager;
using lumo::FlowTable;
using lumo::KafkaTopicStats;
using lumo::LorixBrokerInfo;
using lumo::LspMetricsMap;
using lumo::NodeFlowMetrics;

// Opens a record under the subcomponent that this file's records share and leaves it unfinished:
// each use completes it with put, which supplies the format and its arguments.
#define CLI_LOG(level) PYR_LOG(level).subcomp("agg-service")

namespace {

constexpr int kInfo = 4;
constexpr int kVerbose = 5;
constexpr int kWarning = 3;

// A number argument of -1 (or beyond the 64-bit range upwards), which the two setters refuse.
constexpr uint32_t kAllBits = 0xFFFFFFFFu;

// The missing-component texts are both logged and sent to the client as the error reply, so
// changing one changes what an operator or a script reads back. The two aggregator texts report
// the same condition; which one goes out depends on the handler: the mask setter, the dump command
// and the flow listing use the one with the prefix.
constexpr const char* kNoManager = "Lumo manager instance does not exist.";
constexpr const char* kNoAggregator = "Flow aggregator does not exist.";
constexpr const char* kNoAggregatorCli = "CliServer: Flow aggregator does not exist.";
constexpr const char* kNoKafkaClient = "Kafka client does not exist.";
// Stands for either profile: SetLumoConfig passes it for the configuration profile and for the
// common agent profile, so the reply alone does not tell which of the two was absent.
constexpr const char* kNoProfile = "CliServer: KPR service client does not exist.";

// ---- JSON values -------------------------------------------------------------------------------------------------

void PutString(struct json* object, const char* key, const std::string& value) {
    // The library copies the text, so callers may pass temporaries such as the result of
    // UuidToString. As the value travels as a C string, it ends at its first zero byte.
    json_object_put_string(object, key, value.c_str());
}
// JSON integers are signed 64-bit here, so callers cast their unsigned 64-bit counters. 32-bit
// unsigned values widen without change: 4294967295 stays 4294967295 instead of turning into -1.
void PutInteger(struct json* object, const char* key, long long value) {
    json_object_put(object, key, json_integer_create(value));
}
void PutBoolean(struct json* object, const char* key, bool value) {
    json_object_put(object, key, json_boolean_create(value));
}
// Builds the array in the order of the input, copying each text. An empty input gives [], not a
// placeholder; callers that want one go through ListOrNone.
struct json* StringArray(const std::vector<std::string>& texts) {
    struct json* array = json_array_create_empty();
    for (const std::string& text : texts) {
        json_array_add(array, json_string_create(text.c_str()));
    }
    return array;
}
// A one-member object {key: value}; takes the value.
struct json* Member(const char* key, struct json* value) {
    // Ownership moves upwards: once put, the value belongs to the object and is freed with it, so
    // the caller must neither destroy it nor put it into a second container.
    struct json* object = json_object_create();
    json_object_put(object, key, value);
    return object;
}
struct json* Member(const char* key, const char* value) {
    return Member(key, json_string_create(value));
}

// ---- The common start of every handler ---------------------------------------------------------------------------

// The firewall side has started; otherwise the error reply went out.
bool DfwStarted(struct unixctl_conn* conn) {
    // After false the client already has its answer. A unixctl command is answered once, so the
    // caller has to return without replying again; the helpers below that call this one pass the
    // same rule on to their own callers.
    if (dfw::IsDfwStarted()) {
        return true;
    }
    CliServer::ReplyError(conn, "DFW not started");
    return false;
}

// The common start of the configuration commands: the firewall side has started and the manager exists;
// otherwise null, after the error reply.
CDFWLumoManager* StartedManager(struct unixctl_conn* conn) {
    // The start flag is tested before the manager is touched, so before start-up the client reads
    // "DFW not started" whatever else is absent. The flag is not cleared by a stop, so it says
    // nothing about whether the components still exist; the later Present tests cover that.
    if (!DfwStarted(conn)) {
        return nullptr;
    }
    CDFWLumoManager* manager = CDFWLumoManager::GetInstance();
    if (manager == nullptr) {
        CLI_LOG(kWarning).put("%s", kNoManager);
        CliServer::ReplyError(conn, kNoManager);
    }
    // May still be null here: the branch above sends the reply and falls through, so callers test
    // the result and return at once.
    return manager;
}

// The component exists; otherwise its text went out as the error reply, after the warning when `log`.
template <typename Component>
bool Present(struct unixctl_conn* conn, const std::shared_ptr<Component>& component, const char* missing,
             bool log = true) {
    // Sends at most one reply, and only on failure. Handlers that need several components chain
    // the calls with ||, which stops at the first missing one; evaluating all of them regardless
    // could answer the same command twice.
    if (component) {
        return true;
    }
    if (log) {
        CLI_LOG(kWarning).put("%s", missing);
    }
    CliServer::ReplyError(conn, missing);
    return false;
}

// The common start of a command that needs one component: the firewall side has started and the manager holds
// the component; otherwise null, after the error reply with `missing` (and its warning when `log`).
template <typename Component>
std::shared_ptr<Component> Needs(struct unixctl_conn* conn, std::shared_ptr<Component> (CDFWLumoManager::*get)() const,
                                 const char* missing, bool log = true) {
    if (!DfwStarted(conn)) {
        return nullptr;
    }
    // The getter is called once and its shared reference is both tested and returned. Asking the
    // manager again after the test could give null if a stop dropped the component in between;
    // with this reference the component stays alive until the handler lets go of it.
    std::shared_ptr<Component> component = (CDFWLumoManager::GetInstance()->*get)();
    return Present(conn, component, missing, log) ? component : nullptr;
}

// The optional argument `index`, or the empty text.
std::string Argument(int argc, const char* argv[], int index) { return index < argc ? argv[index] : ""; }

// ---- Configuration and masks -------------------------------------------------------------------------------------

std::string UuidKeyText(const lumo::LumoUuidKey& key) {
    // The key is split into its high and low halves because the text conversion takes the two
    // separately, as it does for the profile id in GetLumoConfig.
    const auto [high, low] = lumo::LumoUuidHalves(key);
    return UuidToString(high, low);
}

// The address texts of one family: a prefix's text carries its length after "/", a single address has none.
void SplitAddresses(const std::vector<std::string>& texts, std::vector<std::string>& prefixes,
                    std::vector<std::string>& singles) {
    for (const std::string& text : texts) {
        (text.find('/') != std::string::npos ? prefixes : singles).push_back(text);
    }
}

// An empty list shows as ["None"].
struct json* ListOrNone(const std::vector<std::string>& texts) {
    // Both outcomes are arrays of strings, so a reader of the reply can handle the member the same
    // way whether or not anything is configured.
    return texts.empty() ? StringArray({"None"}) : StringArray(texts);
}

// Nests three levels: an array with one single-member object per application, in it an object
// keyed by protocol, and under each protocol an array of ports. An application with ports 80 and
// 443 under one protocol gives [{application: {protocol: [80, 443]}}].
struct json* AppIdPortMapJson(const lumo::AppIdPortMap& map) {
    if (map.empty()) {
        return StringArray({"None"});
    }
    struct json* array = json_array_create_empty();
    for (const auto& [appId, protocols] : map) {
        struct json* byProtocol = json_object_create();
        for (const auto& [protocol, ports] : protocols) {
            struct json* list = json_array_create_empty();
            for (uint32_t port : ports) {
                json_array_add(list, json_integer_create(port));
            }
            // A protocol key without a name (the configuration may carry any) shows as its number.
            const char* name = lumo::GetProtocolName(static_cast<uint32_t>(protocol));
            // The text made by std::to_string is a temporary that lives until the end of this
            // whole statement, so its pointer is valid during the call, and the library keeps its
            // own copy of the key. Moving the conditional into a separate pointer variable would
            // leave that pointer dangling for protocols without a name.
            json_object_put(byProtocol, name != nullptr ? name : std::to_string(protocol).c_str(), list);
        }
        json_array_add(array, Member(lumo::GetAppIdName(static_cast<int>(appId)).c_str(), byProtocol));
    }
    return array;
}

// Each exclusion becomes an object of two plain numbers; the traffic type is not translated into a
// name. The list order is kept, and an empty list shows the same placeholder as the address lists.
struct json* ExclusionsJson(const std::list<lumo::FlowExclusion>& exclusions) {
    if (exclusions.empty()) {
        return StringArray({"None"});
    }
    struct json* array = json_array_create_empty();
    for (const lumo::FlowExclusion& exclusion : exclusions) {
        struct json* entry = json_object_create();
        PutInteger(entry, "trafficType", exclusion.type);
        PutInteger(entry, "port", exclusion.port);
        json_array_add(array, entry);
    }
    return array;
}

}  // namespace

// Answers with the whole configuration, gathered from the Kafka client, the configuration profile
// and the aggregator. All three must exist, otherwise one error reply goes out and no partial
// configuration is shown.
void CliServer::GetLumoConfig(struct unixctl_conn* conn, int /*argc*/, const char* /*argv*/[], void* /*aux*/) {
    CLI_LOG(kInfo).put("CliServer: getting PYR Lorix config information");
    CDFWLumoManager* manager = StartedManager(conn);
    if (manager == nullptr) {
        return;
    }
    const std::shared_ptr<CDFWKafkaClient> kafka = manager->GetKafkaClient();
    const std::shared_ptr<CDFWFlowAggregator> aggregator = manager->GetAggregator();
    const std::shared_ptr<CDFWLumoConfigProfile> profile = manager->GetLumoProfile();
    // Evaluation stops at the first missing component, so exactly one error reply is sent, naming
    // the first one absent in the order client, aggregator, profile.
    if (!Present(conn, kafka, kNoKafkaClient) || !Present(conn, aggregator, kNoAggregator) ||
        !Present(conn, profile, kNoProfile)) {
        return;
    }

    // Everything is read before any JSON is built. The reads are separate calls, so a change
    // arriving between them can show, for instance, the earlier broker beside the newer settings;
    // only values returned by the same call belong together.
    const LorixBrokerInfo broker = kafka->GetBrokerInfo();
    const std::string clusterId = kafka->GetClusterId();
    // Each flag is loaded once and the copy used twice, for the flag's own member and for the
    // decision to add the ids. Loading it again later could produce a reply that says true but
    // lacks the ids, or the reverse.
    const bool tnConfigured = profile->appliedToTNConfigured.load();
    const bool lspConfigured = profile->appliedToLSPConfigured.load();
    const auto [tnHigh, tnLow] = profile->GetLorixTNProfId();
    const std::set<lumo::LumoUuidKey> lsps = profile->GetAppliedLspUuids();
    const CDFWFlowAggregator::Settings settings = aggregator->GetSettings();
    const lumo::AppIdPortMap portMap = aggregator->GetAppIdPortMap();

    struct json* config = json_object_create();
    PutString(config, "lorixBroker", broker.brokers);
    PutString(config, "lorixCert", broker.certificate);
    PutString(config, "lorixStore", broker.store);
    PutBoolean(config, "lorixEnabledFlag", settings.lorixEnabledFlag);
    PutBoolean(config, "collectActiveFlag", settings.collectActiveFlag);
    PutInteger(config, "maxAggregatedFlows", settings.maxAggregatedFlows);
    PutInteger(config, "maxActiveFlows", settings.maxActiveFlows);
    PutInteger(config, "exportInterval", settings.exportInterval);
    PutInteger(config, "longLivedInterval", settings.longLivedInterval);
    PutInteger(config, "l7AttributeExport", settings.l7AttributeExport);
    PutInteger(config, "l7CopyMode", settings.l7CopyMode);
    PutBoolean(config, "disableAggrAny", settings.disableAggrAny);
    PutBoolean(config, "granularProfFeatureEnabled", settings.granularProfFeatureEnabled);
    PutString(config, "pyrClusterId", clusterId);
    PutBoolean(config, "appliedToTNConfigured", tnConfigured);
    // The profile id is left out, not shown as zero, when the setting is not configured; readers
    // have to look at the flag before they expect the member.
    if (tnConfigured) {
        PutString(config, "lorixTNProfId", UuidToString(tnHigh, tnLow));
    }
    PutBoolean(config, "appliedToLSPConfigured", lspConfigured);
    // When the flag is set but the set holds no ids, the member is present as an empty array. It
    // does not go through ListOrNone, so "None" does not appear here.
    if (lspConfigured) {
        std::vector<std::string> texts;
        for (const lumo::LumoUuidKey& lsp : lsps) {
            texts.push_back(UuidKeyText(lsp));
        }
        json_object_put(config, "appliedToLSPUuid", StringArray(texts));
    }
    PutInteger(config, "prioritizationMode", settings.prioritizationMode);
    PutInteger(config, "lastSeenTimeout", settings.lastSeenTimeout);
    json_object_put(config, "aggregationBitMask",
                    StringArray(AggregationMaskToNames(settings.aggregationMask, AggregationMaskNames)));
    std::vector<std::string> v4Cidr, v4Ip, v6Cidr, v6Ip;
    SplitAddresses(settings.privateIPv4, v4Cidr, v4Ip);
    SplitAddresses(settings.privateIPv6, v6Cidr, v6Ip);
    json_object_put(config, "v4Cidr", ListOrNone(v4Cidr));
    json_object_put(config, "v4Ip", ListOrNone(v4Ip));
    json_object_put(config, "v6Cidr", ListOrNone(v6Cidr));
    json_object_put(config, "v6Ip", ListOrNone(v6Ip));
    json_object_put(config, "appIdPortMap", AppIdPortMapJson(portMap));
    json_object_put(config, "excludeList", ExclusionsJson(settings.exclusions));

    // The single configuration object is wrapped in an array, giving {"lorixCfg": [{...}]}, and
    // readers have to take the first element. The sort flag orders members by name in the output,
    // so the order of the puts above has no effect on the reply.
    struct json* list = json_array_create_empty();
    json_array_add(list, config);
    ReplyJson(conn, Member("lorixCfg", list), JSSF_SORT);
}

void CliServer::SetLumoConfig(struct unixctl_conn* conn, int argc, const char* argv[], void* /*aux*/) {
    // Read without looking at argc, so the command must be registered with at least one argument.
    // The second one is optional and is fetched through Argument, which yields an empty text when
    // it is absent.
    const std::string option = argv[1];
    CLI_LOG(kInfo).put("CliServer: setting PYR Lorix: %s", option.c_str());
    CDFWLumoManager* manager = StartedManager(conn);
    if (manager == nullptr) {
        return;
    }
    const std::shared_ptr<CDFWFlowAggregator> aggregator = manager->GetAggregator();
    const std::shared_ptr<CDFWLumoConfigProfile> profile = manager->GetLumoProfile();
    const std::shared_ptr<CDFWCommonAgentProfile> commonAgent = manager->GetCommonAgentProfile();
    // All three components are required before the option is even examined, so "l7" and "copy",
    // which touch only the aggregator, are also refused when a profile is absent.
    if (!Present(conn, aggregator, kNoAggregator) || !Present(conn, profile, kNoProfile) ||
        !Present(conn, commonAgent, kNoProfile)) {
        return;
    }

    const std::string value = Argument(argc, argv, 2);
    bool ok = true;
    // "default" enables with the given broker text, which is empty if none was given; "clear"
    // disables and ignores a second argument. Both profiles receive the same pair of values so
    // that they stay in step. Neither call's outcome is consulted, so these options answer
    // "successful" once the calls were made.
    if (option == "default" || option == "clear") {
        const bool enable = option == "default";
        const std::string broker = enable ? value : std::string();
        profile->ApplyDefaultConfig(enable, broker, 0);
        commonAgent->ApplyDefaultConfig(enable, broker);
    } else if (option == "l7" || option == "copy") {
        // The match is exact: "ON", "1" or a missing value is refused before either setter is
        // called, leaving the present setting as it was.
        if (value != "on" && value != "off") {
            CLI_LOG(kWarning).put("CliServer: invalid argument: %s.", value.c_str());
            ok = false;
        } else if (option == "l7") {
            aggregator->SetL7AttributeExport(value == "on" ? 1 : 0);
        } else {
            aggregator->SetL7CopyMode(value == "on" ? 1 : 0);
        }
    } else {
        CLI_LOG(kWarning).put("CliServer: Unknown set option: %s.", option.c_str());
        ok = false;
    }
    // A bad option or value is answered as an ordinary reply whose member says "failed", not as a
    // command error. Error replies are kept for a side that has not started or a component that is
    // missing, so scripts have to read the text as well as the status.
    ReplyMember(conn, "PYR Lorix configuration", ok ? "successful" : "failed");
}

void CliServer::GetLumoMasks(struct unixctl_conn* conn, int /*argc*/, const char* /*argv*/[], void* /*aux*/) {
    CLI_LOG(kInfo).put("CliServer: getting PYR Lorix aggregation masks");
    CDFWLumoManager* manager = StartedManager(conn);
    if (manager == nullptr) {
        return;
    }
    const std::shared_ptr<CDFWFlowAggregator> aggregator = manager->GetAggregator();
    if (!Present(conn, aggregator, kNoAggregator)) {
        return;
    }
    // The bits are turned into names with the same table that SetLumoMasks parses with, so what is
    // shown here uses the vocabulary the setter understands.
    const uint32_t mask = aggregator->GetAggregationConfig();
    ReplyJson(conn, Member("lorixMasks", StringArray(AggregationMaskToNames(mask, AggregationMaskNames))), JSSF_SORT);
}

void CliServer::SetLumoMasks(struct unixctl_conn* conn, int /*argc*/, const char* argv[], void* /*aux*/) {
    const std::string argument = argv[1];
    CLI_LOG(kInfo).put("CliServer: setting PYR Lorix masks to: %s", argument.c_str());
    CDFWLumoManager* manager = StartedManager(conn);
    if (manager == nullptr) {
        return;
    }
    const std::shared_ptr<CDFWFlowAggregator> aggregator = manager->GetAggregator();
    if (!Present(conn, aggregator, kNoAggregatorCli)) {
        return;
    }
    // Stays true on the "default" path, which is recognised before the parser runs and so acts as
    // a keyword rather than as a mask name.
    bool ok = true;
    if (argument == "default") {
        aggregator->SetAggregationConfig(CDFWFlowAggregator::kDefaultAggregationMask);
    } else {
        uint32_t mask = 0;
        std::string unknown;
        // The result goes into a local mask and reaches the aggregator only if the whole text was
        // accepted. One unknown name therefore fails the command and leaves the current mask in
        // force instead of applying the names that were understood.
        ok = ParseAggregationMask(argument, AggregationMaskNames, mask, unknown);
        if (ok) {
            aggregator->SetAggregationConfig(mask);
        } else {
            CLI_LOG(kInfo).put("CliServer: unknown mask string: %s", unknown.c_str());
        }
    }
    ReplyMember(conn, "PYR Lorix aggregation mask config", ok ? "successful" : "failed");
}

// ---- Tables and modes --------------------------------------------------------------------------------------------

namespace {

// "set/lorixprimode" and "set/lorixlastseento": every value but the one with all 32 bits set goes to the
// aggregator's setter, without a range test.
void SetAggregatorValue(struct unixctl_conn* conn, const char* entry, const char* argument,
                        void (CDFWFlowAggregator::*set)(uint32_t), const char* key) {
    CLI_LOG(kVerbose).put("%s", entry);
    const auto aggregator = Needs(conn, &CDFWLumoManager::GetAggregator, kNoAggregator);
    if (!aggregator) {
        return;
    }
    const uint32_t value = ReadNumberArgument(argument);
    // One bit pattern doubles as the mark of a refused argument, so 4294967295 cannot be set
    // through these commands, while its neighbour 4294967294 passes. For a refused value the
    // setter is not called and the earlier setting remains.
    const bool ok = value != kAllBits;
    if (ok) {
        (aggregator.get()->*set)(value);
    }
    CliServer::ReplyMember(conn, key, ok ? "success" : "failed");
}

}  // namespace

// Sets the limit of one of the two flow tables, chosen by the first argument. Both arguments are
// read without a test of argc, so the registration must require two.
void CliServer::SetLumoTableMax(struct unixctl_conn* conn, int /*argc*/, const char* argv[], void* /*aux*/) {
    CLI_LOG(kVerbose).put("CliServer: setting PYR Lorix table max");
    const auto aggregator = Needs(conn, &CDFWLumoManager::GetAggregator, kNoAggregator);
    if (!aggregator) {
        return;
    }
    const std::string kind = argv[1];
    const uint32_t value = ReadNumberArgument(argv[2]);
    // Zero is refused here, unlike in SetAggregatorValue. Since both branches below also test this
    // flag, "active 0" falls into the last one just as an unknown table name does: the reply is
    // "failed" and no setter runs.
    bool ok = value != 0;
    if (ok && kind == "active") {
        aggregator->SetActiveMax(value);
    } else if (ok && kind == "term") {
        aggregator->SetTermMax(value);
    } else {
        ok = false;
    }
    ReplyMember(conn, "set table max", ok ? "success" : "failed");
}

void CliServer::GetLumoPriMode(struct unixctl_conn* conn, int /*argc*/, const char* /*argv*/[], void* /*aux*/) {
    CLI_LOG(kVerbose).put("CliServer: getting PYR flow prioritization mode");
    const auto aggregator = Needs(conn, &CDFWLumoManager::GetAggregator, kNoAggregator);
    if (!aggregator) {
        return;
    }
    // Stored unsigned, shown signed: 4294967294 reads back as -2.
    const int32_t mode = static_cast<int32_t>(aggregator->GetSettings().prioritizationMode);
    ReplyJson(conn, Member("flow prioritization mode", json_integer_create(mode)), JSSF_SORT);
}

void CliServer::SetLumoPriMode(struct unixctl_conn* conn, int /*argc*/, const char* argv[], void* /*aux*/) {
    SetAggregatorValue(conn, "CliServer: setting PYR flow prioritization mode", argv[1],
                       &CDFWFlowAggregator::SetPrioritizationMode, "set flow prioritization mode");
}

void CliServer::GetLumoLastSeenTo(struct unixctl_conn* conn, int /*argc*/, const char* /*argv*/[], void* /*aux*/) {
    CLI_LOG(kVerbose).put("CliServer: getting PYR last seen timeout");
    const auto aggregator = Needs(conn, &CDFWLumoManager::GetAggregator, kNoAggregator);
    if (!aggregator) {
        return;
    }
    const uint32_t minutes = aggregator->GetSettings().lastSeenTimeout;
    // The value is shown as stored, already in the unit the member's name gives, and unsigned:
    // unlike the prioritization mode above, a large value does not come back negative.
    ReplyJson(conn, Member("last seen timeout (mins)", json_integer_create(minutes)));
}

void CliServer::SetLumoLastSeenTo(struct unixctl_conn* conn, int /*argc*/, const char* argv[], void* /*aux*/) {
    SetAggregatorValue(conn, "CliServer: setting PYR last seen timeout", argv[1],
                       &CDFWFlowAggregator::SetLastSeenTimeout, "set last seen timeout");
}

void CliServer::SetMetricsMode(struct unixctl_conn* conn, int /*argc*/, const char* argv[], void* /*aux*/) {
    const std::string mode = argv[1];
    CLI_LOG(kInfo).put("CliServer: Setting PYR Lorix metrics mode to %s", mode.c_str());
    if (!DfwStarted(conn)) {
        return;
    }
    // Only the exact text "true" switches the mode on; anything else, "TRUE" and "1" included,
    // switches it off rather than being refused. The reply reports whether the manager carried out
    // the change, not which mode is now active.
    const bool ok = CDFWLumoManager::GetInstance()->SetStatsMode(mode == "true");
    ReplyMember(conn, "Setting PYR Lorix metrics mode", ok ? "successful" : "failed");
}

void CliServer::GetMetricsMode(struct unixctl_conn* conn, int /*argc*/, const char* /*argv*/[], void* /*aux*/) {
    CLI_LOG(kInfo).put("CliServer: Getting PYR Lorix metrics mode");
    if (!DfwStarted(conn)) {
        return;
    }
    const bool on = CDFWLumoManager::GetInstance()->GetMetricsMode();
    // The mode goes out as the text "true" or "false", whereas GetTnLumoMetrics shows the same
    // mode as a JSON boolean; a reader of both has to handle the two forms.
    ReplyMember(conn, "PYR Lorix metrics mode", on ? "true" : "false");
}

void CliServer::GetLumoKafkaCfg(struct unixctl_conn* conn, int /*argc*/, const char* /*argv*/[], void* /*aux*/) {
    CLI_LOG(kInfo).put("CliServer: getting PYR Lorix kafka client config");
    const auto kafka = Needs(conn, &CDFWLumoManager::GetKafkaClient, kNoKafkaClient);
    if (!kafka) {
        return;
    }
    const std::map<std::string, std::string> config = kafka->GetProducerConfig();
    struct json* array = json_array_create_empty();
    // Each setting becomes its own one-member object in an array. The map iterates by name and an
    // array keeps its order, so the settings come out sorted without a sort flag.
    for (const auto& [name, value] : config) {
        json_array_add(array, Member(name.c_str(), value.c_str()));
    }
    ReplyJson(conn, Member("lorixKafkaCfg", array));
}

// ---- Statistics and dumps ----------------------------------------------------------------------------------------

void CliServer::SetLumoDump(struct unixctl_conn* conn, int /*argc*/, const char* argv[], void* /*aux*/) {
    // All three arguments are read unconditionally, so the registration must require them, even
    // for "clear", which does not use the path.
    const std::string option = argv[1];
    const std::string format = argv[2];
    const std::string path = argv[3];
    CLI_LOG(kInfo).put("CliServer: setting PYR Lorix dump options: %s, format: %s, path: %s", option.c_str(),
                       format.c_str(), path.c_str());
    const auto aggregator = Needs(conn, &CDFWLumoManager::GetAggregator, kNoAggregatorCli);
    if (!aggregator) {
        return;
    }
    const bool knownFormat = format == "json" || format == "pb";
    bool ok = false;
    // The format is checked for "clear" too, although resetting does not use it. "now" and
    // "export" share one call and differ only in its first flag: "export pb" passes false, false
    // and the path, "now json" passes true, true and the path.
    if (option == "now" || option == "export" || option == "clear") {
        if (!knownFormat) {
            CLI_LOG(kWarning).put("CliServer: unsupported format: %s.", format.c_str());
        } else if (option == "clear") {
            ok = aggregator->ResetDumpOptions();
        } else {
            ok = aggregator->DumpFlows(option == "now", format == "json", path);
        }
    } else {
        // An unknown option fails whatever the format is, but a bad format is still logged here,
        // so one attempt with both wrong leaves a record of each.
        CLI_LOG(kWarning).put("CliServer: Unknown set option: %s.", option.c_str());
        if (!knownFormat) {
            CLI_LOG(kWarning).put("CliServer: unsupported format: %s.", format.c_str());
        }
    }
    ReplyMember(conn, "Set PYR Lorix dump flows", ok ? "successful" : "failed");
}

void CliServer::GetLumoFlows(struct unixctl_conn* conn, int argc, const char* argv[], void* /*aux*/) {
    CLI_LOG(kInfo).put("CliServer: getting PYR Lorix flows");
    const auto aggregator = Needs(conn, &CDFWLumoManager::GetAggregator, kNoAggregatorCli);
    if (!aggregator) {
        return;
    }
    const std::string table = Argument(argc, argv, 1);
    // The limit when the client gives none. A number can only follow a table name, because the
    // arguments are positional: listing 10 aggregated flows takes "aggregated" and then 10.
    uint32_t count = 100;
    if (argc > 1) {
        CLI_LOG(kInfo).put("CliServer: flow type: %s", table.c_str());
    }
    if (argc > 2) {
        count = ReadNumberArgument(argv[2]);
        CLI_LOG(kInfo).put("CliServer: flow count max: %u", count);
    }

    struct json* array = json_array_create_empty();
    FlowTable flows;
    // Tells an unknown table from an empty one. Both end with no flows, and the unknown one has
    // already put "none" into the array, so without this flag the test below would add a second.
    bool selected = true;
    if (table.empty() || table == "aggregated") {
        flows = aggregator->GetAggregatedFlows();
    } else if (table == "active") {
        flows = aggregator->GetActiveFlows();
    } else {
        CLI_LOG(kWarning).put("CliServer: Unknown get flows option: %s.", table.c_str());
        json_array_add(array, json_string_create("none"));
        selected = false;
    }
    CLI_LOG(kInfo).put("CliServer: flows size: %u", static_cast<unsigned>(flows.size()));
    if (selected && flows.empty()) {
        json_array_add(array, json_string_create("none"));
    }
    // A count of 0 wraps at the first flow, so the whole table is listed.
    for (const auto& [key, flow] : flows) {
        // Entries without a flow, and flows that decline to write themselves, are left out of the
        // reply but still use up the count. With a limit of 2 and a first flow that fails, one
        // flow is listed, and if all fail the array is empty rather than "none".
        if (flow) {
            struct json* object = json_object_create();
            if (flow->DumpJson(object)) {
                json_array_add(array, object);
            } else {
                // The object was not handed to the array, so nothing else owns it and it has to be
                // freed here.
                json_destroy(object);
            }
        }
        // Counted after the entry is handled, so a limit of 1 handles one flow, drops to 0 and
        // stops. Testing before the work would list one flow fewer than asked.
        if (--count == 0) {
            break;
        }
    }
    ReplyJson(conn, Member("lorixFlows", array));
}

void CliServer::GetLumoStats(struct unixctl_conn* conn, int argc, const char* argv[], void* /*aux*/) {
    CLI_LOG(kInfo).put("CliServer: getting PYR Lorix stats");
    const auto kafka = Needs(conn, &CDFWLumoManager::GetKafkaClient, kNoKafkaClient);
    if (!kafka) {
        return;
    }
    CDFWLumoManager* manager = CDFWLumoManager::GetInstance();
    const LorixBrokerInfo broker = kafka->GetBrokerInfo();
    const auto [siteHigh, siteLow] = kafka->GetSiteId();
    // Copies of both topics' counters, taken before the reply is built. The array's order is the
    // order of the entries in the reply: flows first, then metrics.
    const KafkaTopicStats topics[] = {kafka->GetTopicStats(CDFWKafkaClient::kFlowTopic),
                                      kafka->GetTopicStats(CDFWKafkaClient::kMetricsTopic)};
    const std::string hostUuid = manager->GetHostUuid();
    const std::string hostTypeName = manager->GetHostTypeName();
    const unsigned hostType = manager->GetHostType();

    struct json* reply = json_object_create();
    // The flag comes from the Kafka client here, while GetLumoConfig shows the aggregator's
    // setting under the same member name, so the two commands can differ while a change is being
    // applied.
    PutBoolean(reply, "lorixEnabledFlag", broker.enabled);
    PutString(reply, "lorixBroker", broker.brokers);
    PutString(reply, "lorixHostUuid", hostUuid);
    PutString(reply, "lorixHostTypeStr", hostTypeName);
    PutInteger(reply, "lorixHostType", hostType);
    PutString(reply, "lorixSiteId", UuidToString(siteHigh, siteLow));

    const std::string option = Argument(argc, argv, 1);
    struct json* stats = json_array_create_empty();
    // Without an option the throughput counters are shown, with "ack" the acknowledgement ones.
    // Any other option puts "none" in place of the statistics, but the broker, host and site
    // members are still sent and the command does not end in an error.
    if (argc > 1 && option != "ack") {
        CLI_LOG(kWarning).put("CliServer: Unknown get stats option: %s.", option.c_str());
        json_array_add(stats, json_string_create("none"));
    } else {
        for (const KafkaTopicStats& topic : topics) {
            // A topic without a name gets no entry, so the array may hold fewer than two entries
            // or none.
            if (topic.topic.empty()) {
                continue;
            }
            struct json* entry = json_object_create();
            PutString(entry, "topic", topic.topic);
            // Other options were diverted above, so more than one argument can only mean "ack" at
            // this point. A new option would need its own test here, or it would be shown with the
            // acknowledgement members.
            if (argc > 1) {
                // The same counter as "msgs_sent" in the plain form, under another name, so the
                // two forms can be compared directly.
                PutInteger(entry, "total_sent", static_cast<long long>(topic.msgs_sent));
                PutInteger(entry, "total_acked", static_cast<long long>(topic.total_acked));
                PutInteger(entry, "last_sent", static_cast<long long>(topic.last_sent));
                PutInteger(entry, "last_acked", static_cast<long long>(topic.last_acked));
                PutInteger(entry, "last_sent_time", static_cast<long long>(topic.last_sent_time));
                PutInteger(entry, "last_ack_time", static_cast<long long>(topic.last_ack_time));
            } else {
                PutInteger(entry, "items_sent", static_cast<long long>(topic.items_sent));
                PutInteger(entry, "msgs_sent", static_cast<long long>(topic.msgs_sent));
                PutInteger(entry, "bytes_sent", static_cast<long long>(topic.bytes_sent));
                PutInteger(entry, "msgs_not_sent", static_cast<long long>(topic.msgs_not_sent));
            }
            json_array_add(stats, entry);
        }
    }
    json_object_put(reply, "lorixStats", stats);
    ReplyJson(conn, reply);
}

void CliServer::ClearLumoStats(struct unixctl_conn* conn, int /*argc*/, const char* /*argv*/[], void* /*aux*/) {
    CLI_LOG(kInfo).put("CliServer: clearing PYR Lorix stats");
    const auto kafka = Needs(conn, &CDFWLumoManager::GetKafkaClient, kNoKafkaClient);
    if (!kafka) {
        return;
    }
    const bool ok = kafka->ResetStats();
    ReplyMember(conn, "Clear PYR Lorix stats", ok ? "successful" : "failed");
}

namespace {

// The six counters of one export, or of their sum, under the names' suffix; the terminated sums in 64 bits.
void PutNodeCounters(struct json* object, const NodeFlowMetrics& counters, const std::string& suffix) {
    // Joins name and suffix into the member's key: "active_flows_" with "last" gives
    // "active_flows_last". The joined text is a temporary that lasts through the call, which is
    // long enough because the key is copied.
    const auto put = [&](const char* name, uint64_t value) {
        PutInteger(object, (name + suffix).c_str(), static_cast<long long>(value));
    };
    put("active_flows_", counters.active_flows);
    put("active_flows_drop_", counters.active_overflow_drop);
    // The totals are computed here rather than stored: 3 internal and 4 external flows give 7.
    // With them the six counters become eight members.
    put("terminated_flows_", counters.terminated_internal_flows + counters.terminated_external_flows);
    put("terminated_int_flows_", counters.terminated_internal_flows);
    put("terminated_ext_flows_", counters.terminated_external_flows);
    put("terminated_flows_drop_",
        counters.terminated_internal_overflow_drop + counters.terminated_external_overflow_drop);
    put("terminated_int_flows_drop_", counters.terminated_internal_overflow_drop);
    put("terminated_ext_flows_drop_", counters.terminated_external_overflow_drop);
}

// Gives one entry per port, with the same counter names that PutNodeCounters makes with the suffix
// "last", so node and port figures can be read alike; renaming one side alone would part them. The
// map's key is not shown, the two ids identify the entry. The totals differ from the node's in
// width: 4294967295 and 2 add up to 1 here.
struct json* LspMetricsJson(const LspMetricsMap& metrics) {
    struct json* array = json_array_create_empty();
    for (const auto& [vif, lsp] : metrics) {
        struct json* entry = json_object_create();
        PutString(entry, "lsp_uuid", lsp.lsp_uuid);
        PutString(entry, "vm_uuid", lsp.vm_uuid);
        PutInteger(entry, "active_flows_last", lsp.active_flows);
        PutInteger(entry, "active_flows_drop_last", lsp.active_overflow_drop);
        // The port's sums stay in 32 bits, as its counters are.
        PutInteger(entry, "terminated_flows_last",
                   static_cast<uint32_t>(lsp.terminated_internal_flows + lsp.terminated_external_flows));
        PutInteger(entry, "terminated_int_flows_last", lsp.terminated_internal_flows);
        PutInteger(entry, "terminated_ext_flows_last", lsp.terminated_external_flows);
        PutInteger(
            entry, "terminated_flows_drop_last",
            static_cast<uint32_t>(lsp.terminated_internal_overflow_drop + lsp.terminated_external_overflow_drop));
        PutInteger(entry, "terminated_int_flows_drop_last", lsp.terminated_internal_overflow_drop);
        PutInteger(entry, "terminated_ext_flows_drop_last", lsp.terminated_external_overflow_drop);
        json_array_add(array, entry);
    }
    return array;
}

struct json* BloomFilterJson(const BloomFilterStats& stats) {
    // The caller owns the returned object and may still add members to it before placing it in a
    // reply, as GetLumoBfStats does with the reset time.
    struct json* object = json_object_create();
    PutInteger(object, "element count", static_cast<long long>(stats.element_count));
    PutInteger(object, "size", static_cast<long long>(stats.size));
    json_object_put(object, "effective fpp", json_real_create(stats.effective_fpp));
    return object;
}

}  // namespace

void CliServer::GetTnLumoMetrics(struct unixctl_conn* conn, int /*argc*/, const char* /*argv*/[], void* /*aux*/) {
    CLI_LOG(kVerbose).put("CliServer: getting PYR Lorix metrics");
    const auto aggregator = Needs(conn, &CDFWLumoManager::GetAggregator, kNoAggregator);
    if (!aggregator) {
        return;
    }
    CDFWLumoManager* manager = CDFWLumoManager::GetInstance();
    NodeFlowMetrics last;
    NodeFlowMetrics cumulative;
    uint64_t lastExport = 0;
    // One call fills the counters of the last export, their running sum and the export time, so
    // the three are requested together rather than through separate reads that a new export could
    // fall between.
    manager->GetExportCounters(last, cumulative, lastExport);
    LspMetricsMap lspMetrics;
    uint64_t lspTime = 0;
    manager->GetLspMetrics(lspMetrics, lspTime);
    const std::string hostUuid = manager->GetHostUuid();
    const bool metricsMode = manager->GetMetricsMode();
    const CDFWFlowAggregator::Settings settings = aggregator->GetSettings();

    struct json* reply = json_object_create();
    PutString(reply, "host_uuid", hostUuid);
    PutBoolean(reply, "metrics_collection_mode", metricsMode);
    PutInteger(reply, "max_aggregated_flows", settings.maxAggregatedFlows);
    PutInteger(reply, "max_active_flows", settings.maxActiveFlows);
    PutInteger(reply, "time_last_export", static_cast<long long>(lastExport));
    // Both sets go into the same object, and only the suffix keeps them apart: putting a member
    // under a name already present replaces the earlier one, so the two suffixes must differ.
    PutNodeCounters(reply, last, "last");
    PutNodeCounters(reply, cumulative, "cumulative");
    // The member is missing altogether when there are no port entries; readers must not expect an
    // empty array.
    if (!lspMetrics.empty()) {
        json_object_put(reply, "lsp_metrics", LspMetricsJson(lspMetrics));
    }
    ReplyJson(conn, reply, JSSF_SORT);
}

void CliServer::GetLumoBfStats(struct unixctl_conn* conn, int /*argc*/, const char* /*argv*/[], void* /*aux*/) {
    CLI_LOG(kVerbose).put("CliServer: getting bloom filter stats");
    const auto aggregator = Needs(conn, &CDFWLumoManager::GetAggregator, kNoAggregator);
    if (!aggregator) {
        return;
    }
    CDFWLumoManager* manager = CDFWLumoManager::GetInstance();
    BloomFilterStats aggregated;
    BloomFilterStats dropped;
    manager->GetAggregatedBloomFilterStats(aggregated);
    manager->GetDroppedBloomFilterStats(dropped);
    // The reset time is kept in the aggregator's settings, not in the filter statistics, and
    // concerns the aggregated filter only. It is therefore added to the first object below, and
    // the dropped filter's object goes without it.
    const uint64_t resetTime = aggregator->GetSettings().aggregatedFilterResetTime;

    struct json* first = BloomFilterJson(aggregated);
    PutInteger(first, "last reset time", static_cast<long long>(resetTime));
    struct json* reply = json_object_create();
    json_object_put(reply, "Aggregated flow BF", first);
    json_object_put(reply, "Dropped flow BF last export", BloomFilterJson(dropped));
    ReplyJson(conn, reply, JSSF_SORT);
}

void CliServer::GetLumoBrokerStats(struct unixctl_conn* conn, int /*argc*/, const char* /*argv*/[], void* /*aux*/) {
    CLI_LOG(kVerbose).put("CliServer: getting PYR broker stats and alarm info");
    // The only command that does not log a missing component.
    const auto kafka = Needs(conn, &CDFWLumoManager::GetKafkaClient, kNoKafkaClient, false);
    if (!kafka) {
        return;
    }
    // The client's last statistics are taken as text and parsed only after the call has returned.
    // The alarm is a separate read, so it may reflect a slightly later moment than the broker
    // states.
    const std::string statistics = kafka->GetLastStatistics();
    const bool alarm = kafka->IsAlarmSet();

    struct json* brokers = json_array_create_empty();
    // If the text yields no brokers, the member is an empty array; this command uses no "none"
    // placeholder.
    for (const BrokerState& broker : ParseBrokerStates(statistics)) {
        struct json* entry = json_object_create();
        PutString(entry, "name", broker.name);
        PutString(entry, "state", broker.state);
        json_array_add(brokers, entry);
    }
    struct json* reply = json_object_create();
    PutBoolean(reply, "isAlarmSet", alarm);
    json_object_put(reply, "brokerStats", brokers);
    ReplyJson(conn, reply);
}

}  // namespace pyr::cli
