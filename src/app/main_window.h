#pragma once

// The program's one window. It creates and owns every long-lived component and the panels,
// and is the only place where background work meets the widgets (through Bridge). Each panel
// is a widget class of its own (top bar, runtime strip, tool grid, projects card, task card,
// recent-task card); the rules behind them are core functions. The window's operations hand over to
// those and tie the panels together.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <QVariantMap>

#include "app/app_info.h"
#include "app/bridge.h"
#include "app/desktop_dialogs_remote.h"
#include "app/desktop_dialogs_settings.h"
#include "app/projects_card.h"
#include "app/qt_translations.h"
#include "app/runtime_strip.h"
#include "app/task_panel.h"
#include "app/texts.h"
#include "app/tool_grid.h"
#include "app/top_bar.h"
#include "app/window_context.h"
#include "core/audit.h"
#include "core/chat_commands.h"
#include "core/chat_control.h"
#include "core/cloud_connector.h"
#include "core/codex_catalog.h"
#include "core/codex_config.h"
#include "core/codex_runtime.h"
#include "core/codex_service.h"
#include "core/remote_gateway/remote_gateway.h"
#include "core/secret_store.h"
#include "core/settings.h"
#include "core/translation.h"
#include "core/versioning.h"
#include "core/window_state.h"

class QCloseEvent;
class QListWidgetItem;
class QTreeWidgetItem;
class QMenu;
class QSystemTrayIcon;
class QTimer;

namespace qm::app {

class MainWindow : public QMainWindow {
    Q_OBJECT

  public:
    // Builds the whole program; errors of the settings folder or the audit log end the start
    // with their exception.
    explicit MainWindow(QWidget* parent = nullptr);
    // The chat channels talk to `chat_platform` (stand-ins in tests) instead of the system's.
    explicit MainWindow(ChatPlatform chat_platform, QWidget* parent = nullptr);
    ~MainWindow() override;

    // Components, shared with the panels of the window.
    AppSettings& settings() const { return *settings_; }
    SecretStore& secrets() const { return *secrets_; }
    AuditStore& audit() const { return *audit_; }
    CodexRuntimeManager& runtime_manager() const { return *runtime_manager_; }
    CodexConfigManager& config_manager() const { return *config_manager_; }
    TranslationService& translation_service() const { return *translation_service_; }
    CodexService& service() const { return *service_; }
    CloudConnector& cloud() const { return *cloud_; }
    // Made with the window and never started by it: the user starts it in the phone page
    // dialog.
    RemoteGateway& gateway() const { return *gateway_; }
    Bridge& bridge() const { return *bridge_; }
    // What other threads read of the window.
    SharedWindowState& shared_state() const { return *shared_state_; }
    // The chat channels (QQ, WeChat, Feishu) and their control.
    ChatControl& chat_control() const { return *chat_; }

    // The text of `key` in the current interface language (see lookup_text).
    std::string t(std::string_view key, const TextValues& values = {}) const;
    QString tq(std::string_view key, const TextValues& values = {}) const;

    // The high-risk blocking switch: on at every start, never stored; read by other threads.
    bool safe_mode_enabled() const { return shared_state_->safe_mode_enabled(); }
    void set_safe_mode_enabled(bool enabled) { shared_state_->set_safe_mode_enabled(enabled); }

    // The Codex conversation the next desktop task continues.
    const std::optional<std::string>& current_conversation_id() const {
        return context_->current_conversation_id;
    }
    void set_current_conversation_id(std::optional<std::string> id) {
        context_->current_conversation_id = std::move(id);
    }

