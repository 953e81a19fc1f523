/*
 * Records errors at two scopes. A target error goes straight to that target's own store, fetched
 * through the factory. An error on a target type, a parent id or a parent type is kept in
 * levelErrors_ under a composed key, which IsMarkedForError later looks up, so a mark affects only
 * checks made after it was added. The level methods return 0 on success, and the add methods
 * answer -3007 to a code outside their range and -1006 to unusable arguments.
 */
#include "aggsvc/ErrorStoreImpl.h"

#include <boost/make_shared.hpp>

#include "aggsvc/AggSvcLog.h"

using namespace aggsvc_log;

namespace {

// Every level accepts its own range and the custom codes at or below -5000.
bool CodeAccepted(int code, int upper, int lower) { return code <= -5000 || (code <= upper && code >= lower); }

// Joins the parts in the order given, and a missing part stays empty while both colons remain. A
// parent type "Host" with id "7" gives "Host:7:", and the type alone gives "Host::", so keys of
// different levels stay distinct. Writers and IsMarkedForError must pass the parts in the same
// order, or marks are not found. The 2 in the reserve is for the colons.
std::string LevelKey(const std::string& first, const std::string& second, const std::string& third) {
    std::string key;
    key.reserve(first.size() + second.size() + third.size() + 2);
    key.append(first).append(1, ':').append(second).append(1, ':').append(third);
    return key;
}

}  // namespace

// The cell made here belongs to this store alone, so nothing outside clears it. A caller using
// this constructor must keep the factory alive for as long as target errors may be added.
ErrorStoreImpl::ErrorStoreImpl(IStatsStoreFactory* factory)
    : ErrorStoreImpl(boost::make_shared<IStatsStoreFactory*>(factory)) {}

ErrorStoreImpl::ErrorStoreImpl(const FactoryRef& factory)
    : levelErrors_(boost::make_shared<LevelErrors>()), factory_(factory) {}

// The result on success is whatever the target store's AddError returns. The code is checked
// before the lookup, so a rejected code never reaches the factory.
int ErrorStoreImpl::AddTargetError(const std::string& targetId, const std::string& targetType,
                                   const std::string& parentId, const std::string& parentType, int code) {
    static const char kName[] = "AddTargetError";
    // Both bounds are inclusive: -1000 and -1999 pass, -2000 returns -3007, and -5000 passes as a
    // custom code.
    if (!CodeAccepted(code, -1000, -1999)) {
        AGG_LOG(kError)
            .tag("errorCode:QEN10043")
            .put("[%s]: Error code %d out of valid range [%d, %d] and is not a custom error code.", kName, code, -1000,
                 -1999);
        return -3007;
    }
    AGG_LOG(kVerbose).put("[%s]: Trying to locate targetStatsStore of target [%s:%s:%s:%s] to report error [%d]", kName,
                          parentType.c_str(), parentId.c_str(), targetType.c_str(), targetId.c_str(), code);
    // The pointer is null once the cell has been cleared. The store then stays null as well, so a
    // vanished factory and a refused lookup both end in the -1006 below.
    IStatsStoreFactory* factory = Factory();
    boost::shared_ptr<ITargetStatsStore> store;
    if (factory != nullptr) {
        store = factory->GetTargetStatsStore(targetId, targetType, parentId, parentType);
    }
    if (!store) {
        AGG_LOG(kError).tag("errorCode:QEN10044").put("[%s]: Getting Target store failed, check arguments", kName);
        return -1006;
    }
    AGG_LOG(kInfo).put("[%s]: Adding target error [%d] for [%s:%s:%s:%s]", kName, code, parentType.c_str(),
                       parentId.c_str(), targetType.c_str(), targetId.c_str());
    return store->AddError(code);
}

// Works like the string overload, with statType standing in for the two type names. The checks,
// their order and the return codes are the same, so keep the two in step.
int ErrorStoreImpl::AddTargetError(int statType, const std::string& targetId, const std::string& parentId, int code) {
    static const char kName[] = "AddTargetError";
    if (!CodeAccepted(code, -1000, -1999)) {
        AGG_LOG(kError)
            .tag("errorCode:QEN10043")
            .put("[%s]: Error code %d out of valid range [%d, %d] and is not a custom error code.", kName, code, -1000,
                 -1999);
        return -3007;
    }
    AGG_LOG(kVerbose).put("[%s]: Trying to locate targetStatsStore of target [%d:%s:%s] to report error [%d]", kName,
                          statType, parentId.c_str(), targetId.c_str(), code);
    IStatsStoreFactory* factory = Factory();
    boost::shared_ptr<ITargetStatsStore> store;
    if (factory != nullptr) {
        store = factory->GetTargetStatsStore(statType, targetId, parentId);
    }
    if (!store) {
        AGG_LOG(kError).tag("errorCode:QEN10044").put("[%s]: Getting Target store failed, check arguments", kName);
        return -1006;
    }
    AGG_LOG(kInfo).put("[%s]: Adding target error [%d] for [%d:%s:%s]", kName, code, statType, parentId.c_str(),
                       targetId.c_str());
    return store->AddError(code);
}

