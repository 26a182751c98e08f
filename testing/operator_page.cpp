/*
 * Builds the operator's web page as one HTML string: markup, helpers that decode pictures, the
 * operator's own script and an optional further one. In the browser the script opens a WebSocket
 * back to the host that served it, turns buttons, pointer and keys into JSON messages for the
 * selected agent, and draws the pictures that come back on one canvas. JPEG frames, H.264 chunks
 * and WebRTC video all end in the same paint function. One session runs at a time, held in
 * operator.session, and late callbacks compare their own session with it before they draw. The
 * markup comes first because the script looks up its elements as soon as it runs.
 */
#include "testing/operator_page.hpp"

namespace tarq::testing {

// Chunks are skipped until a key chunk has come, because a delta chunk builds on the pictures
// before it. With maxQueue 3 and three chunks waiting, a delta clears keyed and is skipped, as are
// the deltas after it even once the queue has drained. A key chunk instead resets the decoder,
// which drops what waits, and the decoder needs configure() again before it takes a chunk. The
// closed state is tested first since reset() throws on a closed decoder. Timestamps count only the
// chunks handed on (0, 33333, 66666 microseconds), so skipped ones leave no gap. Whoever passes
// onFrame must close each frame.
const std::string_view kDecodeScript = R"js(
const tarqBytes = (b64) => Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
function tarqVideoDecoder(onFrame, onError, maxQueue = Infinity) {
  const config = {codec: 'avc1.42E01F', optimizeForLatency: true};
  const decoder = new VideoDecoder({output: onFrame, error: onError});
  decoder.configure(config);
  let count = 0, keyed = false;
  const api = {
    skipped: 0,
    decode(chunk) {
      if (decoder.state === 'closed') return;
      if (decoder.decodeQueueSize >= maxQueue) {
        // Behind: what waits is older than the screen. Start afresh at this key chunk, or skip to the next one.
        if (chunk.is_keyframe) { decoder.reset(); decoder.configure(config); } else keyed = false;
      }
      keyed = keyed || chunk.is_keyframe;
      if (!keyed || decoder.state !== 'configured') { api.skipped++; return; }
      decoder.decode(new EncodedVideoChunk({type: chunk.is_keyframe ? 'key' : 'delta', timestamp: count++ * 33333,
                                            data: tarqBytes(chunk.data_base64)}));
    },
    flush: () => decoder.flush(),
    close: () => { if (decoder.state !== 'closed') decoder.close(); },
  };
  return api;
}
const tarqJpeg = (f) => createImageBitmap(new Blob([tarqBytes(f.data_base64)], {type: 'image/' + f.format}));
)js";

