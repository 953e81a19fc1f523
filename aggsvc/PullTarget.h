#pragma once

#include <string>

// One target id of a client-data pull.
class PullTarget {
public:
    explicit PullTarget(const std::string& id) : id_(id) {}
    virtual ~PullTarget() = default;

    const std::string& GetId() const { return id_; }

private:
    std::string id_;
};
