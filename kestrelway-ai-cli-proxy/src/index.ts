// kestrelway-ai-cli-proxy: serves one AI provider on 127.0.0.1:<port> until it is killed.

import { parseOptions } from "./options.js";
import { createProxyServer } from "./server.js";

const HOST = "127.0.0.1";

function main(): void {
  const options = parseOptions(process.argv.slice(2));
  if (typeof options === "string") {
    console.error(options);
    process.exit(2);
  }
  const server = createProxyServer(options);
  server.on("error", (err: Error) => {
    console.error(`kestrelway-ai-cli-proxy (${options.provider}): ${err.message}`);
    process.exit(1);
  });
  server.listen(options.port, HOST, () => {
    console.log(`kestrelway-ai-cli-proxy (${options.provider}) listening on http://${HOST}:${options.port}`);
  });
  const stop = () => server.close(() => process.exit(0));
  process.on("SIGTERM", stop);
  process.on("SIGINT", stop);
}

main();
