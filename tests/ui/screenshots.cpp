// Pictures of the window as a person sees it, taken from a real X server (Xvfb) and saved
// under <build>/screenshots, in both themes and in Chinese and English. Each picture is
// checked for being a drawn window rather than an empty frame, with its Chinese text in
// real glyphs.

#include <QDir>
#include <QFontMetrics>
#include <QGlyphRun>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QRawFont>
#include <QScreen>
#include <QSet>
#include <QTextEdit>
#include <QTextLayout>

#include "app/desktop_dialogs.h"
#include "app/desktop_dialogs_codex.h"
#include "app/desktop_dialogs_remote.h"
#include "app/style.h"
#include "support/ui_support.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

int distinct_colours(const QImage& image) {
    QSet<QRgb> colours;
    for (int y = 0; y < image.height(); y += 2) {
        for (int x = 0; x < image.width(); x += 2) {
            colours.insert(image.pixel(x, y));
        }
    }
    return int(colours.size());
}

// Pixels of `area` that stand out from the background: drawn text or artwork.
int ink_pixels(const QImage& image, const QRect& area, const QColor& background) {
    int ink = 0;
    const QRect clipped = area.intersected(image.rect());
    for (int y = clipped.top(); y <= clipped.bottom(); ++y) {
        for (int x = clipped.left(); x <= clipped.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            const int diff = std::abs(c.red() - background.red()) +
                             std::abs(c.green() - background.green()) +
                             std::abs(c.blue() - background.blue());
            ink += diff > 120 ? 1 : 0;
        }
    }
    return ink;
}

// Fails with the first character that the widget's font (fallbacks included) draws as the
// empty "missing glyph" box; returns the families that drew the text.
QStringList families_drawing(const QString& text, const QFont& font, QString& missing) {
    QTextLayout layout(text, font);
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    QStringList families;
    for (const QGlyphRun& run : layout.glyphRuns()) {
        for (quint32 glyph : run.glyphIndexes()) {
            if (glyph == 0) {
                missing = text;
            }
        }
        families << run.rawFont().familyName();
    }
    return families;
}

QColor from_hex(std::string_view hex) {
    return QColor(QString::fromLatin1(hex.data(), hex.size()));
}

}  // namespace

class ScreenshotTest : public QObject {
    Q_OBJECT

    std::unique_ptr<test::UiProfile> profile;
    std::vector<std::unique_ptr<test::ScopedEnv>> env;

    QString folder() const {
        QDir().mkpath(QStringLiteral(QM_SCREENSHOT_DIR));
        return QStringLiteral(QM_SCREENSHOT_DIR);
    }

  private slots:
    void initTestCase() {
        if (QGuiApplication::platformName() != QStringLiteral("xcb")) {
            QSKIP("screenshots need a real X server: run under xvfb-run with QT_QPA_PLATFORM=xcb");
        }
    }

    void init() {
        profile = std::make_unique<test::UiProfile>();
        // The stand-in Codex answers at once, so the list shows finished work.
        const fs::path bin = profile->home() / "bin";
        fs::create_directories(bin);
        fs::create_symlink(test::fake_program_dir("fake_codex") / "fake_codex", bin / "codex");
        env.push_back(std::make_unique<test::ScopedEnv>("PATH", bin.string()));
    }

    void cleanup() {
        env.clear();
        profile.reset();
    }

    void mainWindow_data() {
        QTest::addColumn<QString>("theme");
        QTest::addColumn<QString>("language");
        QTest::newRow("dark zh-CN") << "dark"
                                    << "zh-CN";
        QTest::newRow("light zh-CN") << "light"
                                     << "zh-CN";
        QTest::newRow("dark en") << "dark"
                                 << "en";
        QTest::newRow("light en") << "light"
                                  << "en";
    }

