/*
 * Builds the projects card: a header with a title, a hint, a new-project button and a refresh
 * button, above a two-column tree of projects and their conversations. reload copies the alias map
 * and the runtime from the settings under their lock. It then loads and groups the catalog and
 * fills the tree with one closed row per project and one child per conversation. Project rows
 * store a QVariantMap of workspace and runtime in Qt::UserRole, while conversation rows store the
 * record itself, which row_conversation reads back. Button and tree clicks are re-emitted as the
 * card's own signals.
 */
#include "app/projects_card.h"

#include <exception>

#include <QDateTime>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QTextDocument>
#include <QTreeWidgetItem>
#include <QVBoxLayout>

#include "app/assets.h"
#include "app/display_text.h"
#include "app/window_context.h"

namespace qm::app {
namespace {

// Qt shows a tooltip that looks like markup as rich text; Codex's texts are shown as written.
QString plain_tooltip(const QString& text) {
    // Text that Qt would not treat as markup is returned unchanged.
    if (!Qt::mightBeRichText(text)) {
        return text;
    }
    // Escaping shows tags literally; for example "<b>x</b>" appears with its brackets. pre-wrap
    // keeps the text's line breaks and runs of spaces.
    return QStringLiteral("<p style='white-space:pre-wrap'>") + text.toHtmlEscaped() +
           QStringLiteral("</p>");
}

}  // namespace

QString conversation_time_text(std::int64_t updated_at) {
    // 0 stands for no time, so the time column stays blank.
    if (updated_at == 0) {
        return {};
    }
    // Seconds since the epoch, shown in local time; for example a time in the morning of 7 March
    // gives "03-07 09:05".
    return QDateTime::fromSecsSinceEpoch(updated_at).toString(QStringLiteral("MM-dd HH:mm"));
}

std::optional<ConversationRecord> row_conversation(const QTreeWidgetItem* item) {
    if (!item) {
        return std::nullopt;
    }
    // A project row stores a QVariantMap, not a record, so it fails this check and gives nullopt.
    const QVariant value = item->data(0, Qt::UserRole);
    if (!value.canConvert<ConversationRecord>()) {
        return std::nullopt;
    }
    return value.value<ConversationRecord>();
}

void ProjectsCard::show_theme(bool light) {
    // The refresh button's icon is redrawn for the light or dark theme.
    set_line_icon(*refresh_, QStringLiteral("refresh"), light);
}

ProjectsCard::ProjectsCard(WindowContext& context, QWidget* parent)
    : QFrame(parent), context_(context) {
    setObjectName(QStringLiteral("card"));
    // Widgets created here without a parent are reparented to the card when added to its layouts.
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 10, 12, 10);

    auto* header = new QHBoxLayout;
    auto* title = new QLabel(context_.tq("projects"));
    title->setObjectName(QStringLiteral("sectionTitle"));
    auto* hint = new QLabel(context_.tq("fold_hint"));
    hint->setObjectName(QStringLiteral("tinyText"));
    new_project_ = new QPushButton(context_.tq("new_project"));
    new_project_->setObjectName(QStringLiteral("softButton"));
    refresh_ = new QPushButton;
    refresh_->setObjectName(QStringLiteral("iconButton"));
    refresh_->setFixedSize(34, 30);
    refresh_->setToolTip(context_.tq("refresh"));
    refresh_->setAccessibleName(context_.tq("refresh"));
    refresh_->setIconSize(QSize(16, 16));
    // Each button's clicked signal is connected straight to a card signal, so the window handles
    // the action.
    connect(new_project_, &QPushButton::clicked, this, &ProjectsCard::new_project_requested);
    connect(refresh_, &QPushButton::clicked, this, &ProjectsCard::refresh_requested);
    header->addWidget(title);
    header->addWidget(hint);
    header->addStretch(1);
    header->addWidget(new_project_);
    header->addWidget(refresh_);
    layout->addLayout(header);

