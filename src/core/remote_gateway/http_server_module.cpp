#include "core/remote_gateway/http_server.h"

#include <utility>

namespace qm::gateway {

std::unique_ptr<HttpServer> make_http_server(RequestHandler handler, RefusalHandler refusal,
                                             HttpLimits limits) {
    // A failed load throws out of the initialiser, so a later start tries again.
    static const ServerModuleApi& api = reinterpret_cast<const ServerModuleApi&>(modules::load(
        "quenmoral-gateway", kServerModuleEntry, kServerModuleVersion, "手机访问组件没有安装完整"));
    return api.make(std::move(handler), std::move(refusal), limits);
}

}  // namespace qm::gateway
