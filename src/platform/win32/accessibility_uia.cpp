#include <objbase.h>
#include <oleauto.h>
#include <windows.h>

#include <stdexcept>

#include "platform/win32/chat_desktop_win32.h"
#include "platform/win32/win32_util.h"

namespace qm::platform::win32 {
namespace {

// mingw-w64's headers lack the UI Automation client interfaces: the few calls used here are
// declared in their vtable order (the rest are placeholders that are never called).
struct IUIAutomationCondition : IUnknown {};

struct IUIAutomationElementArray : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE get_Length(int* length) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetElement(int index, struct IUIAutomationElement** e) = 0;
};

struct IUIAutomationElement : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE SetFocus() = 0;
    virtual HRESULT STDMETHODCALLTYPE GetRuntimeId(SAFEARRAY** id) = 0;
    virtual HRESULT STDMETHODCALLTYPE FindFirst(int scope, IUIAutomationCondition* condition,
                                                IUIAutomationElement** found) = 0;
    virtual HRESULT STDMETHODCALLTYPE FindAll(int scope, IUIAutomationCondition* condition,
                                              IUIAutomationElementArray** found) = 0;
    virtual HRESULT STDMETHODCALLTYPE FindFirstBuildCache() = 0;
    virtual HRESULT STDMETHODCALLTYPE FindAllBuildCache() = 0;
    virtual HRESULT STDMETHODCALLTYPE BuildUpdatedCache() = 0;
    virtual HRESULT STDMETHODCALLTYPE GetCurrentPropertyValue(int property, VARIANT* value) = 0;
};

struct IUIAutomation : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE CompareElements() = 0;
    virtual HRESULT STDMETHODCALLTYPE CompareRuntimeIds() = 0;
    virtual HRESULT STDMETHODCALLTYPE GetRootElement() = 0;
    virtual HRESULT STDMETHODCALLTYPE ElementFromHandle(HWND window,
                                                        IUIAutomationElement** element) = 0;
    virtual HRESULT STDMETHODCALLTYPE ElementFromPoint() = 0;
    virtual HRESULT STDMETHODCALLTYPE GetFocusedElement() = 0;
    virtual HRESULT STDMETHODCALLTYPE GetRootElementBuildCache() = 0;
    virtual HRESULT STDMETHODCALLTYPE ElementFromHandleBuildCache() = 0;
    virtual HRESULT STDMETHODCALLTYPE ElementFromPointBuildCache() = 0;
    virtual HRESULT STDMETHODCALLTYPE GetFocusedElementBuildCache() = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateTreeWalker() = 0;
    virtual HRESULT STDMETHODCALLTYPE get_ControlViewWalker() = 0;
    virtual HRESULT STDMETHODCALLTYPE get_ContentViewWalker() = 0;
    virtual HRESULT STDMETHODCALLTYPE get_RawViewWalker() = 0;
    virtual HRESULT STDMETHODCALLTYPE get_RawViewCondition() = 0;
    virtual HRESULT STDMETHODCALLTYPE get_ControlViewCondition() = 0;
    virtual HRESULT STDMETHODCALLTYPE get_ContentViewCondition() = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateCacheRequest() = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateTrueCondition() = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateFalseCondition() = 0;
    virtual HRESULT STDMETHODCALLTYPE
    CreatePropertyCondition(int property, VARIANT value, IUIAutomationCondition** condition) = 0;
};

constexpr CLSID CLSID_CUIAutomation = {
    0xff48dba4, 0x60ef, 0x4201, {0xaa, 0x87, 0x54, 0x10, 0x3e, 0xef, 0x59, 0x4e}};
constexpr IID IID_IUIAutomation = {
    0x30cbe57d, 0xd9d0, 0x452a, {0xab, 0x13, 0x7a, 0xc5, 0xac, 0x48, 0x25, 0xee}};

constexpr int TREE_SCOPE_DESCENDANTS = 4;
constexpr int BOUNDING_RECTANGLE_PROPERTY = 30001;
constexpr int CONTROL_TYPE_PROPERTY = 30003;
constexpr int NAME_PROPERTY = 30005;
constexpr int EDIT_CONTROL_TYPE = 50004;
constexpr int TEXT_CONTROL_TYPE = 50020;
// A chat window shows a few hundred elements; a tree far larger is not read whole.
constexpr int MAX_ELEMENTS = 20000;

template <typename T>
class ComPtr {
  public:
    ComPtr() = default;
    ~ComPtr() {
        if (p_ != nullptr) {
            p_->Release();
        }
    }
    ComPtr(const ComPtr&) = delete;
    ComPtr& operator=(const ComPtr&) = delete;
    T* operator->() const { return p_; }
    T* get() const { return p_; }
    T** out() { return &p_; }

  private:
    T* p_ = nullptr;
};

struct Variant {
    VARIANT value;
    Variant() { ::VariantInit(&value); }
    ~Variant() { ::VariantClear(&value); }
    Variant(const Variant&) = delete;
    Variant& operator=(const Variant&) = delete;
};

