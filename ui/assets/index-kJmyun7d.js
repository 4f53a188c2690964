import { invoke } from './page/shell.js';

export async function open(path) {
  return invoke('plugin:shell|open', { path });
}
