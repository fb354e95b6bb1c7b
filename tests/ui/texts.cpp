// The text table and its lookup rules; the style sheet built from the two palettes.

#include <QTest>

#include <filesystem>
#include <regex>
#include <set>

#include "app/style.h"
#include "app/texts.h"
#include "support/ui_support.h"

namespace qm {
namespace {

std::set<std::string> keys_of(const app::TextMap& texts) {
    std::set<std::string> keys;
    for (const auto& [key, text] : texts) {
        keys.insert(key);
    }
    return keys;
}

}  // namespace

class TextsTest : public QObject {
    Q_OBJECT

  private slots:
    void everyLanguageHasTheKeysOfChinese() {
        const app::TextTable& table = app::TEXTS();
        QCOMPARE(table.size(), app::LANGUAGE_OPTIONS.size());
        const auto chinese = table.find(app::DEFAULT_LANGUAGE);
        QVERIFY(chinese != table.end());
        const std::set<std::string> keys = keys_of(chinese->second);
        for (const app::LanguageOption& option : app::LANGUAGE_OPTIONS) {
            const auto language = table.find(option.code);
            QVERIFY2(language != table.end(), option.code.data());
            QVERIFY2(keys_of(language->second) == keys, option.code.data());
            for (const auto& [key, text] : language->second) {
                QVERIFY2(!text.empty(), (std::string(option.code) + " " + key).c_str());
            }
        }
    }

    // A key the window looks up that the table lacks would show as the key itself.
    void everyKeyTheWindowLooksUpIsInTheTable() {
        const std::regex lookup(R"re(\btq?\("([a-z_]+)"\))re");
        std::set<std::string> used;
        for (const auto& entry :
             std::filesystem::directory_iterator(test::source_dir() / "src/app")) {
            if (entry.path().extension() != ".cpp") {
                continue;
            }
            const std::string source = test::read_text(entry.path());
            for (auto it = std::sregex_iterator(source.begin(), source.end(), lookup);
                 it != std::sregex_iterator(); ++it) {
                used.insert((*it)[1].str());
            }
        }
        QVERIFY2(used.size() >= 10,
                 "the scan found too few lookups to be looking in the right place");
        const app::TextMap& chinese = app::TEXTS().at(std::string(app::DEFAULT_LANGUAGE));
        for (const std::string& key : used) {
            QVERIFY2(chinese.count(key) == 1, key.c_str());
        }
    }

    // Texts that name a system's own mechanism: as written on Windows, this system's way
    // elsewhere; every other text is the same everywhere.
    void systemTextsFollowTheSystem_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<bool>("windows");
        QTest::addColumn<QString>("expected");
        QTest::newRow("secret note, Windows")
            << "secret_storage_note" << true
            << "保存前会真实测试连接；失败时不会改动原配置。密钥使用 Windows 加密保存在本机。";
        QTest::newRow("secret note, elsewhere")
            << "secret_storage_note" << false
            << "保存前会真实测试连接；失败时不会改动原配置。密钥使用用户密钥文件加密保存。";
        QTest::newRow("start with the system, Windows")
            << "start_with_system" << true << "登录 Windows 后自动启动";
        QTest::newRow("start with the system, elsewhere")
            << "start_with_system" << false << "登录桌面后自动启动";
        QTest::newRow("unknown key, Windows") << "no_such_text" << true << "no_such_text";
        QTest::newRow("unknown key, elsewhere") << "no_such_text" << false << "no_such_text";
    }

    void systemTextsFollowTheSystem() {
        QFETCH(QString, key);
        QFETCH(bool, windows);
        QFETCH(QString, expected);
        const std::string_view text = app::system_text(
            key.toStdString(), windows ? app::SystemFamily::windows : app::SystemFamily::other);
        QCOMPARE(QString::fromUtf8(text.data(), qsizetype(text.size())), expected);
    }

    void thisBuildPicksItsOwnSystemsTexts() {
#ifdef _WIN32
        const app::SystemFamily expected = app::SystemFamily::windows;
#else
        const app::SystemFamily expected = app::SystemFamily::other;
#endif
        for (const app::SystemText& entry : app::SYSTEM_TEXTS) {
            QCOMPARE(app::system_text(entry.key), app::system_text(entry.key, expected));
#ifndef _WIN32
            QVERIFY2(app::system_text(entry.key).find("Windows") == std::string_view::npos,
                     entry.key.data());
#endif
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
