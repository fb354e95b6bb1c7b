#include "platform/posix/desktop_libraries.h"

#include "platform/module.h"

namespace qm::platform::posix {
namespace {

BoundLibrary<LibAtspi> load_atspi() {
    constexpr std::string_view component = "无障碍组件 libatspi";
    BoundLibrary<LibAtspi> loaded;
    const Module& atspi = loaded.load("libatspi.so.0", component);
    const Module& gobject = loaded.load("libgobject-2.0.so.0", component);
    const Module& glib = loaded.load("libglib-2.0.so.0", component);
    LibAtspi& a = loaded.api;
    bind_symbol(atspi, a.init, "atspi_init", component);
    bind_symbol(atspi, a.set_timeout, "atspi_set_timeout", component);
    bind_symbol(atspi, a.set_main_context, "atspi_set_main_context", component);
    bind_symbol(atspi, a.get_desktop, "atspi_get_desktop", component);
    bind_symbol(atspi, a.clear_cache, "atspi_accessible_clear_cache", component);
    bind_symbol(atspi, a.get_child_count, "atspi_accessible_get_child_count", component);
    bind_symbol(atspi, a.get_child_at_index, "atspi_accessible_get_child_at_index", component);
    bind_symbol(atspi, a.get_process_id, "atspi_accessible_get_process_id", component);
    bind_symbol(atspi, a.get_name, "atspi_accessible_get_name", component);
    bind_symbol(atspi, a.get_role, "atspi_accessible_get_role", component);
    bind_symbol(atspi, a.get_component_iface, "atspi_accessible_get_component_iface", component);
    bind_symbol(atspi, a.get_extents, "atspi_component_get_extents", component);
    bind_symbol(atspi, a.get_text_iface, "atspi_accessible_get_text_iface", component);
    bind_symbol(atspi, a.get_character_count, "atspi_text_get_character_count", component);
    bind_symbol(atspi, a.get_text, "atspi_text_get_text", component);
    bind_symbol(atspi, a.get_state_set, "atspi_accessible_get_state_set", component);
    bind_symbol(atspi, a.state_set_contains, "atspi_state_set_contains", component);
    bind_symbol(gobject, a.object_ref, "g_object_ref", component);
    bind_symbol(gobject, a.object_unref, "g_object_unref", component);
    bind_symbol(glib, a.free, "g_free", component);
    bind_symbol(glib, a.clear_error, "g_clear_error", component);
    bind_symbol(glib, a.main_context_new, "g_main_context_new", component);
    bind_symbol(glib, a.main_context_iteration, "g_main_context_iteration", component);
    return loaded;
}

BoundLibrary<LibXTest> load_xtest() {
    constexpr std::string_view component = "模拟输入组件 libxcb-xtest";
    BoundLibrary<LibXTest> loaded;
    const Module& m = loaded.load("libxcb-xtest.so.0", component);
    bind_symbol(m, loaded.api.id, "xcb_test_id", component);
    bind_symbol(m, loaded.api.fake_input, "xcb_test_fake_input", component);
    return loaded;
}

BoundLibrary<LibXRes> load_xres() {
    constexpr std::string_view component = "窗口进程组件 libxcb-res";
    BoundLibrary<LibXRes> loaded;
    const Module& m = loaded.load("libxcb-res.so.0", component);
    LibXRes& a = loaded.api;
    bind_symbol(m, a.id, "xcb_res_id", component);
    bind_symbol(m, a.query_client_ids, "xcb_res_query_client_ids", component);
    bind_symbol(m, a.query_client_ids_reply, "xcb_res_query_client_ids_reply", component);
    bind_symbol(m, a.ids_iterator, "xcb_res_query_client_ids_ids_iterator", component);
    bind_symbol(m, a.value_next, "xcb_res_client_id_value_next", component);
    bind_symbol(m, a.value_length, "xcb_res_client_id_value_value_length", component);
    bind_symbol(m, a.value, "xcb_res_client_id_value_value", component);
    return loaded;
}

}  // namespace

// A failed load throws out of the initialiser, so the next call tries again.
const LibAtspi& libatspi() {
    static const auto* loaded = new BoundLibrary<LibAtspi>(load_atspi());
    return loaded->api;
}

const LibXTest& libxtest() {
    static const auto* loaded = new BoundLibrary<LibXTest>(load_xtest());
    return loaded->api;
}

const LibXRes& libxres() {
    static const auto* loaded = new BoundLibrary<LibXRes>(load_xres());
    return loaded->api;
}

}  // namespace qm::platform::posix
