/*
 * Keeps all scripted and recorded state behind one mutex, and runs every desktop call through
 * enter, which counts the call, wakes waiters, blocks while the operation is held, throws a
 * scripted failure, and hands back the lock for the call's body. Windows lie in a vector from
 * bottom to top: lookups and clicks search from the top, and raising a window moves it to the end.
 * Keys act out a paste: Control held with V appends the clipboard to the focused window's typed
 * text, and Enter moves that text to its sends and calls the on_send handler.
 */
#include "platform/fake/fake_chat_desktop.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace qm::platform::fake {

// Built with new because the constructor is private and make_shared could not reach it; the result
// must be owned by a shared_ptr before desktop() calls shared_from_this.
std::shared_ptr<FakeChatDesktop> FakeChatDesktop::create() {
    return std::shared_ptr<FakeChatDesktop>(new FakeChatDesktop());
}

ChatDesktop FakeChatDesktop::desktop() {
    // Each interface shares ownership of this one object, so the fake lives as long as any channel
    // holds a part of it.
    auto self = shared_from_this();
    return ChatDesktop{.windows = self,
                       .accessibility = self,
                       .capture = self,
                       .input = self,
                       .clipboard = self,
                       .paste_lock = paste_lock_};
}

void FakeChatDesktop::show_window(DesktopWindow window) {
    std::lock_guard lock(mutex_);
    // Erasing before pushing keeps one entry per id and puts a replaced window on top.
    std::erase_if(windows_, [&](const DesktopWindow& w) { return w.id == window.id; });
    windows_.push_back(std::move(window));
    changed_.notify_all();
}

void FakeChatDesktop::close_window(WindowId id) {
    std::lock_guard lock(mutex_);
    std::erase_if(windows_, [&](const DesktopWindow& w) { return w.id == id; });
    // A closed window loses the focus, so a later Enter or paste does nothing.
    if (focused_ == id) {
        focused_.reset();
    }
}

void FakeChatDesktop::set_texts(WindowId id, std::vector<AccessibleText> texts) {
    std::lock_guard lock(mutex_);
    texts_[id] = std::move(texts);
}

void FakeChatDesktop::set_edit_control(WindowId id, std::optional<ScreenRect> rect) {
    std::lock_guard lock(mutex_);
    // nullopt is stored too, for a window scripted to have no edit control.
    edits_[id] = rect;
}

void FakeChatDesktop::set_image(WindowId id, RgbImage image) {
    std::lock_guard lock(mutex_);
    images_[id] = std::move(image);
}

void FakeChatDesktop::set_failure(Operation operation, std::string message, std::size_t after) {
    std::lock_guard lock(mutex_);
    // Worked: with 3 calls so far and after = 2, from_call is 6, so calls 4 and 5 go well and the
    // 6th and later throw. An empty message is stored but enter ignores it.
    failures_[operation] = {std::move(message), calls_[operation] + after + 1};
}

void FakeChatDesktop::hold(Operation operation) {
    std::lock_guard lock(mutex_);
    // Only calls that enter after this wait; one already past enter runs on.
    held_[operation] = true;
}

void FakeChatDesktop::release(Operation operation) {
    std::lock_guard lock(mutex_);
    held_[operation] = false;
    changed_.notify_all();
}

void FakeChatDesktop::on_send(std::function<void(WindowId, const std::string&)> handler) {
    std::lock_guard lock(mutex_);
    on_send_ = std::move(handler);
}

std::size_t FakeChatDesktop::calls(Operation operation) const {
    std::lock_guard lock(mutex_);
    const auto it = calls_.find(operation);
    return it == calls_.end() ? 0 : it->second;
}

// The predicate is checked under the lock first, so a count reached before the wait gives true at
// once; false on timeout.
bool FakeChatDesktop::wait_for_calls(Operation operation, std::size_t count,
                                     std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        const auto it = calls_.find(operation);
        return it != calls_.end() && it->second >= count;
    });
}

bool FakeChatDesktop::wait_until_held(Operation operation,
                                      std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        // waiting_ is raised in enter just before a call blocks, so true means a call is parked
        // inside.
        const auto it = waiting_.find(operation);
        return it != waiting_.end() && it->second > 0;
    });
}

std::vector<InputEvent> FakeChatDesktop::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::string FakeChatDesktop::clipboard_text() const {
    std::lock_guard lock(mutex_);
    return clipboard_;
}

std::vector<std::string> FakeChatDesktop::sent(WindowId id) const {
    std::lock_guard lock(mutex_);
    const auto it = sent_.find(id);
    return it == sent_.end() ? std::vector<std::string>{} : it->second;
}

// Counting comes before the hold, so wait_for_calls sees held calls too; the failure check comes
// after it, so a failure set while a call waits still hits that call.
std::unique_lock<std::mutex> FakeChatDesktop::enter(Operation operation) {
    std::unique_lock lock(mutex_);
    ++calls_[operation];
    changed_.notify_all();
    if (held_[operation]) {
        ++waiting_[operation];
        changed_.notify_all();
        // The wait drops the mutex while blocked, so the test and other calls can go on meanwhile.
        changed_.wait(lock, [&] { return !held_[operation]; });
        --waiting_[operation];
    }
    if (const auto it = failures_.find(operation); it != failures_.end() &&
                                                   !it->second.message.empty() &&
                                                   calls_[operation] >= it->second.from_call) {
        throw std::runtime_error(it->second.message);
    }
    return lock;
}

