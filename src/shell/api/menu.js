// Global script API: menus. Menus and their items live in the shell as the
// page's resources; each object here holds one by its number (rid). Choosing an
// item calls its `action` with the item's id.
(() => {
  const api = window.__KESTRELWAY__;
  const call = (command, args = {}) => api.invoke(`plugin:menu|${command}`, args);
  const actions = new Map(); // rid the item was made with → action
  let listening = null;
  const listen = () => {
    listening ??= api.event.listen('menu-item-activated', ({ payload }) => {
      const action = actions.get(payload.rid);
      if (action) action(payload.id);
    });
    return listening;
  };

  // Icons: an image resource, or the bytes of an image file.
  const iconArg = (icon) => {
    if (icon == null) return null;
    if (typeof icon === 'number') return icon;
    if (typeof icon.rid === 'number') return icon.rid;
    if (icon instanceof ArrayBuffer) return Array.from(new Uint8Array(icon));
    if (ArrayBuffer.isView(icon)) return Array.from(new Uint8Array(icon.buffer, icon.byteOffset, icon.byteLength));
    if (Array.isArray(icon)) return icon;
    throw new TypeError('an icon is an image, or the bytes of an image file');
  };

  class MenuItemBase {
    constructor(rid, id, kind) {
      Object.assign(this, { rid, id, kind });
    }
    close() {
      return api.invoke('plugin:resources|close', { rid: this.rid });
    }
    get pair() {
      return [this.rid, this.kind];
    }
  }

  class MenuItem extends MenuItemBase {
    text() { return call('text', { rid: this.rid, kind: this.kind }); }
    setText(text) { return call('set_text', { rid: this.rid, kind: this.kind, text }); }
    isEnabled() { return call('is_enabled', { rid: this.rid, kind: this.kind }); }
    setEnabled(enabled) { return call('set_enabled', { rid: this.rid, kind: this.kind, enabled }); }
    setAccelerator(accelerator) { return call('set_accelerator', { rid: this.rid, kind: this.kind, accelerator }); }
  }
  class CheckMenuItem extends MenuItem {
    isChecked() { return call('is_checked', { rid: this.rid, kind: this.kind }); }
    setChecked(checked) { return call('set_checked', { rid: this.rid, kind: this.kind, checked }); }
  }
  class IconMenuItem extends MenuItem {
    setIcon(icon) { return call('set_icon', { rid: this.rid, kind: this.kind, icon: iconArg(icon) }); }
  }
  class PredefinedMenuItem extends MenuItemBase {
    text() { return call('text', { rid: this.rid, kind: this.kind }); }
    setText(text) { return call('set_text', { rid: this.rid, kind: this.kind, text }); }
  }

  const containerMethods = {
    append(items) { return toPairs(items).then((list) => call('append', { rid: this.rid, kind: this.kind, items: list })); },
    prepend(items) { return toPairs(items).then((list) => call('prepend', { rid: this.rid, kind: this.kind, items: list })); },
    insert(items, position) {
      return toPairs(items).then((list) => call('insert', { rid: this.rid, kind: this.kind, items: list, position }));
    },
    remove(item) { return call('remove', { rid: this.rid, kind: this.kind, item: item.pair }); },
    async removeAt(position) { return wrap(await call('remove_at', { rid: this.rid, kind: this.kind, position })); },
    async items() { return (await call('items', { rid: this.rid, kind: this.kind })).map(wrap); },
    async get(id) { return wrap(await call('get', { rid: this.rid, kind: this.kind, id })); },
    // `at`: {x, y} in the window's logical pixels; none: at the pointer.
    popup(at = null, window = null) { return call('popup', { rid: this.rid, kind: this.kind, at, window }); },
  };

  class Menu extends MenuItemBase {
    async setAsAppMenu() { return wrapPair(await call('set_as_app_menu', { rid: this.rid }), 'Menu'); }
    async setAsWindowMenu(window = null) {
      return wrapPair(await call('set_as_window_menu', { rid: this.rid, window }), 'Menu');
    }
  }
  class Submenu extends MenuItem {
    setIcon(icon) { return call('set_icon', { rid: this.rid, kind: this.kind, icon: iconArg(icon) }); }
    setAsWindowsMenuForNSApp() { return call('set_as_windows_menu_for_nsapp', { rid: this.rid }); }
    setAsHelpMenuForNSApp() { return call('set_as_help_menu_for_nsapp', { rid: this.rid }); }
  }
  Object.assign(Menu.prototype, containerMethods);
  Object.assign(Submenu.prototype, containerMethods);

  const classes = { Menu, MenuItem, Predefined: PredefinedMenuItem, Submenu, Check: CheckMenuItem, Icon: IconMenuItem };
  const wrap = (triple) => (triple ? new classes[triple[2]](triple[0], triple[1], triple[2]) : null);
  const wrapPair = (pair, kind) => (pair ? new classes[kind](pair[0], pair[1], kind) : null);

  async function make(kind, options = {}) {
    const { action, items, icon, ...rest } = options;
    const sent = { ...rest };
    if (items !== undefined) sent.items = await toPairs(items);
    if (icon !== undefined) sent.icon = iconArg(icon);
    const [rid, id] = await call('new', { kind, options: sent });
    if (action) {
      await listen();
      actions.set(rid, action);
    }
    return new classes[kind](rid, id, kind);
  }

  // Items given as objects made here, or as the options of new ones.
  function kindOfOptions(options) {
    if ('item' in options) return 'Predefined';
    if ('items' in options) return 'Submenu';
    if ('checked' in options) return 'Check';
    if ('icon' in options) return 'Icon';
    return 'MenuItem';
  }
  async function toPairs(items) {
    const list = Array.isArray(items) ? items : [items];
    const made = await Promise.all(list.map((each) => (each instanceof MenuItemBase ? each : make(kindOfOptions(each), each))));
    return made.map((each) => each.pair);
  }

  api.menu = {
    Menu: {
      new: (options) => make('Menu', options),
      async default() {
        const [rid, id] = await call('create_default');
        return new Menu(rid, id, 'Menu');
      },
    },
    MenuItem: { new: (options) => make('MenuItem', options) },
    CheckMenuItem: { new: (options) => make('Check', options) },
    IconMenuItem: { new: (options) => make('Icon', options) },
    Submenu: { new: (options) => make('Submenu', options) },
    PredefinedMenuItem: { new: (options) => make('Predefined', options) },
    iconArg,
  };
})();
