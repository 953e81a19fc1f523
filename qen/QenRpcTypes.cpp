#include "qen/QenRpcTypes.h"

namespace pyr {

QenCounter::QenCounter(metrics::MetricRegistry&, const std::string& name, const std::string& appTag)
    : name_(appTag.empty() ? name : name + "{app=" + appTag + "}") {}

QenCounter& QenCounter::operator++() {
    value_.fetch_add(1);
    return *this;
}

}  // namespace pyr