namespace {

// The ids and the radio values are the contract with kOperatorScript: it finds elements by id, and
// a transport other than "relay" or "webcodecs" takes the WebRTC branch. tabindex makes the canvas
// focusable, without which canvas.focus() does nothing and no key event reaches it. The canvas's
// 640x360 lasts only until the first picture, whose size it then takes. The video element stays
// hidden and muted: it only plays the WebRTC stream, whose frames are copied to the canvas, and
// muted video may start without a click. Start is disabled until the socket opens. The text ends
// inside an open script element.
constexpr std::string_view kHead = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>tarq operator</title>
<style>
body { font: 14px system-ui, sans-serif; margin: 12px; background: #f2f2f2; }
fieldset { margin: 0 0 8px 0; min-width: 0; }
#agent { max-width: 100%; }
#agents, #status, #clipboard-read { overflow-wrap: anywhere; }
#screen { background: #000; max-width: 100%; display: block; cursor: crosshair; outline: none; }
#screen:focus { box-shadow: 0 0 0 2px #48f; }
#log { height: 180px; overflow-y: auto; overflow-x: hidden; font: 12px monospace; background: #fff;
       border: 1px solid #bbb; white-space: pre-wrap; overflow-wrap: anywhere; margin-top: 8px; }
</style></head><body>
<fieldset><legend>Agent</legend><select id="agent"></select> <span id="agents">no agent connected</span></fieldset>
<fieldset><legend>Remote desktop</legend>
<label><input type="radio" name="transport" value="webrtc" checked> WebRTC</label>
<label><input type="radio" name="transport" value="webcodecs"> WebCodecs</label>
<label><input type="radio" name="transport" value="relay"> Relay (JPEG)</label>
<button id="start" disabled>Start</button> <button id="close" disabled>Close</button> <span id="status">idle</span>
</fieldset>
<canvas id="screen" width="640" height="360" tabindex="0"></canvas>
<small id="hint">Keys typed go to the picture while it has the focus: it takes it when a session starts; after a click
elsewhere, click the picture again.</small>
<video id="video" muted playsinline autoplay hidden></video>
<fieldset><legend>Clipboard and text</legend><input id="text" size="40">
<button id="clipboard">Set clipboard</button> <button id="type">Type text</button>
<span id="clipboard-read"></span></fieldset>
<div id="log"></div>
<small id="notes">Good to know: the stand-in display of this Linux build draws letters as capitals and anything but
letters, digits and common punctuation (what is not ASCII among it) as boxes, and Enter clears its typed line. The
clipboard is the console user's, one for every session. WebRTC connects only from a browser on the agent's machine:
through a forwarded port (<code>ssh -L</code>) use WebCodecs or Relay, which go over the page's own connection.</small>
<script>
)html";

// A raw literal, so backslashes reach the browser as written; in an ordinary one the \x00 of the
// pattern in printable would become a NUL and end the string_view there. Whatever waits (the
// offer, a JPEG, a video frame) may finish after its session was closed or replaced, hence the
// tests of operator.session against s. ICE candidates that arrive before the answer is applied are
// held in pendingIce, since addIceCandidate fails without a remote description. Text is cut before
// it is escaped, so the limit counts original characters and no escape is split: U+202E shows as
// \xe2\x80\xae.
constexpr std::string_view kOperatorScript = R"js(
const $ = (id) => document.getElementById(id);
const canvas = $('screen'), video = $('video');
const ctx = canvas.getContext('2d', {willReadFrequently: true});
const operator = {
  agents: [], session: null, frames: 0, width: 0, height: 0, closed: [],
  target: {width: 1280, height: 720, fps: 30},
};
window.operator = operator;

// Text from the managed machine as the terminal shows it: control characters (C0, DEL, C1) and the controls that
// change the direction of what follows (such as U+202E) written as the \xNN of their UTF-8 bytes, so that no text
// of theirs rearranges what the operator reads.
const printable = (text) => String(text).replace(/[\x00-\x1f\x7f-\x9f\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/g,
  (c) => [...new TextEncoder().encode(c)].map((b) => '\\x' + b.toString(16).padStart(2, '0')).join(''));
// Text from the managed machine shown in a line of the page: cut past kShownLength characters (code points), with a
// note of its whole length, so that no text of any length stalls the page; what is kept wraps anywhere.
const kShownLength = 2000;
const cut = (text, limit = kShownLength) => {
  let kept = '', length = 0;
  for (const c of String(text)) {
    if (length < limit) kept += c;
    length++;
  }
  return {kept, note: length > limit ? ' [cut at ' + limit + ' of ' + length + ' characters]' : ''};
};
const shown = (text, limit = kShownLength) => {
  const c = cut(text, limit);
  return printable(c.kept) + c.note;
};
const log = (text) => {
  const l = $('log');
  l.textContent += printable(text) + '\n';
  if (l.textContent.length > 100000) l.textContent = l.textContent.slice(-50000);
  l.scrollTop = l.scrollHeight;
};
const summary = (m) => JSON.stringify(m, (k, v) => (typeof v === 'string' && v.length > 120 ? v.slice(0, 120) + '...' : v));

// The server takes the operator socket only with the key of this page's address, which follows "#key=" there (a
// fragment, so the page's own request never carries it).
const operatorKey = new URLSearchParams(location.hash.slice(1)).get('key') || '';
// Where the address comes from, for a refusal to name.
const printedBy = '`make run` (or tarq-test-server, when run by hand)';
if (!operatorKey) log('!! this address lacks its key: open the operator page address that ' + printedBy + ' printed');
const socket = new WebSocket((location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/operator?key=' +
                             encodeURIComponent(operatorKey));
let opened = false;
// Start waits for the operator socket: without it no order reaches an agent.
operator.ready = new Promise((resolve) => socket.addEventListener('open', () => {
  opened = true;
  $('start').disabled = false;
  resolve();
}));
// Shown over the last picture, which is no longer the screen, in as many lines as the picture's width needs.
function overPicture(text) {
  ctx.fillStyle = 'rgba(0, 0, 0, 0.6)';
  ctx.fillRect(0, 0, canvas.width, canvas.height);
  ctx.fillStyle = '#fff';
  const size = Math.max(14, Math.round(canvas.width / 40));
  ctx.font = size + 'px system-ui, sans-serif';
  const lines = [];
  for (const word of text.split(' ')) {
    const longer = lines.length ? lines[lines.length - 1] + ' ' + word : word;
    if (lines.length && ctx.measureText(longer).width <= canvas.width - 40) lines[lines.length - 1] = longer;
    else lines.push(word);
  }
  lines.forEach((line, i) => ctx.fillText(line, 20, canvas.height / 2 + (i - (lines.length - 1) / 2) * size * 1.3));
}
socket.addEventListener('close', () => {
  $('start').disabled = true;
  showAgents([]);
  if (!opened) {
    log('!! operator connection refused: is the key in the address the one printed, and does this browser run as ' +
        'the account that started the server (or one it was told to take operators from)? Its output says why.');
    $('agents').textContent = 'the server refused this page: open the operator page address ' + printedBy +
        ' printed, in a browser of the account that ran it';
    $('status').textContent = 'refused';
    return;
  }
  log('!! operator connection closed: the test server is gone');
  $('agents').textContent = 'the test server is gone';
  const s = operator.session;
  if (s) end(s, 'ended: the test server is gone');
  else $('status').textContent = 'the test server is gone';
});

const sendToAgent = (message) => {
  const to = $('agent').value;
  if (!to || socket.readyState !== WebSocket.OPEN) { log('!! no agent to send to'); return false; }
  socket.send(JSON.stringify({type: 'send', to, message: JSON.stringify(message)}));
  if (message.type !== 'remote_desktop_input' && message.type !== 'remote_desktop_ice') log('operator -> ' + summary(message));
  return true;
};

function showAgents(agents) {
  operator.agents = agents;
  const select = $('agent'), was = select.value;
  select.textContent = '';
  for (const a of agents) {
    const o = document.createElement('option');
    o.value = a.device_id;
    o.textContent = shown(a.device_id + ' (agent ' + a.agent_version + ')', 200);
    select.appendChild(o);
  }
  if (agents.some((a) => a.device_id === was)) select.value = was;
  $('agents').textContent = agents.length ? agents.length + ' connected' : 'no agent connected';
}

// The newest relayed picture is drawn: one that comes while another is decoded replaces any that waits, so a
// viewer that falls behind shows the current screen rather than a backlog.
function drawRelayed(s, frame) {
  if (s.decoding) { s.waiting = frame; return; }
  s.decoding = true;
  tarqJpeg(frame).then((bitmap) => {
    paint(s, bitmap, bitmap.width, bitmap.height);
    bitmap.close();
  }).catch((e) => log('!! jpeg: ' + e)).finally(() => {
    s.decoding = false;
    const next = s.waiting;
    s.waiting = null;
    if (next && operator.session === s) drawRelayed(s, next);
  });
}

function paint(s, source, w, h) {
  if (operator.session !== s || !w || !h) return;
  if (canvas.width !== w || canvas.height !== h) { canvas.width = w; canvas.height = h; }
  ctx.drawImage(source, 0, 0, w, h);
  operator.frames++; operator.width = w; operator.height = h;
  $('status').textContent = s.transport + ' ' + s.id + ': ' + operator.frames + ' frames, ' + w + 'x' + h;
}

// What a WebRTC session that cannot connect shows. The agent offers candidates on 127.0.0.1 alone (make run has it
// so), which only a browser on its machine reaches; a forwarded TCP port carries no WebRTC media.
const kIceFailed = 'could not connect: ICE failed (WebRTC reaches the agent only from a browser on its machine; ' +
                   'through a forwarded port use WebCodecs or Relay)';
// Only loopback: no STUN server anywhere else (the agent would otherwise pick a public one).
const loopbackIce = () => [{urls: ['stun:127.0.0.1:' + (location.port || '80')]}];
// A session's id: random, so that no other party guesses the id of a session it did not start.
const sessionId = () => 'op-' + [...crypto.getRandomValues(new Uint8Array(16))].map((b) => b.toString(16).padStart(2, '0')).join('');
// Chunks waiting in the decoder at most; beyond, the page skips to the next key chunk (one every 15 frames).
const kDecoderQueue = 3;

operator.start = async (transport) => {
  if (operator.session) operator.close();
  const id = sessionId();
  // The agent the session is ordered from: only its messages of the session are the session's.
  const s = {id, device: $('agent').value, transport, decoder: null, pc: null, pendingIce: [], decoding: false,
             waiting: null};
  operator.session = s; operator.frames = 0;
  $('close').disabled = false;
  $('clipboard-read').textContent = '';
  // Typed keys go to the picture: it has the focus from the start, not only after a click on it.
  canvas.focus();
  $('status').textContent = transport + ' ' + id + ': starting';
  const t = operator.target;
  const codec = {codec: 'h264_software', target_width: t.width, target_height: t.height, target_fps: t.fps};
  const sizes = {target_width: t.width, target_height: t.height, target_fps: t.fps};
  if (transport === 'relay') {
    sendToAgent({type: 'remote_desktop_relay_request', session_id: id, ...sizes});
  } else if (transport === 'webcodecs') {
    s.decoder = tarqVideoDecoder((frame) => { paint(s, frame, frame.displayWidth, frame.displayHeight); frame.close(); },
                                 (e) => log('!! decoder: ' + e.message), kDecoderQueue);
    sendToAgent({type: 'remote_desktop_web_codecs_request', session_id: id, ...sizes, codec});
  } else {
    const pc = new RTCPeerConnection({iceServers: []});
    s.pc = pc;
    pc.addTransceiver('video', {direction: 'recvonly'});
    pc.ontrack = (e) => {
      // The agent's answer names the track's stream; without it there is nothing to show.
      if (!e.streams[0]) { log('!! webrtc ' + id + ': track without its stream'); return; }
      video.srcObject = e.streams[0];
      video.play().catch(() => {});
      const step = () => {
        if (operator.session !== s) return;
        paint(s, video, video.videoWidth, video.videoHeight);
        video.requestVideoFrameCallback(step);
      };
      video.requestVideoFrameCallback(step);
    };
    pc.onicecandidate = (e) => {
      if (e.candidate && e.candidate.candidate)
        sendToAgent({type: 'remote_desktop_ice', session_id: id, candidate: e.candidate.candidate,
                     sdp_mid: e.candidate.sdpMid, sdp_m_line_index: e.candidate.sdpMLineIndex});
    };
    pc.onconnectionstatechange = () => {
      log('-- webrtc ' + id + ': ' + pc.connectionState);
      if (pc.connectionState !== 'failed' || operator.session !== s) return;
      // No pair of candidates answered: the picture would stay black. Said on it, and the agent's side ended.
      sendToAgent({type: 'remote_desktop_close', session_id: id, reason: 'operator_closed'});
      end(s, kIceFailed);
    };
    await pc.setLocalDescription(await pc.createOffer());
    if (operator.session !== s) return id;
    sendToAgent({type: 'remote_desktop_request', session_id: id, sdp: pc.localDescription.sdp, codec,
                 ice_servers: loopbackIce()});
  }
  return id;
};

// The session's end, said beside the buttons and on its last picture, which is no longer the screen.
function end(s, why) {
  if (s.decoder) s.decoder.close();
  if (s.pc) s.pc.close();
  if (s.pc) video.srcObject = null;
  if (operator.session === s) {
    operator.session = null;
    $('close').disabled = true;
    $('status').textContent = s.transport + ' ' + s.id + ': ' + why;
    overPicture('session ' + why);
  }
}

operator.close = () => {
  const s = operator.session;
  if (!s) return;
  sendToAgent({type: 'remote_desktop_close', session_id: s.id, reason: 'operator_closed'});
  end(s, 'closed');
};

operator.input = (events) => {
  const s = operator.session;
  return s ? sendToAgent({type: 'remote_desktop_input', session_id: s.id, events}) : false;
};

function addIce(s, c) {
  s.pc.addIceCandidate({candidate: c.candidate, sdpMid: c.sdp_mid || undefined,
                        sdpMLineIndex: c.sdp_m_line_index ?? 0}).catch((e) => log('!! ice: ' + e));
}

socket.addEventListener('message', (event) => {
  const m = JSON.parse(event.data);
  if (m.type === 'agents') return showAgents(m.agents);
  if (m.type === 'error') return log('!! ' + m.error);
  if (m.type !== 'agent_message') return;
  const a = m.message, s = operator.session;
  const mine = s && a.session_id === s.id && m.device_id === s.device;
  switch (a.type) {
    case 'remote_desktop_frame':
      if (mine) drawRelayed(s, a);
      return;
    case 'remote_desktop_video_chunk':
      if (mine && s.decoder) s.decoder.decode(a);
      return;
    case 'remote_desktop_answer':
      if (mine && s.pc) s.pc.setRemoteDescription({type: 'answer', sdp: a.sdp}).then(() => {
        s.pendingIce.forEach((c) => addIce(s, c));
        s.pendingIce = [];
      }).catch((e) => log('!! answer: ' + e));
      break;
    case 'remote_desktop_ice':
      if (mine && s.pc && a.candidate) {
        if (s.pc.remoteDescription) addIce(s, a); else s.pendingIce.push(a);
      }
      break;
    case 'remote_clipboard':
      if (mine) {
        const c = cut(a.text);
        $('clipboard-read').textContent = 'clipboard there: ' + printable(JSON.stringify(c.kept)) + c.note;
      }
      break;
    case 'remote_desktop_closed':
      operator.closed.push(a.session_id);
      if (mine) end(s, 'closed by the agent (' + shown(a.reason + (a.detail ? ': ' + a.detail : '')) + ')');
      break;
    case 'heartbeat':
      return;
  }
  log('agent -> ' + summary(a));
});

$('start').onclick = () => operator.start(document.querySelector('input[name=transport]:checked').value);
$('close').onclick = () => operator.close();
// Set, then read back: what the agent's clipboard holds now is shown beside the buttons.
operator.setClipboard = (text) => {
  const s = operator.session;
  if (!s || !operator.input([{kind: 'clipboard_set', text}])) return false;
  return sendToAgent({type: 'get_remote_clipboard', session_id: s.id});
};
$('clipboard').onclick = () => operator.setClipboard($('text').value);
// Typed as a viewer's keyboard types it, a press and a release per character: the agent takes no text of its own.
const keyOf = {'\n': 'enter', '\t': 'tab'};
operator.typeText = (text) => text !== '' && operator.input([...text].flatMap((c) => [true, false].map((down) =>
  keyOf[c] ? {kind: 'key', code: keyOf[c], down, text: ''} : {kind: 'key', code: 'printable', down, text: c})));
$('type').onclick = () => operator.typeText($('text').value);

// Pointer positions from 0 to 65535 across the picture.
const at = (e) => {
  const r = canvas.getBoundingClientRect();
  const scale = (v) => Math.max(0, Math.min(65535, Math.round(v * 65535)));
  return {x: scale((e.clientX - r.left) / r.width), y: scale((e.clientY - r.top) / r.height)};
};
let move = null;
canvas.addEventListener('pointermove', (e) => {
  if (!operator.session) return;
  if (!move) requestAnimationFrame(() => { operator.input([move]); move = null; });
  move = {kind: 'pointer_move', ...at(e)};
});
const buttons = ['left', 'middle', 'right', 'x1', 'x2'];
const press = (down) => (e) => {
  if (!operator.session || !buttons[e.button]) return;
  e.preventDefault();
  if (down) { canvas.focus(); canvas.setPointerCapture(e.pointerId); }
  operator.input([{kind: 'pointer_button', ...at(e), button: buttons[e.button], down}]);
};
canvas.addEventListener('pointerdown', press(true));
canvas.addEventListener('pointerup', press(false));
canvas.addEventListener('contextmenu', (e) => e.preventDefault());
canvas.addEventListener('wheel', (e) => {
  if (!operator.session) return;
  e.preventDefault();
  operator.input([{kind: 'pointer_wheel', ...at(e), dx: Math.round(e.deltaX), dy: Math.round(e.deltaY)}]);
}, {passive: false});

// KeyboardEvent.code names of the keys the wire names; other keys go as the text they type.
const named = new Set(['Escape', 'F1', 'F2', 'F3', 'F4', 'F5', 'F6', 'F7', 'F8', 'F9', 'F10', 'F11', 'F12', 'Tab',
  'CapsLock', 'ShiftLeft', 'ShiftRight', 'ControlLeft', 'ControlRight', 'AltLeft', 'AltRight', 'MetaLeft',
  'MetaRight', 'Enter', 'NumpadEnter', 'Backspace', 'Delete', 'Insert', 'Home', 'End', 'PageUp', 'PageDown',
  'ArrowUp', 'ArrowDown', 'ArrowLeft', 'ArrowRight', 'PrintScreen', 'ScrollLock', 'Pause', 'NumLock', 'ContextMenu']);
const key = (down) => (e) => {
  if (!operator.session) return;
  let event;
  if (named.has(e.code)) event = {kind: 'key', code: e.code.replace(/([a-z0-9])([A-Z])/g, '$1_$2').toLowerCase(), down, text: ''};
  else if ([...e.key].length === 1) event = {kind: 'key', code: 'printable', down, text: e.key};
  else return;
  e.preventDefault();
  operator.input([event]);
};
canvas.addEventListener('keydown', key(true));
canvas.addEventListener('keyup', key(false));
)js";

}  // namespace

// Depends on nothing but its argument and the constants above, so calls may run at the same time
// and equal arguments give equal pages. The operator key is not part of the result: the script
// reads it from the fragment of the address, which browsers do not send with the request, so one
// page text serves any key. extra_script is JavaScript without script tags and goes in unescaped;
// it must not contain a closing script tag, not even inside a string or a comment, because the
// HTML parser ends the element at the first one it meets.
std::string operator_page(std::string_view extra_script) {
    // Copies the markup into a string of its own, which the following appends then grow; kHead
    // itself is only a view of a literal. What is appended next lands inside the script element
    // that kHead leaves open, so it has to be JavaScript and not markup.
    std::string page(kHead);
    // Shares one script element, and so one scope, with the operator script, which calls
    // tarqVideoDecoder and tarqJpeg by their bare names. The two texts are parsed as a unit: a
    // top-level const declared in both, or a syntax error in either, keeps the whole element from
    // running and leaves Start disabled.
    page += kDecodeScript;
    // Pointer positions are fractions of the canvas as displayed, so they hold when the style
    // shrinks it: with its left edge at 100 and a width of 640, clientX 420 gives 0.5 and is sent
    // as 32768. Moves are gathered, and only the latest one goes out per animation frame. Named
    // keys are respelled from the browser's code, ControlLeft to control_left and F1 to f1. For
    // relayed pictures, if B and C arrive while A is being decoded, C takes B's place and B is
    // never drawn.
    page += kOperatorScript;
    // Closes the element opened at the end of kHead. The browser runs the script on reaching this
    // tag, before it parses what follows, so its top-level names exist and its socket listeners
    // are attached by the time a further script starts. The socket itself is still connecting
    // then.
    page += "</script>\n";
    // An empty view adds no second element, and the page ends right after the operator script. A
    // separate element keeps failures apart: a syntax error or an exception in the further script
    // leaves the operator script working, which would not hold if the text were appended to the
    // same element.
    if (!extra_script.empty()) {
        page += "<script>\n";
        // Top-level names of the operator script, such as operator, $ and log, can be used here,
        // but declaring one of them again with const or let is a syntax error that stops this
        // script. It should await operator.ready before it starts a session, and also wait until
        // operator.agents is filled: the list comes in a message after the socket opens, and until
        // an agent is selected sendToAgent only logs a line and returns false.
        page += extra_script;
        page += "\n</script>\n";
    }
    // The scripts stand at the end of the body, so every element they look up has been parsed
    // before they run, and no load event has to be awaited.
    page += "</body></html>\n";
    // The string owns all its text, so the memory behind extra_script may be released once the
    // call returns.
    return page;
}

}  // namespace tarq::testing
