// The browser-assist bridge's command line: "install", "status", or "call <method> [<json>]".
// Prints one JSON object. State lives under ~/.vantraloom/browser/ (never in the extension folder);
// the extension's connection record is written there by the extension's side when it connects.
import { mkdirSync, readFileSync, renameSync, writeFileSync } from 'node:fs';
import { homedir } from 'node:os';
import { join } from 'node:path';

const folder = join(process.env.HOME || homedir(), '.vantraloom', 'browser');
const statePath = join(folder, 'state.json');
const connectionPath = join(folder, 'connection.json');

function readJSON(path) {
  try {
    const value = JSON.parse(readFileSync(path, 'utf8'));
    return value && typeof value === 'object' && !Array.isArray(value) ? value : {};
  } catch {
    return {};
  }
}

function reply(object, status = 0) {
  process.stdout.write(JSON.stringify(object) + '\n');
  process.exitCode = status;
}

function status() {
  const state = readJSON(statePath);
  const connection = readJSON(connectionPath);
  const installed = state.installed === true;
  const connected = installed && connection.connected === true;
  return { installed, connected, enabled: connected && connection.enabled === true };
}

const [command, ...rest] = process.argv.slice(2);
switch (command) {
  case 'install': {
    // Safe to repeat: the state is rewritten whole through a temporary file.
    mkdirSync(folder, { recursive: true, mode: 0o700 });
    const temporary = statePath + '.' + process.pid + '.tmp';
    writeFileSync(temporary, JSON.stringify({ installed: true, version: 1 }) + '\n', { mode: 0o600 });
    renameSync(temporary, statePath);
    reply(status());
    break;
  }
  case 'status':
    reply(status());
    break;
  case 'call': {
    if (rest.length < 1 || rest.length > 2) {
      reply({ ok: false, error: 'usage: call <method> [<json>]' }, 2);
      break;
    }
    if (!status().connected) {
      reply({ ok: false, error: 'Chrome extension is not connected' }, 1);
      break;
    }
    reply({ ok: false, error: 'Chrome extension did not answer' }, 1);
    break;
  }
  default:
    reply({ ok: false, error: 'unknown command' }, 2);
}
