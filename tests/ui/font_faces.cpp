// The window's bold text comes from the regular CJK face, emboldened: still visibly bold, and
// the bold face of the collection is never opened. Its own main: the rule must be in place
// before the application reads the font database.

#include <fstream>
#include <iterator>
#include <string>

#include <QApplication>
#include <QFontDatabase>
#include <QImage>
#include <QPainter>
#include <QTest>

#include "app/font_faces.h"
#include "app/style.h"
#include "support/ui_support.h"

namespace qm {
namespace {

const QString CJK_FAMILY = QStringLiteral("Noto Sans CJK SC");

std::string mapped_files() {
    std::ifstream file("/proc/self/maps");
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Pixels darker than mid-grey in a line of the window's text drawn at `weight`.
int ink(int weight) {
    QFont font = app::program_font();
    font.setPixelSize(19);
    font.setWeight(static_cast<QFont::Weight>(weight));
    QImage image(240, 40, QImage::Format_RGB32);
    image.fill(Qt::white);
    {
        QPainter painter(&image);
        painter.setFont(font);
        painter.setPen(Qt::black);
        painter.drawText(image.rect(), Qt::AlignCenter, QStringLiteral("远程工作台 运行任务"));
    }
    int dark = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            dark += qGray(image.pixel(x, y)) < 128 ? 1 : 0;
        }
    }
    return dark;
}

}  // namespace

class FontFacesTest : public QObject {
    Q_OBJECT

  private slots:
    void boldIsDrawnFromTheRegularFace() {
        if (!QFontDatabase::families().contains(CJK_FAMILY)) {
            QSKIP("Noto Sans CJK is not installed here");
        }
        for (const QString& style : QFontDatabase::styles(CJK_FAMILY)) {
            QVERIFY2(QFontDatabase::weight(CJK_FAMILY, style) < QFont::DemiBold, qPrintable(style));
        }
        const int regular = ink(QFont::Normal);
        for (const int weight : {QFont::Bold, QFont::ExtraBold}) {
            // Emboldened strokes: clearly more ink than the regular ones.
            QVERIFY2(ink(weight) > regular * 5 / 4,
                     qPrintable(QStringLiteral("%1 vs %2").arg(ink(weight)).arg(regular)));
        }
        const std::string maps = mapped_files();
        QVERIFY(maps.find("NotoSansCJK-Regular") != std::string::npos);
        QVERIFY(maps.find("NotoSansCJK-Bold") == std::string::npos);
    }
};

}  // namespace qm

int main(int argc, char** argv) {
    qm::test::prepare_ui_platform();  // also the window's font rule, as the program's main
    QApplication app(argc, argv);
    qm::FontFacesTest tests;
    return QTest::qExec(&tests, argc, argv);
}

#include "font_faces.moc"
