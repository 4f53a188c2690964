import { invoke } from './main-CSuPlyKN.js';

export async function open(path) {
  return invoke('plugin:shell|open', { path });
}
