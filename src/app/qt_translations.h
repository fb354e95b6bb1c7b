#pragma once

// Qt's own texts (standard buttons, the folder chooser, context menus of text fields) in the
// interface language, from Qt's translation catalogues.

#include <memory>
#include <string_view>

#include <QString>
#include <QStringList>

class QTranslator;

namespace qm::app {

// The Qt catalogue locale for an interface language code: "zh_CN" for "zh-CN" and for any code
// the text table lacks (as the window's texts fall back), empty for English, which is Qt's
// own language.
QString qt_catalogue_locale(std::string_view language);

// Where Qt's catalogues are looked for, in order: `translations` beside the executable
// (build tree, Windows installation), the installed Linux tree's share/quenmoral-ai/
// translations, then Qt's own translations folder.
QStringList qt_translation_folders();

// The catalogue installed in the application. Window thread only.
class QtTranslations {
  public:
    QtTranslations();
    ~QtTranslations();
    QtTranslations(const QtTranslations&) = delete;
    QtTranslations& operator=(const QtTranslations&) = delete;

    // Replaces the installed catalogue with the one for `language`. A language whose
    // catalogue is missing leaves Qt's texts in English. Widgets get a LanguageChange event;
    // texts already set from a standard button keep theirs until they are built again.
    void apply(std::string_view language);

    // The file of the installed catalogue; empty when none is installed.
    QString loaded_file() const;

  private:
    std::unique_ptr<QTranslator> translator_;
};

}  // namespace qm::app
