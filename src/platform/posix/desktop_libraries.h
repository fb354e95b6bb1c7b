#pragma once

// The chat channels' desktop libraries, bound when a channel first needs them rather than with
// the program: AT-SPI (and the GObject calls on its objects) for accessible text, the XTEST and
// X-Resource extensions of xcb for input and window owners.

#include <atspi/atspi.h>
#include <xcb/res.h>
#include <xcb/xtest.h>

namespace qm::platform::posix {

struct LibAtspi {
    decltype(&::atspi_init) init;
    decltype(&::atspi_set_timeout) set_timeout;
    decltype(&::atspi_set_main_context) set_main_context;
    decltype(&::atspi_get_desktop) get_desktop;
    decltype(&::atspi_accessible_clear_cache) clear_cache;
    decltype(&::atspi_accessible_get_child_count) get_child_count;
    decltype(&::atspi_accessible_get_child_at_index) get_child_at_index;
    decltype(&::atspi_accessible_get_process_id) get_process_id;
    decltype(&::atspi_accessible_get_name) get_name;
    decltype(&::atspi_accessible_get_role) get_role;
    decltype(&::atspi_accessible_get_component_iface) get_component_iface;
    decltype(&::atspi_component_get_extents) get_extents;
    decltype(&::atspi_accessible_get_text_iface) get_text_iface;
    decltype(&::atspi_text_get_character_count) get_character_count;
    decltype(&::atspi_text_get_text) get_text;
    decltype(&::atspi_accessible_get_state_set) get_state_set;
    decltype(&::atspi_state_set_contains) state_set_contains;
    // GObject and GLib, as far as AT-SPI's objects and its main context need them.
    decltype(&::g_object_ref) object_ref;
    decltype(&::g_object_unref) object_unref;
    decltype(&::g_free) free;
    decltype(&::g_clear_error) clear_error;
    decltype(&::g_main_context_new) main_context_new;
    decltype(&::g_main_context_iteration) main_context_iteration;
};

struct LibXTest {
    xcb_extension_t* id;
    decltype(&::xcb_test_fake_input) fake_input;
};

struct LibXRes {
    xcb_extension_t* id;
    decltype(&::xcb_res_query_client_ids) query_client_ids;
    decltype(&::xcb_res_query_client_ids_reply) query_client_ids_reply;
    decltype(&::xcb_res_query_client_ids_ids_iterator) ids_iterator;
    decltype(&::xcb_res_client_id_value_next) value_next;
    decltype(&::xcb_res_client_id_value_value_length) value_length;
    decltype(&::xcb_res_client_id_value_value) value;
};

// Each loads on its first call (any thread) and stays loaded. std::runtime_error with a message
// for the user when a library is missing or incomplete; a later call tries again.
const LibAtspi& libatspi();
const LibXTest& libxtest();
const LibXRes& libxres();

}  // namespace qm::platform::posix
