#pragma once

// The line the start-up benchmark waits for: printed once a window has been exposed and
// painted. Header-only and Qt-only, so the benchmark's bare-window floor prints it the same way.

#include <cstdio>

#include <QElapsedTimer>
#include <QEvent>
#include <QObject>
#include <QTimer>
#include <QWidget>
#include <QWindow>

namespace qm::app {

class StartupMarker : public QObject {
  public:
    // `line` is printed followed by " <n> ms after main"; it must outlive the marker.
    StartupMarker(const QElapsedTimer& since, const char* line) : since_(since), line_(line) {}

    // Creates the window's native handle (so its first expose can be seen) and watches it.
    void watch(QWidget& window) {
        window.winId();
        window.windowHandle()->installEventFilter(this);
    }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Expose && !done_) {
            done_ = true;
            watched->removeEventFilter(this);
            // Posted, so it runs after the paint that the expose starts.
            QTimer::singleShot(0, this, [this] {
                std::printf("%s %lld ms after main\n", line_,
                            static_cast<long long>(since_.elapsed()));
                std::fflush(stdout);
            });
        }
        return false;
    }

  private:
    const QElapsedTimer& since_;
    const char* line_;
    bool done_ = false;
};

}  // namespace qm::app