    void mainWindow() {
        QFETCH(QString, theme);
        QFETCH(QString, language);
        const fs::path project = profile->home() / "Documents" / "商品图片整理工具";
        fs::create_directories(project);
        profile->write_config({{"theme", theme.toStdString()},
                               {"ui_language", language.toStdString()},
                               {"workspace", project.string()},
                               {"allowed_workspaces", nlohmann::json::array({project.string()})}});

        test::TestWindow window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        for (const char* prompt : {"检查当前项目，修复登录页面的测试并用大白话告诉我结果",
                                   "把商品图片按类别整理到不同文件夹", "更新 README 的安装说明"}) {
            window.task_card()->prompt_edit()->setPlainText(QString::fromUtf8(prompt));
            QTest::mouseClick(window.task_card()->run_button(), Qt::LeftButton);
        }
        QVERIFY(test::wait_until(
            [&] { return test::row_text(window, 0).startsWith(QStringLiteral("已完成")); }));
        window.task_card()->prompt_edit()->setPlainText(QStringLiteral("整理一下项目的目录结构"));

        QImage image = test::settled_picture(&window);
        QVERIFY(!image.isNull());
        image = image.convertToFormat(QImage::Format_RGB32);
        const QString name = QStringLiteral("main-%1-%2.png").arg(theme, language);
        QVERIFY(image.save(QDir(folder()).filePath(name)));

        const app::Palette& palette = app::palette_for(theme.toStdString());
        const QColor background = from_hex(palette.bg);
        QVERIFY2(distinct_colours(image) > 40, qPrintable(name));
        QCOMPARE(image.pixelColor(5, 60), background);  // the page, left of the cards

        // The page title is drawn in glyphs of a real font, Chinese included.
        QLabel* title = window.page_title();
        const QRect title_area(title->mapTo(&window, QPoint(0, 0)), title->size());
        QVERIFY2(ink_pixels(image, title_area, background) > 100, qPrintable(name));
        QString missing;
        const QStringList families = families_drawing(
            QStringLiteral("远程工作台安排工作最近任务停止当前任务▶●·"), title->font(), missing);
        QVERIFY2(missing.isEmpty(),
                 qPrintable(QStringLiteral("no glyph in ") + families.join(',')));
        qInfo("%s: %d colours; Chinese drawn with %s", qPrintable(name), distinct_colours(image),
              qPrintable(families.join(QStringLiteral(", "))));
    }

    // The window without any Codex (badge and online text say so) and the question the
    // stop button asks for plain Codex.
    void runtimeStripOffline_data() {
        QTest::addColumn<QString>("theme");
        QTest::newRow("dark") << "dark";
        QTest::newRow("light") << "light";
    }

    void runtimeStripOffline() {
        QFETCH(QString, theme);
        const fs::path empty = profile->home() / "empty-bin";
        env.push_back(std::make_unique<test::ScopedEnv>("PATH", empty.string()));
        profile->write_config(
            {{"theme", theme.toStdString()},
             {"codex_model", "gpt-5.6-terra"},
             {"workspace", (profile->home() / "Documents" / "网店后台").string()}});
        test::TestWindow window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QCOMPARE(window.online_badge()->text(), QStringLiteral("未找到 Codex"));
        QImage image = test::settled_picture(&window);
        QVERIFY(!image.isNull());
        image = image.convertToFormat(QImage::Format_RGB32);
        const QString name = QStringLiteral("runtime-offline-%1.png").arg(theme);
        QVERIFY(image.save(QDir(folder()).filePath(name)));
        const QColor surface = from_hex(app::palette_for(theme.toStdString()).surface);
        QLabel* detail = window.runtime_strip()->runtime_detail();
        const QRect detail_area(detail->mapTo(&window, QPoint(0, 0)), detail->size());
        QVERIFY2(ink_pixels(image, detail_area, surface) > 50, qPrintable(name));

        test::MessageBoxes boxes(true);
        QTest::mouseClick(window.runtime_strip()->stop_button(), Qt::LeftButton);
        QCOMPARE(boxes.boxes().size(), std::size_t(1));
        const QImage picture = boxes.boxes()[0].picture;
        QVERIFY(picture.save(
            QDir(folder()).filePath(QStringLiteral("stop-question-%1.png").arg(theme))));
        QVERIFY(distinct_colours(picture) > 10);
        QCOMPARE(picture.pixelColor(2, 2), from_hex(app::palette_for(theme.toStdString()).bg));
    }

