// The layer-2 exporter's core: construction, the configuration-database maps, the agent query, the logical-port
// status answers, SmartNIC placement and the platform wrappers.
#include "verticals/logical/L2Exporter.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

#include "aggsvc/AggSvcLog.h"
#include "aggsvc/AggSvcUtils.h"
#include "base/HostPath.h"
#include "core/NodeIdentity.h"
#include "core/UuidMsg.h"
#include "keeldb/KeelDbClient.h"
#include "platform/host/SNUtil.h"
#include "platform/kdev/Kdev.h"
#include "platform/swsec/SwSecStats.h"
#include "verticals/logical/L2ExporterLog.h"
#include "verticals/node/TransportNodeStatusReporter.h"

namespace keeldb = quorin::pyr::keeldb;
namespace l2 = quorin::pyr::agg_service::l2;
namespace status = quorin::pyr::agg_service::status;

namespace {

// Both join functions need exactly this many tokens for one dvs id; a line with fewer gives no id.
// With two-character tokens the joined text is 15 * 2 + 14 = 44 characters, which fits the 48 they
// reserve.
constexpr size_t kDvsIdTokens = 15;

// An update's new and old objects and its operation code, parsed as the object type's messages.
template <typename Object, typename Operation>
struct Parsed {
    // An update may lack one of the objects. Its message then stays without the fields, which is
    // why MonitorCallback tests has_id or HasAttachment before it uses an object.
    explicit Parsed(const keeldb::MonitorUpdateMsg& update) {
        object.ParseFromString(update.value());
        old.ParseFromString(update.old_value());
        operation.ParseFromString(update.operation());
    }
    Object object;
    Object old;
    Operation operation;
};

// Both levels are tested because protobuf answers a read of an unset sub-message with a default
// instance, not with an error.
bool HasAttachment(const keeldb::LogSwitchPortConfigMsg& port) {
    return port.has_binding() && port.binding().has_attachment();
}

// Falls back to the port's own id when the attachment carries no key, so a port with an attachment
// gets an entry in portAttachments_ either way. Call it only after HasAttachment has said yes.
std::string AttachmentKeyOf(const keeldb::LogSwitchPortConfigMsg& port, const std::string& id) {
    const keeldb::LogSwitchPortAttachmentMsg& attachment = port.binding().attachment();
    return attachment.has_attachment_key() ? attachment.attachment_key() : id;
}

// The blank-separated tokens of one line, read in place; blanks are what a stream's extraction skips.
class LineTokens {
public:
    // Keeps a view, not a copy: the line must stay unchanged for as long as this object or a token
    // taken from it is in use.
    explicit LineTokens(std::string_view line) : rest_(line) {}
    // Skips blanks first, so a line with nothing but trailing blanks left counts as ended. The
    // skip does not change what Next returns afterwards.
    bool AtEnd() {
        Skip();
        return rest_.empty();
    }
    // From "  ab up" the first call gives "ab" and leaves " up" for the next one. At the end of
    // the line it returns false and leaves token with its former value.
    bool Next(std::string_view& token) {
        Skip();
        if (rest_.empty()) {
            return false;
        }
        size_t end = 0;
        while (end < rest_.size() && !IsBlank(rest_[end])) {
            ++end;
        }
        token = rest_.substr(0, end);
        rest_.remove_prefix(end);
        return true;
    }

private:
    // The range from tab to carriage return also takes in newline, vertical tab and form feed, so
    // a line that ended in "\r\n" leaves no stray '\r' on its last token.
    static bool IsBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
    void Skip() {
        while (!rest_.empty() && IsBlank(rest_.front())) {
            rest_.remove_prefix(1);
        }
    }
    std::string_view rest_;
};

// As JoinStreamTokens, on tokens read in place.
bool JoinLineTokens(LineTokens& tokens, std::string* out) {
    // Out is appended to, so the caller passes it empty. On failure it keeps the tokens read so
    // far with a blank after the last, which ReadLogicalPortLines puts in its log message.
    out->reserve(48);
    std::string_view token;
    for (size_t i = 0; i < kDvsIdTokens; ++i) {
        if (!tokens.Next(token)) {
            return false;
        }
        out->append(token);
        out->push_back(' ');
    }
    out->pop_back();
    return true;
}

// This text is the key of segmentVnis_ and portAttachments_. GetDvsLogicalPortMap looks up the
// agent's port ids there by exact string match, so the two spellings must agree in case and
// punctuation.
std::string IdText(const quorin::pyr::UuidMsg& id) {
    uint64_t left = 0;
    uint64_t right = 0;
    pyr::UuidMsgToHalves(id, left, right);
    return UuidHalvesToString(left, right);
}

}  // namespace