    // Panels of the current build of the content (replaced by every rebuild).
    TopBar* top_bar() const { return top_bar_; }
    RuntimeStrip* runtime_strip() const { return runtime_strip_; }
    ToolGrid* tool_grid() const { return tool_grid_; }
    ProjectsCard* projects_card() const { return projects_card_; }
    TaskCard* task_card() const { return task_card_; }
    RecentTaskCard* recent_tasks() const { return recent_tasks_; }
    QLabel* page_title() const { return page_title_; }
    QLabel* online_badge() const { return online_badge_; }
    QFileDialog* workspace_dialog() const;
    QSystemTrayIcon* tray() const { return tray_; }
    QTimer* status_timer() const { return status_timer_; }
    QTimer* update_timer() const { return update_timer_; }
    QTimer* first_update_timer() const { return first_update_timer_; }
    const UpdateState& update_state() const { return update_state_; }
    // Whether the badge and the online text show a runtime status yet: the first look at the
    // process table waits until the window has been painted once.
    bool runtime_status_shown() const { return runtime_status_shown_; }
    // "restart" or "stop" while a runtime action runs, else empty.
    const std::string& runtime_action() const { return runtime_actions_->current(); }

    // The phone gateway. start_remote and stop_remote may run on any thread; a failed start
    // throws (std::runtime_error) and leaves the gateway stopped.
    GatewayState start_remote();
    void stop_remote();
    // This PC's address on the local network, for the phone address.
    std::string local_ip() const;
    // The operations above, as the phone page dialog uses them.
    RemoteGatewayDialog::Controls remote_controls();

    // Log callbacks for components that run on other threads: they only emit log_signal,
    // so the line reaches append_log on the window thread.
    LogCallback thread_log_callback() const;
    std::function<void(const std::string& message)> channel_log_callback() const;

    // The chat channels' message handler: safe on any listener thread (it reads the window
    // through shared_state()); a blocked wording's WARN line goes straight into the audit log
    // from that thread.
    void handle_message(const std::string& channel, const std::string& conversation,
                        const std::string& text, const ReplyCallback& reply) const;

    // Channel control; failures are exceptions with the user's sentence.
    void start_qq();
    void start_wechat();
    void start_feishu();
    void stop_feishu();
    void apply_control_channel();

    // What the settings dialog's save button hands over: stored, then start with the system
    // and the chosen channel applied; a failure of those two shows "部分设置未生效".
    void save_settings_dialog(const SettingsDialogValues& values);
    // The conversation last opened in the projects card.
    const std::optional<ConversationRecord>& selected_project_conversation() const {
        return selected_project_conversation_;
    }

    // Makes the project folder beside the current one and submits its first task there.
    // Throws the refusal or the system's failure; nothing is submitted then.
    void create_project(const std::string& name, const std::string& first_prompt);
    // The cloud connection, for the settings dialog. start_cloud hands the stored device
    // token to the connector (never into the settings record) and marks the connection
    // enabled; it throws the connector's sentence for a missing address or token.
    void start_cloud();
    void stop_cloud();

    // Selects the entry whose data equals `value`, else the first one.
    static void _select_combo_data(QComboBox* combo, const QVariant& value);

  public slots:
    void build_ui();
    void build_tray();
    void show_normal();

    // Language, theme and style.
    void apply_style();
    void update_theme_icon();
    void change_language();
    void toggle_theme();

    // Task card and recent tasks.
    void choose_workspace();
    void set_workspace(const QString& selected);
    void run_prompt();
    void update_task(const qm::Task& task);
    void update_progress(const qm::TaskProgress& progress);
    void rebuild_task_list();
    void show_task_result(QListWidgetItem* item);
    void stop_task();

    // Runtime strip and Chinese mode.
    void refresh_runtime_status();
    void change_runtime();
    void apply_model_selection();
    void restart_runtime();
    void stop_runtime();
    void runtime_action_finished(const QVariantMap& result);
    void toggle_chinese_mode();

    // Projects card and its dialogs.
    void refresh_projects();
    void project_item_clicked(QTreeWidgetItem* item, int column);
    void open_conversation_item(QTreeWidgetItem* item, int column);
    void _activate_conversation(const qm::ConversationRecord& conversation);
    void open_new_project();

    // Dialogs of the tool grid.
    void open_codex_config();
    void config_applied();
    void open_translation();
    void open_extensions();
    // Appends a read document to the prompt box (see prompt_with_document).
    void insert_document_content(const QString& content, const QString& path);
    void open_remote_gateway();

    // The gear button of the top bar.
    void open_settings();
    // Tray entry: a one-time code that binds the phone console to this computer.
    void show_binding_code();

