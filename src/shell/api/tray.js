// Global script API: tray icons. Each belongs to the page that made it and is
// removed when the page closes it, removes it by id, reloads or its window closes.
(() => {
  const api = window.__KESTRELWAY__;
  const call = (command, args = {}) => api.invoke(`plugin:tray|${command}`, args);
  const iconArg = (icon) => api.menu.iconArg(icon);
  const menuArg = (menu) => (menu ? [menu.rid, menu.kind] : null);

  class TrayIcon {
    constructor(rid, id) {
      Object.assign(this, { rid, id });
    }
    static async new(options = {}) {
      const { icon, menu, ...rest } = options;
      const sent = { ...rest };
      if (icon !== undefined) sent.icon = iconArg(icon);
      if (menu !== undefined) sent.menu = menuArg(menu);
      const [rid, id] = await call('new', { options: sent });
      return new TrayIcon(rid, id);
    }
    static async getById(id) {
      const rid = await call('get_by_id', { id });
      return rid == null ? null : new TrayIcon(rid, id);
    }
    static removeById(id) { return call('remove_by_id', { id }); }

    setIcon(icon) { return call('set_icon', { rid: this.rid, icon: iconArg(icon) }); }
    setMenu(menu) { return call('set_menu', { rid: this.rid, menu: menuArg(menu) }); }
    setTooltip(tooltip) { return call('set_tooltip', { rid: this.rid, tooltip }); }
    setTitle(title) { return call('set_title', { rid: this.rid, title }); }
    setVisible(visible) { return call('set_visible', { rid: this.rid, visible }); }
    setTempDirPath(path) { return call('set_temp_dir_path', { rid: this.rid, path }); }
    setIconAsTemplate(asTemplate) { return call('set_icon_as_template', { rid: this.rid, asTemplate }); }
    setShowMenuOnLeftClick(onLeft) { return call('set_show_menu_on_left_click', { rid: this.rid, onLeft }); }
    close() { return api.invoke('plugin:resources|close', { rid: this.rid }); }
  }

  api.tray = { TrayIcon };
})();
