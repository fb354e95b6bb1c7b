#pragma once

// The libcurl pieces every HTTP client of the core shares. libcurl and the TLS, LDAP and
// Kerberos libraries behind it are loaded on the first request, not at start-up.

#include <curl/curl.h>

namespace qm::curl {

// The calls we make, bound from the library once it is loaded.
struct Api {
    CURLcode (*global_init)(long flags);
    CURL* (*easy_init)();
    CURLcode (*easy_setopt)(CURL* handle, CURLoption option, ...);
    CURLcode (*easy_perform)(CURL* handle);
    CURLcode (*easy_getinfo)(CURL* handle, CURLINFO info, ...);
    void (*easy_cleanup)(CURL* handle);
    const char* (*easy_strerror)(CURLcode code);
    void (*free)(void* pointer);
    curl_slist* (*slist_append)(curl_slist* list, const char* line);
    void (*slist_free_all)(curl_slist* list);
    CURLU* (*url)();
    void (*url_cleanup)(CURLU* handle);
    CURLUcode (*url_get)(const CURLU* handle, CURLUPart part, char** value, unsigned flags);
    CURLUcode (*url_set)(CURLU* handle, CURLUPart part, const char* value, unsigned flags);
};

// Loads and initialises libcurl on the first call (any thread); later calls return the same
// table. Throws std::runtime_error when the library or one of its calls is missing.
const Api& api();

template <class... Args>
CURLcode easy_setopt(CURL* handle, CURLoption option, Args... args) {
    return api().easy_setopt(handle, option, args...);
}

template <class... Args>
CURLcode easy_getinfo(CURL* handle, CURLINFO info, Args... args) {
    return api().easy_getinfo(handle, info, args...);
}

inline CURL* easy_init() {
    return api().easy_init();
}
inline CURLcode easy_perform(CURL* handle) {
    return api().easy_perform(handle);
}
inline void easy_cleanup(CURL* handle) {
    api().easy_cleanup(handle);
}
inline const char* easy_strerror(CURLcode code) {
    return api().easy_strerror(code);
}
inline void free(void* pointer) {
    api().free(pointer);
}
inline curl_slist* slist_append(curl_slist* list, const char* line) {
    return api().slist_append(list, line);
}
inline void slist_free_all(curl_slist* list) {
    api().slist_free_all(list);
}
inline CURLU* url() {
    return api().url();
}
inline void url_cleanup(CURLU* handle) {
    api().url_cleanup(handle);
}
inline CURLUcode url_get(const CURLU* handle, CURLUPart part, char** value, unsigned flags) {
    return api().url_get(handle, part, value, flags);
}
inline CURLUcode url_set(CURLU* handle, CURLUPart part, const char* value, unsigned flags) {
    return api().url_set(handle, part, value, flags);
}

}  // namespace qm::curl

namespace qm {

inline void init_curl_once() {
    curl::api();
}

struct CurlEasy {
    CURL* handle = curl::easy_init();
    curl_slist* headers = nullptr;

    CurlEasy() = default;
    CurlEasy(const CurlEasy&) = delete;
    CurlEasy& operator=(const CurlEasy&) = delete;
    ~CurlEasy() {
        curl::slist_free_all(headers);
        if (handle)
            curl::easy_cleanup(handle);
    }
};

}  // namespace qm