std::string UuidHalvesToString(uint64_t left, uint64_t right) { return pyr::UuidToString(left, right); }

// The iterator already holds the token it stands on, and each increment reads one more from the
// stream. After success it therefore stands on the token that follows the id, ready for the
// caller. After a failure it equals the end iterator and out keeps the partial text.
bool JoinStreamTokens(std::istream_iterator<std::string>& tokens, std::string* out) {
    const std::istream_iterator<std::string> end;
    out->reserve(48);
    for (size_t i = 0; i < kDvsIdTokens; ++i) {
        if (tokens == end) {
            return false;
        }
        out->append(*tokens);
        out->push_back(' ');
        ++tokens;
    }
    out->pop_back();
    return true;
}

L2Exporter::L2Exporter(const boost::shared_ptr<pyr::keeldb::KeelDbClientExporter>& holder,
                       const boost::shared_ptr<TransportNodeStatusReporter>& reporter,
                       const boost::shared_ptr<pyr::smartnic::demux::SNDemuxUtil>& demux)
    : holder_(holder),
      reporter_(reporter),
      segmentVnis_(16),
      portAttachments_(16),
      counterListPath_(kCounterListPath),
      segmentCounters_(16),
      demux_(demux) {
    segmentVnis_.max_load_factor(1.0f);
    portAttachments_.max_load_factor(1.0f);
    segmentCounters_.max_load_factor(1.0f);
    try {
        // Room for a whole batch is taken once, here. If that fails the exception is logged and
        // passed on, so no exporter exists without its buffer.
        statsBuffer_.reserve(kBatchRecords);
    } catch (const std::bad_alloc&) {
        L2_LOG(kError, "QEN12001").put("[L2Exporter][%s] Unable to allocate memory for stats buffer", "L2Exporter");
        throw;
    }

    // A holder without a client (a stand-alone reader) registers nothing.
    if (holder_ && holder_->client_) {
        pyr::keeldb::KeelDbClient& client = *holder_->client_;
        L2_LOG(kVerbose, nullptr).put("[L2Exporter][%s] Init channel status CB", "L2Exporter");
        // Registered ahead of the monitor, so that a channel coming up from here on is noticed and
        // marks the maps for clearing at the next update.
        client.AddChannelStatusCallback(boost::bind(&L2Exporter::ChannelStatusCallback, this, boost::placeholders::_1));
        L2_LOG(kVerbose, nullptr).put("[L2Exporter][%s] Register keeldb CB", "L2Exporter");
        // A failed registration is logged and construction goes on. As long as no updates arrive,
        // portAttachments_ stays empty and GetDvsLogicalPortMap drops all ports.
        if (!client.RegisterMonitorCallback(kModuleId,
                                            boost::bind(&L2Exporter::MonitorCallback, this, boost::placeholders::_1),
                                            boost::bind(&L2Exporter::MonitorBarrierCallback, this), kVdbId)) {
            L2_LOG(kError, "QEN12003").put("[L2Exporter][%s] Failed to register keeldb monitor CB", "L2Exporter");
        }
        std::list<keeldb::MonitorStatementMsg> statements;
        // These are the two object types MonitorCallback has cases for: 1 for logical switches, 2
        // for their ports. A type added here needs a case there, or its updates end in the "Bad
        // object_type" message.
        for (int type : {1, 2}) {
            keeldb::MonitorStatementMsg statement;
            statement.mutable_statement()->set_object_type(static_cast<keeldb::ObjectType>(type));
            statement.set_initial(true);
            statements.push_back(statement);
        }
        if (!client.ConfigureMonitor(statements, {}, kModuleId, kVdbId)) {
            L2_LOG(kError, "QEN12003").put("[L2Exporter][%s] Failed to configure keeldb client monitor", "L2Exporter");
        }
    }

    // A missing file does not stop construction: modules_ and counterLists_ just stay empty.
    if (FileExists(counterListPath_)) {
        std::ifstream in(pyr::HostPath(counterListPath_));
        ReadCounterList(in, counterListPath_, modules_, counterLists_);
    } else {
        L2_LOG(kError, "QENFILE_NOT_FOUND")
            .put("[L2Exporter][%s] JSON file not found at %s", "L2Exporter", counterListPath_.c_str());
    }
}

