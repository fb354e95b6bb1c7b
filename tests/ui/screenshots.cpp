// Pictures of the window as a person sees it, taken from a real X server (Xvfb) and saved
// under <build>/screenshots, in both themes and in Chinese and English. Each picture is
// checked for being a drawn window rather than an empty frame, with its Chinese text in
// real glyphs.

#include <QCheckBox>
#include <QDir>
#include <QFontMetrics>
#include <QGlyphRun>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QRawFont>
#include <QScreen>
#include <QScrollArea>
#include <QSet>
#include <QTextBrowser>
#include <QTextEdit>
#include <QTextLayout>
#include <QTreeWidget>

#include "app/desktop_dialogs.h"
#include "app/desktop_dialogs_codex.h"
#include "app/desktop_dialogs_extensions.h"
#include "app/desktop_dialogs_projects.h"
#include "app/desktop_dialogs_remote.h"
#include "app/desktop_dialogs_settings.h"
#include "app/projects_card.h"
#include "app/style.h"
#include "fixtures/document_fixtures.h"
#include "platform/process.h"
#include "support/codex_state.h"
#include "support/fake_responses_server.h"
#include "support/ui_support.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

// Screenshot tests in Qt Test that build a real window or dialog, drive it, then save and check a
// picture of it. Each test function writes the profile config first, then shows the window or
// dialog and clicks or fills it in. It waits until the wanted state appears, takes a settled
// picture, converts it to RGB32 and saves it. The checks use three helpers: a count of sampled
// distinct colours, a count of ink pixels against a palette colour, and a glyph check on text laid
// out in the widget's font. `init` and `cleanup` wrap every data row, giving it a fresh profile
// and a stack of environment overrides.
int distinct_colours(const QImage& image) {
    QSet<QRgb> colours;
    // Steps of 2 in both directions sample a quarter of the pixels: a 200×100 picture yields
    // 100×50 = 5000 samples, which keeps large window pictures quick to scan.
    for (int y = 0; y < image.height(); y += 2) {
        for (int x = 0; x < image.width(); x += 2) {
            colours.insert(image.pixel(x, y));
        }
    }
    // A surface that was never painted is one flat fill and gives 1, far below the thresholds of
    // 10, 20 and 40 used by the tests.
    return int(colours.size());
}

// Pixels of `area` that stand out from the background: drawn text or artwork.
int ink_pixels(const QImage& image, const QRect& area, const QColor& background) {
    int ink = 0;
    // Clipping keeps a widget rectangle that reaches past the picture's edge from reading pixels
    // outside the image; an area fully outside counts 0.
    const QRect clipped = area.intersected(image.rect());
    for (int y = clipped.top(); y <= clipped.bottom(); ++y) {
        for (int x = clipped.left(); x <= clipped.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // Sum of absolute channel differences, from 0 to 765. For a background of (16,18,24),
            // a grey pixel (60,60,60) gives 44+42+36 = 122.
            const int diff = std::abs(c.red() - background.red()) +
                             std::abs(c.green() - background.green()) +
                             std::abs(c.blue() - background.blue());
            // The threshold 120 ignores anti-aliased fringes and faint tints close to the
            // background. In the example above, 122 just counts as ink, while (50,50,50) gives 100
            // and does not.
            ink += diff > 120 ? 1 : 0;
        }
    }
    return ink;
}

// Fails with the first character that the widget's font (fallbacks included) draws as the
// empty "missing glyph" box; returns the families that drew the text.
QStringList families_drawing(const QString& text, const QFont& font, QString& missing) {
    // A single laid-out line in the widget's font lets Qt pick fallback fonts per script, so each
    // glyph run names the family that really draws that span.
    QTextLayout layout(text, font);
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    QStringList families;
    for (const QGlyphRun& run : layout.glyphRuns()) {
        for (quint32 glyph : run.glyphIndexes()) {
            // Index 0 is a font's missing-glyph entry in TrueType/OpenType. `missing` receives the
            // whole text, not the one character, so callers only test it for emptiness.
            if (glyph == 0) {
                missing = text;
            }
        }
        // One name is added per run, and a run is started for each font change, so a family can
        // appear more than once in the list.
        families << run.rawFont().familyName();
    }
    return families;
}

