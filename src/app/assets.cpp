#include "app/assets.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QStringList>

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

}  // namespace qm::app
