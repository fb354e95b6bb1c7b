/*
 * Builds the runtime strip: a runtime chooser, a model chooser, a detail line, a restart button
 * and a stop button. The runtime actions run on detached threads. The constructor copies the
 * runtime and model from the settings under their lock, selects them, and only then connects the
 * signals. refresh_status composes the detail line; change_runtime and apply_model_selection store
 * the choices through switch_runtime and apply_model. RuntimeActions refuses a new action while
 * current_ is set. Its thread hands the result to a RuntimeActionMailbox it shares, which emits on
 * the bridge until close() is called from the destructor.
 */
#include "app/runtime_strip.h"

#include <exception>
#include <thread>
#include <utility>

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#ifdef __linux__
#include <pthread.h>
#endif

#include "app/bridge.h"
#include "app/desktop_dialogs.h"
#include "app/display_text.h"
#include "app/window_context.h"

namespace qm::app {
namespace {

bool is_separator(char c) {
#ifdef _WIN32
    // Windows paths accept both separators.
    return c == '/' || c == '\\';
#else
    return c == '/';
#endif
}

bool is_drive(std::string_view name) {
    // Matches a drive such as "C:" or "d:".
    return name.size() == 2 && name[1] == ':' &&
           ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
}

void name_this_thread(const char* name) {
#ifdef __linux__
    // Linux limits thread names to 16 bytes including the terminator; a longer name makes the call
    // fail, and the name is left unchanged.
    pthread_setname_np(pthread_self(), name);
#else
    (void)name;
#endif
}

QVariantMap action_result(const RuntimeActionResult& result) {
    // Packs the result as the "ok"/"message" map carried by the bridge's runtime_signal.
    return {{QStringLiteral("ok"), result.ok},
            {QStringLiteral("message"), QString::fromStdString(result.message)}};
}

std::string saved_runtime(const AppSettings& settings) {
    // Returns a copy taken while the lock is held.
    auto lock = settings.lock();
    return settings.codex_runtime;
}

}  // namespace

// Trailing separators are skipped and the last path component is returned, so "/home/a/site/"
// gives "site". When nothing is left, as for "/" or "", the input is returned unchanged. A lone
// drive is also returned unchanged, so "C:\" stays "C:\" on Windows.
std::string workspace_display_name(std::string_view workspace) {
    std::size_t end = workspace.size();
    while (end > 0 && is_separator(workspace[end - 1])) {
        --end;
    }
    std::size_t start = end;
    while (start > 0 && !is_separator(workspace[start - 1])) {
        --start;
    }
    const std::string_view name = workspace.substr(start, end - start);
    if (name.empty() || (start == 0 && is_drive(name))) {
        return std::string(workspace);
    }
    return std::string(name);
}

RuntimeStrip::RuntimeStrip(WindowContext& context, bool action_running, QWidget* parent)
    : QFrame(parent), context_(context) {
    setObjectName(QStringLiteral("card"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 10, 12, 10);
    layout->setSpacing(9);

    auto* icon = new QLabel(QStringLiteral("C"));
    icon->setObjectName(QStringLiteral("runtimeIcon"));
    icon->setAlignment(Qt::AlignCenter);
    icon->setFixedSize(32, 32);
    layout->addWidget(icon);

    std::string runtime;
    std::string model;
    {
        // Both values are copied under the lock before any widget uses them.
        auto lock = context_.settings.lock();
        runtime = context_.settings.codex_runtime;
        model = context_.settings.codex_model;
    }

    auto* column = new QVBoxLayout;
    column->setSpacing(1);
    runtime_selector_ = new QComboBox;
    runtime_selector_->setObjectName(QStringLiteral("runtimeCombo"));
    // Each item stores the runtime id as data, and select_combo_data matches on that data rather
    // than on the label.
    runtime_selector_->addItem(QString::fromUtf8(runtime_label(RUNTIME_CODEX)),
                               QString(RUNTIME_CODEX));
    runtime_selector_->addItem(QString::fromUtf8(runtime_label(RUNTIME_CODEX_PLUS)),
                               QString(RUNTIME_CODEX_PLUS));
    select_combo_data(runtime_selector_, QString::fromStdString(runtime));
    runtime_detail_ = new QLabel;
    runtime_detail_->setObjectName(QStringLiteral("tinyText"));
    column->addWidget(runtime_selector_);
    column->addWidget(runtime_detail_);
    layout->addLayout(column, 1);

    model_selector_ = new QComboBox;
    model_selector_->setObjectName(QStringLiteral("compactCombo"));
    model_selector_->setFixedWidth(142);
    // The default entry carries an empty string, so an empty saved model selects it.
    model_selector_->addItem(QString::fromUtf8(DEFAULT_MODEL_LABEL), QString());
    for (std::string_view name : MODELS) {
        const QString text = QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
        model_selector_->addItem(text, text);
    }
    select_combo_data(model_selector_, QString::fromStdString(model));
    layout->addWidget(model_selector_);

    restart_button_ = new QPushButton(context_.tq("restart"));
    restart_button_->setFixedHeight(34);
    restart_button_->setProperty("compact", true);
    // The restart button starts disabled when an action is already running.
    restart_button_->setEnabled(!action_running);
    layout->addWidget(restart_button_);

    stop_button_ = new QPushButton(QStringLiteral("■"));
    stop_button_->setObjectName(QStringLiteral("quietButton"));
    stop_button_->setFixedSize(36, 34);
    stop_button_->setProperty("compact", true);
    stop_button_->setToolTip(QStringLiteral("停止当前 Codex 界面"));
    layout->addWidget(stop_button_);

    // Connected only now, so the selections above never reach the handlers.
    connect(runtime_selector_, &QComboBox::currentIndexChanged, this,
            &RuntimeStrip::runtime_chosen);
    connect(model_selector_, &QComboBox::currentIndexChanged, this, &RuntimeStrip::model_chosen);
    connect(restart_button_, &QPushButton::clicked, this, &RuntimeStrip::restart_requested);
    connect(stop_button_, &QPushButton::clicked, this, &RuntimeStrip::stop_requested);
}

// Returns whether the runtime is available, and rewrites the detail line in every case.
bool RuntimeStrip::refresh_status() {
    std::string runtime;
    std::string model;
    std::string workspace;
    {
        auto lock = context_.settings.lock();
        runtime = context_.settings.codex_runtime;
        model = context_.settings.codex_model;
        workspace = context_.settings.workspace;
    }
    bool available = false;
    QString detail;
    try {
        // status may throw; available then stays false and the error text becomes the detail.
        const RuntimeStatus status = context_.runtime_manager.status(runtime);
        available = status.available;
        detail = QString::fromStdString(status.detail);
    } catch (const std::exception& error) {
        // Only an unsupported runtime name gets here; say so rather than go quiet.
        detail = QString::fromUtf8(error.what());
    }
    // The model and the folder come from the settings file, which may hold anything.
    detail += QString::fromUtf8(DETAIL_SEPARATOR);
    // An empty model shows the default label.
    detail += model.empty() ? QString::fromUtf8(DEFAULT_MODEL_LABEL) : display_text(model);
    detail += QString::fromUtf8(DETAIL_SEPARATOR);
    // Only the folder's last component is shown, as workspace_display_name derives it.
    detail += display_text(workspace_display_name(workspace));
    runtime_detail_->setText(detail);
    return available;
}

bool RuntimeStrip::change_runtime() {
    RuntimeSwitch choice;
    try {
        // Returns true only when switch_runtime reports that it switched.
        choice = switch_runtime(context_.settings, context_.service,
                                runtime_selector_->currentData().toString().toStdString());
    } catch (const std::invalid_argument&) {
        return false;  // the selector offers only supported runtimes
    }
    if (!choice.switched) {
        {
            // Back on the saved runtime before the box, without coming here again.
            const QSignalBlocker blocker(runtime_selector_.data());
            select_combo_data(runtime_selector_,
                              QString::fromStdString(saved_runtime(context_.settings)));
        }
        show_message(window(), MessageKind::Information, QStringLiteral("未找到 Codex++"),
                     QString::fromStdString(choice.reason));
        return false;
    }
    // The switch has already happened; a save error is only reported, and the function still
    // returns true.
    report_unsaved(window(), choice.save_error);
    return true;
}

void RuntimeStrip::apply_model_selection() {
    // An empty string stands for the default model entry.
    const std::string model = model_selector_->currentData().toString().toStdString();
    report_unsaved(window(), apply_model(context_.settings, context_.service, model));
}

void RuntimeStrip::set_action_running(bool running) {
    // Only the restart button is toggled; the stop button stays enabled.
    restart_button_->setEnabled(!running);
}

void RuntimeActionMailbox::deliver(const QVariantMap& result) {
    // deliver and close take the same mutex, so once close returns no further signal is emitted.
    std::lock_guard lock(mutex_);
    if (bridge_) {
        emit bridge_->runtime_signal(result);
    }
}

void RuntimeActionMailbox::close() {
    std::lock_guard lock(mutex_);
    bridge_ = nullptr;
}

RuntimeActions::RuntimeActions(Bridge& bridge, std::shared_ptr<CodexRuntimeManager> manager,
                               CodexConfigManager& config)
    : bridge_(bridge),
      manager_(std::move(manager)),
      config_(config),
      mailbox_(std::make_shared<RuntimeActionMailbox>(&bridge)) {}

RuntimeActions::~RuntimeActions() {
    // An action still under way finishes unseen.
    mailbox_->close();
}

bool RuntimeActions::start(const std::string& action, const std::string& runtime) {
    // While an action is recorded, a new request is refused and nothing starts.
    if (!current_.empty()) {
        return false;
    }
    current_ = action;

    // The environment is taken here, on the window thread: the configuration manager belongs
    // to the window, which the thread may outlive.
    Environment environment;
    // Only a restart needs an environment; other actions pass an empty one.
    if (action == RUNTIME_ACTION_RESTART) {
        try {
            environment = config_.environment(runtime);
        } catch (const std::exception& error) {
            // The error reaches the window through the same runtime_signal a thread would use, and
            // the call still returns true.
            emit bridge_.runtime_signal(action_result({false, error.what()}));
            return true;
        }
    }

    // The thread shares the manager and the mailbox, so closing the window while it runs
    // leaves it nothing dangling; it is detached, so it never holds the program open.
    try {
        // The lambda holds copies of the action, the runtime and the two shared pointers, so none
        // of them depends on this object staying alive.
        std::thread([manager = manager_, mailbox = mailbox_, action, runtime,
                     environment = std::move(environment)] {
            name_this_thread(RUNTIME_ACTION_THREAD);
            mailbox->deliver(
                action_result(perform_runtime_action(*manager, action, runtime, environment)));
        }).detach();
    } catch (const std::exception& error) {
        // std::thread throws std::system_error when it cannot start a thread; that error is
        // reported the same way.
        emit bridge_.runtime_signal(action_result({false, error.what()}));
    }
    return true;
}

}  // namespace qm::app