    tree_ = new QTreeWidget;
    tree_->setColumnCount(2);
    tree_->setHeaderLabels({QStringLiteral("项目与对话"), QStringLiteral("更新时间")});
    // Column 0 takes all spare width, while column 1 keeps a fixed 92 px for the time text.
    tree_->header()->setStretchLastSection(false);
    tree_->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    tree_->header()->setSectionResizeMode(1, QHeaderView::Fixed);
    tree_->setColumnWidth(1, PROJECT_TIME_COLUMN_WIDTH);
    tree_->setRootIsDecorated(true);
    tree_->setIndentation(18);
    tree_->setMinimumHeight(210);
    tree_->setMaximumHeight(300);
    // A single click opens and closes a project; the double click is the window's.
    tree_->setExpandsOnDoubleClick(false);
    // Tree clicks are forwarded unchanged, with the item and column, for the window to inspect.
    connect(tree_, &QTreeWidget::itemClicked, this, &ProjectsCard::project_item_clicked);
    connect(tree_, &QTreeWidget::itemDoubleClicked, this,
            &ProjectsCard::conversation_item_activated);
    layout->addWidget(tree_);
}

std::optional<std::string> ProjectsCard::reload() {
    // The tree is cleared first, so an unreadable catalog returns with the tree empty.
    tree_->clear();
    std::string runtime;
    std::optional<StringMap> aliases;
    {
        // The alias map and the runtime are copied under the lock, so the slow catalog load runs
        // without holding it.
        auto lock = context_.settings.lock();
        aliases.emplace(context_.settings.workspace_aliases);
        runtime = context_.settings.codex_runtime;
    }
    std::vector<ProjectRecord> projects;
    try {
        // At most DEFAULT_CATALOG_LIMIT entries are loaded, then grouped by project. Any
        // std::exception becomes the returned message.
        projects = group_projects(load_codex_catalog(DEFAULT_CATALOG_LIMIT, aliases, runtime));
    } catch (const std::exception& error) {
        return std::string(error.what());
    }

    // The runtime is converted once and reused for every project row.
    const QString runtime_text = QString::fromStdString(runtime);
    for (const ProjectRecord& project : projects) {
        auto* row = new QTreeWidgetItem(tree_);
        // The row reads name, separator, count and suffix; a project with 3 conversations shows
        // its name, the separator, then "3" before the suffix.
        row->setText(0, QString::fromStdString(project.name + PROJECT_ROW_SEPARATOR +
                                               std::to_string(project.conversations.size()) +
                                               PROJECT_ROW_COUNT_SUFFIX));
        // The tooltip shows the full workspace path, escaped if it looks like markup.
        row->setToolTip(0, plain_tooltip(display_text(project.workspace)));
        // This map is what marks the row as a project row, as opposed to a conversation row.
        row->setData(
            0, Qt::UserRole,
            QVariantMap{{QStringLiteral("workspace"), QString::fromStdString(project.workspace)},
                        {QStringLiteral("runtime"), runtime_text}});
        for (const ConversationRecord& conversation : project.conversations) {
            auto* child = new QTreeWidgetItem(row);
            std::string title = conversation.title;
            // A conversation whose folder no longer exists gets MISSING_FOLDER_MARK appended to
            // its title.
            if (!conversation.workspace_exists) {
                title += MISSING_FOLDER_MARK;
            }
            child->setText(0, QString::fromStdString(title));
            child->setText(1, conversation_time_text(conversation.updated_at));
            child->setToolTip(0, plain_tooltip(QString::fromStdString(conversation.summary)));
            // The whole record is stored, which the Q_DECLARE_METATYPE in the header allows.
            child->setData(0, Qt::UserRole, QVariant::fromValue(conversation));
        }
        // Every project starts closed, whatever state the tree had before clear().
        row->setExpanded(false);
    }
    // nullopt signals success; on failure the message is returned instead.
    return std::nullopt;
}

}  // namespace qm::app
