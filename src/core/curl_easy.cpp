#include "core/curl_easy.h"

#include <memory>
#include <stdexcept>
#include <string>

#include "platform/module.h"
#include "platform/system.h"

namespace qm::curl {
namespace {

struct Loaded {
    std::unique_ptr<platform::Module> module;
    Api api{};
};

template <class Function>
void bind(const platform::Module& module, Function*& slot, const char* name) {
    void* address = module.symbol(name);
    if (address == nullptr) {
        throw std::runtime_error(std::string("网络组件 libcurl 缺少 ") + name);
    }
    slot = reinterpret_cast<Function*>(address);
}

Loaded load() {
    Loaded loaded;
    try {
        loaded.module =
            platform::load_module(platform::is_windows() ? "libcurl.dll" : "libcurl.so.4");
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("网络组件 libcurl 无法加载：") + e.what());
    }
    const platform::Module& m = *loaded.module;
    Api& a = loaded.api;
    bind(m, a.global_init, "curl_global_init");
    bind(m, a.easy_init, "curl_easy_init");
    bind(m, a.easy_setopt, "curl_easy_setopt");
    bind(m, a.easy_perform, "curl_easy_perform");
    bind(m, a.easy_getinfo, "curl_easy_getinfo");
    bind(m, a.easy_cleanup, "curl_easy_cleanup");
    bind(m, a.easy_strerror, "curl_easy_strerror");
    bind(m, a.free, "curl_free");
    bind(m, a.slist_append, "curl_slist_append");
    bind(m, a.slist_free_all, "curl_slist_free_all");
    bind(m, a.url, "curl_url");
    bind(m, a.url_cleanup, "curl_url_cleanup");
    bind(m, a.url_get, "curl_url_get");
    bind(m, a.url_set, "curl_url_set");
    a.global_init(CURL_GLOBAL_DEFAULT);
    return loaded;
}

}  // namespace

const Api& api() {
    // A failed load throws out of the initialiser, so the next call tries again. The library
    // stays loaded until the process ends: threads may still be inside it at exit.
    static const Loaded* loaded = new Loaded(load());
    return loaded->api;
}

}  // namespace qm::curl