[[noreturn]] void unreadable() {
    throw std::runtime_error("无法读取无障碍信息");
}

// COM for the calling thread, for as long as this lives; a thread that already has it in
// another model keeps it.
class ComThread {
  public:
    ComThread() : result_(::CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
    ~ComThread() {
        if (SUCCEEDED(result_)) {
            ::CoUninitialize();
        }
    }
    ComThread(const ComThread&) = delete;
    ComThread& operator=(const ComThread&) = delete;

  private:
    HRESULT result_;
};

// The window's elements of one control type, in the order UI Automation lists them.
class Walk {
  public:
    Walk(const DesktopWindow& window, int control_type) {
        if (FAILED(::CoCreateInstance(CLSID_CUIAutomation, nullptr, CLSCTX_INPROC_SERVER,
                                      IID_IUIAutomation,
                                      reinterpret_cast<void**>(automation_.out())))) {
            throw std::runtime_error("无障碍接口初始化失败");
        }
        const HWND handle = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(window.id));
        if (!::IsWindow(handle)) {
            throw std::runtime_error("窗口已关闭");
        }
        if (FAILED(automation_->ElementFromHandle(handle, root_.out())) || root_.get() == nullptr) {
            throw std::runtime_error("无障碍信息中找不到窗口“" + window.title + "”");
        }
        VARIANT type;
        ::VariantInit(&type);
        type.vt = VT_I4;
        type.lVal = control_type;
        if (FAILED(automation_->CreatePropertyCondition(CONTROL_TYPE_PROPERTY, type,
                                                        condition_.out()))) {
            unreadable();
        }
    }

    IUIAutomationElement* root() const { return root_.get(); }
    IUIAutomationCondition* condition() const { return condition_.get(); }

  private:
    ComThread com_;
    ComPtr<IUIAutomation> automation_;
    ComPtr<IUIAutomationElement> root_;
    ComPtr<IUIAutomationCondition> condition_;
};

// Left, top, width and height as doubles; empty when the element has no place on the screen.
std::optional<ScreenRect> bounds_of(IUIAutomationElement* element) {
    Variant value;
    if (FAILED(element->GetCurrentPropertyValue(BOUNDING_RECTANGLE_PROPERTY, &value.value)) ||
        value.value.vt != (VT_ARRAY | VT_R8) || value.value.parray == nullptr) {
        return std::nullopt;
    }
    SAFEARRAY* array = value.value.parray;
    LONG lower = 0;
    LONG upper = -1;
    ::SafeArrayGetLBound(array, 1, &lower);
    ::SafeArrayGetUBound(array, 1, &upper);
    if (upper - lower + 1 < 4) {
        return std::nullopt;
    }
    double box[4] = {};
    for (LONG i = 0; i < 4; ++i) {
        LONG index = lower + i;
        ::SafeArrayGetElement(array, &index, &box[i]);
    }
    const auto at = [](double v) { return static_cast<int>(v < 0 ? v - 0.5 : v + 0.5); };
    return ScreenRect{at(box[0]), at(box[1]), at(box[0] + box[2]), at(box[1] + box[3])};
}

std::string name_of(IUIAutomationElement* element) {
    Variant value;
    if (FAILED(element->GetCurrentPropertyValue(NAME_PROPERTY, &value.value)) ||
        value.value.vt != VT_BSTR || value.value.bstrVal == nullptr) {
        return {};
    }
    return narrow(std::wstring_view(value.value.bstrVal, ::SysStringLen(value.value.bstrVal)));
}

}  // namespace

std::vector<AccessibleText> UiaTree::text_elements(const DesktopWindow& window) {
    const Walk walk(window, TEXT_CONTROL_TYPE);
    ComPtr<IUIAutomationElementArray> found;
    if (FAILED(walk.root()->FindAll(TREE_SCOPE_DESCENDANTS, walk.condition(), found.out()))) {
        unreadable();
    }
    int count = 0;
    if (found.get() != nullptr && FAILED(found->get_Length(&count))) {
        unreadable();
    }
    if (count > MAX_ELEMENTS) {
        throw std::runtime_error("窗口的界面元素过多，无法读取");
    }
    std::vector<AccessibleText> texts;
    for (int i = 0; i < count; ++i) {
        ComPtr<IUIAutomationElement> element;
        if (FAILED(found->GetElement(i, element.out())) || element.get() == nullptr) {
            continue;
        }
        AccessibleText text;
        text.text = name_of(element.get());
        text.bounds = bounds_of(element.get()).value_or(ScreenRect{});
        texts.push_back(std::move(text));
    }
    return texts;
}

std::optional<ScreenRect> UiaTree::edit_control(const DesktopWindow& window) {
    const Walk walk(window, EDIT_CONTROL_TYPE);
    ComPtr<IUIAutomationElement> edit;
    if (FAILED(walk.root()->FindFirst(TREE_SCOPE_DESCENDANTS, walk.condition(), edit.out()))) {
        unreadable();
    }
    if (edit.get() == nullptr) {
        return std::nullopt;
    }
    return bounds_of(edit.get());
}

}  // namespace qm::platform::win32
