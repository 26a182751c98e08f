// The operator page of the loopback test server, one static HTML document with its script, and the decoding script
// it shares with the other browser pages of the tests: base64 to bytes, an H.264 VideoDecoder for the WebCodecs
// chunks, and the relayed JPEG frames to ImageBitmaps.
#pragma once

#include <string>
#include <string_view>

namespace tarq::testing {

// Defines, for a page's own script:
//   tarqBytes(base64) -> Uint8Array
//   tarqVideoDecoder(onFrame(VideoFrame), onError(e)) -> {decode(chunk), flush(), close()}: decodes the
//     `remote_desktop_video_chunk` messages given, skipping delta chunks until the first key chunk; onFrame closes
//     each frame it is given
//   tarqJpeg(frame) -> Promise<ImageBitmap> of one `remote_desktop_frame` message
extern const std::string_view kDecodeScript;

// The operator page: lists the connected agents, starts a remote desktop session over WebRTC, WebCodecs or the
// relay, shows its picture, sends pointer, key, clipboard and text input, and closes it; all through the operator
// WebSocket of the same origin, which it opens with the key of its own address (after "#key=").
// `extra_script` (tests: a driver of the page's `window.operator`) runs after it.
std::string operator_page(std::string_view extra_script = {});

// The path of the operator WebSocket.
inline constexpr std::string_view kOperatorPath = "/operator";

}  // namespace tarq::testing