// The two themes as the rows of a data-driven test.
void theme_rows() {
    // Test functions that use these rows must fetch a QString column named exactly "theme".
    QTest::addColumn<QString>("theme");
    QTest::newRow("dark") << "dark";
    QTest::newRow("light") << "light";
}

// QColor parses colour names such as "#rrggbb". A string it cannot parse gives an invalid colour,
// which then fails every comparison with a pixel.
QColor from_hex(std::string_view hex) {
    return QColor(QString::fromLatin1(hex.data(), hex.size()));
}

}  // namespace

// Each `_data` function feeds the test function of the same name, so every test runs once per row,
// with init and cleanup around each row.
class ScreenshotTest : public QObject {
    Q_OBJECT

    std::unique_ptr<test::UiProfile> profile;
    // A stack: PATH can be overridden more than once in one row (init, then runningTask or
    // runtimeStripOffline), and the entries must be undone in reverse order.
    std::vector<std::unique_ptr<test::ScopedEnv>> env;

    // The folder is created on every call; mkpath also succeeds when it already exists.
    QString folder() const {
        const QString dir = QString::fromStdString(test::screenshot_dir().string());
        QDir().mkpath(dir);
        return dir;
    }

  private slots:
    // QSKIP in initTestCase skips every test in the class, because pictures from another platform
    // plugin would not show real drawing.
    void initTestCase() {
        if (QGuiApplication::platformName() != QStringLiteral("xcb")) {
            QSKIP("screenshots need a real X server: run under xvfb-run with QT_QPA_PLATFORM=xcb");
        }
    }

    // Runs before every data row, so each row starts from a new profile whose config it writes
    // itself.
    void init() {
        profile = std::make_unique<test::UiProfile>();
        // The stand-in Codex answers at once, so the list shows finished work.
        const fs::path bin = profile->home() / "bin";
        fs::create_directories(bin);
        fs::create_symlink(test::fake_program_dir("fake_codex") / "fake_codex", bin / "codex");
        // PATH is replaced, not extended, so a lookup finds only what is linked into bin.
        // extensionsDialog relies on this when it adds lark-cli there.
        env.push_back(std::make_unique<test::ScopedEnv>("PATH", bin.string()));
    }

    void cleanup() {
        // Newest first, so each variable gets back the value it had before.
        while (!env.empty()) {
            env.pop_back();
        }
        // The profile goes last, after every variable that may point into its home has been
        // restored.
        profile.reset();
    }

    // Four rows, both themes in both languages; theme and language both end up in the saved file
    // name.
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
        // A project folder with a Chinese name carries a non-ASCII path through the config into
        // the window.
        const fs::path project = profile->home() / "Documents" / "商品图片整理工具";
        fs::create_directories(project);
        // Written before TestWindow is built, so the window starts with this theme, language and
        // workspace.
        profile->write_config({{"theme", theme.toStdString()},
                               {"ui_language", language.toStdString()},
                               {"workspace", project.string()},
                               {"allowed_workspaces", nlohmann::json::array({project.string()})}});

        test::TestWindow window;
        QVERIFY(test::show_window(window));
        // Each prompt is typed and run in turn. The wait below checks only that row 0 begins with
        // the finished-task text.
        for (const char* prompt : {"检查当前项目，修复登录页面的测试并用大白话告诉我结果",
                                   "把商品图片按类别整理到不同文件夹", "更新 README 的安装说明"}) {
            window.task_card()->prompt_edit()->setPlainText(QString::fromUtf8(prompt));
            QTest::mouseClick(window.task_card()->run_button(), Qt::LeftButton);
        }
        QVERIFY(test::wait_until(
            [&] { return test::row_text(window, 0).startsWith(QStringLiteral("已完成")); }));
        // Typed but not run, so the picture also shows text waiting in the prompt box.
        window.task_card()->prompt_edit()->setPlainText(QStringLiteral("整理一下项目的目录结构"));