// The configuration-database callbacks stay registered: the object lives as long as the process.
L2Exporter::~L2Exporter() = default;

// The file is parsed into a local tree first, so a syntax error leaves both outputs as they were.
// They are then assigned one after the other: a file with "modules" but no "counter_lists" changes
// the first output and not the second. No exception derived from std::exception leaves this
// function.
void L2Exporter::ReadCounterList(std::istream& in, const std::string& path, boost::property_tree::ptree& modules,
                                 boost::property_tree::ptree& counterLists) {
    try {
        boost::property_tree::ptree root;
        boost::property_tree::read_json(in, root);
        modules = root.get_child("modules");
        counterLists = root.get_child("counter_lists");
    } catch (const boost::property_tree::json_parser_error& e) {
        // This handler has to stand before the one for std::exception, which is a base of the
        // parser's error and would otherwise take it and lose the message.
        L2_LOG(kError, "QENPARSE_CONFIG_FAILED")
            .put("[L2Exporter][%s] Failed to parse counter list file %s. Error (%s)", "L2Exporter", path.c_str(),
                 e.message().c_str());
    } catch (const std::exception&) {
        L2_LOG(kError, "QENPARSE_CONFIG_FAILED")
            .put("[L2Exporter][%s] Failed to parse counter list file %s", "L2Exporter", path.c_str());
    }
}

// Only marks the maps as outdated. They are cleared by the first update that follows, so until
// then readers still get the former entries. A channel going down changes nothing.
void L2Exporter::ChannelStatusCallback(bool up) {
    boost::recursive_mutex::scoped_lock lock(mutex_);
    L2_LOG(kVerbose, nullptr)
        .put("[L2Exporter][%s] Channel status CB: %s", "ChannelStatusCallback", up ? "up" : "down");
    if (up) {
        fullSync_ = true;
    }
}

// Updates are applied to the maps as they arrive, so nothing is left to do at a barrier, but the
// registration takes a callback for it.
void L2Exporter::MonitorBarrierCallback() {}

void L2Exporter::MonitorCallback(const keeldb::MonitorUpdateMsg& update) {
    static const char* const kOp = "MonitorCallback";
    boost::recursive_mutex::scoped_lock lock(mutex_);
    // Done before the update is looked at, so even one without content triggers the clearing.
    // Starting from empty maps keeps objects that vanished while the channel was down from
    // lingering. The flag is reset at once, or each later update would wipe what the previous ones
    // had stored.
    if (fullSync_) {
        segmentVnis_.clear();
        portAttachments_.clear();
        fullSync_ = false;
        L2_LOG(kInfo, nullptr).put("[L2Exporter][%s] Doing full sync with keeldb client", kOp);
    }
    // A delete carries the old object only.
    if (!update.has_value() && !update.has_old_value()) {
        L2_LOG(kInfo, nullptr).put("[L2Exporter][%s] Update doesn't have any info", kOp);
        return;
    }
    switch (update.object_type()) {
        case 1: {
            Parsed<keeldb::LogSwitchConfigMsg, keeldb::LogSwitchConfigOpMsg> parsed(update);
            // Code 7 is handled as a set, which reads the new object; any other code is handled as
            // a removal, which reads the old one. The ports below follow the same rule.
            if (parsed.operation.header().op_code() == 7) {
                if (!parsed.object.has_id()) {
                    L2_LOG(kVerbose, nullptr).put("[L2Exporter][%s] Set update LS doesn't have any ID", kOp);
                    return;
                }
                std::string id = IdText(parsed.object.id());
                L2_LOG(kVerbose, nullptr)
                    .put("[L2Exporter][%s] Updating LS VNI %s: %u", kOp, id.c_str(), parsed.object.vni());
                // Assignment through the index covers both a new switch and a changed VNI.
                segmentVnis_[id] = parsed.object.vni();
            } else {
                if (!parsed.old.has_id()) {
                    L2_LOG(kVerbose, nullptr).put("[L2Exporter][%s] Unset update LS doesn't have any ID", kOp);
                    return;
                }
                std::string id = IdText(parsed.old.id());
                L2_LOG(kVerbose, nullptr).put("[L2Exporter][%s] Removing LS %s", kOp, id.c_str());
                // Erasing an id that is not in the map does nothing, so a repeated removal is
                // harmless.
                segmentVnis_.erase(id);
            }
            break;
        }
        case 2: {
            Parsed<keeldb::LogSwitchPortConfigMsg, keeldb::LogSwitchPortConfigOpMsg> parsed(update);
            if (parsed.operation.header().op_code() == 7) {
                if (HasAttachment(parsed.object)) {
                    std::string id = IdText(parsed.object.id());
                    portAttachments_[id] = AttachmentKeyOf(parsed.object, id);
                    L2_LOG(kInfo, nullptr).put("[L2Exporter][%s] Updating LSP: %s", kOp, id.c_str());
                }
                // The level is tested before the call because DebugString would otherwise build
                // the text of the whole message even when nothing is logged.
                if (pyr::Logger::logLevel >= aggsvc_log::kInfo) {
                    L2_LOG(kInfo, nullptr)
                        .put("[L2Exporter][%s] Update_LSP new msg: %s", kOp, parsed.object.DebugString().c_str());
                }
            } else {
                // Only ports with an attachment are ever entered in the map, so there is nothing
                // to erase for the others.
                if (HasAttachment(parsed.old)) {
                    std::string id = IdText(parsed.old.id());
                    portAttachments_.erase(id);
                    L2_LOG(kInfo, nullptr).put("[L2Exporter][%s] Removing LSP: %s", kOp, id.c_str());
                }
                if (pyr::Logger::logLevel >= aggsvc_log::kInfo) {
                    L2_LOG(kInfo, nullptr)
                        .put("[L2Exporter][%s] Delete_LSP old msg (Operation %u): %s", kOp,
                             parsed.operation.header().op_code(), parsed.old.DebugString().c_str());
                }
            }
            break;
        }
        default:
            L2_LOG(kError, "QEN12002")
                .put("[L2Exporter][%s] Bad object_type %d", kOp, static_cast<int>(update.object_type()));
            break;
    }
}