const DesktopWindow* FakeChatDesktop::window_locked(WindowId id) const {
    for (const auto& w : windows_) {
        if (w.id == id) {
            return &w;
        }
    }
    return nullptr;
}

std::optional<DesktopWindow> FakeChatDesktop::find_window(std::string_view title) {
    auto lock = enter(Operation::find);
    // From the top down, so of two windows with one title the one shown or raised last is found.
    for (auto it = windows_.rbegin(); it != windows_.rend(); ++it) {
        if (it->title == title) {
            return *it;
        }
    }
    return std::nullopt;
}

void FakeChatDesktop::bring_to_front(const DesktopWindow& window) {
    auto lock = enter(Operation::front);
    const auto it = std::find_if(windows_.begin(), windows_.end(),
                                 [&](const DesktopWindow& w) { return w.id == window.id; });
    if (it == windows_.end()) {
        throw std::runtime_error("窗口已关闭");
    }
    // Moves the window to the end, the top, keeping the order of the others.
    std::rotate(it, it + 1, windows_.end());
    focused_ = window.id;
    events_.push_back({.kind = InputEvent::Kind::front,
                       .window = window.id,
                       .at = std::chrono::steady_clock::now()});
}

std::vector<AccessibleText> FakeChatDesktop::text_elements(const DesktopWindow& window) {
    auto lock = enter(Operation::texts);
    if (window_locked(window.id) == nullptr) {
        throw std::runtime_error("窗口已关闭");
    }
    // operator[] gives an empty list for a window with no scripted texts.
    return texts_[window.id];
}

std::optional<ScreenRect> FakeChatDesktop::edit_control(const DesktopWindow& window) {
    auto lock = enter(Operation::edit);
    if (window_locked(window.id) == nullptr) {
        throw std::runtime_error("窗口已关闭");
    }
    return edits_[window.id];
}

RgbImage FakeChatDesktop::capture(const DesktopWindow& window) {
    auto lock = enter(Operation::capture);
    if (window_locked(window.id) == nullptr) {
        throw std::runtime_error("窗口已关闭，无法截图");
    }
    return images_[window.id];
}

void FakeChatDesktop::click(ScreenPoint point) {
    auto lock = enter(Operation::click);
    events_.push_back(
        {.kind = InputEvent::Kind::click, .point = point, .at = std::chrono::steady_clock::now()});
    // A click outside every window leaves nothing focused.
    focused_.reset();
    for (auto it = windows_.rbegin(); it != windows_.rend(); ++it) {
        const ScreenRect& f = it->frame;
        // Topmost first, so the window on top of an overlap takes the focus; right and bottom
        // edges lie outside.
        if (point.x >= f.left && point.x < f.right && point.y >= f.top && point.y < f.bottom) {
            focused_ = it->id;
            break;
        }
    }
}

void FakeChatDesktop::press(Key key) {
    // The handler and its arguments are copied out under the lock and called after it is released,
    // so a handler may call back into this desktop without locking the mutex twice.
    std::function<void(WindowId, const std::string&)> deliver;
    WindowId target = 0;
    std::string text;
    {
        auto lock = enter(Operation::key_press);
        events_.push_back(
            {.kind = InputEvent::Kind::press, .key = key, .at = std::chrono::steady_clock::now()});
        if (key == Key::control) {
            control_down_ = true;
        } else if (key == Key::v && control_down_ && focused_) {
            typed_[*focused_] += clipboard_;
        } else if (key == Key::enter && focused_) {
            target = *focused_;
            // The typed text is emptied, so every Enter with a focus records a send, even an empty
            // one.
            text = std::exchange(typed_[target], std::string());
            sent_[target].push_back(text);
            deliver = on_send_;
        }
    }
    if (deliver) {
        deliver(target, text);
    }
}

void FakeChatDesktop::release(Key key) {
    auto lock = enter(Operation::key_release);
    events_.push_back(
        {.kind = InputEvent::Kind::release, .key = key, .at = std::chrono::steady_clock::now()});
    if (key == Key::control) {
        control_down_ = false;
    }
}

void FakeChatDesktop::set_text(std::string_view text) {
    auto lock = enter(Operation::clipboard);
    clipboard_ = std::string(text);
    // Recorded as an event as well, so tests see clipboard writes in order among keys and clicks.
    events_.push_back({.kind = InputEvent::Kind::clipboard,
                       .text = clipboard_,
                       .at = std::chrono::steady_clock::now()});
}

void FakeOcrEngine::set_lines(std::vector<OcrLine> lines) {
    std::lock_guard lock(mutex_);
    lines_ = std::move(lines);
}

void FakeOcrEngine::set_failure(std::string message) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(message);
}

std::vector<OcrLine> FakeOcrEngine::recognize(const RgbImage& image) {
    std::lock_guard lock(mutex_);
    // The picture is kept even when the call then fails.
    images_.push_back(image);
    if (!failure_.empty()) {
        throw std::runtime_error(failure_);
    }
    return lines_;
}

std::vector<RgbImage> FakeOcrEngine::images() const {
    std::lock_guard lock(mutex_);
    return images_;
}

}  // namespace qm::platform::fake