    // Update check: the request runs on its own thread, the answer comes back here.
    void check_for_updates();
    void apply_client_config(const QVariantMap& result);
    void open_update_download();

    // The window's log sink: every line becomes an audit row of category "runtime".
    void append_log(const QString& level, const QString& message, const QString& channel);

  protected:
    void closeEvent(QCloseEvent* event) override;
    bool event(QEvent* event) override;

    // Seams to the desktop shell, replaced in tests.
    virtual bool system_tray_available() const;
    virtual void show_tray_message(const QString& title, const QString& text);
    // Ends the event loop in one step, whatever is open: the window's own close handler and
    // a box waiting for an answer no longer hold it up.
    virtual void quit_application();
    virtual void show_tray_notice(const TrayNotice& notice);

  private:
    // The application's and the window's icon, set once the window is first painted.
    void show_window_icon();
    TopBar* build_top_bar();
    RuntimeStrip* build_runtime_strip();
    ToolGrid* build_tool_grid();
    ProjectsCard* build_projects_card();
    TaskCard* build_task_card();
    RecentTaskCard* build_recent_card();
    void _run_runtime_action(const std::string& action);
    void forget_conversation();
    // Makes `selected` the project folder (see choose_workspace) and shows it; returns it as
    // stored. Throws std::invalid_argument when it names no folder.
    std::string apply_workspace(const std::string& selected);
    std::string theme() const;
    std::string saved_runtime() const;
    // Saves the settings; a failure is shown to the user and reported as false.
    bool save_settings();
    void start_update_timers();
    void show_update_state();

    std::unique_ptr<AppSettings> settings_;
    std::unique_ptr<SecretStore> secrets_;
    std::unique_ptr<AuditStore> audit_;
    std::shared_ptr<CodexRuntimeManager> runtime_manager_;
    std::unique_ptr<CodexConfigManager> config_manager_;
    std::unique_ptr<TranslationService> translation_service_;
    std::unique_ptr<Bridge> bridge_;
    std::unique_ptr<SharedWindowState> shared_state_;
    // Declared after the components it reports through and those its thread uses, so it
    // closes its way back before they go.
    std::unique_ptr<RuntimeActions> runtime_actions_;
    // Declared last among the components: its worker reports through the bridge, so it is
    // stopped before anything it reports to goes away.
    std::unique_ptr<CodexService> service_;
    // Submits to the service and reports through the bridge; shut down before the service.
    std::unique_ptr<CloudConnector> cloud_;
    // The update check's request, joined before the connector goes.
    std::thread update_thread_;
    UpdateState update_state_{APP_VERSION, std::string(DEFAULT_CLOUD_URL) + "/download/windows"};
    std::string update_tooltip_ = "发现新版本，点击下载";
    // After the task service: its request threads call the service, so it ends first.
    std::unique_ptr<RemoteGateway> gateway_;
    // Listener threads call into the service through the handler: declared after both, so the
    // channels stop before either goes.
    std::unique_ptr<ChatCommandHandler> chat_handler_;
    std::unique_ptr<ChatControl> chat_;
    // Refers to the components above; made once they all exist.
    std::unique_ptr<WindowContext> context_;

    QPointer<TopBar> top_bar_;
    QPointer<RuntimeStrip> runtime_strip_;
    QPointer<ToolGrid> tool_grid_;
    QPointer<ProjectsCard> projects_card_;
    QPointer<TaskCard> task_card_;
    QPointer<RecentTaskCard> recent_tasks_;
    QPointer<QLabel> page_title_;
    QPointer<QLabel> online_badge_;
    QSystemTrayIcon* tray_ = nullptr;
    QMenu* tray_menu_ = nullptr;
    QTimer* status_timer_ = nullptr;
    // Qt's own texts in the interface language; follows every language change.
    QtTranslations qt_translations_;
    // Set by quit_application: closing then lets the window go instead of hiding it.
    bool quitting_ = false;
    bool runtime_status_shown_ = false;
    bool first_paint_seen_ = false;
    std::optional<ConversationRecord> selected_project_conversation_;
    QTimer* update_timer_ = nullptr;
    QTimer* first_update_timer_ = nullptr;
};

}  // namespace qm::app