// Fetches the agent's reply and leaves the parsing to ReadLogicalPortLines. The ports found are
// merged into the given map, which is not cleared, whereas dvsPorts is emptied first.
bool L2Exporter::GetLogicalPortMap(LogicalPortStatusMap* ports, DvsPortMap* dvsPorts, bool withDvsId) {
    static const char* const kOp = "GetLogicalPortMap";
    L2_LOG(kVerbose, nullptr)
        .put("[L2Exporter][%s] Running pyr-merrow command to get logical port info %s dvsID", kOp,
             withDvsId ? "with" : "without");
    if (ports == nullptr) {
        L2_LOG(kError, "QEN12002").put("[L2Exporter][%s] Should provide lport status map", kOp);
        return false;
    }
    std::string reply;
    if (!GetLogicalPortStatusFromMerrow(&reply)) {
        L2_LOG(kError, "QEN12003").put("[L2Exporter][%s] Unable to query pyr-merrow", kOp);
        return false;
    }
    // Emptied only after the query has succeeded, so a failed call leaves the caller's maps
    // untouched.
    if (dvsPorts != nullptr && !dvsPorts->empty()) {
        dvsPorts->clear();
    }
    ReadLogicalPortLines(reply, ports, dvsPorts, withDvsId);
    return true;
}

