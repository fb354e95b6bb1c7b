#include "core/feishu_client/feishu_connection_module.h"

namespace qm::feishu {

const ConnectionModuleApi& connection_module() {
    // A failed load throws out of the initialiser, so a later call tries again.
    static const ConnectionModuleApi& api = reinterpret_cast<const ConnectionModuleApi&>(
        modules::load("quenmoral-feishu", kConnectionEntryName, kConnectionModuleVersion,
                      "飞书连接组件没有安装完整"));
    return api;
}

LongConnection::LongConnection(AppCredentials credentials, EventHandler on_event, Log log)
    : LongConnection(std::move(credentials), std::move(on_event), std::move(log), Options{}) {}

LongConnection::LongConnection(AppCredentials credentials, EventHandler on_event, Log log,
                               Options options) {
    // A bad domain is refused before anything is loaded.
    check_domain(credentials.domain);
    engine_ = connection_module().make_engine(std::move(credentials), std::move(on_event),
                                              std::move(log), std::move(options));
}

LongConnection::~LongConnection() {
    stop();
}

void LongConnection::run() {
    engine_->run();
}

void LongConnection::stop() {
    engine_->stop();
}

}  // namespace qm::feishu
