#include <algorithm>
#include <bit>
#include <stdexcept>

#include "platform/posix/chat_desktop_posix.h"

namespace qm::platform::posix {

namespace {

using x11::Reply;

// Large enough for any real screen; a window past it is refused instead of filling memory.
constexpr int MAX_CAPTURE_SIDE = 16384;
constexpr long long MAX_CAPTURE_PIXELS = 40'000'000;

const xcb_visualtype_t* find_visual(const xcb_screen_t& screen, xcb_visualid_t id) {
    for (auto depth = xcb_screen_allowed_depths_iterator(&screen); depth.rem > 0;
         xcb_depth_next(&depth)) {
        for (auto visual = xcb_depth_visuals_iterator(depth.data); visual.rem > 0;
             xcb_visualtype_next(&visual)) {
            if (visual.data->visual_id == id) {
                return visual.data;
            }
        }
    }
    return nullptr;
}

int bits_per_pixel(xcb_connection_t* c, std::uint8_t depth) {
    const xcb_setup_t* setup = xcb_get_setup(c);
    for (auto format = xcb_setup_pixmap_formats_iterator(setup); format.rem > 0;
         xcb_format_next(&format)) {
        if (format.data->depth == depth) {
            return format.data->bits_per_pixel;
        }
    }
    return 0;
}

// One colour channel scaled to eight bits from the bits that `mask` selects.
std::uint8_t channel(std::uint32_t pixel, std::uint32_t mask) {
    if (mask == 0) {
        return 0;
    }
    const int shift = std::countr_zero(mask);
    const int bits = std::popcount(mask);
    const std::uint32_t value = (pixel & mask) >> shift;
    if (bits >= 8) {
        return static_cast<std::uint8_t>(value >> (bits - 8));
    }
    return static_cast<std::uint8_t>((value * 255u) / ((1u << bits) - 1u));
}

}  // namespace

RgbImage X11Capture::capture(const DesktopWindow& window) {
    const auto x = display_->connection();
    xcb_connection_t* c = x->get();
    const auto id = static_cast<xcb_window_t>(window.id);

    auto attributes_cookie = xcb_get_window_attributes(c, id);
    auto geometry_cookie = xcb_get_geometry(c, id);
    auto position_cookie = xcb_translate_coordinates(c, id, x->root(), 0, 0);
    Reply<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(c, attributes_cookie, nullptr));
    Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, geometry_cookie, nullptr));
    Reply<xcb_translate_coordinates_reply_t> position(
        xcb_translate_coordinates_reply(c, position_cookie, nullptr));
    if (!attributes || !geometry || !position) {
        x->check();
        throw std::runtime_error("窗口已关闭，无法截图");
    }
    if (attributes->map_state != XCB_MAP_STATE_VIEWABLE) {
        throw std::runtime_error("窗口没有显示在屏幕上，无法截图");
    }
    const int width = geometry->width;
    const int height = geometry->height;
    if (width > MAX_CAPTURE_SIDE || height > MAX_CAPTURE_SIDE ||
        static_cast<long long>(width) * height > MAX_CAPTURE_PIXELS) {
        throw std::runtime_error("窗口过大，无法截图：" + std::to_string(width) + "×" +
                                 std::to_string(height));
    }

    RgbImage image;
    image.width = width;
    image.height = height;
    image.pixels.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3, 0);

    // The server only hands out the part of a window that lies on the screen; the rest stays
    // black, as it would on a screen that ends there.
    const int left = std::max(0, -static_cast<int>(position->dst_x));
    const int top = std::max(0, -static_cast<int>(position->dst_y));
    const int right = std::min(width, x->screen().width_in_pixels - position->dst_x);
    const int bottom = std::min(height, x->screen().height_in_pixels - position->dst_y);
    if (right <= left || bottom <= top) {
        throw std::runtime_error("窗口不在屏幕范围内，无法截图");
    }

    const xcb_visualtype_t* visual = find_visual(x->screen(), attributes->visual);
    const int bpp = bits_per_pixel(c, geometry->depth);
    if (visual == nullptr || (bpp != 32 && bpp != 24 && bpp != 16)) {
        throw std::runtime_error("不支持这个窗口的像素格式，无法截图");
    }
    xcb_generic_error_t* error = nullptr;
    Reply<xcb_get_image_reply_t> pixels(xcb_get_image_reply(
        c,
        xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, id, static_cast<std::int16_t>(left),
                      static_cast<std::int16_t>(top), static_cast<std::uint16_t>(right - left),
                      static_cast<std::uint16_t>(bottom - top), ~0u),
        &error));
    std::free(error);
    if (!pixels) {
        x->check();
        throw std::runtime_error("窗口截图失败");
    }
    const std::uint8_t* data = xcb_get_image_data(pixels.get());
    const auto length = static_cast<std::size_t>(xcb_get_image_data_length(pixels.get()));
    const int bytes_per_pixel = bpp / 8;
    const int scanline_pad = xcb_get_setup(c)->bitmap_format_scanline_pad;
    const int row_bits = (right - left) * bpp;
    const auto stride =
        static_cast<std::size_t>(((row_bits + scanline_pad - 1) / scanline_pad) * scanline_pad / 8);
    const bool big_endian = xcb_get_setup(c)->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST;
    if (length < stride * static_cast<std::size_t>(bottom - top)) {
        throw std::runtime_error("窗口截图不完整");
    }
    for (int y = top; y < bottom; ++y) {
        const std::uint8_t* row = data + stride * static_cast<std::size_t>(y - top);
        for (int col = left; col < right; ++col) {
            const std::uint8_t* p = row + static_cast<std::size_t>(col - left) * bytes_per_pixel;
            std::uint32_t pixel = 0;
            for (int b = 0; b < bytes_per_pixel; ++b) {
                const int index = big_endian ? b : bytes_per_pixel - 1 - b;
                pixel = (pixel << 8) | p[index];
            }
            std::uint8_t* out = image.pixels.data() + image.offset(col, y);
            out[0] = channel(pixel, visual->red_mask);
            out[1] = channel(pixel, visual->green_mask);
            out[2] = channel(pixel, visual->blue_mask);
        }
    }
    return image;
}

}  // namespace qm::platform::posix
