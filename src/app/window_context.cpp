/*
 * Gives panels text in the current interface language, plus two small helpers: one selects a combo
 * entry by its data, the other tells the user that settings could not be saved.
 */
#include "app/window_context.h"

#include <QComboBox>

#include "app/desktop_dialogs.h"

namespace qm::app {

// The language is copied under the lock, so the lookup runs unlocked; it is read again on each
// call, so a change of language shows in the next lookup.
std::string WindowContext::t(std::string_view key, const TextValues& values) const {
    std::string language;
    {
        auto lock = settings.lock();
        language = settings.ui_language;
    }
    return lookup_text(TEXTS(), language, key, values);
}

QString WindowContext::tq(std::string_view key, const TextValues& values) const {
    return QString::fromStdString(t(key, values));
}

void select_combo_data(QComboBox* combo, const QVariant& value) {
    if (!combo || combo->count() == 0) {
        return;
    }
    const int index = combo->findData(value);
    // findData gives -1 when no entry matches, and then the first entry is selected.
    combo->setCurrentIndex(index >= 0 ? index : 0);
}

void report_unsaved(QWidget* parent, const std::optional<std::string>& save_error) {
    // When there is no error nothing is shown.
    if (save_error) {
        show_message(parent, MessageKind::Warning, QStringLiteral("无法保存设置"),
                     QString::fromStdString(*save_error));
    }
}

}  // namespace qm::app
