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

QIcon line_icon(const QString& name, const QColor& color, QSize size, qreal pixel_ratio) {
    QFile file(QStringLiteral(":/qm/%1.svg").arg(name));
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    QByteArray svg = file.readAll();
    svg.replace("currentColor", color.name(QColor::HexRgb).toLatin1());
    QSvgRenderer renderer(svg);
    QPixmap pixmap(size * pixel_ratio);
    pixmap.fill(Qt::transparent);
    {
        QPainter painter(&pixmap);
        renderer.render(&painter);
    }
    pixmap.setDevicePixelRatio(pixel_ratio);
    return QIcon(pixmap);
}

}  // namespace qm::app
