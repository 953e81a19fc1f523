/*
 * Joins the parts verbatim: rx, app and a give rx{app=a}.
 */
#include "qen/QenRpcTypes.h"

namespace pyr {

std::string MetricInstanceName(const std::string& name, const std::string& tagKey, const std::string& tagValue) {
    return name + "{" + tagKey + "=" + tagValue + "}";
}

}  // namespace pyr