// Works in two passes: the first turns lines into PortLine entries, the second applies them to the
// map in sorted order. A line reads: port id, status, 15 tokens of dvs id, two tokens that are
// passed over, dvport id. Whatever stands before the first newline is skipped. A line cut short
// still counts for the fields it has, as long as id and status are there.
void L2Exporter::ReadLogicalPortLines(const std::string& reply, LogicalPortStatusMap* ports, DvsPortMap* dvsPorts,
                                      bool withDvsId) {
    static const char* const kOp = "GetLogicalPortMap";
    // Since the first line is skipped, the number of newlines is an upper limit for the port
    // lines: "h\na up\nb down" has two newlines and two ports.
    const size_t lines = static_cast<size_t>(std::count(reply.begin(), reply.end(), '\n'));
    if (dvsPorts != nullptr && withDvsId) {
        // At most one entry a line: room for all at once spares the rehashes, each a walk of the whole map.
        dvsPorts->reserve(dvsPorts->size() + lines);
    }
    // What a line does to its port's record, applied once the reply is read (below).
    struct PortLine {
        // Must not point into the line buffer, which is overwritten for each line, while these
        // entries are used after the loop.
        std::string_view id;  // within the reply
        bool up = false;
        bool hasDvsId = false;
        // An offset and not a view, because dvsIds may move in memory as it grows.
        size_t dvsIdAt = 0;  // within dvsIds
        size_t dvsIdSize = 0;
    };
    std::vector<PortLine> portLines;
    portLines.reserve(lines);
    std::string dvsIds;
    std::string line;
    std::string dvsId;
    std::string_view token;
    // Starting at the first newline drops the text before it. A reply without any newline yields
    // no ports.
    size_t at = reply.find('\n');
    while (at != std::string::npos && at + 1 <= reply.size()) {
        size_t start = at + 1;
        at = reply.find('\n', start);
        line.assign(reply, start, at == std::string::npos ? std::string::npos : at - start);
        // An empty line in the middle of the reply does not end the loop; it is logged as an error
        // below and passed over.
        if (line.empty() && at == std::string::npos) {
            break;  // the text after the last newline
        }
        L2_LOG(kVerbose, nullptr).put("[L2Exporter][%s] pyr-merrow output: %s", kOp, line.c_str());
        LineTokens tokens(line);
        if (!tokens.Next(token)) {
            L2_LOG(kError, "QEN12102").put("[L2Exporter][%s] Unable to extract logical port uuid", kOp);
            continue;
        }
        // The token lies in the copy held by line, so its position is carried over to the reply.
        // With a line starting at 7 and the token 2 characters into it, the view starts at 9 in
        // the reply.
        const std::string_view portId =
            std::string_view(reply).substr(start + (token.data() - line.data()), token.size());
        if (!tokens.Next(token)) {
            L2_LOG(kError, "QEN12102")
                .put("[L2Exporter][%s] Unable to extract status for %s", kOp, std::string(portId).c_str());
            continue;
        }
        // The entry is made as soon as id and status are known. The later exits of this round
        // therefore still report the port, only without its dvs data.
        PortLine& port = portLines.emplace_back();
        port.id = portId;
        // Any status word other than "up" counts as down.
        port.up = token == "up";
        if (!withDvsId) {
            continue;
        }
        if (tokens.AtEnd()) {
            L2_LOG(kVerbose, nullptr)
                .put("[L2Exporter][%s] Unable to get dvs id for %s", kOp, std::string(portId).c_str());
            continue;
        }
        dvsId.clear();
        if (!JoinLineTokens(tokens, &dvsId)) {
            L2_LOG(kVerbose, nullptr)
                .put("[L2Exporter][%s] Unable to extract dvsID for lport %s, got '%s'", kOp,
                     std::string(portId).c_str(), dvsId.c_str());
            continue;
        }
        port.hasDvsId = true;
        // Taken before the append, so it is the start of this id: after a first id of 44
        // characters the second one starts at 44.
        port.dvsIdAt = dvsIds.size();
        port.dvsIdSize = dvsId.size();
        dvsIds += dvsId;
        // The results of these two calls can be ignored: if either token is missing, the third
        // call fails too and the line gets no dvsPorts entry.
        tokens.Next(token);
        tokens.Next(token);
        if (!tokens.Next(token)) {
            L2_LOG(kVerbose, nullptr)
                .put("[L2Exporter][%s] Unable to get dvport id for %s", kOp, std::string(portId).c_str());
            continue;
        }
        // The key joins dvs id and dvport id; if two lines share both, the later one wins.
        if (dvsPorts != nullptr) {
            (*dvsPorts)[DvsPortKey(dvsId, std::string(token))] = std::string(portId);
        }
        L2_LOG(kVerbose, nullptr)
            .put("[L2Exporter][%s] lsp_id: %s, dvs_id: %s, dvport_id: %s", kOp, std::string(portId).c_str(),
                 dvsId.c_str(), std::string(token).c_str());
    }
    // The records are made in the map's order, so that they lie in memory in the order every later walk of the
    // map takes (a walk over records made in the agent's order jumps all over memory at 10^4 ports). Each port's
    // lines keep their reply order, and one port's lines touch no other record, so the records end as a walk of
    // the reply in its order leaves them.
    std::stable_sort(portLines.begin(), portLines.end(),
                     [](const PortLine& a, const PortLine& b) { return a.id < b.id; });
    // The sorted order lets each new record go right at the hint, which spares a search from the
    // root. The hint affects cost only, not the result, so existing records or repeated ids do no
    // harm. If an id occurs twice, the last line sets up, while a dvs id from an earlier line
    // stays unless a later line brings its own.
    auto next = ports->begin();
    for (const PortLine& port : portLines) {
        auto record = ports->try_emplace(next, std::string(port.id));
        record->second.up = port.up;
        if (port.hasDvsId) {
            record->second.dvsId.assign(dvsIds, port.dvsIdAt, port.dvsIdSize);
        }
        next = std::next(record);
    }
}