// Arguments are tested before the code, the reverse of AddTargetError, so a call with both wrong
// returns -1006 and not -3007.
int ErrorStoreImpl::AddTargetTypeError(const std::string& targetType, const std::string& parentId,
                                       const std::string& parentType, int code) {
    static const char kName[] = "AddTargetTypeError";
    if (targetType.empty()) {
        AGG_LOG(kError).tag("errorCode:QEN10044").put("[%s]: Input targetType is empty", kName);
        return -1006;
    }
    // True when exactly one of the two is empty. Both empty is allowed: target type "Disk" then
    // gets the key "::Disk", which for TargetMetaData matches only targets that have no parent
    // either, not disks under every parent.
    if (parentType.empty() != parentId.empty()) {
        AGG_LOG(kError)
            .tag("errorCode:QEN10044")
            .put("[%s]: ParentType and ParentId either both should beempty or both should be non-empty", kName);
        return -1006;
    }
    if (!CodeAccepted(code, -2000, -2999)) {
        AGG_LOG(kError)
            .tag("errorCode:QEN10043")
            .put("[%s]: Error code %d out of valid range [%d, %d]", kName, code, -2000, -2999);
        return -3007;
    }
    std::string key = LevelKey(parentType, parentId, targetType);
    AGG_LOG(kVerbose).put("[%s]: Adding target type level error [%d] for [%s]", kName, code, key.c_str());
    AddLevelError(key, code);
    return 0;
}

int ErrorStoreImpl::AddParentIdError(const std::string& parentId, const std::string& parentType, int code) {
    static const char kName[] = "AddParentIdError";
    if (parentId.empty() || parentType.empty()) {
        AGG_LOG(kError).tag("errorCode:QEN10044").put("[%s]: ParentType or ParentId is empty", kName);
        return -1006;
    }
    if (!CodeAccepted(code, -3000, -3999)) {
        AGG_LOG(kError)
            .tag("errorCode:QEN10043")
            .put("[%s]: Error code %d out of valid range [%d, %d]\n", kName, code, -3000, -3999);
        return -3007;
    }
    // The empty third part makes the mark cover every target type under this parent, because
    // IsMarkedForError builds the same shortened key from a target's metadata.
    std::string key = LevelKey(parentType, parentId, std::string());
    AGG_LOG(kVerbose).put("[%s]: Adding parentId level error [%d] for [%s]", kName, code, key.c_str());
    AddLevelError(key, code);
    return 0;
}

int ErrorStoreImpl::AddParentTypeError(const std::string& parentType, int code) {
    static const char kName[] = "AddParentTypeError";
    if (parentType.empty()) {
        AGG_LOG(kError).tag("errorCode:QEN10044").put("[%s]: ParentType is empty", kName);
        return -1006;
    }
    if (!CodeAccepted(code, -4000, -4999)) {
        AGG_LOG(kError)
            .tag("errorCode:QEN10043")
            .put("[%s]: Error code %d out of valid range [%d, %d]\n", kName, code, -4000, -4999);
        return -3007;
    }
    // With id and target type left empty, a single entry covers all parents of this type and the
    // targets below them.
    std::string key = LevelKey(parentType, std::string(), std::string());
    AGG_LOG(kVerbose).put("[%s]: Adding parentType level error [%d] for [%s]", kName, code, key.c_str());
    AddLevelError(key, code);
    return 0;
}

void ErrorStoreImpl::AddLevelError(const std::string& key, int code) {
    // Indexing inserts a null pointer for a new key, so the set has to be created before the
    // insert below. Holding the reference lets the new set land in the map without a second
    // lookup. A code reported twice under one key is stored once.
    boost::shared_ptr<std::set<int>>& codes = (*levelErrors_)[key];
    if (!codes) {
        codes = boost::make_shared<std::set<int>>();
    }
    codes->insert(code);
}

bool ErrorStoreImpl::IsMarkedForError(const TargetMetaData& meta) const {
    static const char kName[] = "IsMarkedForError";
    // Only the presence of a key counts, never its codes.
    if (!levelErrors_->empty()) {
        // The three keys are built only when some mark exists, which spares the string work for
        // the usual error-free request. They run from narrowest to widest; the order decides which
        // level is logged, not the result. Each text must keep its two string placeholders, since
        // it is used as the format below.
        struct Level {
            std::string key;
            const char* text;
        } levels[] = {
            {LevelKey(meta.parentType, meta.parentId, meta.targetType),
             "[%s]: Target [%s] marked for error at target type level"},
            {LevelKey(meta.parentType, meta.parentId, std::string()),
             "[%s]: Target [%s] marked for error at parent Id level"},
            {LevelKey(meta.parentType, std::string(), std::string()),
             "[%s]: Target [%s] marked for error at parent type level"},
        };
        for (const Level& level : levels) {
            if (levelErrors_->count(level.key) != 0) {
                AGG_LOG(kVerbose).put(level.text, kName, meta.GetKey().c_str());
                return true;
            }
        }
    }
    AGG_LOG(kVerbose).put("[%s]: Target [%s] was not marked for error at any level", kName, meta.GetKey().c_str());
    return false;
}

// Makes one lookup with the key the metadata builds itself, without trying shortened parent keys
// as the other overload does.
bool ErrorStoreImpl::IsMarkedForError(const TargetMetaDataNew& meta) const {
    static const char kName[] = "IsMarkedForError";
    std::string key = meta.GetKey();
    if (levelErrors_->count(key) != 0) {
        AGG_LOG(kVerbose).put("[%s]: Target [%s] marked for error at target type level", kName, key.c_str());
        return true;
    }
    AGG_LOG(kVerbose).put("[%s]: Target [%s] was not marked for error at any level", kName, key.c_str());
    return false;
}
