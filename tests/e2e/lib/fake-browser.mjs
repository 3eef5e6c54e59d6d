#!/usr/bin/env node
// The default browser of a test profile: `fake-browser.mjs URL`, started by the desktop's
// "open link" machinery. It loads URL from the fake service (no DNS: straight to its ports,
// with the URL's host name for TLS and Host) and, when the page is the desktop sign-in page,
// plays what a browser running it does: the CORS pre-flight, then the credential post to the
// loopback callback. Every step is appended as a JSON line to $KELVARA_E2E_BROWSER_LOG.
import { appendFileSync, readFileSync } from 'node:fs';
import http from 'node:http';
import https from 'node:https';

const logPath = process.env.KELVARA_E2E_BROWSER_LOG;
const log = (event) => appendFileSync(logPath, `${JSON.stringify({ ...event, time: Date.now() })}\n`);

function request(url, { method = 'GET', headers = {}, body, service = false } = {}) {
  const target = new URL(url);
  const secure = target.protocol === 'https:';
  const options = { method, headers: { ...headers }, path: target.pathname + target.search };
  if (service) {
    // The page comes from the fake service whatever the host name.
    options.host = '127.0.0.1';
    options.port = Number(secure ? process.env.KELVARA_E2E_SERVICE_HTTPS_PORT : process.env.KELVARA_E2E_SERVICE_HTTP_PORT);
    options.headers.Host = target.host;
    if (secure) {
      options.servername = target.hostname;
      options.ca = readFileSync(process.env.KELVARA_E2E_CA);
    }
  } else {
    options.host = target.hostname.replace(/^\[|\]$/g, '');
    options.port = Number(target.port || (secure ? 443 : 80));
  }
  if (body !== undefined) options.headers['Content-Length'] = Buffer.byteLength(body);
  return new Promise((resolve, reject) => {
    const req = (secure ? https : http).request(options, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, rawHeaders: res.rawHeaders, body: Buffer.concat(chunks).toString() }));
      res.on('error', reject);
    });
    req.setTimeout(10000, () => req.destroy(new Error('timed out')));
    req.on('error', reject);
    req.end(body);
  });
}

// Retries while nothing listens yet: the client opens the browser before it starts its server.
async function requestWhenListening(url, options) {
  for (let attempt = 1; ; attempt++) {
    try {
      return { ...(await request(url, options)), attempts: attempt };
    } catch (err) {
      if (err.code !== 'ECONNREFUSED' || attempt >= 100) throw err;
      await new Promise((r) => setTimeout(r, 100));
    }
  }
}

function attribute(html, name) {
  const m = new RegExp(`\\s${name}="([^"]*)"`).exec(html);
  return m ? m[1].replace(/&#(\d+);/g, (_, n) => String.fromCharCode(Number(n))).replace(/&amp;/g, '&') : null;
}

async function main() {
  const url = process.argv[2];
  log({ event: 'open', url, argv: process.argv.slice(2) });
  if (!url || !/^https?:/.test(url)) return;
  let step = 'page';
  try {
    const page = await request(url, { service: true });
    log({ event: 'page', url, status: page.status });
    const callback = attribute(page.body, 'data-callback');
    if (!callback) return;
    const origin = attribute(page.body, 'data-origin');
    const contentType = attribute(page.body, 'data-content-type');
    if (attribute(page.body, 'data-preflight') === 'true') {
      step = 'preflight';
      const pre = await requestWhenListening(callback, {
        method: 'OPTIONS',
        headers: { Origin: origin, 'Access-Control-Request-Method': 'POST', 'Access-Control-Request-Headers': 'content-type' },
      });
      log({ event: 'preflight', url: callback, status: pre.status, headers: pre.rawHeaders, body: pre.body, attempts: pre.attempts });
    }
    step = 'post';
    const post = await requestWhenListening(callback, {
      method: 'POST',
      headers: { Origin: origin, 'Content-Type': contentType },
      body: attribute(page.body, 'data-body'),
    });
    log({ event: 'post', url: callback, status: post.status, headers: post.rawHeaders, body: post.body, attempts: post.attempts });
  } catch (err) {
    log({ event: 'error', step, message: String(err?.message ?? err), code: err?.code ?? null });
  }
}

await main();
