// The language selector and the theme button, seen through what the window draws and saves.

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFrame>
#include <QIcon>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSet>
#include <QTextEdit>

#include "app/assets.h"
#include "app/desktop_dialogs.h"
#include "app/projects_card.h"
#include "support/ui_support.h"

namespace qm {
namespace {

// Expected page and surface colours for each theme. They are compared exactly with drawn pixels,
// so a palette change in the style must be mirrored here.
const QColor DARK_BG(0x0f, 0x11, 0x16);
const QColor LIGHT_BG(0xf5, 0xf7, 0xfa);
const QColor DARK_SURFACE(0x18, 0x1b, 0x22);
const QColor LIGHT_SURFACE(0xff, 0xff, 0xff);

// Renders an icon at the theme button's icon size, so two icons can be compared pixel by pixel
// rather than as icon objects.
QImage icon_image(const QIcon& icon) {
    return icon.pixmap(QSize(18, 17)).toImage();
}

// Text colours of each theme, which the settings and refresh icons must use for their strokes.
const QColor DARK_TEXT(0xf4, 0xf6, 0xf8);
const QColor LIGHT_TEXT(0x1d, 0x22, 0x29);

// The colour of a line icon's strokes: its fully covered pixels, all of one colour.
QColor stroke_colour(const QPushButton* button) {
    // Converted to a known ARGB layout so that qAlpha reads each pixel's coverage the same way
    // whatever format the pixmap came in.
    const QImage image =
        button->icon().pixmap(button->iconSize()).toImage().convertToFormat(QImage::Format_ARGB32);
    // Anti-aliased edge pixels have alpha below 255 and are skipped. Only the distinct colours of
    // fully covered pixels are collected.
    QSet<QRgb> solid;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (qAlpha(image.pixel(x, y)) == 255) {
                solid.insert(image.pixel(x, y));
            }
        }
    }
    // An invalid QColor comes back when no pixel is solid or the solid pixels use two or more
    // colours. For example, strokes drawn in white and grey give a set of size 2, and the
    // comparison with the theme's text colour then fails.
    return solid.size() == 1 ? QColor(*solid.begin()) : QColor();
}

}  // namespace

// window, profile, boxes and open_window come from test::WindowTest. Every slot below opens its
// own window, some after writing a config first.
class LanguageThemeTest : public test::WindowTest {
    Q_OBJECT

    void choose_language(const QString& code) {
        // findData gives -1 for a code the selector does not list. The QVERIFY failure then
        // returns only from this helper, but the test is already marked failed.
        QComboBox* combo = window->top_bar()->language_combo();
        const int index = combo->findData(code);
        QVERIFY(index >= 0);
        combo->setCurrentIndex(index);
    }

    // Colour of the page behind the cards (the content's left margin).
    QColor page_colour() const {
        // Samples the title's parent as drawn, so what is checked is the painted colour, not the
        // palette setting.
        return test::drawn_colour(window->page_title()->parentWidget(), QPoint(4, 4));
    }

    // Colour of the top bar in the free space between the brand and the language selector.
    QColor top_bar_colour() const {
        // x is the midpoint between the online label's right edge and the selector's left edge.
        // For example, 300 and 500 give x = 400, sampled 20 pixels down.
        auto* bar = window->findChild<QFrame*>(QStringLiteral("topBar"));
        auto* online = bar->findChild<QLabel*>(QStringLiteral("onlineText"));
        const int x =
            (online->geometry().right() + window->top_bar()->language_combo()->geometry().left()) /
            2;
        return test::drawn_colour(bar, QPoint(x, 20));
    }

    // The settings and refresh symbols are drawings in the theme's text colour, not glyphs
    // (the window's faces have none; a fallback face would be opened just for them).
    void expect_symbol_buttons(const QColor& text) {
        // Both symbol buttons must have empty text, a non-empty accessible name and single-colour
        // strokes.
        for (QPushButton* button :
             {window->top_bar()->settings_button(), window->projects_card()->refresh_button()}) {
            QVERIFY(button->text().isEmpty());
            QVERIFY(!button->accessibleName().isEmpty());
            QCOMPARE(stroke_colour(button), text);
        }
    }

    // The tooltip and the accessible name must carry the same text.
    void expect_theme_button(const QString& icon, const QString& tip) {
        QPushButton* button = window->top_bar()->theme_button();
        // Its size times 0.52, each side rounded.
        QCOMPARE(button->iconSize(), QSize(18, 17));
        QCOMPARE(icon_image(button->icon()), icon_image(QIcon(app::asset_path(icon))));
        QCOMPARE(button->toolTip(), tip);
        QCOMPARE(button->accessibleName(), tip);
    }

