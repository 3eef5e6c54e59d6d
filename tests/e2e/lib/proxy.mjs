// A loopback HTTP proxy that stands in for DNS and the internet: every CONNECT to port 443 or
// 8443 (any host name) is tunnelled to the fake service's https port, and every plain http
// request to a non-loopback host goes to its http port. Loopback targets are reached as they
// are. A test can change what a host gets with route(fn):
//   fn({host, port, kind: 'connect'|'http'}) -> 'service' | 'direct' | 'refuse' | 'hang'
//                                  | 'bad-gateway' | {host, port} | undefined (the default rule)
// 'refuse' closes the connection unanswered: the page's fetch fails with a network error, as
// for an unreachable host. 'hang' accepts and never answers. 'bad-gateway' answers 502, which
// WebKit hands to the page as the response (an opaque no-cors fetch resolves): not a way to
// make a host unreachable.
import http from 'node:http';
import net from 'node:net';

const LOOPBACK = /^(127\.\d+\.\d+\.\d+|localhost|\[?::1\]?)$/i;

export async function startProxy(service) {
  const proxy = new Proxy(service);
  await new Promise((resolve, reject) => {
    proxy._server.once('error', reject);
    proxy._server.listen(0, '127.0.0.1', resolve);
  });
  proxy.port = proxy._server.address().port;
  proxy.url = `http://127.0.0.1:${proxy.port}`;
  return proxy;
}

class Proxy {
  constructor(service) {
    this.service = service;
    this.log = []; // {kind, host, port, decision, time}
    this._route = () => undefined;
    this._sockets = new Set();
    this._server = http.createServer((req, res) => this._request(req, res));
    this._server.on('connect', (req, socket, head) => this._connect(req, socket, head));
    this._server.on('connection', (socket) => this._track(socket));
  }

  reset() {
    this.route(null);
    this.log.length = 0;
  }

  route(fn) {
    this._route = fn ?? (() => undefined);
  }

  // Makes every host unreachable (true) or reachable again (false).
  offline(on = true) {
    this.route(on ? () => 'refuse' : null);
  }

  _track(socket) {
    this._sockets.add(socket);
    socket.on('close', () => this._sockets.delete(socket));
    socket.on('error', () => socket.destroy());
  }

  _decide(kind, host, port) {
    let decision = this._route({ kind, host, port });
    if (decision === undefined) {
      if (LOOPBACK.test(host)) decision = 'direct';
      else if (kind === 'http' || port === 443 || port === 8443) decision = 'service';
      else decision = 'refuse';
    }
    if (decision === 'service') {
      decision = { host: '127.0.0.1', port: kind === 'connect' ? this.service.httpsPort : this.service.httpPort };
    } else if (decision === 'direct') {
      decision = { host: host.replace(/^\[|\]$/g, ''), port };
    }
    this.log.push({ kind, host, port, decision, time: Date.now() });
    return decision;
  }

  _connect(req, socket, head) {
    const m = /^(\[[^\]]+\]|[^:]+):(\d+)$/.exec(req.url);
    if (!m) {
      socket.end('HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n');
      return;
    }
    const decision = this._decide('connect', m[1].toLowerCase(), Number(m[2]));
    if (decision === 'hang') return;
    if (decision === 'refuse') {
      socket.destroy();
      return;
    }
    if (decision === 'bad-gateway') {
      socket.end('HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
      return;
    }
    const upstream = net.connect(decision.port, decision.host);
    this._track(upstream);
    upstream.on('connect', () => {
      socket.write('HTTP/1.1 200 Connection Established\r\n\r\n');
      if (head?.length) upstream.write(head);
      upstream.pipe(socket);
      socket.pipe(upstream);
    });
    upstream.on('error', () => {
      if (!socket.destroyed) socket.end('HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
    });
    socket.on('close', () => upstream.destroy());
    upstream.on('close', () => socket.destroy());
  }

  _request(req, res) {
    let url;
    try {
      url = new URL(req.url);
    } catch {
      res.writeHead(400).end();
      return;
    }
    if (url.protocol !== 'http:') {
      res.writeHead(400).end();
      return;
    }
    const decision = this._decide('http', url.hostname.toLowerCase(), Number(url.port || 80));
    if (decision === 'hang') return;
    if (decision === 'refuse') {
      req.socket.destroy();
      return;
    }
    if (decision === 'bad-gateway') {
      res.writeHead(502, { Connection: 'close' }).end();
      return;
    }
    const headers = { ...req.headers };
    delete headers['proxy-connection'];
    delete headers['proxy-authorization'];
    const upstream = http.request(
      { host: decision.host, port: decision.port, method: req.method, path: url.pathname + url.search, headers },
      (up) => {
        res.writeHead(up.statusCode, up.rawHeaders);
        up.pipe(res);
      },
    );
    upstream.on('error', () => {
      if (!res.headersSent) res.writeHead(502).end();
      else res.destroy();
    });
    req.pipe(upstream);
  }

  async close() {
    for (const socket of this._sockets) socket.destroy();
    await new Promise((resolve) => this._server.close(resolve));
  }
}
