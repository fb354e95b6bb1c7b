// The text table and its lookup rules; the style sheet built from the two palettes.

#include <QTest>

#include <set>

#include "app/style.h"
#include "app/texts.h"
#include "support/ui_support.h"

namespace qm {

class TextsTest : public QObject {
    Q_OBJECT

  private slots:
    void everyLanguageHasEveryKey() {
        // The keys the window and its later panels look up.
        const std::set<std::string> keys{
            "online",      "workspace",    "computer_online", "restart",   "chinese",
            "translation", "config",       "extensions",      "enabled",   "on_demand",
            "click_setup", "view_details", "projects",        "fold_hint", "new_project",
            "refresh",     "task",         "choose_project",  "run",       "recent",
            "stop_task"};
        const app::TextTable& table = app::TEXTS();
        QCOMPARE(table.size(), app::LANGUAGE_OPTIONS.size());
        for (const app::LanguageOption& option : app::LANGUAGE_OPTIONS) {
            const auto language = table.find(option.code);
            QVERIFY2(language != table.end(), option.code.data());
            std::set<std::string> found;
            for (const auto& [key, text] : language->second) {
                found.insert(key);
                QVERIFY2(!text.empty(), (std::string(option.code) + " " + key).c_str());
            }
            QVERIFY2(found == keys, option.code.data());
        }
    }

    void lookupFallsBackStepByStep_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("expected");
        QTest::newRow("own text") << "en"
                                  << "greeting"
                                  << "Hello";
        QTest::newRow("missing in the language: Chinese") << "en"
                                                          << "farewell"
                                                          << "再见";
        QTest::newRow("unknown language: Chinese") << "de"
                                                   << "greeting"
                                                   << "你好";
        QTest::newRow("empty language: Chinese") << ""
                                                 << "greeting"
                                                 << "你好";
        QTest::newRow("missing everywhere: the key") << "en"
                                                     << "nothing_here"
                                                     << "nothing_here";
    }

    void lookupFallsBackStepByStep() {
        QFETCH(QString, language);
        QFETCH(QString, key);
        QFETCH(QString, expected);
        const app::TextTable table{
            {"zh-CN", {{"greeting", "你好"}, {"farewell", "再见"}}},
            {"en", {{"greeting", "Hello"}}},
        };
        QCOMPARE(QString::fromStdString(
                     app::lookup_text(table, language.toStdString(), key.toStdString())),
                 expected);
    }

    void placeholdersAreFilledByName_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::newRow("one") << "你好，{name}"
                             << "你好，小明";
        QTest::newRow("two and repeated") << "{name}/{count}/{name}"
                                          << "小明/3/小明";
        QTest::newRow("unknown name stays") << "{name} {other}"
                                            << "小明 {other}";
        QTest::newRow("unclosed brace stays") << "{name} {oops"
                                              << "小明 {oops";
        QTest::newRow("no placeholder") << "运行任务"
                                        << "运行任务";
    }

    void placeholdersAreFilledByName() {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        const app::TextTable table{{"zh-CN", {{"k", text.toStdString()}}}};
        QCOMPARE(QString::fromStdString(
                     app::lookup_text(table, "zh-CN", "k", {{"name", "小明"}, {"count", "3"}})),
                 expected);
    }

    void styleSheetIsBuiltFromTheThemesPalette_data() {
        QTest::addColumn<QString>("theme");
        QTest::addColumn<bool>("light");
        QTest::newRow("dark") << "dark" << false;
        QTest::newRow("light") << "light" << true;
        QTest::newRow("unknown is dark") << "blue" << false;
        QTest::newRow("case matters") << "Light" << false;
    }

    void styleSheetIsBuiltFromTheThemesPalette() {
        QFETCH(QString, theme);
        QFETCH(bool, light);
        const std::string sheet = app::build_style_sheet(theme.toStdString());
        const app::Palette& own = light ? app::LIGHT_PALETTE : app::DARK_PALETTE;
        const app::Palette& other = light ? app::DARK_PALETTE : app::LIGHT_PALETTE;
        QVERIFY(sheet.find('@') == std::string::npos);
        for (auto role : {&app::Palette::bg, &app::Palette::surface, &app::Palette::surface2,
                          &app::Palette::line, &app::Palette::text, &app::Palette::muted,
                          &app::Palette::input, &app::Palette::tree}) {
            QVERIFY2(sheet.find(own.*role) != std::string::npos, std::string(own.*role).c_str());
            QVERIFY2(sheet.find(other.*role) == std::string::npos,
                     std::string(other.*role).c_str());
        }
        QVERIFY(sheet.find("background: " + std::string(own.surface2)) != std::string::npos);
    }
};

}  // namespace qm

QM_UI_TEST_MAIN(qm::TextsTest)
#include "texts.moc"
