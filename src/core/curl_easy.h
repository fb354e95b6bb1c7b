#pragma once

// The libcurl pieces every HTTP client of the core shares: one global initialisation and an
// easy handle that frees itself and its header list.

#include <curl/curl.h>

#include <mutex>

namespace qm {

inline void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlEasy {
    CURL* handle = curl_easy_init();
    curl_slist* headers = nullptr;

    CurlEasy() = default;
    CurlEasy(const CurlEasy&) = delete;
    CurlEasy& operator=(const CurlEasy&) = delete;
    ~CurlEasy() {
        curl_slist_free_all(headers);
        if (handle)
            curl_easy_cleanup(handle);
    }
};

}  // namespace qm
