#pragma once

// A scripted desktop for tests of the chat channels: windows, their elements and pictures are
// what the test says; clicks, keys and the clipboard are recorded; a paste followed by Enter
// reaches the window the way a chat program takes it.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/chat_desktop.h"
#include "platform/ocr.h"

namespace qm::platform::fake {

enum class Operation {
    find,
    front,
    texts,
    edit,
    capture,
    click,
    key_press,
    key_release,
    clipboard
};

struct InputEvent {
    enum class Kind { front, click, press, release, clipboard };
    Kind kind;
    WindowId window = 0;   // front
    ScreenPoint point;     // click
    Key key = Key::enter;  // press, release
    std::string text;      // clipboard
    std::chrono::steady_clock::time_point at;
};

class FakeChatDesktop final : public DesktopWindows,
                              public AccessibilityTree,
                              public WindowCapture,
                              public InputDevice,
                              public Clipboard,
                              public std::enable_shared_from_this<FakeChatDesktop> {
  public:
    static std::shared_ptr<FakeChatDesktop> create();

    // This desktop as the channels take it.
    ChatDesktop desktop();

    // --- the script ---
    // Shows a window (one shown later lies on top); a window of the same id is replaced.
    void show_window(DesktopWindow window);
    void close_window(WindowId id);
    void set_texts(WindowId id, std::vector<AccessibleText> texts);
    void set_edit_control(WindowId id, std::optional<ScreenRect> rect);
    void set_image(WindowId id, RgbImage image);
    // Later calls of the operation throw std::runtime_error(message), once `after` more calls
    // have gone well; "" lifts it.
    void set_failure(Operation operation, std::string message, std::size_t after = 0);
    // Calls of the operation wait inside until released, so a test can act meanwhile.
    void hold(Operation operation);
    void release(Operation operation);
    // Called when Enter is pressed in a window after text was pasted into it.
    void on_send(std::function<void(WindowId window, const std::string& text)> handler);

    // --- what happened ---
    std::size_t calls(Operation operation) const;
    // Waits until the operation was called (entered) `count` times in all.
    bool wait_for_calls(Operation operation, std::size_t count,
                        std::chrono::milliseconds timeout) const;
    // Waits until a call of a held operation is waiting inside.
    bool wait_until_held(Operation operation, std::chrono::milliseconds timeout) const;
    std::vector<InputEvent> events() const;
    std::string clipboard_text() const;
    // Texts sent (pasted, then Enter) into a window, in order.
    std::vector<std::string> sent(WindowId id) const;

    // --- the desktop ---
    std::optional<DesktopWindow> find_window(std::string_view title) override;
    void bring_to_front(const DesktopWindow& window) override;
    std::vector<AccessibleText> text_elements(const DesktopWindow& window) override;
    std::optional<ScreenRect> edit_control(const DesktopWindow& window) override;
    RgbImage capture(const DesktopWindow& window) override;
    void click(ScreenPoint point) override;
    void press(Key key) override;
    void release(Key key) override;
    void set_text(std::string_view text) override;

  private:
    FakeChatDesktop() = default;
    // Counts the call, waits while the operation is held, throws its failure.
    std::unique_lock<std::mutex> enter(Operation operation);
    const DesktopWindow* window_locked(WindowId id) const;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<DesktopWindow> windows_;  // bottom first
    std::map<WindowId, std::vector<AccessibleText>> texts_;
    std::map<WindowId, std::optional<ScreenRect>> edits_;
    std::map<WindowId, RgbImage> images_;
    struct Failure {
        std::string message;
        std::size_t from_call = 0;  // the first call (counted from 1) that fails
    };
    std::map<Operation, Failure> failures_;
    std::map<Operation, bool> held_;
    std::map<Operation, std::size_t> waiting_;
    std::map<Operation, std::size_t> calls_;
    std::vector<InputEvent> events_;
    std::string clipboard_;
    std::optional<WindowId> focused_;
    bool control_down_ = false;
    std::map<WindowId, std::string> typed_;
    std::map<WindowId, std::vector<std::string>> sent_;
    std::function<void(WindowId, const std::string&)> on_send_;
    std::shared_ptr<std::mutex> paste_lock_ = std::make_shared<std::mutex>();
};

// An OCR engine that reads the lines the test gives it, whatever the picture.
class FakeOcrEngine final : public OcrEngine {
  public:
    void set_lines(std::vector<OcrLine> lines);
    void set_failure(std::string message);
    std::vector<OcrLine> recognize(const RgbImage& image) override;
    // The pictures it was given, in order.
    std::vector<RgbImage> images() const;

  private:
    mutable std::mutex mutex_;
    std::vector<OcrLine> lines_;
    std::string failure_;
    std::vector<RgbImage> images_;
};

}  // namespace qm::platform::fake
