// A chat window standing in for QQ's "我的手机" and WeChat's "文件传输助手": messages at known
// places, an input box that sends with Enter. The tests run copies of it named qq and wechat,
// so the channels' process check sees the names it expects.
//
//   fake_chat_window --chat-title <title> --layout qq|wechat --commands <fifo>
//
// Commands arrive as JSON lines on the FIFO: {"add": text} shows an incoming message below the
// others, {"clipboard": true} reports the clipboard, {"quit": true} ends the program.
// Reports go to standard output, one JSON object a line: {"event": "ready"},
// {"event": "sent", "text": ..., "clipboard": ...}, {"event": "clipboard", "text": ...}.

#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QClipboard>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTimer>
#include <QWidget>
#include <cstdio>
#include <deque>

namespace {

struct Layout {
    int first_row;  // window pixels
    int row_step;
    int rows;
    int font_pixels;
};

// QQ's read region is screen rows 350 to 687; WeChat's picture is read from row 78 to 500.
constexpr Layout QQ_LAYOUT{360, 40, 8, 16};
constexpr Layout WECHAT_LAYOUT{100, 46, 8, 24};
constexpr int WINDOW_WIDTH = 720;
constexpr int WINDOW_HEIGHT = 760;

void report(const QJsonObject& object) {
    const QByteArray line = QJsonDocument(object).toJson(QJsonDocument::Compact);
    std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

class ChatWindow : public QWidget {
  public:
    ChatWindow(const QString& title, Layout layout) : layout_(layout) {
        setWindowTitle(title);
        setFixedSize(WINDOW_WIDTH, WINDOW_HEIGHT);
        setAutoFillBackground(true);
        QPalette palette = this->palette();
        palette.setColor(QPalette::Window, Qt::white);
        palette.setColor(QPalette::WindowText, Qt::black);
        setPalette(palette);

        auto* header = new QLabel(title, this);
        header->setGeometry(20, 10, 400, 30);

        input_ = new QLineEdit(this);
        input_->setGeometry(40, 665, 520, 44);
        auto* send = new QPushButton("发送", this);
        send->setGeometry(580, 665, 100, 44);
        QObject::connect(input_, &QLineEdit::returnPressed, this, [this] { send_input(); });
        QObject::connect(send, &QPushButton::clicked, this, [this] { send_input(); });
    }

    void add_message(const QString& text) {
        auto* label = new QLabel(text, this);
        QFont font = label->font();
        font.setPixelSize(layout_.font_pixels);
        label->setFont(font);
        messages_.push_back(label);
        if (static_cast<int>(messages_.size()) > layout_.rows) {
            delete messages_.front();
            messages_.pop_front();
        }
        for (std::size_t i = 0; i < messages_.size(); ++i) {
            messages_[i]->setGeometry(40,
                                      layout_.first_row + static_cast<int>(i) * layout_.row_step,
                                      640, layout_.row_step - 8);
            messages_[i]->show();
        }
    }

  private:
    void send_input() {
        const QString text = input_->text();
        if (text.isEmpty()) {
            return;
        }
        report({{"event", "sent"},
                {"text", text},
                {"clipboard", QGuiApplication::clipboard()->text()}});
        input_->clear();
        // A chat program shows what was sent in the conversation, where the channel reads it.
        add_message(text);
    }

    Layout layout_;
    QLineEdit* input_ = nullptr;
    std::deque<QLabel*> messages_;
};

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QString title;
    QString commands;
    Layout layout = QQ_LAYOUT;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == "--chat-title") {
            title = args[i + 1];
        } else if (args[i] == "--layout") {
            layout = args[i + 1] == "wechat" ? WECHAT_LAYOUT : QQ_LAYOUT;
        } else if (args[i] == "--commands") {
            commands = args[i + 1];
        }
    }
    // Held open for writing too, so the FIFO never reads as ended between two writers.
    const int fd = ::open(commands.toLocal8Bit().constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (title.isEmpty() || fd < 0) {
        std::fprintf(stderr,
                     "usage: fake_chat_window --chat-title T --layout qq|wechat --commands FIFO\n");
        return 2;
    }

    ChatWindow window(title, layout);
    window.move(0, 0);
    window.show();

    QByteArray pending;
    QSocketNotifier notifier(fd, QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, [&] {
        char buffer[4096];
        ssize_t got = 0;
        while ((got = ::read(fd, buffer, sizeof buffer)) > 0) {
            pending.append(buffer, static_cast<int>(got));
        }
        qsizetype end = 0;
        while ((end = pending.indexOf('\n')) >= 0) {
            const QJsonObject command = QJsonDocument::fromJson(pending.left(end)).object();
            pending.remove(0, end + 1);
            if (command.contains("add")) {
                window.add_message(command.value("add").toString());
            } else if (command.contains("clipboard")) {
                report({{"event", "clipboard"}, {"text", QGuiApplication::clipboard()->text()}});
            } else if (command.contains("quit")) {
                app.quit();
            }
        }
    });
    QTimer::singleShot(0, [] { report({{"event", "ready"}}); });
    return app.exec();
}
