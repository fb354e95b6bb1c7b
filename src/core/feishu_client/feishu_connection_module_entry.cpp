// The exported entry of the Feishu connection module (built as its own shared library).

#include "core/feishu_client/feishu_connection_module.h"

QM_MODULE_EXPORT const qm::modules::TableHead* qm_feishu_connection_module_api() {
    static const qm::feishu::ConnectionModuleApi api{
        .head = {qm::feishu::kConnectionModuleVersion},
        .make_engine = &qm::feishu::make_beast_engine,
    };
    return &api.head;
}
