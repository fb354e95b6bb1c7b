#include "app/assets.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QPainter>
#include <QPixmap>
#include <QStringList>
#include <QSvgRenderer>

#include "app/style.h"

namespace qm::app {

QString asset_path(const QString& name) {
    const QDir program(QCoreApplication::applicationDirPath());
    const QStringList folders{
        program.filePath(QStringLiteral("assets")),
        QDir::cleanPath(program.filePath(QStringLiteral(QM_INSTALLED_ASSETS))),
    };
    for (const QString& folder : folders) {
        const QString candidate = QDir(folder).filePath(name);
        if (QFileInfo(candidate).isFile()) {
            return candidate;
        }
    }
    return QDir(folders.front()).filePath(name);
}

QIcon app_icon() {
    const QIcon set = QGuiApplication::windowIcon();
    return set.isNull() ? QIcon(asset_path(QStringLiteral("quenmoral-ai.ico"))) : set;
}

void set_line_icon(QAbstractButton& button, const QString& name, bool light) {
    QFile file(QStringLiteral(":/qm/%1.svg").arg(name));
    if (!file.open(QIODevice::ReadOnly)) {
        button.setIcon(QIcon());
        return;
    }
    const std::string_view colour = (light ? LIGHT_PALETTE : DARK_PALETTE).text;
    QByteArray svg = file.readAll();
    svg.replace("currentColor", QByteArray(colour.data(), static_cast<qsizetype>(colour.size())));
    QSvgRenderer renderer(svg);
    const qreal pixel_ratio = button.devicePixelRatioF();
    QPixmap pixmap(button.iconSize() * pixel_ratio);
    pixmap.fill(Qt::transparent);
    {
        QPainter painter(&pixmap);
        renderer.render(&painter);
    }
    pixmap.setDevicePixelRatio(pixel_ratio);
    button.setIcon(QIcon(pixmap));
}

}  // namespace qm::app
