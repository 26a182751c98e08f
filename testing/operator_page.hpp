// The operator page of the loopback test server, one static HTML document with its script, and the decoding script
// it shares with the other browser pages of the tests: base64 to bytes, an H.264 VideoDecoder for the WebCodecs
// chunks, and the relayed JPEG frames to ImageBitmaps.
#pragma once

#include <string>
#include <string_view>

namespace tarq::testing {

// Defines, for a page's own script:
//   tarqBytes(base64) -> Uint8Array
//   tarqVideoDecoder(onFrame(VideoFrame), onError(e), maxQueue) -> {decode(chunk), flush(), close(), skipped}:
//     decodes the `remote_desktop_video_chunk` messages given, skipping delta chunks until the first key chunk;
//     with `maxQueue` chunks waiting in the decoder, it drops them and starts afresh at the next key chunk, skipping
//     the deltas before it (`skipped` counts the chunks left out); onFrame closes each frame it is given
//   tarqJpeg(frame) -> Promise<ImageBitmap> of one `remote_desktop_frame` message
extern const std::string_view kDecodeScript;

// The operator page: lists the connected agents, starts a remote desktop session over WebRTC, WebCodecs or the
// relay, shows its picture (the newest: a viewer that falls behind skips to the current screen), sends pointer, key,
// clipboard and text input, reads the clipboard back, and closes it; all through the operator WebSocket of the same
// origin, which it opens with the key of its own address (after "#key="). The picture takes the keyboard's focus
// when a session starts; a refused key and a server that went are shown as such. A session's id is random, its
// messages count only from the agent it was ordered from, and its end (a WebRTC session's failed ICE among them) is
// said on its last picture; text from the managed machine is shown with its control and bidirectional characters
// escaped as \xNN.
// `extra_script` (tests: a driver of the page's `window.operator`) runs after it.
std::string operator_page(std::string_view extra_script = {});

// The path of the operator WebSocket.
inline constexpr std::string_view kOperatorPath = "/operator";

}  // namespace tarq::testing
