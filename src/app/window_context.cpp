#include "app/window_context.h"

#include <QComboBox>

namespace qm::app {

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
    combo->setCurrentIndex(index >= 0 ? index : 0);
}

}  // namespace qm::app
