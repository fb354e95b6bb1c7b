#pragma once

// The program's one window. It creates and owns every long-lived component, lays out its
// panels, and is the only place where background work meets the widgets (through Bridge).

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMainWindow>
#include <QPointer>
#include <QPushButton>
#include <QString>
#include <QTextEdit>

#include "app/bridge.h"
#include "app/runtime_strip.h"
#include "app/texts.h"
#include "core/audit.h"
#include "core/codex_config.h"
#include "core/codex_runtime.h"
#include "core/codex_service.h"
#include "core/secret_store.h"
#include "core/settings.h"
#include "core/translation.h"

class QCloseEvent;
class QFrame;
class QMenu;
class QSystemTrayIcon;
class QTimer;

namespace qm::app {

inline constexpr int RECENT_TASK_ROWS = 20;
inline constexpr std::size_t ROW_PROMPT_LENGTH = 58;
inline constexpr std::size_t RESULT_BOX_LENGTH = 8000;
inline constexpr const char* EMPTY_TASK_LIST_ROW = "还没有任务，先安排一项工作。";
inline constexpr const char* ROW_SEPARATOR = "  ·  ";

class MainWindow : public QMainWindow {
    Q_OBJECT

  public:
    // Builds the whole program; errors of the settings folder or the audit log end the start
    // with their exception.
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    // Components, shared with the panels of the window.
    AppSettings& settings() const { return *settings_; }
    SecretStore& secrets() const { return *secrets_; }
    AuditStore& audit() const { return *audit_; }
    CodexRuntimeManager& runtime_manager() const { return *runtime_manager_; }
    CodexConfigManager& config_manager() const { return *config_manager_; }
    TranslationService& translation_service() const { return *translation_service_; }
    CodexService& service() const { return *service_; }
    Bridge& bridge() const { return *bridge_; }

    // The text of `key` in the current interface language (see lookup_text).
    std::string t(std::string_view key, const TextValues& values = {}) const;
    QString tq(std::string_view key, const TextValues& values = {}) const;

    // The high-risk blocking switch: on at every start, never stored; read by other threads.
    bool safe_mode_enabled() const { return safe_mode_enabled_.load(); }
    void set_safe_mode_enabled(bool enabled) { safe_mode_enabled_.store(enabled); }

    // The Codex conversation the next desktop task continues.
    const std::optional<std::string>& current_conversation_id() const {
        return current_conversation_id_;
    }
    void set_current_conversation_id(std::optional<std::string> id) {
        current_conversation_id_ = std::move(id);
    }

    // Widgets of the current build of the content (replaced by every rebuild).
    QLabel* page_title() const { return page_title_; }
    QComboBox* language_combo() const { return language_combo_; }
    QPushButton* theme_button() const { return theme_button_; }
    QLabel* resume_hint() const { return resume_hint_; }
    QTextEdit* prompt_edit() const { return prompt_; }
    QLineEdit* workspace_edit() const { return workspace_; }
    QPushButton* choose_button() const { return choose_button_; }
    QPushButton* run_button() const { return run_button_; }
    QPushButton* stop_button() const { return stop_button_; }
    QListWidget* task_list() const { return tasks_; }
    QFileDialog* workspace_dialog() const { return workspace_dialog_; }
    QSystemTrayIcon* tray() const { return tray_; }

    // Log callbacks for components that run on other threads: they only emit log_signal,
    // so the line reaches append_log on the window thread.
    LogCallback thread_log_callback() const;
    std::function<void(const std::string& message)> channel_log_callback() const;

    // Selects the entry whose data equals `value`, else the first one.
    static void _select_combo_data(QComboBox* combo, const QVariant& value);

  public slots:
    void build_ui();
    void build_tray();
    void show_normal();
    void apply_style();
    void update_theme_icon();
    void change_language();
    void toggle_theme();

    void choose_workspace();
    void set_workspace(const QString& selected);
    void run_prompt();
    void update_task(const qm::Task& task);
    void rebuild_task_list();
    void show_task_result(QListWidgetItem* item);
    void stop_task();

