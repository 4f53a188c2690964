// Run in the main page by tests/desktop/long_session.sh: a long session of
// page calls through the shell's message channel — the program's own commands,
// plugin commands, small answers and answers of hundreds of KB, one at a time
// and many at once — then a burst of calls whose answers arrive after the page
// has reloaded. Prints "kw-long <json>" lines for the shell script to read.
(async () => {
  const api = window.__KESTRELWAY__;
  const log = (what, value) => console.log(`kw-long ${JSON.stringify({ what, ...value })}`);
  const total = 30000;
  const batch = 20; // calls in flight at once
  const side = 256; // a 256 KiB rgba answer

  const pixels = new Uint8Array(side * side * 4);
  for (let i = 0; i < pixels.length; i++) pixels[i] = (i * 7 + (i >> 10)) & 255;
  const equal = (a, b) => a.length === b.length && a.every((v, i) => v === b[i]);
  const errors = [];
  const note = (kind, error) => {
    if (errors.length < 10) errors.push(`${kind}: ${String(error)}`);
  };

  let image;
  try {
    image = await api.image.new(pixels, side, side);
  } catch (error) {
    log('done', { calls: 0, errors: [`image: ${String(error)}`] });
    return;
  }

  // One call of kind `i`: mostly small answers, every 60th a large one.
  const checks = { own: 0, name: 0, settings: 0, rgba: 0, size: 0 };
  const one = async (i) => {
    if (i % 60 === 0) {
      const rgba = await api.invoke('plugin:image|rgba', { rid: image.rid });
      if (rgba.length !== pixels.length || rgba[1000] !== pixels[1000] || rgba[rgba.length - 1] !== pixels[pixels.length - 1])
        throw new Error(`wrong rgba answer of length ${rgba.length}`);
      checks.rgba++;
    } else if (i % 4 === 0) {
      if (typeof (await api.invoke('get_server_port')) !== 'number') throw new Error('no port');
      checks.own++;
    } else if (i % 4 === 1) {
      if ((await api.invoke('plugin:app|name')) !== 'Kestrelway AI Desktop') throw new Error('wrong name');
      checks.name++;
    } else if (i % 4 === 2) {
      const settings = await api.invoke('load_settings');
      if (typeof settings !== 'object' || settings === null) throw new Error('no settings');
      checks.settings++;
    } else {
      const size = await api.invoke('plugin:image|size', { rid: image.rid });
      if (size.width !== side || size.height !== side) throw new Error('wrong size');
      checks.size++;
    }
  };

  const started = performance.now();
  let calls = 0;
  for (let i = 0; i < total; i += batch) {
    const flight = [];
    for (let j = i; j < Math.min(total, i + batch); j++) {
      flight.push(one(j).catch((error) => note(j % 60 === 0 ? 'rgba' : 'call', error)));
    }
    await Promise.all(flight);
    calls += flight.length;
    if (calls % 5000 === 0) log('progress', { calls });
  }
  const seconds = (performance.now() - started) / 1000;

  // The image as the page-side API hands it back, and the form of the raw answer.
  const back = await image.rgba();
  const home = await api.path.resolveDirectory('home');
  const opened = async (name, f) => {
    try {
      const opened = await api.image.fromPath(`${home}/${name}`);
      const value = await f(opened);
      await opened.close();
      return value;
    } catch (error) {
      return { error: String(error) };
    }
  };
  const icon = await opened('icon.ico', (ico) => ico.size());
  const large = await opened('large.png', async (big) => {
    const asked = performance.now();
    const rgba = await big.rgba();
    return { bytes: rgba.length, ms: Math.round(performance.now() - asked) };
  });
  const raw = await api.invoke('plugin:image|rgba', { rid: image.rid });
  log('done', {
    calls,
    seconds: Math.round(seconds * 10) / 10,
    checks,
    errors,
    roundTrip: back instanceof Uint8Array && equal(back, pixels),
    rawForm: Object.prototype.toString.call(raw),
    icon,
    large,
  });

  // Answers that arrive after their page has gone.
  for (let i = 0; i < 400; i++) {
    api.invoke(i % 8 === 0 ? 'plugin:image|rgba' : 'plugin:app|name', { rid: image.rid }).catch(() => {});
  }
  log('reloading', {});
  location.reload();
})();
