// Command line: --provider <name> --port <port>, both required.

export interface ProxyOptions {
  provider: string;
  port: number;
}

const USAGE = "usage: kestrelway-ai-cli-proxy --provider <name> --port <port>";
const MAX_PORT = 65535;

// The options, or a message saying what is wrong with the command line.
export function parseOptions(argv: readonly string[]): ProxyOptions | string {
  let provider: string | undefined;
  let port: number | undefined;
  for (let i = 0; i < argv.length; i += 2) {
    const flag = argv[i];
    const value = argv[i + 1];
    if (value === undefined) return `${flag} needs a value\n${USAGE}`;
    if (flag === "--provider") {
      provider = value;
    } else if (flag === "--port") {
      if (!/^[0-9]+$/.test(value) || Number(value) < 1 || Number(value) > MAX_PORT) {
        return `invalid port: ${value}\n${USAGE}`;
      }
      port = Number(value);
    } else {
      return `unknown option: ${flag}\n${USAGE}`;
    }
  }
  if (provider === undefined || port === undefined) return USAGE;
  return { provider, port };
}
