// The proxy's HTTP interface on the loopback address.

import { createServer, type IncomingMessage, type Server, type ServerResponse } from "node:http";

import type { ProxyOptions } from "./options.js";
import { sessionActive } from "./session.js";

function sendJson(res: ServerResponse, status: number, body: unknown): void {
  const text = JSON.stringify(body);
  res.writeHead(status, { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(text) });
  res.end(text);
}

function handle(options: ProxyOptions, req: IncomingMessage, res: ServerResponse): void {
  const path = (req.url ?? "/").split("?")[0];
  if (req.method === "GET" && path === "/health") {
    sendJson(res, 200, {
      status: "ok",
      provider: options.provider,
      port: options.port,
      session_active: sessionActive(options.provider),
    });
    return;
  }
  sendJson(res, 404, { error: `no route for ${req.method} ${path}` });
}

export function createProxyServer(options: ProxyOptions): Server {
  return createServer((req, res) => handle(options, req, res));
}