  public:
    // Boxes keep a rendered picture, which boxOpenedAfterAThemeSwitchShowsTheNewTheme reads at
    // (2,2).
    LanguageThemeTest() { keep_box_pictures = true; }

  private slots:
    void unknownLanguageShowsChineseAndSelectsTheFirstEntry() {
        // Written before the window opens, so the unlisted code "de" is what the window reads at
        // startup.
        profile->write_config({{"ui_language", "de"}});
        open_window();
        QCOMPARE(window->page_title()->text(), QStringLiteral("远程工作台"));
        QCOMPARE(window->task_card()->run_button()->text(), QStringLiteral("▶  运行任务"));
        QCOMPARE(window->task_card()->choose_button()->text(), QStringLiteral("选择项目"));
        QCOMPARE(window->recent_tasks()->stop_button()->text(), QStringLiteral("停止当前任务"));
        // The selector falls back to its first entry, Simplified Chinese.
        QCOMPARE(window->top_bar()->language_combo()->currentText(), QStringLiteral("简中"));
        // A key missing from the table comes back unchanged as its own text.
        QCOMPARE(window->t("no_such_key"), std::string("no_such_key"));
        // Showing Chinese is no choice of the user's: the stored code stays.
        QCOMPARE(profile->read_config()["ui_language"].get<std::string>(), std::string("de"));
    }

    void selectorListsTheSixLanguagesInOrder() {
        open_window();
        const QStringList labels{"简中", "English", "Français", "Русский", "日本語", "Tiếng Việt"};
        const QStringList codes{"zh-CN", "en", "fr", "ru", "ja", "vi"};
        QComboBox* combo = window->top_bar()->language_combo();
        // The count is checked first, so an extra or missing entry fails here rather than by
        // reading past the lists.
        QCOMPARE(combo->count(), labels.size());
        for (int i = 0; i < combo->count(); ++i) {
            QCOMPARE(combo->itemText(i), labels[i]);
            QCOMPARE(combo->itemData(i).toString(), codes[i]);
        }
    }

    // zh-CN has no row here because it is already selected when the window opens, and choosing the
    // selected language does nothing.
    void choosingALanguageRebuildsTheContentInIt_data() {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("run");
        QTest::addColumn<QString>("recent");
        QTest::newRow("en") << "en"
                            << "Remote workspace"
                            << "▶  Run"
                            << "Recent tasks";
        QTest::newRow("fr") << "fr"
                            << "Espace de travail"
                            << "▶  Exécuter"
                            << "Tâches récentes";
        QTest::newRow("ru") << "ru"
                            << "Удалённая работа"
                            << "▶  Запустить"
                            << "Недавние задачи";
        QTest::newRow("ja") << "ja"
                            << "リモート作業台"
                            << "▶  実行"
                            << "最近のタスク";
        QTest::newRow("vi") << "vi"
                            << "Bàn làm việc từ xa"
                            << "▶  Chạy"
                            << "Tác vụ gần đây";
    }

    void choosingALanguageRebuildsTheContentInIt() {
        QFETCH(QString, code);
        QFETCH(QString, title);
        QFETCH(QString, run);
        QFETCH(QString, recent);
        open_window();
        // QPointer becomes null once the old prompt widget is deleted, which the final check waits
        // for.
        QPointer<QTextEdit> old_prompt = window->task_card()->prompt_edit();

        choose_language(code);
        QCOMPARE(window->page_title()->text(), title);
        QCOMPARE(window->task_card()->run_button()->text(), run);
        QVERIFY(window->findChild<QLabel*>(QStringLiteral("sectionTitle")) != nullptr);
        bool recent_found = false;
        // Searched across every label under the central widget, so the check does not depend on
        // where the section heading sits.
        for (QLabel* label : window->centralWidget()->findChildren<QLabel*>()) {
            recent_found = recent_found || label->text() == recent;
        }
        QVERIFY(recent_found);
        // The chosen code is both shown in the selector and saved to the config.
        QCOMPARE(window->top_bar()->language_combo()->currentData().toString(), code);
        QCOMPARE(QString::fromStdString(profile->read_config()["ui_language"].get<std::string>()),
                 code);
        // Texts outside the table stay Chinese.
        QCOMPARE(
            window->task_card()->prompt_edit()->placeholderText(),
            QStringLiteral("描述需要完成的工作，例如：检查当前项目，修复问题并用大白话告诉我结果"));
        // The old content goes once control is back in the event loop.
        QVERIFY(window->task_card()->prompt_edit() != old_prompt.data());
        QTRY_VERIFY(old_prompt.isNull());
    }

