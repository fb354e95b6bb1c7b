#pragma once

// What the window's panels share with the window: the long-lived components (MainWindow owns
// them) and the window-thread state that outlives a rebuild of the panels.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <QString>
#include <QVariant>

#include "app/texts.h"
#include "core/audit.h"
#include "core/codex_config.h"
#include "core/codex_runtime.h"
#include "core/codex_service.h"
#include "core/secret_store.h"
#include "core/settings.h"
#include "core/translation.h"
#include "core/window_state.h"

class QComboBox;
class QWidget;

namespace qm::app {

struct WindowContext {
    AppSettings& settings;
    SecretStore& secrets;
    AuditStore& audit;
    CodexRuntimeManager& runtime_manager;
    CodexConfigManager& config_manager;
    TranslationService& translation_service;
    CodexService& service;
    SharedWindowState& shared_state;

    // The Codex conversation the next desktop task continues. Window thread only.
    std::optional<std::string> current_conversation_id;
    // The running task's latest progress and when it arrived. Window thread only.
    std::optional<TaskProgress> running_progress;
    std::chrono::steady_clock::time_point progress_received{};

    // The text of `key` in the current interface language (see lookup_text).
    std::string t(std::string_view key, const TextValues& values = {}) const;
    QString tq(std::string_view key, const TextValues& values = {}) const;
};

// Selects the entry whose data equals `value`, else the first one.
void select_combo_data(QComboBox* combo, const QVariant& value);

// A choice that holds in memory but could not be written: tells the user, when there is an
// error to tell.
void report_unsaved(QWidget* parent, const std::optional<std::string>& save_error);

}  // namespace qm::app