        QImage image = test::settled_picture(&window);
        QVERIFY(!image.isNull());
        // RGB32 drops alpha, so pixelColor gives opaque colours that can compare equal to palette
        // colours.
        image = image.convertToFormat(QImage::Format_RGB32);
        const QString name = QStringLiteral("main-%1-%2.png").arg(theme, language);
        QVERIFY(image.save(QDir(folder()).filePath(name)));

        const app::Palette& palette = app::palette_for(theme.toStdString());
        const QColor background = from_hex(palette.bg);
        QVERIFY2(distinct_colours(image) > 40, qPrintable(name));
        // A fixed spot on the page's left margin must be exactly the theme background, proving the
        // theme's style was applied.
        QCOMPARE(image.pixelColor(5, 60), background);  // the page, left of the cards

        // The page title is drawn in glyphs of a real font, Chinese included.
        QLabel* title = window.page_title();
        // Mapping the label's origin to the window gives its rectangle in the window's
        // coordinates, which the picture of the window shares.
        const QRect title_area(title->mapTo(&window, QPoint(0, 0)), title->size());
        QVERIFY2(ink_pixels(image, title_area, background) > 100, qPrintable(name));
        QString missing;
        // The page's Chinese labels plus the symbols ▶, ● and ·, which the title font may lack, so
        // a fallback font must supply them.
        const QStringList families = families_drawing(
            QStringLiteral("远程工作台安排工作最近任务停止当前任务▶●·"), title->font(), missing);
        // On failure the message lists the families that drew the text.
        QVERIFY2(missing.isEmpty(),
                 qPrintable(QStringLiteral("no glyph in ") + families.join(',')));
        qInfo("%s: %d colours; Chinese drawn with %s", qPrintable(name), distinct_colours(image),
              qPrintable(families.join(QStringLiteral(", "))));
    }

    // A task that runs a command, caught while Codex waits for the endpoint: its row shows
    // the time and the command. The real Codex CLI runs it against a loopback endpoint.
    void runningTask_data() { theme_rows(); }

    void runningTask() {
        QFETCH(QString, theme);
        // Pushed on top of init's PATH: a peers folder first, then the PATH the profile started
        // with, so the real CLI and its interpreter can be found.
        env.push_back(std::make_unique<test::ScopedEnv>(
            "PATH", test::peers_bin_dir().string() + ":" + profile->original_path()));
        // Checked after the new PATH is in place, so the lookup sees the same programs the task
        // will.
        if (!platform::find_executable("node")) {
            QSKIP("Node is not installed, so the real Codex CLI cannot run here");
        }
        env.push_back(
            std::make_unique<test::ScopedEnv>("QUENMORAL_CODEX_API_KEY", "sk-test-screenshot-key"));
        test::FakeResponsesServer server;
        // Points the CLI's config in the profile at this local server.
        server.write_codex_config(profile->codex_home());
        // Scripts one command step running "ls -a" and a closing answer. The step is held back
        // until release_held, so the row stays in its running state for the picture.
        test::queue_command_run(server, "ls -a", "项目里有这些文件。", true);
        const fs::path project = profile->home() / "Documents" / "商品图片整理工具";
        fs::create_directories(project);
        profile->write_config({{"theme", theme.toStdString()},
                               {"workspace", project.string()},
                               {"allowed_workspaces", nlohmann::json::array({project.string()})}});

        test::TestWindow window;
        QVERIFY(test::show_window(window));
        window.task_card()->prompt_edit()->setPlainText(QStringLiteral("看看项目里有哪些文件"));
        QTest::mouseClick(window.task_card()->run_button(), Qt::LeftButton);
        // Allows 90 seconds, since a real CLI process must start. On failure the message shows the
        // row's text at that moment.
        QVERIFY2(test::wait_until(
                     [&] {
                         return test::row_text(window, 0).contains(
                             QStringLiteral(" · 正在运行命令：ls -a"));
                     },
                     std::chrono::seconds(90)),
                 qPrintable(test::row_text(window, 0)));
        // Besides the command, the row must still carry the running prefix, not a finished or
        // failed one.
        QVERIFY(test::row_text(window, 0).startsWith(QStringLiteral("执行中 · ")));
        // The row changed in place: its paint is flushed now, so the picture cannot be a frame
        // from before the step arrived.
        QListWidget* list = test::task_list(window);
        // The projects card sits above the task list: scroll the list into the picture.
        if (auto* scroll = window.findChild<QScrollArea*>()) {
            scroll->ensureWidgetVisible(list);
        }
        // repaint paints synchronously; a queued update might not reach the screen before the
        // picture is taken.
        list->viewport()->repaint();

        QImage image = test::settled_picture(&window);
        QVERIFY(!image.isNull());
        image = image.convertToFormat(QImage::Format_RGB32);
        const QString name = QStringLiteral("running-task-%1.png").arg(theme);
        QVERIFY(image.save(QDir(folder()).filePath(name)));
        QVERIFY2(distinct_colours(image) > 40, qPrintable(name));
        // The row is drawn in real glyphs.
        const QRect row_area(
            list->viewport()->mapTo(&window, list->visualItemRect(list->item(0)).topLeft()),
            list->visualItemRect(list->item(0)).size());
        // The row sits on a card, so ink is measured against the surface colour rather than the
        // page background.
        const QColor surface = from_hex(app::palette_for(theme.toStdString()).surface);
        QVERIFY2(ink_pixels(image, row_area, surface) > 50, qPrintable(name));

        // Releasing the held step lets the task finish inside the test, so the CLI process ends
        // before cleanup tears the profile down.
        server.release_held();
        QVERIFY(test::wait_until(
            [&] { return test::row_text(window, 0).startsWith(QStringLiteral("已完成")); },
            std::chrono::seconds(90)));
    }

    // The window without any Codex (badge and online text say so) and the question the
    // stop button asks for plain Codex.
    void runtimeStripOffline_data() { theme_rows(); }

    void runtimeStripOffline() {
        QFETCH(QString, theme);
        const fs::path empty = profile->home() / "empty-bin";
        // The folder named here is never created, so no program can be found on PATH.
        env.push_back(std::make_unique<test::ScopedEnv>("PATH", empty.string()));
        // The workspace folder is never created either; the picture shows the strip with this
        // model and workspace.
        profile->write_config(
            {{"theme", theme.toStdString()},
             {"codex_model", "gpt-5.6-terra"},
             {"workspace", (profile->home() / "Documents" / "网店后台").string()}});
        test::TestWindow window;
        QVERIFY(test::show_window(window));
        // The badge must show the exact not-found text before the picture is taken.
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

        // Records each message box opened while it lives, with a picture of it; the stop click
        // must raise exactly one.
        test::MessageBoxes boxes(true);
        QTest::mouseClick(window.runtime_strip()->stop_button(), Qt::LeftButton);
        QCOMPARE(boxes.boxes().size(), std::size_t(1));
        const QImage picture = boxes.boxes()[0].picture;
        QVERIFY(picture.save(
            QDir(folder()).filePath(QStringLiteral("stop-question-%1.png").arg(theme))));
        QVERIFY(distinct_colours(picture) > 10);
        // The box's corner must be the theme background, proving the box is styled like the
        // window.
        QCOMPARE(picture.pixelColor(2, 2), from_hex(app::palette_for(theme.toStdString()).bg));
    }

    // The Codex connection dialog and the translation dialog as the tool grid opens them, and
    // the phone page dialog with its gateway running (parented to the window, so its style
    // sheet applies).
    void windowDialogs_data() { theme_rows(); }

    void windowDialogs() {
        QFETCH(QString, theme);
        profile->write_config({{"theme", theme.toStdString()},
                               {"codex_api_base", "https://api.example.com/v1"},
                               {"codex_model", "gpt-5.5"},
                               {"remote_host", "127.0.0.1"},
                               {"remote_port", 0}});
        test::TestWindow window;
        QVERIFY(test::show_window(window));
        const QColor background = from_hex(app::palette_for(theme.toStdString()).bg);

        // The three dialogs are built first and shown one at a time in the loop below; parenting
        // to the window gives them its style sheet.
        app::CodexConfigDialog config(window.config_manager(), "codex", "gpt-5.5", {}, &window);
        config.key_edit()->setText(QStringLiteral("sk-example-0000"));
        app::TranslationDialog translation(
            window.translation_service(),
            QStringLiteral("Build passed. 3 tests were updated in src/login.test.ts."), &window);
        translation.result_edit()->setPlainText(
            QStringLiteral("构建通过。src/login.test.ts 中更新了 3 个测试。"));

        app::RemoteGatewayDialog phone(window.remote_controls(), window.bridge(), &window);
        QTest::mouseClick(phone.start_button(), Qt::LeftButton);
        // Waits until the code label shows text, which happens only once the gateway has started.
        QVERIFY(test::wait_until([&] { return !phone.code_label()->text().isEmpty(); }));

        const std::pair<QDialog*, QString> dialogs[] = {
            {&config, QStringLiteral("config")},
            {&translation, QStringLiteral("translation")},
            {&phone, QStringLiteral("phone")}};
        // Each dialog is hidden again before the next is shown, so every picture holds one dialog.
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

    // The settings dialog as the gear button opens it, filled in.
    void settingsDialog_data() { theme_rows(); }

    void settingsDialog() {
        QFETCH(QString, theme);
        profile->write_config({{"theme", theme.toStdString()},
                               {"control_channel", "wechat"},
                               {"feishu_app_id", "cli_a1b2c3d4e5f6"},
                               {"feishu_allow_users", {"ou_7d8a6e", "ou_91c2f0"}}});
        test::TestWindow window;
        QVERIFY(test::show_window(window));
        // Set after the window is shown but before the dialog is built, so the dialog reads the
        // stored secret.
        window.secrets().set("feishu_app_secret", "example-secret");
        const QColor background = from_hex(app::palette_for(theme.toStdString()).bg);

        app::SettingsDialog dialog(window.settings(), window.secrets(), true, {}, &window);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QImage image = test::settled_picture(&dialog);
        QVERIFY(!image.isNull());
        image = image.convertToFormat(QImage::Format_RGB32);
        const QString name = QStringLiteral("dialog-settings-%1.png").arg(theme);
        QVERIFY(image.save(QDir(folder()).filePath(name)));
        QVERIFY2(distinct_colours(image) > 20, qPrintable(name));
        QCOMPARE(image.pixelColor(3, 3), background);
        for (const char* object_name : {"dialogTitle", "dialogHint"}) {
            auto* label = dialog.findChild<QLabel*>(QString::fromLatin1(object_name));
            QVERIFY(label);
            const QRect area(label->mapTo(&dialog, QPoint(0, 0)), label->size());
            // The failure message is the object name, telling which of the two labels had no ink.
            QVERIFY2(ink_pixels(image, area, background) > 50, object_name);
        }
        // The check boxes' texts are drawn too, Chinese in real glyphs.
        QString missing;
        // Both texts go through one layout; the families are ignored, and on failure `missing`
        // holds the joined text.
        families_drawing(dialog.safe_mode_box()->text() + dialog.startup_box()->text(),
                         dialog.safe_mode_box()->font(), missing);
        QVERIFY2(missing.isEmpty(), qPrintable(missing));
    }

    // The extensions dialog's three tabs, each filled by real work: a page checked on
    // 127.0.0.1, a Word document read, and a search answered by the lark-cli stand-in.
    void extensionsDialog_data() { theme_rows(); }

    void extensionsDialog() {
        QFETCH(QString, theme);
        const fs::path lark = profile->home() / "lark";
        fs::create_directories(lark);
        // Linked into the bin folder that init put on PATH, so the dialog finds it as lark-cli.
        fs::create_symlink(test::fake_program_dir("lark_cli_stand_in") / "lark_cli_stand_in",
                           profile->home() / "bin" / "lark-cli");
        env.push_back(std::make_unique<test::ScopedEnv>("LARK_STAND_IN_DIR", lark.string()));
        // Each key is a subcommand and each value the stdout it prints. The search returns three
        // items, which the list count below expects.
        const nlohmann::json scenario = {
            {"profile list", {{"stdout", R"([{"name":"quenmoral-ai","active":true}])"}}},
            {"auth status", {{"stdout", R"({"ok":true,"identity":"user"})"}}},
            {"drive +search",
             {{"stdout",
               R"({"items":[{"title":"2025 第一季度经营报告","type":"docx","token":"d1"},)"
               R"({"title":"门店预算表","type":"sheet","token":"s1"},)"
               R"({"title":"新品发布会议纪要","type":"doc","token":"d2"}]})"}}}};
        test::write_text(lark / "scenario.json", scenario.dump());
        test::FakeResponsesServer server;
        // Every request to the server gets this page, with a title, description, form, link and
        // image for the web check to report.
        test::FakeReply page;
        page.content_type = "text/html; charset=utf-8";
        page.raw_body =
            "<html lang=zh-CN><title>手工皂小店</title><meta name=description "
            "content=\"天然手工皂与香薰\"><form></form><a href=/a>a</a><img src=1.png></html>";
        server.set_default_reply(page);

        profile->write_config({{"theme", theme.toStdString()}});
        test::TestWindow window;
        QVERIFY(test::show_window(window));
        const QColor background = from_hex(app::palette_for(theme.toStdString()).bg);

        // Answers the document chooser with the fixture path instead of a real file dialog;
        // answer_with must come before the click.
        test::FileChoices files;
        app::ExtensionsDialog dialog(window.settings(), {}, &window);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        dialog.web_address_edit()->setText(
            QStringLiteral("http://127.0.0.1:%1/shop").arg(server.port()));
        QTest::mouseClick(dialog.web_check_button(), Qt::LeftButton);
        files.answer_with(
            QString::fromStdString((test::document_fixtures_dir() / "report.docx").string()));
        QTest::mouseClick(dialog.choose_document_button(), Qt::LeftButton);
        dialog.feishu_search_edit()->setText(QStringLiteral("报告"));
        QTest::mouseClick(dialog.feishu_search_button(), Qt::LeftButton);
        // The three actions run in the background; when running_calls reaches 0, all three results
        // are in.
        QVERIFY(test::wait_until([&] { return dialog.running_calls() == 0; }));
        QVERIFY(dialog.web_result_view()->toPlainText().startsWith(QStringLiteral("检查结果：")));
        QVERIFY(dialog.insert_document_button()->isEnabled());
        QCOMPARE(dialog.feishu_list()->count(), 3);
        QCOMPARE(dialog.feishu_status_label()->text(), QStringLiteral("飞书已连接"));
        // Selecting the second item makes the picture show a highlighted row.
        dialog.feishu_list()->setCurrentRow(1);

        const QString tabs[] = {QStringLiteral("web"), QStringLiteral("document"),
                                QStringLiteral("feishu")};
        // Index order matches `tabs`, which names the picture of each tab.
        for (int index = 0; index < 3; ++index) {
            dialog.tabs()->setCurrentIndex(index);
            QImage image = test::settled_picture(&dialog);
            QVERIFY(!image.isNull());
            image = image.convertToFormat(QImage::Format_RGB32);
            const QString name =
                QStringLiteral("dialog-extensions-%1-%2.png").arg(tabs[index], theme);
            QVERIFY(image.save(QDir(folder()).filePath(name)));
            QVERIFY2(distinct_colours(image) > 20, qPrintable(name));
            QCOMPARE(image.pixelColor(3, 3), background);
            auto* title = dialog.findChild<QLabel*>(QStringLiteral("dialogTitle"));
            QVERIFY(title);
            const QRect title_area(title->mapTo(&dialog, QPoint(0, 0)), title->size());
            QVERIFY2(ink_pixels(image, title_area, background) > 50, qPrintable(name));
            // The tab's own content is drawn: its text view or list holds ink.
            QWidget* content = index == 0   ? static_cast<QWidget*>(dialog.web_result_view())
                               : index == 1 ? static_cast<QWidget*>(dialog.document_view())
                                            : static_cast<QWidget*>(dialog.feishu_list());
            const QRect content_area(content->mapTo(&dialog, QPoint(0, 0)), content->size());
            // The result list is drawn on the tree colour and the two text views on the input
            // colour, so ink is measured against each one's own background.
            const QColor input = from_hex(index == 2 ? app::palette_for(theme.toStdString()).tree
                                                     : app::palette_for(theme.toStdString()).input);
            QVERIFY2(ink_pixels(image, content_area, input) > 200, qPrintable(name));
        }
    }

    // The projects card with a few projects (one opened, one whose folder is gone), and a
    // conversation whose text is full of HTML's special characters.
    void projects_data() { theme_rows(); }

    void projects() {
        QFETCH(QString, theme);
        const fs::path docs = profile->home() / "Documents";
        const fs::path shop = docs / "商品图片整理工具";
        const fs::path admin = docs / "网店后台";
        fs::create_directories(shop);
        fs::create_directories(admin);
        // Threads are written into the state under the profile's CLI home, which the projects card
        // reads when the window opens.
        test::CodexStateDb state(profile->codex_home());
        // A fixed base time. The other threads are an hour, a day and a week older (3600, 86400
        // and 7×86400 seconds), so their order is stable.
        const std::int64_t now = 1773000000;
        state.insert({.id = "a1",
                      .cwd = shop.string(),
                      .title = "把商品图片按类别整理到不同文件夹",
                      .preview = "把商品图片按类别整理到不同文件夹",
                      .updated_at = now});
        state.insert({.id = "a2",
                      .cwd = shop.string(),
                      .title = "给图片批量加水印",
                      .updated_at = now - 3600});
        state.insert({.id = "b1",
                      .cwd = admin.string(),
                      .title = "修复登录页面的测试",
                      .updated_at = now - 86400});
        // This folder is never created: it is the project whose folder is gone.
        state.insert({.id = "c1",
                      .cwd = (docs / "旧的活动页").string(),
                      .title = "活动页倒计时",
                      .updated_at = now - 7 * 86400});
        profile->write_config({{"theme", theme.toStdString()},
                               {"workspace", shop.string()},
                               {"allowed_workspaces", nlohmann::json::array({shop.string()})}});

        test::TestWindow window;
        QVERIFY(test::show_window(window));
        QTreeWidget* tree = window.projects_card()->tree();
        // Four threads in three folders give three top-level items, since a1 and a2 share the shop
        // folder.
        QCOMPARE(tree->topLevelItemCount(), 3);
        // Calls the click handler directly to open the first project before the picture.
        window.project_item_clicked(tree->topLevelItem(0), 0);
        QImage image = test::settled_picture(&window);
        QVERIFY(!image.isNull());
        image = image.convertToFormat(QImage::Format_RGB32);
        const QString name = QStringLiteral("projects-%1.png").arg(theme);
        QVERIFY(image.save(QDir(folder()).filePath(name)));
        const QRect tree_area(tree->mapTo(&window, QPoint(0, 0)), tree->size());
        // The tree must lie fully inside the picture; otherwise clipping would cut the ink count.
        QVERIFY2(tree_area.bottom() < image.height(), qPrintable(name));
        const QColor tree_background = from_hex(app::palette_for(theme.toStdString()).tree);
        QVERIFY2(ink_pixels(image, tree_area, tree_background) > 300, qPrintable(name));

        ConversationRecord conversation;
        conversation.runtime = "codex";
        conversation.thread_id = "a1";
        conversation.workspace = shop.string();
        conversation.workspace_exists = true;
        // Text full of <, >, ", & and ' to test that HTML's special characters are shown as
        // written.
        conversation.title = "把 <title> 改成 \"商品 & 价格\"";
        const std::vector<MessageRecord> messages{
            {0, "user", "把 <title> 改成 \"商品 & 价格\"，别动 'header'。\n顺便看看首页。", ""},
            {1, "assistant",
             "改好了：<title> 现在是 \"商品 & 价格\"，'header' 没动。\n\n（代码或技术内容已隐藏）",
             ""}};
        app::ConversationDialog dialog(conversation, messages, {}, &window);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QImage picture = test::settled_picture(&dialog);
        QVERIFY(!picture.isNull());
        picture = picture.convertToFormat(QImage::Format_RGB32);
        const QString dialog_name = QStringLiteral("dialog-conversation-%1.png").arg(theme);
        QVERIFY(picture.save(QDir(folder()).filePath(dialog_name)));
        // The conversation keeps its own dark colours in both themes.
        QTextBrowser* browser = dialog.browser();
        const QRect browser_area(browser->mapTo(&dialog, QPoint(0, 0)), browser->size());
        // Fixed colour used in both themes, unlike the palette colours elsewhere.
        const QColor conversation_background(0x10, 0x12, 0x18);
        QVERIFY2(ink_pixels(picture, browser_area, conversation_background) > 300,
                 qPrintable(dialog_name));
        // Below the messages: the conversation's own background, not the theme's.
        QCOMPARE(picture.pixelColor(browser_area.center().x(), browser_area.bottom() - 20),
                 conversation_background);
        // Had the text gone in as raw markup, <title> would be taken as a tag and vanish from the
        // plain text.
        QVERIFY(browser->toPlainText().contains(QStringLiteral("<title> 现在是 \"商品 & 价格\"")));
    }

    void warningBox_data() { theme_rows(); }

    void warningBox() {
        QFETCH(QString, theme);
        profile->write_config({{"theme", theme.toStdString()}});
        test::TestWindow window;
        QVERIFY(test::show_window(window));
        // Boxes are recorded before the click so the one raised by running is caught.
        test::MessageBoxes boxes(true);
        window.task_card()->prompt_edit()->setPlainText(QStringLiteral("请帮我格式化代码"));
        QTest::mouseClick(window.task_card()->run_button(), Qt::LeftButton);
        // Running this prompt under a config with only a theme must raise exactly one message box.
        QCOMPARE(boxes.boxes().size(), std::size_t(1));
        const QImage picture = boxes.boxes()[0].picture;
        QVERIFY(picture.save(QDir(folder()).filePath(QStringLiteral("box-%1.png").arg(theme))));
        QVERIFY(distinct_colours(picture) > 10);
        QCOMPARE(picture.pixelColor(2, 2), from_hex(app::palette_for(theme.toStdString()).bg));
    }
};

}  // namespace qm

// The class is declared in this .cpp with Q_OBJECT, so the moc output included after it supplies
// its meta-object.
QM_UI_TEST_MAIN(qm::ScreenshotTest)
#include "screenshots.moc"