    // Qt's own texts follow the language too: a box's standard buttons and the folder
    // chooser's labels and buttons. Vietnamese has no Qt catalogue and keeps Qt's English; an
    // unknown code is Chinese, as the window's texts are.
    void qtsOwnTextsFollowTheLanguage_data() {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("yes");
        QTest::addColumn<QString>("look_in");
        QTest::addColumn<QString>("choose");
        QTest::newRow("zh-CN") << "zh-CN"
                               << "是(&Y)"
                               << "查找范围："
                               << "选择(&C)";
        QTest::newRow("en") << "en"
                            << "&Yes"
                            << "Look in:"
                            << "&Choose";
        QTest::newRow("fr") << "fr"
                            << "&Oui"
                            << "Voir dans :"
                            << "&Choisir";
        QTest::newRow("ru") << "ru"
                            << "&Да"
                            << "Перейти к:"
                            << "&Выбрать";
        QTest::newRow("ja") << "ja"
                            << "はい(&Y)"
                            << "アドレス:"
                            << "選択(&C)";
        QTest::newRow("vi") << "vi"
                            << "&Yes"
                            << "Look in:"
                            << "&Choose";
        QTest::newRow("unknown") << "de"
                                 << "是(&Y)"
                                 << "查找范围："
                                 << "选择(&C)";
    }

    void qtsOwnTextsFollowTheLanguage() {
        QFETCH(QString, code);
        QFETCH(QString, yes);
        QFETCH(QString, look_in);
        QFETCH(QString, choose);
        // Only "de" is outside the selector; every other row is chosen through it.
        const bool offered = code != "de";
        // Chosen in the selector; a code it does not offer can only come from the file.
        open_window(offered ? nlohmann::json::object()
                            : nlohmann::json{{"ui_language", code.toStdString()}});
        if (offered) {
            // The test first moves away and then comes back, so a real change happens even for
            // zh-CN. For zh-CN it goes to en and then back to zh-CN. For the other codes, the
            // first call re-selects zh-CN, which does nothing, and the second applies the code.
            choose_language(code == "zh-CN" ? "en" : "zh-CN");
            choose_language(code);
        }

        app::ask_question(window.get(), QStringLiteral("问题"), QStringLiteral("继续吗？"));
        // back() is the box just recorded by ask_question. contains is used because the box shows
        // other buttons besides Yes.
        const QStringList shown = boxes->boxes().back().button_texts;
        QVERIFY2(shown.contains(yes), qPrintable(shown.join(QLatin1Char('|'))));

        window->choose_workspace();
        QFileDialog* dialog = window->workspace_dialog();
        QVERIFY(dialog);
        // lookInLabel is an object name found inside the folder chooser's own widgets, not the
        // window's.
        auto* label = dialog->findChild<QLabel*>(QStringLiteral("lookInLabel"));
        QVERIFY(label);
        QCOMPARE(label->text(), look_in);
        auto* buttons = dialog->findChild<QDialogButtonBox*>();
        QVERIFY(buttons);
        QCOMPARE(buttons->button(QDialogButtonBox::Open)->text(), choose);
        // Closed so the dialog does not stay open past this row.
        dialog->reject();
    }

    void languageChangeKeepsTheConversationAndEmptiesThePrompt() {
        open_window();
        // The conversation, resume hint and half-typed prompt are set up to show what a language
        // change keeps and what it clears.
        window->set_current_conversation_id("0199a000-0000-7000-8000-00000000000a");
        window->task_card()->resume_hint()->setText(QStringLiteral("继续对话：旧任务"));
        window->task_card()->resume_hint()->show();
        window->task_card()->prompt_edit()->setPlainText(QStringLiteral("写到一半的要求"));

        // A theme change keeps the widgets and what is typed in them.
        QTextEdit* prompt = window->task_card()->prompt_edit();
        // The theme is switched first, to show that this path keeps the same prompt widget and its
        // text.
        QTest::mouseClick(window->top_bar()->theme_button(), Qt::LeftButton);
        QCOMPARE(window->task_card()->prompt_edit(), prompt);
        QCOMPARE(prompt->toPlainText(), QStringLiteral("写到一半的要求"));

        choose_language(QStringLiteral("en"));
        QCOMPARE(window->current_conversation_id(),
                 std::optional<std::string>("0199a000-0000-7000-8000-00000000000a"));
        QVERIFY(window->task_card()->prompt_edit()->toPlainText().isEmpty());
        QVERIFY(window->task_card()->resume_hint()->isHidden());
        // The settings lock is held from here to the end of the test while settings().workspace is
        // read.
        auto lock = window->settings().lock();
        QCOMPARE(window->task_card()->workspace_edit()->text().toStdString(),
                 window->settings().workspace);
    }

