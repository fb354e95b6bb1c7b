// The tool grid: four tiles whose texts follow the interface language and Chinese mode, placed
// between the heading and the task card, rebuilt with the window's content.

#include <QComboBox>
#include <QGridLayout>
#include <QPushButton>
#include <QTextEdit>

#include "support/ui_support.h"

namespace qm {

class ToolGridTest : public test::WindowTest {
    Q_OBJECT

    QStringList tile_texts() const {
        QStringList texts;
        for (int column = 0; column < app::ToolGrid::TOOL_COUNT; ++column) {
            texts << window->tool_grid()->tool_button(column)->text();
        }
        return texts;
    }

  private slots:
    void tilesFollowTheLanguageAndChineseMode_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<bool>("chineseMode");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("zh-CN, on")
            << "zh-CN" << true
            << QStringList{"中  中文模式\n    已开启", "译  内容翻译\n    按需使用",
                           "配  Codex 配置\n    点击设置", "扩  扩展能力\n    查看详情"};
        QTest::newRow("zh-CN, off")
            << "zh-CN" << false
            << QStringList{"中  中文模式\n    已关闭", "译  内容翻译\n    按需使用",
                           "配  Codex 配置\n    点击设置", "扩  扩展能力\n    查看详情"};
        QTest::newRow("en, on") << "en" << true
                                << QStringList{"中  Chinese mode\n    Enabled",
                                               "译  Translate\n    On demand",
                                               "配  Codex config\n    Set up",
                                               "扩  Extensions\n    Open"};
        QTest::newRow("en, off") << "en" << false
                                 << QStringList{"中  Chinese mode\n    已关闭",
                                                "译  Translate\n    On demand",
                                                "配  Codex config\n    Set up",
                                                "扩  Extensions\n    Open"};
        QTest::newRow("ja, on") << "ja" << true
                                << QStringList{"中  中国語モード\n    有効", "译  翻訳\n    必要時",
                                               "配  Codex 設定\n    設定",
                                               "扩  拡張機能\n    開く"};
        QTest::newRow("vi, off") << "vi" << false
                                 << QStringList{"中  Chế độ tiếng Trung\n    已关闭",
                                                "译  Dịch nội dung\n    Khi cần",
                                                "配  Cấu hình Codex\n    Thiết lập",
                                                "扩  Tiện ích\n    Mở"};
        QTest::newRow("unknown language, on")
            << "de" << true
            << QStringList{"中  中文模式\n    已开启", "译  内容翻译\n    按需使用",
                           "配  Codex 配置\n    点击设置", "扩  扩展能力\n    查看详情"};
    }

    void tilesFollowTheLanguageAndChineseMode() {
        QFETCH(QString, language);
        QFETCH(bool, chineseMode);
        QFETCH(QStringList, expected);
        open_window({{"ui_language", language.toStdString()}, {"chinese_mode", chineseMode}});
        QCOMPARE(tile_texts(), expected);
    }

    void chineseModeOffReadsTheSameInEveryLanguage() {
        open_window({{"chinese_mode", false}});
        for (const char* code : {"zh-CN", "en", "fr", "ru", "ja", "vi"}) {
            QComboBox* combo = window->top_bar()->language_combo();
            combo->setCurrentIndex(combo->findData(QString::fromLatin1(code)));
            QVERIFY2(window->tool_grid()->tool_button(0)->text().endsWith(
                         QStringLiteral("\n    已关闭")),
                     code);
        }
    }

    void tilesSitInOneRowBetweenTheHeadingAndTheTaskCard() {
        open_window();
        QPushButton* first = window->tool_grid()->tool_button(0);
        auto* grid = qobject_cast<QGridLayout*>(first->parentWidget()->layout());
        QVERIFY(grid);
        QCOMPARE(grid->rowCount(), 1);
        QCOMPARE(grid->columnCount(), app::ToolGrid::TOOL_COUNT);
        int previous_x = -1;
        for (int column = 0; column < app::ToolGrid::TOOL_COUNT; ++column) {
            QPushButton* tile = window->tool_grid()->tool_button(column);
            QCOMPARE(grid->itemAtPosition(0, column)->widget(), tile);
            QCOMPARE(tile->objectName(), QStringLiteral("toolButton"));
            const int x = tile->mapTo(window.get(), QPoint(0, 0)).x();
            QVERIFY(x > previous_x);
            previous_x = x;
        }
        const int grid_y = first->mapTo(window.get(), QPoint(0, 0)).y();
        QVERIFY(window->page_title()->mapTo(window.get(), QPoint(0, 0)).y() < grid_y);
        QVERIFY(grid_y < window->task_card()->prompt_edit()->mapTo(window.get(), QPoint(0, 0)).y());
        QVERIFY(window->tool_grid()->tool_button(-1) == nullptr);
        QVERIFY(window->tool_grid()->tool_button(app::ToolGrid::TOOL_COUNT) == nullptr);
    }

    void theChineseTileSwitchesChineseMode() {
        open_window({{"chinese_mode", true}, {"ui_language", "en"}});
        for (const bool expected : {false, true}) {
            QTest::mouseClick(window->tool_grid()->tool_button(0), Qt::LeftButton);
            {
                auto lock = window->settings().lock();
                QCOMPARE(window->settings().chinese_mode, expected);
            }
            QCOMPARE(profile->read_config().value("chinese_mode", !expected), expected);
            QCOMPARE(window->service().chinese_mode(), expected);
            QCOMPARE(window->tool_grid()->tool_button(0)->text(),
                     expected ? QStringLiteral("中  Chinese mode\n    Enabled")
                              : QStringLiteral("中  Chinese mode\n    已关闭"));
        }
    }

    void aLanguageChangeRebuildsTheTiles() {
        open_window({{"chinese_mode", true}});
        QPointer<QPushButton> old_tile = window->tool_grid()->tool_button(2);
        QComboBox* combo = window->top_bar()->language_combo();
        combo->setCurrentIndex(combo->findData(QStringLiteral("fr")));
        QVERIFY(window->tool_grid()->tool_button(2) != old_tile.data());
        QCOMPARE(
            tile_texts(),
            (QStringList{"中  Mode chinois\n    Activé", "译  Traduction\n    À la demande",
                         "配  Configuration Codex\n    Configurer", "扩  Extensions\n    Ouvrir"}));
        QVERIFY(test::wait_until([&] { return old_tile.isNull(); }, std::chrono::seconds(5)));
    }
};

}  // namespace qm

QM_UI_TEST_MAIN(qm::ToolGridTest)
#include "tool_grid.moc"
