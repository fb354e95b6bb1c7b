// Program entry: the application object, then the window, then the event loop.

#include <exception>

#include <QApplication>
#include <QElapsedTimer>

#include "app/app_info.h"
#include "app/assets.h"
#include "app/desktop_dialogs.h"
#include "app/font_faces.h"
#include "app/main_window.h"
#include "app/single_instance.h"
#include "app/startup_marker.h"
#include "app/style.h"
#include "core/settings.h"
#include "platform/process.h"
#include "platform/utf8_path.h"

int main(int argc, char** argv) {
    QElapsedTimer since_start;
    since_start.start();

    qm::app::draw_bold_from_regular_faces();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QString::fromUtf8(qm::app::APP_NAME));
#ifndef _WIN32
    // Ties the windows to the installed quenmoral-ai.desktop entry.
    QGuiApplication::setDesktopFileName(QString::fromUtf8(qm::app::DESKTOP_FILE_NAME));
#endif
    QApplication::setFont(qm::app::program_font());
    // Closing the window only hides it; the tray's quit entry ends the program.
    QApplication::setQuitOnLastWindowClosed(false);

    // One copy per user: a later start shows the running copy's window and ends.
    qm::app::SingleInstance instance(
        QString::fromStdString(qm::platform::path_to_utf8(qm::DATA_DIR())));
    switch (instance.start()) {
        case qm::app::SingleInstance::Start::first:
            break;
        case qm::app::SingleInstance::Start::handed_over:
            return 0;
        case qm::app::SingleInstance::Start::no_answer:
            QApplication::setWindowIcon(qm::app::app_icon());
            qm::app::show_message(
                nullptr, qm::app::MessageKind::Warning, QString::fromUtf8(qm::app::APP_NAME),
                QStringLiteral("QuenmoralAI 已经在运行，但暂时没有响应，请稍后再试。"));
            return 1;
    }

    try {
        qm::app::StartupMarker marker(since_start, qm::app::STARTUP_MARKER_LINE);
        qm::app::MainWindow window;
        // Also brings back a window left hidden when the tray went away.
        QObject::connect(&instance, &qm::app::SingleInstance::activation_requested, &window,
                         &qm::app::MainWindow::show_normal);
        if (!qm::platform::get_env(qm::app::STARTUP_MARKER_ENV).value_or("").empty()) {
            marker.watch(window);
        }
        window.show();
        return QApplication::exec();
    } catch (const std::exception& error) {
        QApplication::setWindowIcon(qm::app::app_icon());
        qm::app::show_message(nullptr, qm::app::MessageKind::Critical,
                              QStringLiteral("QuenmoralAI 无法启动"),
                              QString::fromUtf8(error.what()));
        return 1;
    }
}
