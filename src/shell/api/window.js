// Global script API: queries on this window (or the open window `label`) and
// the maximize toggle. Positions and sizes are physical pixels.
(() => {
  const api = window.__KESTRELWAY__;
  const commands = [
    'scale_factor', 'inner_position', 'outer_position', 'inner_size', 'outer_size', 'is_fullscreen',
    'is_minimized', 'is_maximized', 'is_focused', 'is_decorated', 'is_resizable', 'is_maximizable',
    'is_minimizable', 'is_closable', 'is_visible', 'is_enabled', 'title', 'current_monitor', 'primary_monitor',
    'available_monitors', 'cursor_position', 'theme', 'is_always_on_top', 'toggle_maximize',
  ];
  const camel = (name) => name.replace(/_([a-z])/g, (_, letter) => letter.toUpperCase());
  const target = (label) => (label === undefined ? {} : { label });
  const queries = {
    getAll: () => api.invoke('plugin:window|get_all_windows'),
    monitorFromPoint: (x, y, label) => api.invoke('plugin:window|monitor_from_point', { x, y, ...target(label) }),
  };
  for (const command of commands)
    queries[camel(command)] = (label) => api.invoke(`plugin:window|${command}`, target(label));
  api.window = queries;
})();