    // The Codex connection dialog and the translation dialog as the tool grid opens them, and
    // the phone page dialog with its gateway running (parented to the window, so its style
    // sheet applies).
    void windowDialogs_data() {
        QTest::addColumn<QString>("theme");
        QTest::newRow("dark") << "dark";
        QTest::newRow("light") << "light";
    }

    void windowDialogs() {
        QFETCH(QString, theme);
        profile->write_config({{"theme", theme.toStdString()},
                               {"codex_api_base", "https://api.example.com/v1"},
                               {"codex_model", "gpt-5.5"},
                               {"remote_host", "127.0.0.1"},
                               {"remote_port", 0}});
        test::TestWindow window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const QColor background = from_hex(app::palette_for(theme.toStdString()).bg);

        app::CodexConfigDialog config(window.config_manager(), "codex", "gpt-5.5", {}, &window);
        config.key_edit()->setText(QStringLiteral("sk-example-0000"));
        app::TranslationDialog translation(
            window.translation_service(),
            QStringLiteral("Build passed. 3 tests were updated in src/login.test.ts."), &window);
        translation.result_edit()->setPlainText(
            QStringLiteral("构建通过。src/login.test.ts 中更新了 3 个测试。"));

        app::RemoteGatewayDialog phone(window.remote_controls(), window.bridge(), &window);
        QTest::mouseClick(phone.start_button(), Qt::LeftButton);
        QVERIFY(test::wait_until([&] { return !phone.code_label()->text().isEmpty(); }));

        const std::pair<QDialog*, QString> dialogs[] = {
            {&config, QStringLiteral("config")},
            {&translation, QStringLiteral("translation")},
            {&phone, QStringLiteral("phone")}};
        for (const auto& [dialog, kind] : dialogs) {
            dialog->show();
            QVERIFY(QTest::qWaitForWindowExposed(dialog));
            QImage image = test::settled_picture(dialog);
            QVERIFY(!image.isNull());
            image = image.convertToFormat(QImage::Format_RGB32);
            const QString name = QStringLiteral("dialog-%1-%2.png").arg(kind, theme);
            QVERIFY(image.save(QDir(folder()).filePath(name)));
            QVERIFY2(distinct_colours(image) > 20, qPrintable(name));
            QCOMPARE(image.pixelColor(3, 3), background);
            // The title is drawn in real glyphs.
            auto* title = dialog->findChild<QLabel*>(QStringLiteral("dialogTitle"));
            QVERIFY(title);
            const QRect title_area(title->mapTo(dialog, QPoint(0, 0)), title->size());
            QVERIFY2(ink_pixels(image, title_area, background) > 50, qPrintable(name));
            dialog->hide();
        }
    }

    void warningBox_data() {
        QTest::addColumn<QString>("theme");
        QTest::newRow("dark") << "dark";
        QTest::newRow("light") << "light";
    }

    void warningBox() {
        QFETCH(QString, theme);
        profile->write_config({{"theme", theme.toStdString()}});
        test::TestWindow window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        test::MessageBoxes boxes(true);
        window.task_card()->prompt_edit()->setPlainText(QStringLiteral("请帮我格式化代码"));
        QTest::mouseClick(window.task_card()->run_button(), Qt::LeftButton);
        QCOMPARE(boxes.boxes().size(), std::size_t(1));
        const QImage picture = boxes.boxes()[0].picture;
        QVERIFY(picture.save(QDir(folder()).filePath(QStringLiteral("box-%1.png").arg(theme))));
        QVERIFY(distinct_colours(picture) > 10);
        QCOMPARE(picture.pixelColor(2, 2), from_hex(app::palette_for(theme.toStdString()).bg));
    }
};

}  // namespace qm

QM_UI_TEST_MAIN(qm::ScreenshotTest)
#include "screenshots.moc"
