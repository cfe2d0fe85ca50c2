// Pure pieces of the host's video pipeline: Annex-B parsing, the SPS/PPS completion of key units,
// the sender of access units on the "h264" channel with its skip-to-key-unit rule, the route
// choice and the texts of the metrics. No DOM here, so node's test runner imports it as it is.

import * as H264Chunk from './h264-chunk.js';
import { splitAnnexB } from './h264-nal.js';

const NAL_IDR = 5;
const NAL_SPS = 7;
const NAL_PPS = 8;
const START_CODE = Uint8Array.of(0, 0, 0, 1);

// Above this many bytes waiting in the "h264" channel the sender stops adding units and waits
// for the next key unit: a half-sent unit or a gap in the reference chain would cost the
// viewer its picture until then anyway, and a growing queue only adds delay. About half a
// second of video at the configured 16 Mbit/s.
const H264_DC_HIGH_WATER = 1024 * 1024;

// The NAL units of an Annex-B unit, without their start codes, as views into `unit` (the
// viewer's parser, h264-nal.js).
const splitNals = (unit) => splitAnnexB(unit);

const nalType = (nal) => nal[0] & 0x1f;

function nalTypes(unit) {
  return splitNals(unit).map(nalType);
}

function concat(parts) {
  let size = 0;
  for (const p of parts) size += p.length;
  const out = new Uint8Array(size);
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

// The first SPS and the first PPS of a capture, put in front of every key unit that lacks
// them, so that a viewer joining mid-stream can configure its decoder from any key unit.
function createSpsPpsCache() {
  let sps = null; // with a four-byte start code
  let pps = null;

  // {unit: as it is to be sent, unchanged or with the cached SPS and PPS in front; key: it
  // holds an IDR slice}.
  function complete(unit) {
    let idr = false;
    let hasSps = false;
    for (const nal of splitNals(unit)) {
      const t = nalType(nal);
      if (t === NAL_SPS) {
        hasSps = true;
        if (!sps) sps = concat([START_CODE, nal]);
      } else if (t === NAL_PPS) {
        if (!pps) pps = concat([START_CODE, nal]);
      } else if (t === NAL_IDR) {
        idr = true;
      }
    }
    if (!idr || hasSps || !sps || !pps) return { unit, key: idr };
    return { unit: concat([sps, pps, unit]), key: true };
  }

  return {
    complete,
    reset() {
      sps = null;
      pps = null;
    },
    get sps() {
      return sps;
    },
    get pps() {
      return pps;
    },
  };
}

// Sends access units as H264Chunk messages, one sequence number per unit sent. A unit goes
// whole or not at all: above `highWater` bytes buffered in the channel, and after a send that
// failed part-way, units are skipped until a key unit finds the channel below the mark. Only
// units that went out completely count in `bytesSent`.
function createH264Sender({ highWater = H264_DC_HIGH_WATER, chunk = H264Chunk } = {}) {
  let seq = 0;
  let bytesSent = 0;
  let skipping = false;

  // -> 'sent' | 'skipped' | 'failed'
  function send(channel, unit, isKey, maxMessage) {
    const buffered = Number(channel.bufferedAmount) || 0;
    if (skipping) {
      if (!isKey || buffered > highWater) return 'skipped';
      skipping = false;
    } else if (buffered > highWater) {
      skipping = true;
      return 'skipped';
    }
    const n = seq;
    seq = (seq + 1) >>> 0;
    if (!chunk.sendUnit(channel, unit, n, maxMessage)) {
      skipping = true;
      return 'failed';
    }
    bytesSent += unit.length;
    return 'sent';
  }

  return {
    send,
    // A new channel starts without the backlog of the old one.
    resume() {
      skipping = false;
    },
    reset() {
      seq = 0;
      bytesSent = 0;
      skipping = false;
    },
    get seq() {
      return seq;
    },
    get bytesSent() {
      return bytesSent;
    },
    get skipping() {
      return skipping;
    },
  };
}

// 'C' (H.264 units on the "h264" channel), '1' (canvas track with H.264 forced) or 'canvas'.
function chooseRoute(hwAvailable, useHw, useDc) {
  const wantH264 = !!hwAvailable && useHw !== false;
  if (!wantH264) return 'canvas';
  return useDc === true ? 'C' : '1';
}

const ROUTE_NAMES = { C: '方案C DC 直传', 1: '方案1 真实轨+强制H.264', canvas: '软件JPEG真实轨' };

function routeLine(hwAvailable, route) {
  return `[路径] H.264 硬件能力=${hwAvailable ? '有' : '无'}，实际走=${ROUTE_NAMES[route]}`;
}

function firstFrameTimeoutText(routeC, seconds) {
  const head = `启动抓屏后 ${seconds} 秒内没有收到任何画面帧。`;
  if (routeC) {
    return (
      head +
      '（当前走原生硬件 H.264 路径：若本机异步编码器未及时吐首帧，' +
      '可把 USE_HW_H264_DC 设为 false 回退软件 JPEG 真实轨；详见 stderr 的 [M1] 诊断）'
    );
  }
  return (
    head +
    '常见原因：① 画面完全静止且系统未投递新帧（动一下鼠标试试）；' +
    '② 处于锁屏 / 安全桌面（系统隔离，抓不到）；③ 显卡驱动不支持 Windows Graphics Capture。'
  );
}

function resolutionText(width, height) {
  return width && height ? `${width}x${height}` : '-';
}

function fpsText(drawRate, receiveRate) {
  if (!drawRate) return '-';
  return `${drawRate.toFixed(1)} fps${receiveRate ? `（收到 ${receiveRate.toFixed(1)}）` : ''}`;
}

export {
  NAL_IDR,
  NAL_SPS,
  NAL_PPS,
  H264_DC_HIGH_WATER,
  splitNals,
  nalTypes,
  createSpsPpsCache,
  createH264Sender,
  chooseRoute,
  routeLine,
  firstFrameTimeoutText,
  resolutionText,
  fpsText,
};
export const hasIdr = (unit) => nalTypes(unit).includes(NAL_IDR);
