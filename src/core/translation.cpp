/*
 * Builds one translation request from the trimmed user text and a target-language code, then sends
 * it as a single blocking request through a ResponsesClient. The endpoint base and model are read
 * under the settings lock, and the API key comes from the secret store. Empty text, or a missing
 * base or key, fails with std::invalid_argument before any request is made.
 */
#include "core/translation.h"

#include <algorithm>
#include <stdexcept>

#include "core/secret_store.h"
#include "core/settings.h"
#include "core/text.h"

namespace qm {
namespace {

constexpr const char* EMPTY_CONTENT = "请输入需要翻译的内容";
constexpr const char* NOT_CONFIGURED = "请先完成 Codex 配置";

// An empty code falls back to the first entry of LANGUAGES. An unknown code goes into the prompt
// as written, so "de" stays "de".
std::string language_name(const std::string& code) {
    if (code.empty()) {
        return LANGUAGES.front().second;
    }
    for (const auto& [known, name] : LANGUAGES) {
        if (known == code)
            return name;
    }
    return code;
}

}  // namespace

TranslationService::TranslationService(AppSettings& settings, SecretStore& secrets,
                                       ResponsesClient::Opener opener)
    : settings_(settings), secrets_(secrets), opener_(std::move(opener)) {}

std::string TranslationService::translate(const std::string& content,
                                          const std::string& target_language) const {
    const std::string source = text::trim(content);
    if (source.empty()) {
        throw std::invalid_argument(EMPTY_CONTENT);
    }
    const std::string language = language_name(target_language);
    std::string api_base;
    std::string model;
    {
        // Both settings are copied while the lock is held, so the request itself runs without
        // holding it.
        auto held = settings_.lock();
        api_base = settings_.codex_api_base;
        model = settings_.codex_model;
    }
    const std::string key = secrets_.get(SECRET_CODEX_API_KEY);
    if (text::trim(api_base).empty() || text::trim(key).empty()) {
        throw std::invalid_argument(NOT_CONFIGURED);
    }
    const std::string prompt = "请把下面内容翻译为" + language +
                               "。只返回翻译结果，不添加解释。代码块、命令、URL、文件路径、变量名、"
                               "产品名和数字必须原样保留；"
                               "如果内容已经是目标语言，只做必要的通顺整理。\n\n" +
                               source;
    // The budget is twice the source's code-point count, clamped to [MIN_OUTPUT_TOKENS,
    // MAX_OUTPUT_TOKENS]. For example, 100 characters give 200, raised to 300, and 2500 give 5000,
    // cut to 4000.
    const std::size_t length = text::code_point_count(source);
    const int budget = static_cast<int>(
        std::clamp<std::size_t>(length * 2, static_cast<std::size_t>(MIN_OUTPUT_TOKENS),
                                static_cast<std::size_t>(MAX_OUTPUT_TOKENS)));
    // A fresh client is built on each call from the copied base, the key and the stored opener.
    ResponsesClient client(api_base, key, opener_);
    return client.complete(prompt, model, budget).text;
}

}  // namespace qm