// Narrows the agent's ports to those for which the configuration database has shown an attachment.
// Only ports is narrowed: dvsPorts may still name a port that was dropped here. If the query
// fails, nothing is removed.
bool L2Exporter::GetDvsLogicalPortMap(LogicalPortStatusMap* ports, DvsPortMap* dvsPorts, bool withDvsId) {
    if (!GetLogicalPortMap(ports, dvsPorts, withDvsId)) {
        return false;
    }
    // Taken after the agent query, so that MonitorCallback is not held up while the agent answers.
    boost::recursive_mutex::scoped_lock lock(mutex_);
    for (auto it = ports->begin(); it != ports->end();) {
        if (portAttachments_.find(it->first) == portAttachments_.end()) {
            L2_LOG(kVerbose, nullptr).put("[L2Exporter][%s] Remove_LSP %s", "GetDvsLogicalPortMap", it->first.c_str());
            it = ports->erase(it);
        } else {
            ++it;
        }
    }
    return true;
}

// Copies the key while the lock is held, because an update may change or erase the entry
// afterwards. When the port is unknown, key is left alone.
bool L2Exporter::AttachmentKey(const std::string& portId, std::string* key) {
    boost::recursive_mutex::scoped_lock lock(mutex_);
    auto it = portAttachments_.find(portId);
    if (it == portAttachments_.end()) {
        return false;
    }
    *key = it->second;
    return true;
}

// False stands both for a connection that is down and for a status that could not be had; callers
// report the same port state for either.
bool L2Exporter::ControlConnectionUp(const char* operation) {
    bool up = false;
    if (!GetControlConnectionStatus(&up)) {
        L2_LOG(kError, "QEN12003").put("[L2Exporter][%s] Failed to get controller status", operation);
        return false;
    }
    return up;
}

// Without a control connection the answer is 3, whatever the agent said about the port. Otherwise
// it is 0 for up and 1 for down. State 2, for a port not found, is set by UpdateLogicalPortStatus
// itself.
int L2Exporter::PortState(const LogicalPortStatusRecord& record, bool controlUp) {
    if (!controlUp) {
        return 3;
    }
    return record.up ? 0 : 1;
}

// Accepts 1 to 47 characters. The usual 36-character text of a uuid passes; an empty id or one of
// 48 characters is refused and logged with its length.
bool L2Exporter::IsValidTarget(const std::string& id) {
    if (!id.empty() && id.size() <= 47) {
        return true;
    }
    L2_LOG(kError, "QEN12002")
        .put("[L2Exporter][%s] [%s] Bad target of length %lu", "IsValidTarget", "IsValidTarget",
             static_cast<unsigned long>(id.size()));
    return false;
}

// True for anything stat can reach, a directory included. The check goes through HostPath, as the
// later opening of the file does, so both look at the same place; the log shows the path as it was
// given.
bool L2Exporter::FileExists(const std::string& path) {
    struct stat info {};
    if (stat(pyr::HostPath(path).c_str(), &info) == 0) {
        return true;
    }
    L2_LOG(kError, "QENFILE_NOT_FOUND").put("[L2Exporter][%s] File not found at %s", "FileExists", path.c_str());
    return false;
}