    void choosingTheSelectedLanguageAgainDoesNothing() {
        open_window();
        // The config is reset to "{}" so that any save by change_language would show up as a
        // changed file.
        test::write_text(profile->config_path(), "{}");
        QTextEdit* prompt = window->task_card()->prompt_edit();
        // Setting the index that is already current should emit no change signal, so
        // change_language is called directly to run the handler anyway.
        window->top_bar()->language_combo()->setCurrentIndex(0);  // already selected
        window->change_language();
        QCOMPARE(test::read_text(profile->config_path()), std::string("{}"));
        // The same prompt object shows the content was not rebuilt.
        QCOMPARE(window->task_card()->prompt_edit(), prompt);
    }

    void unknownThemeIsDarkAndTheButtonCyclesDarkAndLight() {
        // "blue" is not a known theme name and is shown as dark.
        profile->write_config({{"theme", "blue"}});
        open_window();
        QCOMPARE(page_colour(), DARK_BG);
        QCOMPARE(top_bar_colour(), DARK_SURFACE);
        expect_theme_button(QStringLiteral("theme-sun.svg"), QStringLiteral("切换到浅色模式"));
        expect_symbol_buttons(DARK_TEXT);

        // From an unknown stored theme, the first click saves "dark" and the page stays dark; only
        // the second click reaches light.
        QTest::mouseClick(window->top_bar()->theme_button(), Qt::LeftButton);
        QCOMPARE(profile->read_config()["theme"].get<std::string>(), std::string("dark"));
        QCOMPARE(page_colour(), DARK_BG);
        expect_theme_button(QStringLiteral("theme-sun.svg"), QStringLiteral("切换到浅色模式"));

        QTest::mouseClick(window->top_bar()->theme_button(), Qt::LeftButton);
        QCOMPARE(profile->read_config()["theme"].get<std::string>(), std::string("light"));
        QCOMPARE(page_colour(), LIGHT_BG);
        QCOMPARE(top_bar_colour(), LIGHT_SURFACE);
        expect_theme_button(QStringLiteral("theme-moon.svg"), QStringLiteral("切换到深色模式"));
        expect_symbol_buttons(LIGHT_TEXT);
    }

    // The language change rebuilds the content, and the stored light theme must still be applied
    // afterwards.
    void themeSurvivesALanguageChange() {
        profile->write_config({{"theme", "light"}});
        open_window();
        choose_language(QStringLiteral("ja"));
        QCOMPARE(page_colour(), LIGHT_BG);
        expect_theme_button(QStringLiteral("theme-moon.svg"), QStringLiteral("切换到深色模式"));
    }

    // The first box opens under the dark theme and the second after the switch to light. Each
    // box's picture is sampled near its corner and compared with the page colours.
    void boxOpenedAfterAThemeSwitchShowsTheNewTheme() {
        open_window();
        app::show_message(window.get(), app::MessageKind::Information, QStringLiteral("标题"),
                          QStringLiteral("内容"));
        QTest::mouseClick(window->top_bar()->theme_button(), Qt::LeftButton);
        app::show_message(window.get(), app::MessageKind::Information, QStringLiteral("标题"),
                          QStringLiteral("内容"));
        // Exactly two boxes must be recorded, one per show_message call, before they are indexed.
        QCOMPARE(boxes->boxes().size(), std::size_t(2));
        QCOMPARE(boxes->boxes()[0].picture.pixelColor(2, 2), DARK_BG);
        QCOMPARE(boxes->boxes()[1].picture.pixelColor(2, 2), LIGHT_BG);
    }
};

}  // namespace qm

QM_UI_TEST_MAIN(qm::LanguageThemeTest)
#include "language_theme.moc"
