// The floor of the start-up benchmark: the least a Qt 6 Widgets program on this display can
// cost. One label in a window of the program's size, drawn in the program's font families,
// and the same "window shown" line once it is painted. bench/startup.sh runs it beside the
// program.

#include <string_view>

#include <QApplication>
#include <QElapsedTimer>
#include <QFont>
#include <QLabel>
#include <QStringList>

#include "app/app_info.h"
#include "app/startup_marker.h"
#include "app/style.h"

int main(int argc, char** argv) {
    QElapsedTimer since_start;
    since_start.start();

    QApplication app(argc, argv);
    QStringList families;
    for (std::string_view family : qm::app::FONT_FAMILIES) {
        families << QString::fromUtf8(family.data(), static_cast<qsizetype>(family.size()));
    }
    QFont font;
    font.setFamilies(families);
    font.setPixelSize(qm::app::FONT_PIXEL_SIZE);
    QApplication::setFont(font);

    // Latin and Chinese text, as the program's window shows, so the same faces are opened.
    QLabel window(QStringLiteral("QuenmoralAI 工作台"));
    window.resize(qm::app::INITIAL_WIDTH, qm::app::INITIAL_HEIGHT);
    qm::app::StartupMarker marker(since_start, "floor: window shown");
    marker.watch(window);
    window.show();
    return QApplication::exec();
}