// Answers for all attached ports when no targets are given, otherwise for each valid target in the
// order asked. If the agent query fails, out gets no message at all; if it succeeds, one message
// is added, even when it holds no port.
void L2Exporter::UpdateLogicalPortStatus(const Targets& targets,
                                         std::vector<boost::shared_ptr<l2::HostLogicalPortStatusMsg>>& out) {
    static const char* const kOp = "UpdateLogicalPortStatus";
    auto msg = boost::make_shared<l2::HostLogicalPortStatusMsg>();
    msg->set_timestamp(GetCurrentTimeMs());
    L2_LOG(kVerbose, nullptr)
        .put("[L2Exporter][%s] targetIdList size %lu", kOp, static_cast<unsigned long>(targets.size()));
    LogicalPortStatusMap ports;
    if (!GetDvsLogicalPortMap(&ports, nullptr, false)) {
        return;
    }
    // Asked once for the whole message, so its entries cannot disagree about the connection.
    const bool controlUp = ControlConnectionUp(kOp);
    auto add = [&msg](const std::string& id, int state) {
        l2::LogicalPortState* entry = msg->add_logical_port_states();
        entry->set_timestamp(msg->timestamp());
        entry->set_logical_port_id(id);
        entry->set_status(state);
    };
    // No else is needed: with an empty target list the loop below does not run.
    if (targets.empty()) {
        for (const auto& [id, record] : ports) {
            add(id, PortState(record, controlUp));
        }
    }
    for (size_t i = 0; i < targets.size(); ++i) {
        // The null test comes first because the id is read through the pointer. A bad target is
        // skipped and the rest are still answered.
        if (!targets[i] || !IsValidTarget(targets[i]->GetId())) {
            L2_LOG(kError, "QEN12002")
                .put("[L2Exporter][%s] Bad PullTarget in targetIdList[%d]", kOp, static_cast<int>(i));
            continue;
        }
        const std::string& id = targets[i]->GetId();
        auto it = ports.find(id);
        if (it == ports.end()) {
            L2_LOG(kTrivia, nullptr).put("[L2Exporter][%s] Logical port %s not found", kOp, id.c_str());
            // Also the answer for a port the agent knows but GetDvsLogicalPortMap removed for want
            // of an attachment. It does not depend on the control connection.
            add(id, 2);
            continue;
        }
        if (controlUp) {
            L2_LOG(kTrivia, nullptr)
                .put(it->second.up ? "[L2Exporter][%s] Logical port %s is up"
                                   : "[L2Exporter][%s] Logical port %s is down",
                     kOp, id.c_str());
        }
        add(id, PortState(it->second, controlUp));
    }
    out.push_back(msg);
}

// Unlike UpdateLogicalPortStatus, a failed agent query still returns a message here, holding the
// timestamp and no entities. The optional is therefore set on both return paths.
boost::optional<L2Exporter::StatusPtr> L2Exporter::GetLogicalPortStateGenericRuntimeMsg() {
    static const char* const kOp = "GetLogicalPortStateGenericRuntimeMsg";
    auto msg = boost::make_shared<status::GenericRuntimeStatusUpdateMsg>();
    msg->set_timestamp(GetCurrentTimeMs());
    L2_LOG(kVerbose, nullptr).put("[L2Exporter][%s] L2 Runtime Update", kOp);
    LogicalPortStatusMap ports;
    if (!GetDvsLogicalPortMap(&ports, nullptr, false)) {
        return StatusPtr(msg);
    }
    const bool controlUp = ControlConnectionUp(kOp);
    for (const auto& [id, record] : ports) {
        quorin::pyr::UuidMsg uuid;
        try {
            pyr::UuidStringToUuidMsgStrict(id, uuid);
        } catch (const std::exception&) {
            // The entity id must be a uuid; the other ports are still reported.
            L2_LOG(kWarning, nullptr)
                .put("[L2Exporter][%s] Logical port id %s is not a uuid, left out", kOp, id.c_str());
            continue;
        }
        const int state = PortState(record, controlUp);
        // Added only after the id has been converted, so a port with a bad id leaves no
        // half-filled entity in the message.
        status::EntityStatusUpdateMsg* entity = msg->add_entity_status();
        *entity->mutable_entity_id() = uuid;
        entity->mutable_logical_port_state()->set_logical_port_id(id);
        entity->mutable_logical_port_state()->set_status(state);
        L2_LOG(kVerbose, nullptr)
            .put("[L2Exporter][%s] L2 Port Status Entry timestamp:%llu port:%s status:%d", kOp,
                 static_cast<unsigned long long>(msg->timestamp()), id.c_str(), state);
    }
    return StatusPtr(msg);
}

namespace {

// Whether this node stands for a SmartNIC on which the entity is active; the list gets the demultiplexer's answer
// on a node with SmartNICs and stays as it was elsewhere.
bool OnThisNode(pyr::smartnic::demux::SNDemuxUtil* demux, int entityType, const std::string& id,
                std::list<std::string>* smartNics, const char* operation, const char* onSmartNic) {
    // Persona 1 says yes when the demultiplexer names any SmartNIC, persona 2 only when it names
    // this node's own id. With the answer {A, B}, persona 1 gets true, persona 2 gets true as B
    // and false as C. Without a demultiplexer the list becomes empty and both get false. On these
    // personas smartNics must not be null.
    const int persona = SNUtil::GetNodePersona();
    if (persona != 1 && persona != 2) {
        return false;
    }
    *smartNics = demux != nullptr ? demux->QueryActiveSmartNICID(entityType, id) : std::list<std::string>();
    if (persona == 1) {
        if (smartNics->empty()) {
            return false;
        }
        // The caller's text is used as the format, so it must hold two %s, for the operation and
        // then the id.
        L2_LOG(kVerbose, nullptr).put(onSmartNic, operation, id.c_str());
        return true;
    }
    const std::string own = SNUtil::GetSNUUIDOnSN();
    return std::find(smartNics->begin(), smartNics->end(), own) != smartNics->end();
}

}  // namespace

