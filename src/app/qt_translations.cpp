/*
 * Loads Qt's own qtbase translation catalogue for the interface language. qt_catalogue_locale maps
 * the language code to a catalogue locale, and qt_translation_folders lists where to look.
 * QtTranslations::apply loads qtbase_<locale>.qm from the first folder that has it. It removes any
 * previously installed translator and installs the new one, while the destructor removes whatever
 * is still installed.
 */
#include "app/qt_translations.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QTranslator>

#include "app/texts.h"

namespace qm::app {

QString qt_catalogue_locale(std::string_view language) {
    // A code absent from the text table is replaced by DEFAULT_LANGUAGE before the English check.
    if (TEXTS().find(language) == TEXTS().end()) {
        language = DEFAULT_LANGUAGE;
    }
    if (language == "en") {
        return {};
    }
    QString locale = QString::fromUtf8(language.data(), static_cast<qsizetype>(language.size()));
    // Qt's catalogue names use an underscore, so "zh-CN" becomes "zh_CN".
    return locale.replace(QLatin1Char('-'), QLatin1Char('_'));
}

QStringList qt_translation_folders() {
    const QDir program(QCoreApplication::applicationDirPath());
    return {
        program.filePath(QStringLiteral("translations")),
        QDir::cleanPath(program.filePath(QStringLiteral(QM_INSTALLED_TRANSLATIONS))),
        QLibraryInfo::path(QLibraryInfo::TranslationsPath),
    };
}

QtTranslations::QtTranslations() = default;

QtTranslations::~QtTranslations() {
    if (translator_) {
        QCoreApplication::removeTranslator(translator_.get());
    }
}

void QtTranslations::apply(std::string_view language) {
    // The new translator is loaded before the old one is touched.
    auto next = std::make_unique<QTranslator>();
    const QString locale = qt_catalogue_locale(language);
    bool found = false;
    if (!locale.isEmpty()) {
        // The exact file only: QTranslator::load would also try shorter names.
        const QString name = QStringLiteral("qtbase_") + locale + QStringLiteral(".qm");
        for (const QString& folder : qt_translation_folders()) {
            const QString file = QDir(folder).filePath(name);
            // Folders are tried in order, and the first file that exists and loads wins.
            if (QFileInfo(file).isFile() && next->load(file)) {
                found = true;
                break;
            }
        }
    }
    // The old catalogue is removed even when nothing was found, so a missing catalogue falls back
    // to English rather than keeping the previous language.
    if (translator_) {
        QCoreApplication::removeTranslator(translator_.get());
        translator_.reset();
    }
    if (found) {
        // installTranslator does not take ownership; translator_ keeps the object alive until it
        // is removed.
        QCoreApplication::installTranslator(next.get());
        translator_ = std::move(next);
    }
}

QString QtTranslations::loaded_file() const {
    // Empty when no catalogue is installed, including for English.
    return translator_ ? translator_->filePath() : QString();
}

}  // namespace qm::app
