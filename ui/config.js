// Settings of the pages, fixed when the program is built.
//
// A value written right after a /*@build:NAME*/ marker is a build setting: tools/gen_assets
// replaces that string literal with the CMake cache variable NAME when it embeds the pages
// (cmake -DTESSARIN_SIGNALING_BASE=https://signal.example.com/api/signal ...). The literals
// below are the defaults, which point at the local signaling stand-in (tools/signaling).
//
// The limits at the end are the host's own (src/host/page_limits.h): the build writes the native
// value after their markers, and a native test holds the numbers here, which the pages served raw
// keep, to the native ones.

// Base address of every signaling endpoint: the signaling site followed by "/api/signal".
export const SIGNALING_BASE = /*@build:TESSARIN_SIGNALING_BASE*/ "http://127.0.0.1:8787/api/signal";

// The update site (scheme, host and optional port, no final "/"): it serves the update manifest,
// and the native side opens download links only on it.
export const UPDATE_SITE = /*@build:TESSARIN_UPDATE_SITE*/ "http://127.0.0.1:8787";
export const UPDATE_URL = UPDATE_SITE + '/update.json';

// Host of the public STUN server used when the service hands out no TURN credentials (port 3478).
export const STUN_HOST = /*@build:TESSARIN_STUN_HOST*/ "stun.cloudflare.com";

// A public WebSocket echo service; the host's network self-check opens its "/raw" path to tell a
// blocked WebSocket from a fault of the signaling service.
export const WS_ECHO_BASE = /*@build:TESSARIN_WS_ECHO_BASE*/ "wss://ws.postman-echo.com";

// Sent as deviceName when the host registers (the user's own device name is never sent).
export const DEVICE_NAME = "Windows-Desktop-Host";

// Capture settings of start_capture; 0 for a target size keeps the monitor's own size.
export const CAPTURE_OPTIONS = { monitorIndex: 0, targetWidth: 0, targetHeight: 0, fps: 30, quality: 85 };

// The host's picture always comes from the native capture, never from the browser's own.
export const USE_GET_DISPLAY_MEDIA = false;

// Hardware H.264 when the machine has an encoder, carried on the "h264" data channel rather
// than as a video track with H.264 forced.
export const USE_HW_H264 = true;
export const USE_HW_H264_DC = true;

// Bitrate ceiling of the video (encoder bitrate and sender cap), bits per second.
export const TX_OPTIONS = { maxBitrate: 16000000 };

// Devices in the device book, entries of the recent list, and the UTF-8 bytes of a clipboard text
// that is synchronised (100 KiB).
export const DEVICE_MAX_COUNT = /*@build:DEVICE_MAX_COUNT*/ 20;
export const MAX_RECENT = /*@build:MAX_RECENT*/ 6;
export const CLIPBOARD_MAX_BYTES = /*@build:CLIPBOARD_MAX_BYTES*/ 102400;