bool L2Exporter::GetSNListForLogicalSwitch(const std::string& id, std::list<std::string>* smartNics) {
    return OnThisNode(demux_.get(), pyr::smartnic::demux::SNDemuxUtil::kLogicalSwitch, id, smartNics,
                      "GetSNListForLogicalSwitch", "[L2Exporter][%s] Logical switch %s is on SN");
}

bool L2Exporter::GetSNListForLogicalPort(const std::string& id, std::list<std::string>* smartNics) {
    return OnThisNode(demux_.get(), pyr::smartnic::demux::SNDemuxUtil::kLogicalPort, id, smartNics,
                      "GetSNListForLogicalPort", "[L2Exporter][%s] Logical port %s is on SN");
}

// ---- the platform wrappers ----------------------------------------------------------------------------------------

bool L2Exporter::GetControlConnectionStatus(bool* isUp) {
    // Without a reporter this returns false and leaves isUp unwritten; ControlConnectionUp presets
    // its variable to false and logs the failure.
    return reporter_ && reporter_->GetControlConnectionStatus(isUp);
}

bool L2Exporter::GetLogicalPortStatusFromMerrow(std::string* reply) {
    const char* const argv[] = {"merrow/lport/status"};
    // The count must match the number of entries in argv.
    return agentClient_.RunMerrowCommand(argv, 1, reply);
}

int L2Exporter::MonitorGetAllCounters(uint32_t vni, ObsrvCounterList** out) {
    return OBSRVQRK_MonitorGetAllCounters(vni, out);
}

void L2Exporter::FreeMonitorCountersList(ObsrvCounterList* list) { OBSRVQRK_FreeMonitorCountersList(list); }

namespace {
// The result points into the list, so the list may be released only after the call using the name
// has returned. The list must hold at least one switch.
const char* FirstSwitchName(const Ovl2SwitchList* switches) {
    return reinterpret_cast<const char*>(switches->switches + OVL2QRK_SWITCH_NAME_OFFSET);
}
}  // namespace

int L2Exporter::GetSwitches(Ovl2SwitchList** out) { return OVL2QRK_GetSwitches(out, 0); }

void L2Exporter::ReleaseSwitches(Ovl2SwitchList* list) { OVL2QRK_ReleaseSwitches(list); }

// Queries the first switch of the list only, however many it holds. The table goes back through
// ReleaseBridgeTable.
int L2Exporter::GetBridgeTable(Ovl2SwitchList* switches, uint32_t vni, Ovl2Table** out) {
    return OVL2QRK_GetBridgeTable(FirstSwitchName(switches), vni, out);
}

void L2Exporter::ReleaseBridgeTable(Ovl2Table* table) { OVL2QRK_ReleaseBridgeTable(table); }

int L2Exporter::GetVTEPTable(Ovl2SwitchList* switches, uint32_t vni, Ovl2Table** out) {
    return OVL2QRK_GetVTEPTable(FirstSwitchName(switches), vni, nullptr, 0, out, 0);
}

void L2Exporter::ReleaseVTEPTable(Ovl2Table* table) { OVL2QRK_ReleaseVTEPTable(table); }

int L2Exporter::Open(const char* path, int flags) { return pyr::kdev::Open(path, flags); }

int L2Exporter::Close(int fd) { return pyr::kdev::Close(fd); }

int L2Exporter::Ioctl(int fd, int request, void* argument) {
    // Widening through long extends the sign: where long has 64 bits, a request with the int bits
    // 0x80000001 arrives as 0xFFFFFFFF80000001.
    return pyr::kdev::Ioctl(fd, static_cast<unsigned long>(static_cast<long>(request)), argument);
}

int L2Exporter::GetSwSecExportStats(void* records, uint32_t count, void* error) {
    // The leading :: is essential: without it the name would resolve to this member, which would
    // then call itself without end.
    return ::GetSwSecExportStats(records, count, error);
}