    // The window's log sink: every line becomes an audit row of category "runtime".
    void append_log(const QString& level, const QString& message, const QString& channel);

  protected:
    void closeEvent(QCloseEvent* event) override;

    // Seams to the desktop shell, replaced in tests.
    virtual bool system_tray_available() const;
    virtual void show_tray_message(const QString& title, const QString& text);
    virtual void quit_application();

  private:
    QFrame* build_top_bar();
    QFrame* build_task_card();
    QFrame* build_recent_card();
    std::string theme() const;
    // Saves the settings; a failure is shown to the user and reported as false.
    bool save_settings();

    std::unique_ptr<AppSettings> settings_;
    std::unique_ptr<SecretStore> secrets_;
    std::unique_ptr<AuditStore> audit_;
    std::shared_ptr<CodexRuntimeManager> runtime_manager_;
    std::unique_ptr<CodexConfigManager> config_manager_;
    std::unique_ptr<TranslationService> translation_service_;
    std::unique_ptr<Bridge> bridge_;
    // Declared last among the components: its worker reports through the bridge, so it is
    // stopped before anything it reports to goes away.
    std::unique_ptr<CodexService> service_;

    std::atomic<bool> safe_mode_enabled_{true};
    std::optional<std::string> current_conversation_id_;

    QPointer<QLabel> page_title_;
    QPointer<QComboBox> language_combo_;
    QPointer<QPushButton> theme_button_;
    QPointer<QLabel> resume_hint_;
    QPointer<QTextEdit> prompt_;
    QPointer<QLineEdit> workspace_;
    QPointer<QPushButton> choose_button_;
    QPointer<QPushButton> run_button_;
    QPointer<QPushButton> stop_button_;
    QPointer<QListWidget> tasks_;
    QPointer<QFileDialog> workspace_dialog_;
    QSystemTrayIcon* tray_ = nullptr;
    QMenu* tray_menu_ = nullptr;

    // ---- Runtime strip and Chinese mode (runtime_strip.cpp) ----
  public:
    QComboBox* runtime_selector() const { return runtime_selector_; }
    QLabel* runtime_detail() const { return runtime_detail_; }
    QComboBox* model_selector() const { return model_selector_; }
    QPushButton* restart_button() const { return restart_button_; }
    QPushButton* runtime_stop_button() const { return runtime_stop_button_; }
    QLabel* online_badge() const { return online_badge_; }
    QLabel* online_text() const { return online_text_; }
    QTimer* status_timer() const { return status_timer_; }
    // "restart" or "stop" while a runtime action runs, else empty.
    const std::string& runtime_action() const { return _runtime_action; }

  public slots:
    void refresh_runtime_status();
    void change_runtime();
    void apply_model_selection();
    void restart_runtime();
    void stop_runtime();
    void runtime_action_finished(const QVariantMap& result);
    void toggle_chinese_mode();

  private:
    QFrame* build_runtime_strip();
    void start_status_timer();
    void _run_runtime_action(const std::string& action);
    std::string saved_runtime() const;

    QPointer<QComboBox> runtime_selector_;
    QPointer<QLabel> runtime_detail_;
    QPointer<QComboBox> model_selector_;
    QPointer<QPushButton> restart_button_;
    QPointer<QPushButton> runtime_stop_button_;
    QPointer<QLabel> online_badge_;
    QPointer<QLabel> online_text_;
    QTimer* status_timer_ = nullptr;
    // Read and written on the window thread only.
    std::string _runtime_action;
    std::shared_ptr<RuntimeActionMailbox> runtime_action_mailbox_;

    // Tool grid and the Codex connection and translation dialogs (tool_grid.cpp).
  public:
    static constexpr int TOOL_COUNT = 4;
    // The tile of that column of the current build, or null.
    QPushButton* tool_button(int column) const;

  public slots:
    void open_codex_config();
    void config_applied();
    void open_translation();

  private:
    QWidget* build_tool_grid();
    std::array<QPointer<QPushButton>, TOOL_COUNT> tool_buttons_;
};

}  // namespace qm::app
