#pragma once

#include <set>
#include <string>
#include <unordered_map>

#include "aggsvc/IStatsStoreFactory.h"
#include "aggsvc/TargetMetaData.h"

// Level errors of one request, and target errors routed to the target stores of the factory that created it.
class ErrorStoreImpl : public IErrorStore {
public:
    using LevelErrors = std::unordered_map<std::string, boost::shared_ptr<std::set<int>>>;
    // A cell holding the creating factory, shared with that factory, which clears it when it is destroyed:
    // an error store kept beyond its factory then refuses target errors instead of reaching a freed object.
    using FactoryRef = boost::shared_ptr<IStatsStoreFactory*>;

    explicit ErrorStoreImpl(IStatsStoreFactory* factory);
    explicit ErrorStoreImpl(const FactoryRef& factory);

    int AddTargetError(const std::string& targetId, const std::string& targetType, const std::string& parentId,
                       const std::string& parentType, int code) override;
    int AddTargetTypeError(const std::string& targetType, const std::string& parentId, const std::string& parentType,
                           int code) override;
    int AddParentIdError(const std::string& parentId, const std::string& parentType, int code) override;
    int AddParentTypeError(const std::string& parentType, int code) override;
    int AddTargetError(int statType, const std::string& targetId, const std::string& parentId, int code) override;

    bool IsMarkedForError(const TargetMetaData& meta) const;
    bool IsMarkedForError(const TargetMetaDataNew& meta) const;

    const boost::shared_ptr<LevelErrors>& GetLevelErrors() const { return levelErrors_; }

private:
    void AddLevelError(const std::string& key, int code);
    IStatsStoreFactory* Factory() const { return factory_ ? *factory_ : nullptr; }

    boost::shared_ptr<LevelErrors> levelErrors_;
    FactoryRef factory_;
};
