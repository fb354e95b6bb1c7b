#pragma once

// Translation of a piece of text through the Responses endpoint that Codex is set up with.

#include <string>
#include <utility>
#include <vector>

#include "core/responses_client.h"

namespace qm {

class AppSettings;
class SecretStore;

// Target codes and the names put into the instruction, in the order the dialog lists them.
inline const std::vector<std::pair<std::string, std::string>> LANGUAGES{
    {"zh-CN", "简体中文"}, {"en", "English"}, {"fr", "Français"},
    {"ru", "Русский"},     {"ja", "日本語"},  {"vi", "Tiếng Việt"}};

class TranslationService {
  public:
    static constexpr int MIN_OUTPUT_TOKENS = 300;
    static constexpr int MAX_OUTPUT_TOKENS = 4000;

    // `opener` is for tests; empty means the platform's HTTP client.
    TranslationService(AppSettings& settings, SecretStore& secrets,
                       ResponsesClient::Opener opener = {});

    // Blocking (one request). std::invalid_argument for empty content, a missing
    // configuration or model; ResponsesError for failures of the request.
    std::string translate(const std::string& content,
                          const std::string& target_language = "zh-CN") const;

  private:
    AppSettings& settings_;
    SecretStore& secrets_;
    ResponsesClient::Opener opener_;
};

}  // namespace qm
