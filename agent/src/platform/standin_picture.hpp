// The moving test picture of the stand-in display (this platform only): horizontal colour bands, a bar that sweeps across once every
// few seconds, the frame number, a marker where the last injected pointer event landed, the last typed text and
// the clipboard's text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace tarq::platform::macos {

struct PictureOverlay {
    std::optional<std::pair<int32_t, int32_t>> pointer;  // display pixels
    std::string typed_text;                              // UTF-8
    std::string clipboard_text;                          // UTF-8, one line
};

// The marker's colour (B, G, R as drawn in BGRA), distinct from everything else in the picture.
inline constexpr uint8_t kMarkerB = 255, kMarkerG = 0, kMarkerR = 255;

// Draws frame `frame_number` into `bgra` (rows `stride` bytes apart, stride >= width × 4).
void render_test_picture(uint8_t* bgra, uint32_t width, uint32_t height, size_t stride, uint64_t frame_number,
                         const PictureOverlay& overlay);

}  // namespace tarq::platform::macos
