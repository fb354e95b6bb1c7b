/*
 * Loads libcurl at run time and binds the fourteen entry points the core calls into one table of
 * function pointers. load opens the platform's library file, binds each symbol by name and only
 * then runs the global initialisation. api keeps the result in a function-local static that is
 * never freed, so every caller shares one table.
 */
#include "core/curl_easy.h"

#include <memory>
#include <stdexcept>
#include <string>

#include "platform/module.h"
#include "platform/system.h"

namespace qm::curl {
namespace {

constexpr std::string_view kComponent = "网络组件 libcurl";

using Loaded = platform::BoundLibrary<Api>;

Loaded load() {
    Loaded loaded;
    const platform::Module& m =
        loaded.load(platform::is_windows() ? "libcurl.dll" : "libcurl.so.4", kComponent);
    Api& a = loaded.api;
    platform::bind_symbol(m, a.global_init, "curl_global_init", kComponent);
    platform::bind_symbol(m, a.easy_init, "curl_easy_init", kComponent);
    platform::bind_symbol(m, a.easy_setopt, "curl_easy_setopt", kComponent);
    platform::bind_symbol(m, a.easy_perform, "curl_easy_perform", kComponent);
    platform::bind_symbol(m, a.easy_getinfo, "curl_easy_getinfo", kComponent);
    platform::bind_symbol(m, a.easy_cleanup, "curl_easy_cleanup", kComponent);
    platform::bind_symbol(m, a.easy_strerror, "curl_easy_strerror", kComponent);
    platform::bind_symbol(m, a.free, "curl_free", kComponent);
    platform::bind_symbol(m, a.slist_append, "curl_slist_append", kComponent);
    platform::bind_symbol(m, a.slist_free_all, "curl_slist_free_all", kComponent);
    platform::bind_symbol(m, a.url, "curl_url", kComponent);
    platform::bind_symbol(m, a.url_cleanup, "curl_url_cleanup", kComponent);
    platform::bind_symbol(m, a.url_get, "curl_url_get", kComponent);
    platform::bind_symbol(m, a.url_set, "curl_url_set", kComponent);
    // Runs only after every symbol above is bound, so a missing symbol throws before libcurl is
    // initialised.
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
